#pragma once
// SOAP 1.2 envelopes with a WS-Security UsernameToken, and the reply map that the models read.
//
// Reply map: the reply's XML as JSON. Keys are element names without their prefix; an element's text
// stands under "$", each attribute under "@" + its name; an element that occurs more than once under
// one parent becomes a list of maps.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/routes/reply.hpp"
#include "util/base64.hpp"
#include "onvif/xml_writer.hpp"

namespace cvm::onvif {

namespace ns {
inline constexpr const char* kSoap = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr const char* kAddressing = "http://www.w3.org/2005/08/addressing";
inline constexpr const char* kSchema = "http://www.onvif.org/ver10/schema";
inline constexpr const char* kMedia = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr const char* kMedia2 = "http://www.onvif.org/ver20/media/wsdl";
inline constexpr const char* kDevice = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr const char* kImaging = "http://www.onvif.org/ver20/imaging/wsdl";
inline constexpr const char* kWsse =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr const char* kWsu =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
inline constexpr const char* kPasswordDigest =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
inline constexpr const char* kBase64Binary =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";
inline constexpr const char* kXsi = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr const char* kXsd = "http://www.w3.org/2001/XMLSchema";
}  // namespace ns

// A failed exchange or a reply that cannot be read; what() is the text the Parts fix.
struct OnvifError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The camera refused the login (a NotAuthorized fault, or HTTP 401). what() is the same text as for
// any failed exchange of its kind.
struct OnvifNotAuthorized : OnvifError {
  using OnvifError::OnvifError;
};

inline constexpr const char* kOperationFailed = "ONVIF operation failed. Please check device logs for details.";
inline constexpr const char* kNetworkFailed = "Network communication failed. Please try again.";

// plain: empty header; secured: UsernameToken, root declares s and a; custom: secured, and the root
// also declares tt, trt and tds for bodies that use those prefixes without declaring them.
enum class EnvelopeKind { plain, secured, custom };

struct UsernameToken {
  std::string userName;
  std::string password;
  std::string nonce;  // raw bytes (16 from a secure source)
  std::chrono::system_clock::time_point created;  // already shifted by the camera's clock offset
};

// Base64(SHA-1(nonce + created + password)).
std::string passwordDigest(std::string_view nonce, std::string_view created, std::string_view password);
// UTC, "YYYY-MM-DDTHH:MM:SS.mmm" then three more digits when the microseconds are not zero, then "Z".
std::string formatCreated(std::chrono::system_clock::time_point t);
std::string randomNonce();
// A token dated now + clockOffset with a fresh nonce.
UsernameToken freshToken(std::string userName, std::string password, std::chrono::milliseconds clockOffset);

// One line of UTF-8 without indentation. token is required for the secured kinds.
std::string buildEnvelope(EnvelopeKind kind, const XmlFragment& body, const UsernameToken* token = nullptr);
// The same around a body that exists only as text (recorded requests): the text goes in as it is, and
// the caller answers for it being XML.
std::string buildEnvelope(EnvelopeKind kind, std::string_view body, const UsernameToken* token = nullptr);

struct SoapReply {
  Json envelope;             // the map of the Envelope element
  Json body;                 // the map of the Body's content (empty object when none)
  std::optional<Json> fault;  // the map of a Fault element in the Body
};
// Throws OnvifError when the text is not XML or has no Envelope element.
SoapReply parseEnvelope(std::string_view xml);
// The map of an XML fragment's root element, keyed by its name (fixtures, the fake camera).
Json xmlToMap(std::string_view xml);

// Shortest decimal text that reads back to the same value, with ".0" after a whole number.
std::string formatDecimal(double value);

// A map that lacks a required part or holds a list where one element is expected.
struct MapTypeError : OnvifError {
  using OnvifError::OnvifError;
};

// Readers of reply maps. A "node" is the map of one element; nullptr stands for an absent element.
class OnvifUtil {
 public:
  // The child map under key, nullptr when absent. Throws MapTypeError when map is not a single element.
  static const Json* child(const Json& map, std::string_view key);
  // The child under key; throws MapTypeError when absent.
  static const Json& required(const Json& map, std::string_view key);
  // The child under key as a list: a single element becomes a list of one, absent an empty list.
  static std::vector<const Json*> list(const Json& map, std::string_view key);

  static std::string stringMappedFromXml(const Json& node);
  static std::optional<std::string> nullableStringMappedFromXml(const Json* node);
  static bool boolMappedFromXml(const Json& node);
  static std::optional<bool> nullableBoolMappedFromXml(const Json* node);
  static long long intMappedFromXml(const Json& node);  // throws OnvifError on text that is not an integer
  static std::optional<long long> nullableIntMappedFromXml(const Json* node);
  static double doubleMappedFromXml(const Json& node);
  static std::optional<double> nullableDoubleMappedFromXml(const Json* node);
};

}  // namespace cvm::onvif
