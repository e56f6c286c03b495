// Envelopes, security header, reply maps and the small readers and writers of the ONVIF layer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "onvif/devicemanagement_ext.hpp"
#include "onvif/imaging_ext.hpp"
#include "onvif/media_ext.hpp"
#include "onvif/onvif_configuration.hpp"
#include "onvif/onvif_log.hpp"
#include "onvif/soap.hpp"

namespace cvm::onvif {
namespace {

using namespace std::chrono;
using U = OnvifUtil;

// Turns microseconds since the Unix epoch into a time point, so that expected strings and digests
// rest on fixed instants and not on the running clock.
system_clock::time_point at(long long epochMicros) { return system_clock::time_point(microseconds(epochMicros)); }

// The digest is the Base64 form of SHA-1 over nonce, created text and password, in that order. The
// nonce goes in as raw bytes, not as its Base64 text, so hashing the encoded form would fail both
// answers.
TEST(PasswordDigest, KnownAnswers) {
  // The worked example of the ONVIF Core standard, and one with binary nonce bytes.
  std::string nonce = "\x2c\xaa\x88\xe8\x6f\xc0\x8a\x42\x82\x42\xb3\x74\xce\xa6\x45\x96";
  EXPECT_EQ(passwordDigest(nonce, "2010-09-16T07:50:45Z", "userpassword"), "tuPHnTkVsKCkmge1NLPppEcEAAD=");
  std::string counting;
  // Built byte by byte because the first byte is zero, and a string made from a plain literal
  // would end there. The 16 bytes give 24 Base64 characters, the last two being padding.
  for (char c = 0; c < 16; ++c) counting += c;
  EXPECT_EQ(passwordDigest(counting, "2024-03-01T12:34:56.789Z", "vorpy"), "MPBfaaaEKDc9ZvatRC25c9TQD1h=");
  EXPECT_EQ(base64Encode(counting), "AAECAwQFBgcICQoLDA0ODw==");
}

// The fraction has three digits when the microseconds are a multiple of 1000, and six otherwise:
// 789000 gives .789 and 789012 gives .789012. A whole second still prints .000. The text is part
// of the hashed input, so its exact form matters.
TEST(Created, MillisecondsAndMicrosecondsOnlyWhenNotZero) {
  EXPECT_EQ(formatCreated(at(1709296496789000)), "2024-03-01T12:34:56.789Z");
  EXPECT_EQ(formatCreated(at(1709296496000000)), "2024-03-01T12:34:56.000Z");
  EXPECT_EQ(formatCreated(at(1709296496789012)), "2024-03-01T12:34:56.789012Z");
  EXPECT_EQ(formatCreated(at(0)), "1970-01-01T00:00:00.000Z");
}

// The offset is added to the current time, so hours(-2) must give a created time two hours in the
// past, as for a camera whose clock runs behind.
TEST(Created, FreshTokenCarriesTheClockOffsetAndANewNonce) {
  auto before = system_clock::now();
  auto a = freshToken("u", "p", hours(-2));
  auto b = freshToken("u", "p", hours(-2));
  EXPECT_EQ(a.nonce.size(), 16u);
  EXPECT_NE(a.nonce, b.nonce);
  // The token is made after the first clock reading, so the difference is two hours less the time
  // spent in between. Cutting to whole minutes gives 119 as soon as any time has passed, and 120
  // only when both readings are equal.
  auto shift = duration_cast<minutes>(before - a.created).count();
  EXPECT_GE(shift, 119);
  EXPECT_LE(shift, 120);
  // Built in the same millisecond, two envelopes still differ in their digests.
  b.created = a.created;
  // User, password and created time are now equal, so the nonce is the only thing left that can
  // make the two envelopes differ.
  EXPECT_NE(buildEnvelope(EnvelopeKind::secured, "<x/>", &a), buildEnvelope(EnvelopeKind::secured, "<x/>", &b));
}

// ---- Golden envelopes ----

UsernameToken fixedToken() {
  // Nonce, password and instant are those of the second known digest above, so each envelope built
  // from this token carries a digest that is already checked. The masking test searches for that
  // same value; change one and the golden files and that test must follow.
  std::string nonce;
  for (char c = 0; c < 16; ++c) nonce += c;
  return UsernameToken{"admin", "vorpy", nonce, at(1709296496789000)};
}

// Reads in binary mode so that line ends are compared as stored. A file that can't be opened
// yields an empty string, so a missing golden file shows up as a failed comparison and not as an
// exception.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compares one whole envelope with its stored file byte for byte, with a newline added so that the
// files end in one. A plain envelope gets no token; the other kinds get the fixed one.
void expectGolden(const std::string& name, EnvelopeKind kind, const std::string& body) {
  auto token = fixedToken();
  std::string actual = buildEnvelope(kind, body, kind == EnvelopeKind::plain ? nullptr : &token) + "\n";
  std::string path = std::string(CVM_SOURCE_DIR) + "/tests/onvif/golden/" + name + ".xml";
  // Setting the variable to any value, even an empty one, rewrites the file. The temporary stream
  // closes at the end of this statement, so the comparison below reads back what was just written
  // and passes; the changed files then have to be checked by eye. The golden folder must already
  // exist, since opening a stream doesn't create it.
  if (std::getenv("CVM_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << actual;
  EXPECT_EQ(actual, readFile(path)) << name;
}

VideoEncoderConfiguration fullEncoder() {
  // Fills every section but MPEG4, and picks values that need treatment on the way through: angle
  // brackets in the name, a fractional frame rate, an upper-case profile and an explicit null
  // address. GovLength and H264Profile use the "$" form that the XML maps give to element text.
  return VideoEncoderConfiguration::fromBody(Json::parse(R"({
    "@token": "vec_1", "Name": "Main <stream>", "UseCount": 2, "Encoding": "H264",
    "Resolution": {"Width": 1920, "Height": 1080}, "Quality": 5,
    "RateControl": {"FrameRateLimit": 29.97, "EncodingInterval": 1, "BitrateLimit": 4096},
    "MPEG4": null, "H264": {"GovLength": {"$": 30}, "H264Profile": {"$": "HIGH"}},
    "Multicast": {"Address": {"Type": "IPv4", "IPv4Address": "239.0.0.1", "IPv6Address": null},
                  "Port": 5000, "TTL": 2, "AutoStart": true},
    "SessionTimeout": "PT60S"})"));
}

TEST(GoldenEnvelope, EveryRequestTheSystemBuilds) {
  using R = DeviceManagementRequestExt;
  DnsInformation dns;
  dns.dnsManual = {{"IPv4", "10.0.0.2"}, {"IPv4", "10.0.0.3"}};
  NetworkInterfaces ni;
  ni.token = "eth0";
  // Only the address is given. Prefix length and DHCP stay empty, which lets the partial golden
  // file show what is written when they are missing, next to the full variant with 24 and false.
  ni.ipv4 = IPv4{Config{IPAddress{"192.168.1.30", std::nullopt}, std::nullopt, std::nullopt}};
  NetworkInterfaces full;
  full.token = "eth0";
  full.ipv4 = IPv4{Config{IPAddress{"192.168.1.30", 24}, std::nullopt, false}};
  // Mixes whole and fractional numbers so that the golden file fixes how both are written.
  ImagingSettings picture{50, 40.5, 30, 0.25};

  // ONVIF lets this request go out without credentials, which allows a client to learn the
  // camera's clock before it makes a token whose created time must fit that clock.
  expectGolden("get_system_date_and_time", EnvelopeKind::plain,
               R"(<GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/>)");
  expectGolden("set_system_factory_default_soft", EnvelopeKind::custom, R::setSystemFactoryDefault(FactoryResetType::Soft));
  expectGolden("set_system_factory_default_hard", EnvelopeKind::custom, R::setSystemFactoryDefault(FactoryResetType::Hard));
  expectGolden("set_dns", EnvelopeKind::custom, R::setDNS(dns));
  expectGolden("set_network_interfaces_partial", EnvelopeKind::custom, R::setNetworkInterfaces(ni));
  expectGolden("set_network_interfaces", EnvelopeKind::custom, R::setNetworkInterfaces(full));
  expectGolden("set_network_interfaces_without_ipv4", EnvelopeKind::custom, R::setNetworkInterfaces(NetworkInterfaces{"eth0", {}, {}}));
  expectGolden("set_network_default_gateway", EnvelopeKind::custom, R::setNetworkDefaultGateway(NetworkGateway{"192.168.1.1"}));
  // The password holds & and <, which can't stand raw in XML text, so this envelope depends on
  // escaping.
  expectGolden("set_user", EnvelopeKind::custom, R::setUsers(OnvifUser{"operator", "n&w<pass>", "Operator"}));
  expectGolden("get_network_interfaces", EnvelopeKind::secured, R::getNetworkInterfaces());
  expectGolden("get_network_default_gateway", EnvelopeKind::secured, R::getNetworkDefaultGateway());
  expectGolden("start_firmware_upgrade", EnvelopeKind::secured, R::getStartFirmwareUpgrade());
  expectGolden("set_video_encoder_configuration", EnvelopeKind::custom,
               Media1Extension::setVideoEncoderConfigurationBody(fullEncoder()));
  // Token and name alone are enough for fromBody. This fixes what is sent for a configuration
  // whose other sections were left out.
  expectGolden("set_video_encoder_configuration_minimal", EnvelopeKind::custom,
               Media1Extension::setVideoEncoderConfigurationBody(
                   VideoEncoderConfiguration::fromBody(Json{{"@token", "vec_1"}, {"Name", "n"}})));
  expectGolden("get_video_encoder_configuration_options", EnvelopeKind::custom,
               Media1Extension::getVideoEncoderConfigurationOptionsBody("vec_1"));
  expectGolden("get_imaging_settings", EnvelopeKind::secured, ImagingRequestExtension::getImagingSettings("vs_1"));
  expectGolden("get_options", EnvelopeKind::secured, ImagingRequestExtension::getOptions("vs_1"));
  expectGolden("set_imaging_settings", EnvelopeKind::secured, ImagingRequestExtension::setImagingSettings("vs_1", picture));
}

// Both ends of the range are tried: 0 and 65 characters throw while the body is being built, and
// 64 passes.
TEST(RequestBodies, TokensOutside1To64CharactersAreNotSent) {
  EXPECT_THROW(ImagingRequestExtension::getImagingSettings(""), OnvifError);
  EXPECT_THROW(ImagingRequestExtension::getOptions(std::string(65, 't')), OnvifError);
  EXPECT_NO_THROW(ImagingRequestExtension::getOptions(std::string(64, 't')));
  EXPECT_THROW(Media1Extension::getVideoEncoderConfigurationOptionsBody(""), OnvifError);
  // A default DnsInformation, with no manual servers filled in, is refused in the same way instead
  // of giving an empty request.
  EXPECT_THROW(DeviceManagementRequestExt::setDNS(DnsInformation{}), OnvifError);
}

// ---- Reply maps ----

const char* kInterfaces = R"(<?xml version="1.0"?>
<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:tds="d" xmlns:tt="t"><s:Body>
 <tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token="eth0">
  <tt:Info><tt:HwAddress>02:00:00:ab:cd:ef</tt:HwAddress></tt:Info>
  <tt:IPv4><tt:Config><tt:Manual><tt:Address>192.168.1.20</tt:Address><tt:PrefixLength>24</tt:PrefixLength></tt:Manual>
  <tt:DHCP>TRUE</tt:DHCP></tt:Config></tt:IPv4>
 </tds:NetworkInterfaces></tds:GetNetworkInterfacesResponse></s:Body></s:Envelope>)";

// Keys are local names: the prefixes tds and tt are dropped, attributes get a leading "@" and
// element text sits under "$". The namespaces here are bound to dummy names, and the reply still
// reads.
TEST(ReplyMap, ElementsAttributesAndText) {
  auto reply = parseEnvelope(kInterfaces);
  EXPECT_FALSE(reply.fault);
  const Json& ni = reply.body["GetNetworkInterfacesResponse"]["NetworkInterfaces"];
  EXPECT_EQ(ni["@token"], "eth0");
  EXPECT_FALSE(ni.contains("$"));  // whitespace between elements is not text
  auto model = NetworkInterfaces::fromMap(ni);
  EXPECT_EQ(model.token, "eth0");
  EXPECT_EQ(model.info->hwAddress, "02:00:00:ab:cd:ef");
  EXPECT_EQ(model.ipv4->config->manual->prefixLength, 24);
  EXPECT_EQ(model.ipv4->config->dhcp, true);  // "TRUE" read in lower case
  // A missing FromDHCP stays empty and is not read as false.
  EXPECT_FALSE(model.ipv4->config->fromDHCP);
}

// The same element name gives an object when it occurs once and an array when it occurs twice.
// Code that expects a single element therefore has to fail clearly on an array, while code that
// accepts several goes through U::list.
TEST(ReplyMap, RepeatedElementsBecomeAListThatSingleReadersRefuse) {
  std::string two = kInterfaces;
  auto open = two.find("<tds:NetworkInterfaces ");
  auto close = two.find("</tds:NetworkInterfaces>") + std::string("</tds:NetworkInterfaces>").size();
  // Puts a copy of the whole element directly after the original, so the response holds two
  // siblings of the same name.
  two.insert(close, two.substr(open, close - open));
  auto reply = parseEnvelope(two);
  const Json& list = reply.body["GetNetworkInterfacesResponse"]["NetworkInterfaces"];
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list.size(), 2u);
  EXPECT_THROW(NetworkInterfaces::fromMap(list), MapTypeError);
  EXPECT_EQ(U::list(reply.body["GetNetworkInterfacesResponse"], "NetworkInterfaces").size(), 2u);
}

// Integers are strict: letters, a leading space or missing text throw. Booleans are lenient: text
// other than true, or no text, reads as false. The nullable readers return nothing for an absent
// element, and the string one also for an element without text, where the plain string reader
// gives "".
TEST(ReplyMap, ReadersOnPresentAbsentAndBrokenValues) {
  Json m = xmlToMap("<r><a>12</a><b/><c>x</c><d>true</d><e> 3</e><f>2.50</f></r>")["r"];
  EXPECT_EQ(U::intMappedFromXml(m["a"]), 12);
  EXPECT_EQ(U::nullableStringMappedFromXml(U::child(m, "b")), std::nullopt);  // element without text
  EXPECT_EQ(U::nullableStringMappedFromXml(U::child(m, "zz")), std::nullopt);
  EXPECT_EQ(U::stringMappedFromXml(m["b"]), "");
  EXPECT_FALSE(U::boolMappedFromXml(m["b"]));
  EXPECT_FALSE(U::boolMappedFromXml(m["c"]));
  EXPECT_TRUE(U::boolMappedFromXml(m["d"]));
  EXPECT_EQ(U::nullableBoolMappedFromXml(nullptr), std::nullopt);
  EXPECT_THROW(U::intMappedFromXml(m["c"]), OnvifError);
  EXPECT_THROW(U::intMappedFromXml(m["e"]), OnvifError);
  EXPECT_THROW(U::intMappedFromXml(m["b"]), OnvifError);
  EXPECT_DOUBLE_EQ(*U::nullableDoubleMappedFromXml(U::child(m, "f")), 2.5);
  // U::child passes a missing key on to the nullable readers, whereas U::required turns it into an
  // error.
  EXPECT_THROW(U::required(m, "zz"), MapTypeError);
  // A Config without DHCP, and a PrefixLength that is not whole, fail.
  EXPECT_THROW(Config::fromMap(xmlToMap("<Config><Manual/></Config>")["Config"]), MapTypeError);
  EXPECT_THROW(IPAddress::fromMap(xmlToMap("<a><PrefixLength>24.5</PrefixLength></a>")["a"]), OnvifError);
}

TEST(ReplyMap, ResponsesWithAndWithoutOptionalParts) {
  // xmlToMap keeps the root element as the outer key, so its content has to be picked by name
  // before fromMap can read it.
  auto set = [](const char* xml) { return SetNetworkInterfacesResponse::fromMap(xmlToMap(xml)["r"]).rebootNeeded; };
  // An absent RebootNeeded stays distinct from an explicit false, so a caller can tell a silent
  // camera from one that says no.
  EXPECT_EQ(set("<r/>"), std::nullopt);
  EXPECT_EQ(set("<r><RebootNeeded>TRUE</RebootNeeded></r>"), true);
  EXPECT_EQ(set("<r><RebootNeeded>false</RebootNeeded></r>"), false);

  auto fw = StartFirmwareUpgradeResponse::fromMap(xmlToMap("<r><UploadDelay>PT5S</UploadDelay></r>")["r"]);
  EXPECT_FALSE(fw.uploadUri);
  // Parts the camera left out are printed as null and keep their place, and the delay keeps its
  // "$" wrapper.
  EXPECT_EQ(fw.toString(), R"({"UploadUri":null,"UploadDelay":{"$":"PT5S"},"ExpectedDownTime":null})");

  auto options = VideoEncoderConfigurationOptions::fromMap(xmlToMap(
      "<o><H264><ResolutionsAvailable><Width>640</Width><Height>480</Height></ResolutionsAvailable>"
      "<FrameRateRange><Min>1</Min><Max>30</Max></FrameRateRange></H264></o>")["o"]);
  ASSERT_TRUE(options.h264 && options.h264->resolutionsAvailable);
  EXPECT_EQ(options.h264->resolutionsAvailable->size(), 1u);  // one element reads as a list of one
  EXPECT_FALSE(options.jpeg);
  EXPECT_FALSE(options.qualityRange);

  auto imaging = GetImageSettingsResponse::fromMap(
      xmlToMap("<r><ImagingSettings><Brightness>50</Brightness><Contrast>7.5</Contrast></ImagingSettings></r>")["r"]);
  // The values are held as floating point, so 50 in the reply comes out as 50.0.
  EXPECT_EQ(imaging.toString(),
            R"({"ImagingSettings":{"Brightness":50.0,"ColorSaturation":null,"Contrast":7.5,"Sharpness":null}})");
  // Not everything is optional: a reply without its options element fails, and so does a range
  // that has Min but no Max.
  EXPECT_THROW(GetOptionsResponse::fromMap(xmlToMap("<r/>")["r"]), MapTypeError);
  EXPECT_THROW(ImagingOptions::fromMap(xmlToMap("<o><Contrast><Min>1</Min></Contrast></o>")["o"]), MapTypeError);
}

// A fault is a valid reply: parseEnvelope returns it in reply.fault and doesn't throw, so callers
// must check that field. Text that isn't XML, or whose root isn't an envelope, throws.
TEST(ReplyMap, FaultsAndTextThatIsNoEnvelope) {
  auto reply = parseEnvelope(
      R"(<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope"><e:Body><e:Fault><e:Code><e:Value>e:Sender</e:Value>)"
      R"(</e:Code><e:Reason><e:Text xml:lang="en">No</e:Text></e:Reason></e:Fault></e:Body></e:Envelope>)");
  ASSERT_TRUE(reply.fault);
  // The prefix goes from xml:lang, which is a name, but stays in e:Sender, which is text. "@lang"
  // comes before "$" because the map keeps insertion order; sorted keys would put "$" first.
  EXPECT_EQ(reply.fault->dump(), R"({"Code":{"Value":{"$":"e:Sender"}},"Reason":{"Text":{"@lang":"en","$":"No"}}})");
  EXPECT_THROW(parseEnvelope("not xml"), OnvifError);
  EXPECT_THROW(parseEnvelope("<Other/>"), OnvifError);
}

// ---- Numbers, durations, enumerations ----

TEST(Numbers, ShortestDecimalWithPointZero) {
  // Whole numbers get ".0", and no exponent is used even for 1e21. 0.1 prints as the shortest text
  // that reads back to the same double, not as its long binary expansion.
  EXPECT_EQ(formatDecimal(50), "50.0");
  EXPECT_EQ(formatDecimal(0.1), "0.1");
  EXPECT_EQ(formatDecimal(-2.5), "-2.5");
  EXPECT_EQ(formatDecimal(100000), "100000.0");
  EXPECT_EQ(formatDecimal(1e21), "1000000000000000000000.0");
}

// Accepts PT followed by whole hours, minutes and seconds, in that order and each at most once.
// The match is case-sensitive and covers the whole text, so days, fractions, a number without a
// unit and outer spaces give no value. PT1H2M3S is 3600 + 120 + 3 = 3723 seconds.
TEST(UploadDelay, Iso8601Durations) {
  auto p = [](const char* t) { return OnvifConfiguration::_parseIso8601Duration(t); };
  EXPECT_EQ(p("PT5S"), seconds(5));
  EXPECT_EQ(p("PT1M30S"), seconds(90));
  EXPECT_EQ(p("PT2H"), seconds(7200));
  EXPECT_EQ(p("PT1H2M3S"), seconds(3723));
  // With no parts at all the result is zero seconds, not a failure.
  EXPECT_EQ(p("PT"), seconds(0));
  for (const char* bad : {"PT0.5S", "P1D", "pt5s", "PT5", "PT5S5M", "PT1M1M", " PT5S", "PT5S "}) EXPECT_EQ(p(bad), std::nullopt) << bad;
}

TEST(Enumerations, TextForms) {
  EXPECT_EQ(h264ProfileFromValue("MAIN"), H264Profile::main);
  EXPECT_EQ(h264ProfileFromValue("high"), H264Profile::high);
  // An unknown profile falls back to main, so a misspelt one goes unnoticed. An unknown
  // maintenance type gives no value instead, and the caller has to handle that.
  EXPECT_EQ(h264ProfileFromValue("Constrained"), H264Profile::main);
  EXPECT_EQ(toString(H264Profile::extended), "H264Profile.extended");
  EXPECT_EQ(toString(FactoryResetType::Hard), "FactoryResetType.Hard");
  EXPECT_EQ(toString(SystemMaintenanceType::reboot), "SystemMaintenanceType.reboot");
  EXPECT_EQ(SystemMaintenanceTypeExtension::toSystemMaintenanceType("HARD"), SystemMaintenanceType::hard);
  EXPECT_EQ(SystemMaintenanceTypeExtension::toSystemMaintenanceType("restart"), std::nullopt);
}

// fromBody is strict about types and throws invalid_argument, but fills in defaults for parts that
// are absent.
TEST(VideoEncoder, BodyReadingRules) {
  auto c = fullEncoder();
  // 29.97 is cut, not rounded, which would give 30.
  EXPECT_EQ(c.rateControl->frameRateLimit, 29);  // whole part
  EXPECT_EQ(c.h264->h264Profile, H264Profile::high);
  // An empty Multicast object is not the same as a missing one: it is filled with an IPv4 address
  // entry without addresses, port 0, TTL 1 and no automatic start.
  auto empty = VideoEncoderConfiguration::fromBody(Json{{"@token", "t"}, {"Name", "n"}, {"Multicast", Json::object()}});
  EXPECT_EQ(empty.toJson()["Multicast"].dump(),
            R"({"Address":{"Type":"IPv4","IPv4Address":null,"IPv6Address":null},"Port":0,"TTL":1,"AutoStart":false})");
  EXPECT_EQ(empty.useCount, 0);
  // In order: not an object, no token, a name that isn't text, a number given as text, H264
  // without its profile, and text again inside a nested object. Numeric text is not converted.
  for (const char* bad : {R"([])", R"({"Name": "n"})", R"({"@token": "t", "Name": 5})",
                          R"({"@token": "t", "Name": "n", "Quality": "5"})",
                          R"({"@token": "t", "Name": "n", "H264": {"GovLength": {"$": 30}}})",
                          R"({"@token": "t", "Name": "n", "Resolution": {"Width": "1"}})"})
    EXPECT_THROW(VideoEncoderConfiguration::fromBody(Json::parse(bad)), std::invalid_argument) << bad;
}

// fromCamera fills gaps in its own way: missing Resolution and RateControl become zeros, while
// UseCount, Encoding and Multicast stay null. fromBody reads a missing UseCount as 0. The profile
// is printed in lower case whatever the camera's spelling.
TEST(VideoEncoder, CameraConfigurationReportsItsOwnProfile) {
  Json map = xmlToMap("<c token=\"vec_1\"><Name>n</Name><H264><GovLength>32</GovLength><H264Profile>High</H264Profile>"
                      "</H264><Quality>4.5</Quality></c>")["c"];
  auto c = VideoEncoderConfiguration::fromCamera(map);
  EXPECT_EQ(c.toString(),
            R"({"@token":"vec_1","Name":"n","UseCount":null,"Encoding":null,"Resolution":{"Width":0,"Height":0},)"
            R"("Quality":4.5,"RateControl":{"FrameRateLimit":0,"EncodingInterval":0,"BitrateLimit":0},"MPEG4":null,)"
            R"("H264":{"GovLength":{"$":32},"H264Profile":{"$":"high"}},"Multicast":null,"SessionTimeout":null})");
  // A camera that names no profile reads as main.
  EXPECT_EQ(VideoEncoderConfiguration::fromCamera(xmlToMap("<c token=\"t\"><H264/></c>")["c"]).h264->h264Profile,
            H264Profile::main);
}

// A camera's reply is outside input: a deep one is refused instead of exhausting the stack, and a
// wide one is read whole (its speed, linear in the size, is measured by bench/soap_reply.cpp).
TEST(ReplyMap, DeepAndWideRepliesAreBounded) {
  const std::string head = R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>)";
  const std::string tail = "</s:Body></s:Envelope>";
  std::string deep = head;
  // Every tag is closed again below, so the text is well formed and only its depth of 50000 can be
  // the reason for the exception.
  for (int i = 0; i < 50000; ++i) deep += "<a>";
  for (int i = 0; i < 50000; ++i) deep += "</a>";
  EXPECT_THROW(parseEnvelope(deep + tail), OnvifError);

  std::string wide = head + "<R>";
  for (int i = 0; i < 80000; ++i) wide += "<k" + std::to_string(i) + "/>";
  // k7 already exists among the 80000 names, so the repeat joins it as a list of two and the
  // number of keys stays at 80000.
  wide += "<k7>again</k7></R>" + tail;
  auto reply = parseEnvelope(wide);
  const Json& r = U::required(reply.body, "R");
  EXPECT_EQ(r.size(), 80000u);
  EXPECT_EQ(U::list(r, "k7").size(), 2u);
  EXPECT_EQ(r.begin().key(), "k0");
}

// ---- The ONVIF log line ----

TEST(LogLine, TheLogFileIsTheUsersOwn) {
  // The process id keeps test runs at the same time from sharing a folder and deleting each
  // other's files.
  const auto folder = std::filesystem::temp_directory_path() / ("cvm-onvif-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // The console setting is static and so shared by all printers; it is switched back on below for
  // the tests that follow.
  FileSavingPrettyPrinter::setConsoleOutput(false);
  FileSavingPrettyPrinter(false, folder / "onvif_log").onLog({LogLevel::info, "m", "x", system_clock::now(), {}});
  // Has to come before the permission check, so that the logged line has been written out and the
  // file is there to look at.
  FileSavingPrettyPrinter::flush();
  FileSavingPrettyPrinter::setConsoleOutput(true);
  // Compares for equality, so any extra right for group or others fails the test, as does a
  // missing one for the owner.
  EXPECT_EQ(std::filesystem::status(folder / "onvif_log").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove_all(folder);
}

TEST(LogLine, FormatAndPasswordMasking) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so this is 1 March 2024. With tm_isdst at -1
  // mktime works out daylight saving itself. Starting from local time makes the expected 14:03:05
  // hold in every time zone.
  tm.tm_year = 124, tm.tm_mon = 2, tm.tm_mday = 1, tm.tm_hour = 14, tm.tm_min = 3, tm.tm_sec = 5, tm.tm_isdst = -1;
  auto local = system_clock::from_time_t(std::mktime(&tm));
  LogRecord info{LogLevel::info, "initializing ...", "OnvifClient", local + milliseconds(120), {}};
  EXPECT_EQ(FileSavingPrettyPrinter::formatLine(info), "\U0001F47B 14:03:05.120 INFO     OnvifClient - initializing ...");
  LogRecord debug{LogLevel::debug, "m", "Transport", local + microseconds(120005), {}};
  // Six digits appear because 120005 microseconds is not a whole number of milliseconds, the same
  // rule as for the created time. The level is padded to eight characters, so the names after it
  // line up.
  EXPECT_EQ(FileSavingPrettyPrinter::formatLine(debug), "\U0001F41B 14:03:05.120005 DEBUG    Transport - m");
  LogRecord warning{LogLevel::warning, "w", "x", local, {}};
  EXPECT_EQ(FileSavingPrettyPrinter::formatLine(warning), "\u26A0\uFE0F 14:03:05.000 WARNING  x - w");
  LogRecord error{LogLevel::error, "e", "x", local, {}};
  EXPECT_EQ(FileSavingPrettyPrinter::formatLine(error), "\u203C\uFE0F 14:03:05.000 ERROR    x - e");

  // Only the text between the tags is replaced: attributes and any prefix stay, an empty element
  // is left alone, and PasswordHint must not match just because its name begins the same way.
  EXPECT_EQ(FileSavingPrettyPrinter::maskPasswords(
                R"(<Password Type="t">abc=</Password><tt:Password>s3cret</tt:Password><tt:Password/>)"
                R"(<PasswordHint>h</PasswordHint><Username>admin</Username>)"),
            R"(<Password Type="t">****</Password><tt:Password>****</tt:Password><tt:Password/>)"
            R"(<PasswordHint>h</PasswordHint><Username>admin</Username>)");
  auto token = fixedToken();
  // This envelope carries two secrets: the new password as plain text in the body and the digest
  // of the sender's password in the header. Both must be gone after masking, while the element
  // around the first stays readable.
  std::string envelope = buildEnvelope(EnvelopeKind::custom, DeviceManagementRequestExt::setUsers({"u", "topsecret", "User"}), &token);
  std::string masked = FileSavingPrettyPrinter::maskPasswords(envelope);
  EXPECT_EQ(masked.find("topsecret"), std::string::npos);
  EXPECT_EQ(masked.find("MPBfaaaEKDc9ZvatRC25c9TQD1h="), std::string::npos);
  EXPECT_NE(masked.find("<tt:Password>****</tt:Password>"), std::string::npos);
}

}  // namespace
}  // namespace cvm::onvif
