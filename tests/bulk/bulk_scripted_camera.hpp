#pragma once
// The bulk camera fixture with element.cgi answered by a script: an update is echoed pair by pair
// (less the settings the script leaves unnamed, and with an error line in the place of a setting it
// refuses), refused with an error page when its query holds a refused text, and, for the list steps' requests, held back a moment so that those sent together overlap
// (counted); a read
// answers the stored lines under its groups. Golden files live in tests/bulk/golden.
#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "bulk_camera_fixture.hpp"
#include "support/test_helpers.hpp"

namespace cvm::test {

class BulkScriptedCameraTest : public BulkCameraTest {
 protected:
  void SetUp() override {
    BulkCameraTest::SetUp();
    camera.route("/kAPI/element.cgi", [this](const Request& r) { return answer(r.query); }, true);
  }

  // Lines a read answers, key=value, by group prefix.
  void store(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex);
    lines.emplace_back(key, value);
  }
  void clearStore() {
    std::lock_guard lock(mutex);
    lines.clear();
  }
  // How long a list step's request is held; the tests that do not count overlaps need no hold.
  std::chrono::milliseconds listHold{100};

  // An update whose decoded query holds `text` answers "Error 400".
  void refuse(const std::string& text) {
    std::lock_guard lock(mutex);
    refused.push_back(text);
  }
  // An update that sets `key` answers without naming it.
  void leaveUnnamed(const std::string& key) {
    std::lock_guard lock(mutex);
    unnamed.push_back(key);
  }
  // An update that sets `key` answers the error line "Error 400: Invalid value for <key>" in its place
  // and echoes its other settings.
  void refuseSetting(const std::string& key) {
    std::lock_guard lock(mutex);
    refusedSettings.push_back(key);
  }

  // The requests received, with the runs of requests that differ only in their numbers (the
  // requests of one list step, sent together) in sorted order.
  std::vector<std::string> receivedInSteps() const {
    std::vector<std::string> log = received();
    auto shape = [](const std::string& line) {
      std::string s;
      bool inNumber = false;
      for (char c : line) {
        const bool digit = c >= '0' && c <= '9';
        if (!digit) s += c;
        else if (!inNumber) s += '#';
        inNumber = digit;
      }
      return s;
    };
    for (std::size_t from = 0; from < log.size();) {
      std::size_t to = from + 1;
      while (to < log.size() && shape(log[to]) == shape(log[from])) ++to;
      std::sort(log.begin() + static_cast<std::ptrdiff_t>(from), log.begin() + static_cast<std::ptrdiff_t>(to));
      from = to;
    }
    return log;
  }

  static std::filesystem::path goldenPath(const std::string& name) {
    return std::filesystem::path(CVM_SOURCE_DIR) / "tests/bulk/golden" / name;
  }
  // The golden file's text; with CVM_WRITE_GOLDEN set, `actual` is written there first (to renew a
  // golden file after a deliberate change, then read it over).
  static std::string golden(const std::string& name, const std::string& actual) {
    if (std::getenv("CVM_WRITE_GOLDEN")) std::ofstream(goldenPath(name), std::ios::binary) << actual << "\n";
    std::string text = slurp(goldenPath(name));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // The text with the camera's address (a free one, other in every run) as "CAMERA".
  std::string withoutAddress(std::string text) const {
    for (auto at = text.find(address); at != std::string::npos; at = text.find(address, at))
      text.replace(at, address.size(), "CAMERA");
    return text;
  }
  void clearScript() {
    std::lock_guard lock(mutex);
    refused.clear();
    unnamed.clear();
    refusedSettings.clear();
    camera.clearRequests();
  }
  static std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
  }

  std::atomic<int> inFlight{0}, mostInFlight{0};

 private:
  static std::vector<std::pair<std::string, std::string>> pairsOf(const std::string& query) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string_view rest = query;
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      const auto eq = pair.find('=');
      out.emplace_back(percentDecode(pair.substr(0, eq), true),
                       eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    return out;
  }

  Task<Reply> answer(std::string query) {
    const auto pairs = pairsOf(query);
    const bool update = !pairs.empty() && pairs[0].second == "update";
    std::string body;
    {
      std::lock_guard lock(mutex);
      std::string decoded;
      for (const auto& [k, v] : pairs) decoded += k + "=" + v + "&";
      for (const auto& text : refused)
        if (update && decoded.find(text) != std::string::npos) co_return Reply::text(200, "Error 400: refused\n", "text/plain");
      for (const auto& [k, v] : pairs) {
        if (k == "action" || k == "ImageSourceId") continue;
        if (update) {
          if (std::find(refusedSettings.begin(), refusedSettings.end(), k) != refusedSettings.end())
            body += "Error 400: Invalid value for " + k + "\n";
          else if (std::find(unnamed.begin(), unnamed.end(), k) == unnamed.end())
            body += k + "=" + v + "\n";
        } else if (k == "group") {
          const std::string prefix = v.substr(0, v.find('*'));
          for (const auto& [key, value] : lines)
            if (key.starts_with(prefix)) body += key + "=" + value + "\n";
        }
      }
    }
    // The requests of the list steps (event actions, alarm inputs and outputs) are held a moment so
    // that those sent together are seen together.
    const bool listed = update && pairs.size() > 1 && (pairs[1].first.starts_with("Action.") || pairs[1].first.starts_with("DIO."));
    if (listed) {
      const int now = ++inFlight;
      for (int seen = mostInFlight; now > seen && !mostInFlight.compare_exchange_weak(seen, now);) {
      }
      asio::steady_timer wait(co_await asio::this_coro::executor, listHold);
      co_await wait.async_wait(asio::use_awaitable);
      --inFlight;
    }
    co_return Reply::text(200, std::move(body), "text/plain");
  }

  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> lines;
  std::vector<std::string> refused, unnamed, refusedSettings;
};

}  // namespace cvm::test
