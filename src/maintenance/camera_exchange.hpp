#pragma once
// What the maintenance operations share in their camera exchanges: the camera's pages under /php/,
// requests that carry "Content-Type: application/xml", and the reading of a body that is passed on.
#include <string>
#include <string_view>

#include "core/camera/camera_records.hpp"
#include "core/camera/camera_result.hpp"
#include "core/camera/kapi_query.hpp"
#include "util/runtime.hpp"
#include "maintenance/camera_text.hpp"

namespace cvm::maintenance {

// "/php/<query>" at the request's address with the builders' port rule (form B1), and at the stored
// address (form B2). Both check that the address is an IP literal.
std::string phpUrlB1(const CameraAuthorization& record, std::string_view ip, const kapi::KapiQuery& query);
std::string phpUrlB2(const CameraAuthorization& record, const kapi::KapiQuery& query);

// One request with the header Content-Type "application/xml" through the logging camera client.
Task<FetchResult> sendXmlTyped(CameraLogin login, std::string method, std::string url, std::string body = {});

// "acctmgmt.cgi?action=<action>&user=<user>,password=<password>,level=<level>", every value encoded.
kapi::KapiQuery accountSpec(kapi::Literal action, std::string_view user, std::string_view password,
                            std::string_view level);
// An account change that the camera refused: "[Error 400]" in its body, or an error page.
bool accountChangeRefused(std::string_view body);

// The body of an accepted reply as the operation's text; an error page is a failure.
Result<CameraText> acceptedBody(FetchResult result);

}  // namespace cvm::maintenance
