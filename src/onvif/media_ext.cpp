/*
 * Converts a video encoder configuration between the camera's reply map, the browser's JSON and
 * the request XML, and sends the media service requests for the configuration and its options.
 * fromCamera and toJson lead from camera to browser; fromBody and buildXml lead back, and the
 * setter wraps that XML and sends it. The options travel one way only, from the reply map to
 * ranges and resolutions and on to JSON. Both directions of the configuration must agree on the
 * keys and on the nested "$" objects of H264.
 */
#include "onvif/media_ext.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "core/routes/json_body.hpp"
#include "onvif/onvif_log.hpp"

namespace cvm::onvif {
namespace {

using U = OnvifUtil;

constexpr H264Profile kProfiles[] = {H264Profile::baseline, H264Profile::main, H264Profile::extended,
                                     H264Profile::high};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Integers of the encoder configuration are xs:int on the camera's side.
constexpr long long kIntMax = 2147483647;

// Asks for a number from 0 to max and uses fallback only when there is none. For TTL, called with
// 1 and 255, a missing key gives 1, while an explicit 0 is still inside the range.
long long whole(const JsonFields& obj, std::string_view key, long long fallback, long long max = kIntMax) {
  return obj.wholeNumber(key, 0, max).value_or(fallback);
}

// Camera map readers.
long long intOr0(const Json* parent, std::string_view key) {
  // A missing parent and a child without a number both give 0, so callers can't tell either from a
  // real 0.
  return parent ? U::nullableIntMappedFromXml(U::child(*parent, key)).value_or(0) : 0;
}

std::optional<IntRange> rangeOf(const Json* map) {
  if (!map) return std::nullopt;
  return IntRange{U::intMappedFromXml(U::required(*map, "Min")), U::intMappedFromXml(U::required(*map, "Max"))};
}

}  // namespace

std::string h264ProfileValue(H264Profile p) {
  switch (p) {
    case H264Profile::baseline: return "Baseline";
    case H264Profile::main: return "Main";
    case H264Profile::extended: return "Extended";
    case H264Profile::high: return "High";
  }
  // Reached only by a value cast from outside the enum, since the switch returns for all four
  // members.
  return "Main";
}

std::string h264ProfileName(H264Profile p) { return lower(h264ProfileValue(p)); }
std::string toString(H264Profile p) { return "H264Profile." + h264ProfileName(p); }

H264Profile h264ProfileFromValue(std::string_view text) {
  // Both sides are lowered, so the camera's "High" and the "high" that toJson writes find the same
  // member. Unknown text gives main without an error.
  std::string t = lower(text);
  for (auto p : kProfiles)
    if (lower(h264ProfileValue(p)) == t) return p;
  return H264Profile::main;
}

Json H264::toJson() const {
  // The profile goes out as its lower-case name, not in the camera's spelling. fromBody expects
  // the same "$" wrappers, so a GovLength of 30 travels as {"$": 30}.
  return Json{{"GovLength", {{"$", govLength}}}, {"H264Profile", {{"$", h264ProfileName(h264Profile)}}}};
}

Json VideoEncoderConfiguration::toJson() const {
  Json j;
  j["@token"] = token;
  j["Name"] = name;
  j["UseCount"] = useCount ? Json(*useCount) : Json(nullptr);
  j["Encoding"] = encoding ? Json(*encoding) : Json(nullptr);
  j["Resolution"] = resolution ? Json{{"Width", resolution->width}, {"Height", resolution->height}} : Json(nullptr);
  j["Quality"] = quality ? Json(*quality) : Json(nullptr);
  j["RateControl"] = rateControl ? Json{{"FrameRateLimit", rateControl->frameRateLimit},
                                        {"EncodingInterval", rateControl->encodingInterval},
                                        {"BitrateLimit", rateControl->bitrateLimit}}
                                 : Json(nullptr);
  // The model has no MPEG4 field: fromCamera and fromBody read no such settings, and the key
  // exists only as a null.
  j["MPEG4"] = nullptr;
  j["H264"] = h264 ? h264->toJson() : Json(nullptr);
  if (multicast) {
    j["Multicast"] = Json{{"Address",
                           {{"Type", multicast->addressType},
                            {"IPv4Address", multicast->ipv4Address ? Json(*multicast->ipv4Address) : Json(nullptr)},
                            {"IPv6Address", multicast->ipv6Address ? Json(*multicast->ipv6Address) : Json(nullptr)}}},
                          {"Port", multicast->port},
                          {"TTL", multicast->ttl},
                          {"AutoStart", multicast->autoStart}};
  } else {
    j["Multicast"] = nullptr;
  }
  j["SessionTimeout"] = sessionTimeout ? Json(*sessionTimeout) : Json(nullptr);
  return j;
}

VideoEncoderConfiguration VideoEncoderConfiguration::fromBody(const Json& json) {
  const JsonFields body(json);
  VideoEncoderConfiguration c;
  c.token = required(body.text("@token"), "@token");
  c.name = required(body.text("Name"), "Name");
  // An H264 object has to name its profile, although its GovLength may be missing and falls back
  // to 0. Without the object the field stays empty and buildXml writes no tt:H264.
  if (auto h = body.object("H264")) {
    H264 h264;
    if (auto g = h->object("GovLength")) h264.govLength = whole(*g, "$", 0);
    auto p = h->object("H264Profile");
    h264.h264Profile = h264ProfileFromValue(required(p ? p->text("$") : std::nullopt, "H264Profile"));
    c.h264 = h264;
  }
  c.quality = body.number("Quality");
  c.encoding = body.text("Encoding");
  c.sessionTimeout = body.text("SessionTimeout");
  // A part missing from the body stays empty and is left out of the XML, but a missing field
  // inside a part that is present becomes 0: a Resolution with only Width 1280 is read as 1280 x
  // 0.
  if (auto r = body.object("Resolution")) c.resolution = Resolution{whole(*r, "Width", 0), whole(*r, "Height", 0)};
  if (auto m = body.object("Multicast")) {
    MulticastConfiguration mc;
    if (auto a = m->object("Address")) {
      mc.addressType = a->text("Type").value_or("IPv4");
      mc.ipv4Address = a->text("IPv4Address");
      mc.ipv6Address = a->text("IPv6Address");
    }
    // Tighter limits than the xs:int default, because a port number has 16 bits and a TTL has 8.
    mc.port = whole(*m, "Port", 0, 65535);
    mc.ttl = whole(*m, "TTL", 1, 255);
    mc.autoStart = m->flag("AutoStart").value_or(false);
    c.multicast = mc;
  }
  if (auto r = body.object("RateControl"))
    c.rateControl = RateControl{whole(*r, "FrameRateLimit", 0), whole(*r, "EncodingInterval", 0),
                                whole(*r, "BitrateLimit", 0)};
  // Set even when the key is absent, so a configuration read from a body never has an empty
  // useCount.
  c.useCount = whole(body, "UseCount", 0);
  return c;
}

VideoEncoderConfiguration VideoEncoderConfiguration::fromCamera(const Json& map) {
  VideoEncoderConfiguration c;
  if (const Json* t = U::child(map, "@token")) c.token = t->get<std::string>();
  c.name = U::nullableStringMappedFromXml(U::child(map, "Name")).value_or("");
  c.useCount = U::nullableIntMappedFromXml(U::child(map, "UseCount"));
  c.encoding = U::nullableStringMappedFromXml(U::child(map, "Encoding"));
  c.quality = U::nullableDoubleMappedFromXml(U::child(map, "Quality"));
  const Json* res = U::child(map, "Resolution");
  // Filled in even when the camera sent no Resolution, giving 0 x 0; rateControl and h264 below
  // work alike. These optionals are therefore never empty here, and buildXml writes all three
  // blocks for a configuration read this way.
  c.resolution = Resolution{intOr0(res, "Width"), intOr0(res, "Height")};
  const Json* rc = U::child(map, "RateControl");
  c.rateControl = RateControl{intOr0(rc, "FrameRateLimit"), intOr0(rc, "EncodingInterval"), intOr0(rc, "BitrateLimit")};
  const Json* h264 = U::child(map, "H264");
  // A reported "Baseline" is kept as baseline; a missing or unknown profile ends as main.
  const auto profile = h264 ? U::nullableStringMappedFromXml(U::child(*h264, "H264Profile")) : std::nullopt;
  c.h264 = H264{intOr0(h264, "GovLength"), profile ? h264ProfileFromValue(*profile) : H264Profile::main};
  // Multicast, unlike the blocks above, stays empty when the map has none. Once present, its gaps
  // are filled with type IPv4, port 0, TTL 1 and no automatic start.
  if (const Json* m = U::child(map, "Multicast")) {
    MulticastConfiguration mc;
    if (const Json* a = U::child(*m, "Address")) {
      mc.addressType = U::nullableStringMappedFromXml(U::child(*a, "Type")).value_or("IPv4");
      mc.ipv4Address = U::nullableStringMappedFromXml(U::child(*a, "IPv4Address"));
      mc.ipv6Address = U::nullableStringMappedFromXml(U::child(*a, "IPv6Address"));
    }
    mc.port = intOr0(m, "Port");
    mc.ttl = U::nullableIntMappedFromXml(U::child(*m, "TTL")).value_or(1);
    mc.autoStart = U::nullableBoolMappedFromXml(U::child(*m, "AutoStart")).value_or(false);
    c.multicast = mc;
  }
  c.sessionTimeout = U::nullableStringMappedFromXml(U::child(map, "SessionTimeout"));
  return c;
}

XmlFragment VideoEncoderConfiguration::buildXml() const {
  using L = std::optional<long long>;
  XmlWriter w;
  // The trt and tt prefixes are not bound in this fragment, so the document around it has to
  // declare them. The elements follow the sequence of the ONVIF schema, and a new one must go in
  // at its place there.
  w.open("trt:Configuration").attribute("token", token);
  w.element("tt:Name", name).element("tt:UseCount", L(useCount.value_or(0)));
  if (encoding) w.element("tt:Encoding", *encoding);
  if (resolution)
    w.open("tt:Resolution").element("tt:Width", L(resolution->width)).element("tt:Height", L(resolution->height)).close();
  if (quality) w.element("tt:Quality", formatDecimal(*quality));
  if (rateControl) {
    w.open("tt:RateControl").element("tt:FrameRateLimit", L(rateControl->frameRateLimit));
    w.element("tt:EncodingInterval", L(rateControl->encodingInterval));
    w.element("tt:BitrateLimit", L(rateControl->bitrateLimit)).close();
  }
  if (h264) {
    w.open("tt:H264").element("tt:GovLength", L(h264->govLength));
    w.element("tt:H264Profile", h264ProfileValue(h264->h264Profile)).close();
  }
  if (multicast) {
    w.open("tt:Multicast").open("tt:Address").element("tt:Type", multicast->addressType);
    // The addresses are passed as optionals, which leaves their absence to the writer. The close
    // here ends tt:Address, so that Port, TTL and AutoStart land directly in tt:Multicast.
    w.element("tt:IPv4Address", multicast->ipv4Address).element("tt:IPv6Address", multicast->ipv6Address).close();
    w.element("tt:Port", L(multicast->port)).element("tt:TTL", L(multicast->ttl));
    w.element("tt:AutoStart", xmlBoolean(multicast->autoStart)).close();
  }
  if (sessionTimeout) w.element("tt:SessionTimeout", *sessionTimeout);
  return w.close().finish();
}

CodecOptions CodecOptions::fromMap(const Json& map) {
  CodecOptions o;
  o.frameRateRange = rangeOf(U::child(map, "FrameRateRange"));
  o.encodingIntervalRange = rangeOf(U::child(map, "EncodingIntervalRange"));
  o.govLengthRange = rangeOf(U::child(map, "GovLengthRange"));
  // Without this test, a map that has no resolutions would yield a list instead of the empty
  // optional that toJson turns into null.
  if (U::child(map, "ResolutionsAvailable")) {
    std::vector<ResolutionsAvailable> list;
    // One element is read as a list of one resolution.
    for (const Json* r : U::list(map, "ResolutionsAvailable"))
      list.push_back({U::intMappedFromXml(U::required(*r, "Width")), U::intMappedFromXml(U::required(*r, "Height"))});
    o.resolutionsAvailable = std::move(list);
  }
  return o;
}

Json CodecOptions::toJson() const {
  Json list = nullptr;
  if (resolutionsAvailable) {
    // Made an array before the loop, so that an empty list comes out as [] and not as the null
    // that means no list.
    list = Json::array();
    for (const auto& r : *resolutionsAvailable) list.push_back({{"Width", r.width}, {"Height", r.height}});
  }
  auto range = [](const std::optional<IntRange>& r) { return r ? Json{{"Min", r->min}, {"Max", r->max}} : Json(nullptr); };
  return Json{{"FrameRateRange", range(frameRateRange)},
              {"EncodingIntervalRange", range(encodingIntervalRange)},
              {"GovLengthRange", range(govLengthRange)},
              {"ResolutionsAvailable", list}};
}

VideoEncoderConfigurationOptions VideoEncoderConfigurationOptions::fromMap(const Json& map) {
  VideoEncoderConfigurationOptions o;
  o.qualityRange = rangeOf(U::child(map, "QualityRange"));
  if (const Json* h = U::child(map, "H264")) o.h264 = CodecOptions::fromMap(*h);
  if (const Json* j = U::child(map, "JPEG")) o.jpeg = CodecOptions::fromMap(*j);
  return o;
}

Json VideoEncoderConfigurationOptions::toJson() const {
  return Json{{"QualityRange", qualityRange ? Json{{"Min", qualityRange->min}, {"Max", qualityRange->max}} : Json(nullptr)},
              {"H264", h264 ? h264->toJson() : Json(nullptr)},
              {"JPEG", jpeg ? jpeg->toJson() : Json(nullptr)}};
}

// size() counts bytes, so a token with multi-byte UTF-8 characters reaches the limit with fewer
// than 64 characters. The imaging requests rely on the same check.
bool isReferenceToken(const std::string& token) { return !token.empty() && token.size() <= 64; }

XmlFragment Media1Extension::setVideoEncoderConfigurationBody(const VideoEncoderConfiguration& config) {
  XmlWriter w;
  // The default namespace is there for ForcePersistence, which is written without a prefix; the
  // other elements carry trt or tt.
  w.open("trt:SetVideoEncoderConfiguration").attribute("xmlns", ns::kMedia).fragment(config.buildXml());
  return w.element("ForcePersistence", "false").close().finish();
}

XmlFragment Media1Extension::getVideoEncoderConfigurationOptionsBody(const std::string& token) {
  if (!isReferenceToken(token)) throw OnvifError("A configuration token must be 1 to 64 characters long");
  XmlWriter w;
  w.open("trt:GetVideoEncoderConfigurationOptions").attribute("xmlns", ns::kMedia);
  return w.element("trt:ConfigurationToken", token).close().finish();
}

Task<void> Media1Extension::setVideoEncoderConfiguration(const OnvifConnection& c, VideoEncoderConfiguration config) {
  // Tested first because the address is dereferenced for the send. config is the coroutine's own
  // copy, but c is held by reference across the co_await and must outlive the task.
  if (!c.mediaService()) throw OnvifError("No media service 1.0");
  OnvifLog::debug(kMediaLogger, "setVideoEncoderConfiguration");
  // The reply is dropped, so a failure can reach the caller only as an exception.
  co_await c.securedRequestCustom(*c.mediaService(), setVideoEncoderConfigurationBody(config));
}

Task<VideoEncoderConfigurationOptions> Media1Extension::getVideoEncoderConfigurationOptions(const OnvifConnection& c,
                                                                                           std::string token) {
  // Comes before the body is built, so a connection without the media service fails with this
  // error even if the token is bad too.
  if (!c.mediaService()) throw OnvifError("No media service 1.0");
  XmlFragment body = getVideoEncoderConfigurationOptionsBody(token);
  OnvifLog::debug(kMediaLogger, "GetVideoEncoderConfigurationOptions");
  Json reply = co_await c.securedRequestCustom(*c.mediaService(), std::move(body));
  co_return VideoEncoderConfigurationOptions::fromMap(
      U::required(U::required(reply, "GetVideoEncoderConfigurationOptionsResponse"), "Options"));
}

}  // namespace cvm::onvif
