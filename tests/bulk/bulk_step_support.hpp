#pragma once
// Helpers of the bulk step tests: a camera that refuses chosen settings, and replies and request logs
// in a form that does not depend on the fixture's address and ports.
#include <set>
#include <span>
#include <string>
#include <vector>

#include "bulk_camera_fixture.hpp"
#include "support/fake_camera.hpp"

namespace cvm::test {

// The text with every occurrence of `from` replaced by `to`.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The lines joined, each followed by a line break: a request log as a golden text.
inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// The camera's element.cgi answers an update or read that names one of `refused` (as a key, or as a
// group read) with the error page "Error 400"; otherwise it keeps and echoes updated values as the
// fake camera does, and a read answers the exact keys asked for. A failure injected into one step.
inline void refuseSettings(FakeCamera& camera, std::set<std::string> refused) {
  camera.route(
      "/kAPI/element.cgi",
      [&camera, refused = std::move(refused)](const Request& request) -> Task<Reply> {
        std::string body;
        bool update = false;
        for (std::string_view rest = request.query; !rest.empty();) {
          const auto amp = rest.find('&');
          const std::string_view pair = rest.substr(0, amp);
          rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
          const auto eq = pair.find('=');
          const std::string key = percentDecode(pair.substr(0, eq), true);
          const std::string value = eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), true);
          if (refused.contains(key) || refused.contains(value)) co_return Reply::text(200, "Error 400: refused\n");
          if (key == "action") {
            update = value == "update";
          } else if (key == "group") {
            if (auto held = camera.value(value)) body += value + "=" + *held + "\n";
          } else if (update && key != "ImageSourceId") {
            camera.set(key, value);
            body += key + "=" + value + "\n";
          }
        }
        co_return Reply::text(200, std::move(body), "text/plain");
      },
      true);
}

// A run against the fixture's camera with its stored record.
class BulkStepTest : public BulkCameraTest {
 protected:
  // A template, what must reach the camera (one "scheme target" line each) and the whole reply.
  struct Case {
    const char* name;
    std::string templateJson;
    std::string requests;
    std::string reply;
  };

  // The reply (status 200 expected), with the fixture's address and HTTPS port named "CAM" and "PORT".
  std::string run(const std::string& templateJson) {
    camera.clearRequests();
    Reply reply = runTemplate(templateJson);
    EXPECT_EQ(reply.status, 200u);
    return normalised(reply.body);
  }
  std::string normalised(std::string text) const {
    return replaced(replaced(std::move(text), address, "CAM"), ":" + std::to_string(camera.httpsPort()), ":PORT");
  }
  // What reached the camera since the last run began, normalised like the reply.
  std::string requests() const { return normalised(joined(received())); }

  // Each case on a freshly stored record.
  void expectCases(std::span<const Case> cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      storeRecord();
      const std::string reply = run(c.templateJson);
      EXPECT_EQ(requests(), c.requests);
      EXPECT_EQ(reply, c.reply);
    }
  }
};

}  // namespace cvm::test
