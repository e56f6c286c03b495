#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/runtime.hpp"
#include "core/settings/async_lock.hpp"

namespace cvm {

// The settings store's keys and operations. A namespace rather than a class, so that the camera
// records' operations (core/camera/camera_records.hpp) join it without the store knowing of cameras.
namespace PreferenceHelper {

// Fixed keys.
inline constexpr const char* kPort = "port";
inline constexpr const char* kHttpHttps = "http_https";
inline constexpr const char* kTlsCertificateFile = "tlsCertificateFile";
inline constexpr const char* kTlsKeyFile = "tlsKeyFile";
inline constexpr const char* kEula = "hasAcceptedAgreement";
inline constexpr const char* kGroupNameList = "groupNameList";
inline constexpr const char* kBulkConfigData = "bulkConfigData";
inline constexpr const char* kMacAddressKeys = "macAddressKeys";
inline constexpr const char* kFallbackCameraLogin = "fallbackCameraLogin";

Task<std::optional<int>> getPort();
Task<void> savePort(int port);
Task<std::optional<std::string>> gethttp_https();
Task<void> savehttp_https(std::string value);
Task<std::optional<bool>> getEulaStatus();
Task<bool> saveEulaStatus(std::string text);
std::string advancedKeyForMac(const std::string& mac);
Task<std::optional<bool>> getAdvancedStatus(std::string mac);
Task<bool> saveAdvancedStatus(std::string mac, bool flag);
// Throws when "groupNameList" is not a JSON array.
Task<std::optional<std::vector<std::string>>> getGroupNameList();
Task<void> saveGroupName(std::string name);
// Waits for the lock, writes, releases; completes after the durable write.
Task<void> safeWrite(std::string key, std::string value);
// Plain accessors over the store for other subsystems' keys.
std::optional<std::string> read(const std::string& key);
Task<void> write(std::string key, std::string value);  // without the lock
Task<void> remove(std::string key);                    // without the lock

AsyncLock& lock();

}  // namespace PreferenceHelper

}  // namespace cvm
