// The wire side of discovery: the probe datagrams byte for byte, the reader of replies (good, odd
// and hostile), MAC and scope rules, the candidate filter and the sweep range.
#include <gtest/gtest.h>

#include "discovery/device_discovery.hpp"
#include "discovery/ws_discovery.hpp"

namespace cvm::test {
namespace {

// The identifier is passed in, so the text is the same on each run and can be compared byte for
// byte, indentation included. There is no line break after the closing tag.
TEST(ProbeDatagrams, MulticastProbeIsTheSixteenLineDocument) {
  // Neighbouring literals are joined by the compiler and only "\n" ends a line, so the three
  // Envelope pieces form one line with the namespaces parted by single spaces.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
      "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\">\n"
      "  <s:Header>\n"
      "    <a:MessageID>uuid:U</a:MessageID>\n"
      "    <a:To s:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>\n"
      "    <a:ReplyTo>\n"
      "      <a:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:Address>\n"
      "    </a:ReplyTo>\n"
      "    <a:Action s:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>\n"
      "  </s:Header>\n"
      "  <s:Body>\n"
      "    <d:Probe>\n"
      "      <d:Types xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" "
      "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">dn:NetworkVideoTransmitter tds:Device</d:Types>\n"
      "    </d:Probe>\n"
      "  </s:Body>\n"
      "</s:Envelope>";
  EXPECT_EQ(wsd::multicastProbe("U"), expected);
}

// This text is not the multicast one with another identifier: it uses other prefixes, puts the
// namespaces on lines of their own, has no ReplyTo and no mustUnderstand, and asks for the video
// transmitter type alone.
TEST(ProbeDatagrams, UnicastProbeIsTheFixedText) {
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"\n"
      "            xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"\n"
      "            xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"\n"
      "            xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">\n"
      "  <e:Header>\n"
      "    <w:MessageID>uuid:I</w:MessageID>\n"
      "    <w:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>\n"
      "    <w:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>\n"
      "  </e:Header>\n"
      "  <e:Body>\n"
      "    <d:Probe>\n"
      "      <d:Types>dn:NetworkVideoTransmitter</d:Types>\n"
      "    </d:Probe>\n"
      "  </e:Body>\n"
      "</e:Envelope>";
  EXPECT_EQ(wsd::unicastProbe("I"), expected);
}

TEST(ProbeDatagrams, IdentifiersHaveTheirForms) {
  const std::string u = wsd::randomUuid(), v = wsd::randomUuid();
  EXPECT_NE(u, v);
  // Has to hold before the characters at 14 and 19 are read.
  ASSERT_EQ(u.size(), 36u);
  // The version digit opens the third group: eight digits, a hyphen, four digits and a hyphen put
  // it at index 14.
  EXPECT_EQ(u[14], '4');
  // The variant digit opens the fourth group, five places on. Its two top bits are 10, which
  // leaves 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  const std::string id = wsd::randomHexId();
  // The same number of digits as a UUID, but without hyphens.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The run must be exactly twelve digits with a word boundary at both ends. In the first case the
// groups of eight and four are too short and the last one is taken. Fourteen digits in a row give
// nothing, rather than their first or last twelve.
TEST(EndpointMac, FirstRunOfTwelveHexDigits) {
  struct Case {
    const char* endpoint;
    // What the calls with true and with false return; the flag changes only the case of the
    // letters.
    std::optional<std::string> upper, lower;
  } cases[] = {
      {"urn:uuid:1234abcd-0000-1000-8000-00a1b2c3d4e5", "00:A1:B2:C3:D4:E5", "00:a1:b2:c3:d4:e5"},
      {"urn:uuid:00A1B2C3D4E5", "00:A1:B2:C3:D4:E5", "00:a1:b2:c3:d4:e5"},
      {"urn:uuid:1234abcd-0000-1000-8000-00a1b2c3d4e", std::nullopt, std::nullopt},    // eleven digits
      {"urn:uuid:1234abcd-0000-1000-8000-00a1b2c3d4e5f", std::nullopt, std::nullopt},  // thirteen
      {"urn:x:aa00a1b2c3d4e5", std::nullopt, std::nullopt},                            // no word boundary
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wsd::macFromEndpoint(c.endpoint, true), c.upper) << c.endpoint;
    EXPECT_EQ(wsd::macFromEndpoint(c.endpoint, false), c.lower) << c.endpoint;
  }
}

// The two lookups differ in strictness. By path segment, the name must be the first segment of the
// scope's path. By marker, the name may stand in text that is no URI at all, followed by "/", "="
// or ":".
TEST(Scopes, PathSegmentAndMarkerRules) {
  using V = std::vector<std::string>;
  const V lobby{"onvif://www.onvif.org/name/Lobby%20Cam", "onvif://www.onvif.org/hardware/ABC-123"};
  EXPECT_EQ(wsd::scopeByPathSegment(lobby, "name"), "Lobby Cam");
  EXPECT_EQ(wsd::scopeByPathSegment(lobby, "hardware"), "ABC-123");
  // When two scopes carry the segment, the later one wins.
  EXPECT_EQ(wsd::scopeByPathSegment(V{"onvif://www.onvif.org/name/A", "onvif://www.onvif.org/name/B"}, "name"), "B");
  // Here "name" is the value of another segment, so it does not count.
  EXPECT_EQ(wsd::scopeByPathSegment(V{"onvif://www.onvif.org/location/name"}, "name"), std::nullopt);
  // The rest of the path is kept with its slashes, and %2F is decoded into one more: "a/b%2Fc"
  // becomes "a/b/c".
  EXPECT_EQ(wsd::scopeByPathSegment(V{"onvif://www.onvif.org/name/a/b%2Fc"}, "name"), "a/b/c");

  EXPECT_EQ(wsd::scopeByMarker(V{"onvif://www.onvif.org/name/Front%20Door"}, "name"), "Front Door");
  EXPECT_EQ(wsd::scopeByMarker(V{"name=Gate"}, "name"), "Gate");
  EXPECT_EQ(wsd::scopeByMarker(V{"x/name/", "name:Yard/West"}, "name"), "Yard/West");  // an empty rest goes on
  EXPECT_EQ(wsd::scopeByMarker(V{"onvif://www.onvif.org/type/video"}, "name"), std::nullopt);
}

// The matches go in as raw XML. The prefix stands for the discovery namespace only, and must be
// the one given to match(), or the inner elements would use an undeclared prefix.
std::string reply(const std::string& matches, const std::string& prefix = "d") {
  return "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" xmlns:" + prefix +
         "=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><e:Header/><e:Body><" + prefix + ":ProbeMatches>" +
         matches + "</" + prefix + ":ProbeMatches></e:Body></e:Envelope>";
}

// Addresses and scopes are lists parted by blanks. An empty argument gives an empty element, not a
// missing one. The w prefix is declared by reply(), so the fragment is meant to be wrapped by it.
std::string match(const std::string& endpoint, const std::string& xaddrs, const std::string& scopes,
                  const std::string& prefix = "d") {
  return "<" + prefix + ":ProbeMatch><w:EndpointReference><w:Address>" + endpoint + "</w:Address></w:EndpointReference>" +
         "<" + prefix + ":Scopes>" + scopes + "</" + prefix + ":Scopes><" + prefix + ":XAddrs>" + xaddrs + "</" + prefix +
         ":XAddrs></" + prefix + ":ProbeMatch>";
}

TEST(ReplyReader, ReadsEveryMatchInOrder) {
  // The second match has neither addresses nor scopes. The readers still return it; leaving out
  // matches that name no camera is the work of matchHost.
  const auto text = reply(match("urn:uuid:1-00a1b2c3d4e5", "http://192.0.2.10/onvif/device_service http://[2001:db8::1]/x",
                                "onvif://www.onvif.org/name/Lobby%20Cam onvif://www.onvif.org/hardware/ABC-123") +
                          match("urn:uuid:2", "", ""));
  // Both readers have to give the same result for a complete reply.
  for (bool unicast : {false, true}) {
    auto m = unicast ? wsd::readUnicastReply(text) : wsd::readMulticastReply(text);
    ASSERT_TRUE(m);
    // A fatal check, because the lines below index both elements.
    ASSERT_EQ(m->size(), 2u);
    EXPECT_EQ((*m)[0].endpointAddress, "urn:uuid:1-00a1b2c3d4e5");
    EXPECT_EQ((*m)[0].transportAddresses, (std::vector<std::string>{"http://192.0.2.10/onvif/device_service", "http://[2001:db8::1]/x"}));
    EXPECT_EQ((*m)[0].deviceName, "Lobby Cam");
    EXPECT_EQ((*m)[0].hardware, "ABC-123");
    // An empty element gives an empty list, not a list holding one empty string.
    EXPECT_TRUE((*m)[1].transportAddresses.empty());
    // A name that was not sent is absent, which callers can tell from an empty one.
    EXPECT_EQ((*m)[1].deviceName, std::nullopt);
  }
}

TEST(ReplyReader, RefusesWhatIsNotAReply) {
  // The tags are opened and never closed, 15,000 characters in all, so this input is far shorter
  // than the oversized one and tests depth instead.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  // The oversized text is about 70,000 characters, more than a single UDP datagram over IPv4 can
  // carry.
  const std::string cases[] = {
      "",                                  // nothing
      "<e:Envelope",                       // malformed
      "<Envelope><Header/></Envelope>",    // no Body (multicast)
      "<x>" + std::string(70000, 'a') + "</x>",  // oversized
      deep,                                // nested without end
  };
  // Only the start of the input goes into a failure message; two of the cases run to many
  // thousands of characters.
  for (const auto& c : cases) EXPECT_FALSE(wsd::readMulticastReply(c)) << c.substr(0, 40);
  EXPECT_FALSE(wsd::readUnicastReply("<e:Envelope"));
  EXPECT_FALSE(wsd::readUnicastReply(deep));
  // Any well-formed XML is a unicast reply; one without matches gives none.
  ASSERT_TRUE(wsd::readUnicastReply("<Envelope><Header/></Envelope>"));
  // The multicast reader refuses this same document for its missing Body. Here success with an
  // empty list has to be told apart from a refusal.
  EXPECT_TRUE(wsd::readUnicastReply("<Envelope><Header/></Envelope>")->empty());
}

// User information, port and brackets are stripped. A text without a scheme, or with nothing where
// the host belongs, gives no host.
TEST(ReplyReader, UriHostsAndTheirFailures) {
  EXPECT_EQ(wsd::uriHost("http://192.0.2.10:8080/onvif"), "192.0.2.10");
  EXPECT_EQ(wsd::uriHost("http://user@192.0.2.10/"), "192.0.2.10");
  // The brackets end the host, so the colons inside the IPv6 address are not taken for the start
  // of a port.
  EXPECT_EQ(wsd::uriHost("http://[2001:db8::1]:80/"), "2001:db8::1");
  EXPECT_EQ(wsd::uriHost("192.0.2.10"), std::nullopt);
  EXPECT_EQ(wsd::uriHost("http:///path"), std::nullopt);
}

TEST(CandidateFilter, FirstAndSecondPartsAgainstTheSelectedList) {
  // The function returns a reference to a list shared by the whole process, so a test that depends
  // on it sets its own content first.
  DeviceDiscovery::selectedlist() = {"10.1.0.5"};
  // The first part, 10, is in the list, but the second part, 0, is not: the only second part there
  // is 1.
  EXPECT_FALSE(DeviceDiscovery::passesFilter("10.0.0.7"));
  EXPECT_TRUE(DeviceDiscovery::passesFilter("10.1.9.9"));
  // The two parts are looked up separately: 10 comes from the first entry and 0 from the second,
  // although no entry begins with 10.0.
  DeviceDiscovery::selectedlist() = {"10.1.0.5", "172.0.3.3"};
  EXPECT_TRUE(DeviceDiscovery::passesFilter("10.0.0.7"));  // the second part is found in the other address
  EXPECT_FALSE(DeviceDiscovery::passesFilter("192.168.1.1"));
  EXPECT_FALSE(DeviceDiscovery::passesFilter("10"));  // a first part that passes and nothing after it
  DeviceDiscovery::selectAddresses("");
  EXPECT_EQ(DeviceDiscovery::selectedlist().size(), 2u);  // an empty list keeps the previous one
  DeviceDiscovery::selectAddresses("192.0.2.1,,x");
  // The text is split at the commas and nothing more: the empty piece stays, and "x" is not
  // checked for being an address.
  EXPECT_EQ(DeviceDiscovery::selectedlist(), (std::vector<std::string>{"192.0.2.1", "", "x"}));
}

// A match is kept only when its first transport address names a camera address on the selected
// networks; one datagram from a neighbour must not fail the search.
TEST(CandidateFilter, MatchHostLeavesOutWhatNamesNoCamera) {
  DeviceDiscovery::selectedlist() = {"192.0.2.1"};
  struct Case {
    // In the case with two entries the first has no scheme and therefore no host; the usable one
    // behind it is not tried.
    std::vector<std::string> xaddrs;
    std::optional<std::string> host;
  } cases[] = {
      {{"http://192.0.2.9/onvif/device_service"}, "192.0.2.9"},
      {{"http://192/onvif/device_service"}, std::nullopt},
      {{"http://192.0.2.x/onvif/device_service"}, std::nullopt},
      {{"http://192.0.2.300/"}, std::nullopt},
      {{"http://10.0.2.9/"}, std::nullopt},
      {{"192.0.2.9", "http://192.0.2.9/"}, std::nullopt},  // only the first counts
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    wsd::ProbeMatch m;
    m.transportAddresses = c.xaddrs;
    EXPECT_EQ(DeviceDiscovery::matchHost(m), c.host) << (c.xaddrs.empty() ? "" : c.xaddrs[0]);
  }
}

// The safeguard's list forgets its oldest pair when it is full, so a flood of forged replies cannot
// keep the cameras that answer later out of it.
TEST(ReportedPairs, FullListDropsItsOldest) {
  // Noted before the loop, so this pair is older than the ones that fill the list.
  DeviceDiscovery::noteReported("192.0.2.200", "02:00:00:00:09:99");
  // Noted with colons and asked for with hyphens: the separator plays no part in the comparison.
  EXPECT_TRUE(DeviceDiscovery::reportedByCamera("192.0.2.200", "02-00-00-00-09-99"));
  // Two hex digits for the lowest byte of its argument. Higher bits are masked off, so the caller
  // can pass a shifted counter as it is.
  auto pair = [](std::size_t byte) {
    const char* hex = "0123456789abcdef";
    return std::string{hex[(byte >> 4) & 15], hex[byte & 15]};
  };
  // Declared outside the loop because the last value is looked up afterwards.
  std::string mac;
  for (std::size_t i = 0; i < DeviceDiscovery::kMaxReportedPairs; ++i) {
    // The counter fills the last three bytes: 0 gives 02:00:00:00:00:00 and 1 gives
    // 02:00:00:00:00:01. The pairs must differ, as repeats might not fill the list.
    mac = "02:00:00:" + pair(i >> 16) + ":" + pair(i >> 8) + ":" + pair(i);
    DeviceDiscovery::noteReported("198.51.100.7", mac);
  }
  EXPECT_FALSE(DeviceDiscovery::reportedByCamera("192.0.2.200", "02:00:00:00:09:99"));
  EXPECT_TRUE(DeviceDiscovery::reportedByCamera("198.51.100.7", mac));
  // The pair from the second turn is still there, so a full list gives up its oldest entry and is
  // not emptied as a whole.
  EXPECT_TRUE(DeviceDiscovery::reportedByCamera("198.51.100.7", "02:00:00:00:00:01"));
}

TEST(SweepRange, ValidationAndItsTexts) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: valid
    std::uint32_t count;
  } cases[] = {
      {"192.168.1.10,192.168.1.10", nullptr, 1},
      {" 192.168.1.1 , 192.168.1.5 ", nullptr, 5},
      {"10.0.0.1,10.0.0.9,10.0.0.3", nullptr, 3},
      {"10.0.0.0,10.0.255.255", nullptr, 65536},
      {"10.0.0.0,10.1.0.0", "The range holds more than 65,536 addresses, the most one sweep probes", 0},
      {"192.168.1.20,192.168.1.10", "From IP must be less than To IP", 0},
      {"192.168.1.10", "Invalid IP range format. Expected \"from,to\".", 0},
      {"192.168.1.1,abc", "Invalid IP in range fields", 0},
      {"192.168.1.1,192.168.1.256", "Invalid IP in range fields", 0},
      {"::1,abc", "Invalid IP in range fields", 0},
  };
  for (const auto& c : cases) {
    auto r = parseSweepRange(c.text);
    if (c.error) {
      // Fatal, because error() is read next and belongs to a failed result only.
      ASSERT_TRUE(r.isError()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r.isSuccess()) << c.text;
      EXPECT_EQ(r.value().to - r.value().from + 1, c.count) << c.text;
    }
  }
  // IPv6 addresses are addresses, but not a range that can be counted: a failure of the sweep (500).
  for (const char* text : {"::1,::2", "192.0.2.1,2001:db8::1"}) EXPECT_THROW(parseSweepRange(text), std::invalid_argument) << text;
}

TEST(SweepRange, OnlyKnownNetworkAndBroadcastAddressesAndMulticastGetNoProbe) {
  // Packs the first part into the top byte. The arguments are unsigned, so shifting 192 or more by
  // 24 does not overflow a signed int.
  auto n = [](unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; };
  const std::vector<LocalAddress> subnets{{"br0", 3, "192.0.2.1", 24}, {"eth1", 4, "198.51.100.9", 23},
                                          {"p2p", 5, "203.0.113.4", 31}};
  struct Case {
    std::uint32_t address;
    bool skipped;
  } cases[] = {
      {n(192, 0, 2, 0), true},       {n(192, 0, 2, 255), true},     {n(192, 0, 2, 1), false},
      {n(198, 51, 100, 0), true},    {n(198, 51, 100, 255), false}, {n(198, 51, 101, 0), false},
      {n(198, 51, 101, 255), true},  {n(10, 9, 8, 0), false},       {n(10, 9, 8, 255), false},
      {n(203, 0, 113, 4), false},    {n(203, 0, 113, 5), false},    {n(239, 255, 255, 250), true},
      {n(224, 0, 0, 0), true},       {n(255, 255, 255, 255), true},
  };
  for (const auto& c : cases) EXPECT_EQ(sweepSkips(c.address, subnets), c.skipped) << dottedQuad(c.address);
  // The address skipped above is probed once no local network is known: only the subnet made it a
  // network address.
  EXPECT_FALSE(sweepSkips(n(192, 0, 2, 0), {}));
  EXPECT_EQ(dottedQuad(n(198, 51, 100, 7)), "198.51.100.7");
  // The path is held both as a constant and as a query built in code; this keeps the two the same.
  EXPECT_EQ("/kAPI/" + identityQuery().text(), kIdentityPath);
}

TEST(NetworkTypes, DisplayNamesChooseTheSearch) {
  EXPECT_EQ(networkTypeFromDisplayName("VLAN"), NetworkType::vlan);
  EXPECT_EQ(networkTypeFromDisplayName("Manual_Search"), NetworkType::manualSearch);
  // The comparison is exact, case included, and an unknown or empty name falls back to the plain
  // network search instead of failing.
  for (const char* other : {"vlan", "network", "", "Network"}) EXPECT_EQ(networkTypeFromDisplayName(other), NetworkType::network);
  // The text carries the type's name in front and is not the display name "Manual_Search" read
  // above.
  EXPECT_EQ(toString(NetworkType::manualSearch), "NetworkType.manualSearch");
}

}  // namespace
}  // namespace cvm::test
