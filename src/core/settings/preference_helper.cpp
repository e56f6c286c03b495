/*
 * Typed accessors turn ports, flags and lists into the strings that the settings store keeps, and
 * back. Reads go straight to the store without waiting, while the save methods first take one
 * shared lock, so that their writes run one after another. write() and remove() bypass that lock.
 * The lock is not reentrant, so code that holds it has to write through the store and not through
 * safeWrite().
 */
#include "core/settings/preference_helper.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "util/console.hpp"
#include "util/json.hpp"
#include "core/settings/settings_store.hpp"

namespace cvm {
namespace {

SettingsStore& store() { return SettingsStore::instance(); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// An absent key gives std::nullopt, which callers can tell from a stored false. Any text but
// "true" in some letter case counts as false, so "TRUE" is true and "1" is false.
std::optional<bool> readFlag(const std::string& key) {
  auto v = store().read(key);
  if (!v) return std::nullopt;
  return lower(*v) == "true";
}

// Decimal digits with an optional sign and surrounding blanks; anything else, or a value out of range,
// is not a number.
std::optional<int> parseInt(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // std::from_chars accepts a minus sign but no plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The end check refuses trailing text: "8080x" parses as 8080 but stops before the x, so it is
  // no number.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}


}  // namespace

AsyncLock& PreferenceHelper::lock() {
  // Never destroyed: its waiters are frames of the loop, which go with the loop (shutdownLoop).
  static auto* l = new AsyncLock;
  return *l;
}

std::optional<std::string> PreferenceHelper::read(const std::string& key) { return store().read(key); }

Task<void> PreferenceHelper::write(std::string key, std::string value) {
  co_await store().write(std::move(key), std::move(value));
}

Task<void> PreferenceHelper::remove(std::string key) { co_await store().remove(std::move(key)); }

Task<void> PreferenceHelper::safeWrite(std::string key, std::string value) {
  auto guard = co_await lock().acquire();
  co_await store().write(std::move(key), std::move(value));
}

Task<std::optional<int>> PreferenceHelper::getPort() {
  auto v = store().read(kPort);
  co_return v ? parseInt(*v) : std::nullopt;
}

Task<void> PreferenceHelper::savePort(int port) { co_await safeWrite(kPort, std::to_string(port)); }

Task<std::optional<std::string>> PreferenceHelper::gethttp_https() { co_return store().read(kHttpHttps); }

Task<void> PreferenceHelper::savehttp_https(std::string value) {
  co_await safeWrite(kHttpHttps, std::move(value));
}

Task<std::optional<bool>> PreferenceHelper::getEulaStatus() { co_return readFlag(kEula); }

Task<bool> PreferenceHelper::saveEulaStatus(std::string text) {
  // The text is normalized before it is stored: "True" is saved as "true", and "yes" as "false".
  const bool flag = lower(std::move(text)) == "true";
  co_await safeWrite(kEula, flag ? "true" : "false");
  co_return flag;
}

std::string PreferenceHelper::advancedKeyForMac(const std::string& mac) { return "advancedStatus_" + mac; }

Task<std::optional<bool>> PreferenceHelper::getAdvancedStatus(std::string mac) {
  co_return readFlag(advancedKeyForMac(mac));
}

Task<bool> PreferenceHelper::saveAdvancedStatus(std::string mac, bool flag) {
  co_await safeWrite(advancedKeyForMac(mac), flag ? "true" : "false");
  co_return flag;
}

Task<std::optional<std::vector<std::string>>> PreferenceHelper::getGroupNameList() {
  auto text = store().read(kGroupNameList);
  if (!text) co_return std::nullopt;
  // Malformed text already throws here, before the array check.
  Json list = Json::parse(*text);
  if (!list.is_array()) throw std::invalid_argument("\"groupNameList\" is not a JSON array");
  co_return list.get<std::vector<std::string>>();
}

// Reading, changing and writing the list happen under one guard, or two concurrent saves could
// each start from the same list and lose a name. New names go first and duplicates stay: adding
// "c" to ["a","b"] stores ["c","a","b"].
Task<void> PreferenceHelper::saveGroupName(std::string name) {
  auto guard = co_await lock().acquire();
  std::vector<std::string> names;
  if (auto text = store().read(kGroupNameList)) {
    try {
      names = Json::parse(*text).get<std::vector<std::string>>();
    } catch (const Json::exception&) {
      names.clear();  // an unreadable list is replaced
    }
  }
  names.insert(names.begin(), std::move(name));
  co_await store().write(kGroupNameList, dumpJson(Json(names)));
}

}  // namespace cvm
