#pragma once
// Security profiles, in the box "securityProfileBox" of the record store. Camera passwords are kept
// encrypted (AES-256-CTR under the setting "profilePasswordKey") and listed decrypted.
#include <optional>
#include <string>
#include <vector>

#include "core/routes/reply.hpp"
#include "util/runtime.hpp"
#include "projects/account_records.hpp"

namespace cvm {

// The fields of an addition or change as the request gives them (absent optional texts are empty).
struct SecurityProfileRequest {
  std::string profile, hostId, userType, userName, password;
  std::optional<long long> updateIndex;
  std::string selectedProtocol, httpPortValue, httpsPortValue, selectedDate, selectedTime;
};

class SecurityProfileService {
 public:
  static constexpr const char* kBoxName = "securityProfileBox";
  static constexpr const char* kPasswordKeySetting = "profilePasswordKey";
  static constexpr const char* kDefaultPasswordKey = "Rw4$Hm8!Yt6%Dk2&Jc5^";

  // Opens the box once and seeds "CORVANE Default" when it is empty.
  static Task<void> init();
  // True when stored; false when another profile has the same profile, hostId and userName.
  // A change at a position outside the box throws std::out_of_range.
  static Task<bool> addUser(SecurityProfileRequest request);
  static std::vector<SecurityProfile> getSecurityProfileData();
  // False for a position outside the box and for any failure.
  static Task<bool> deleteUser(long long position);

  static std::string _encryptPassword(const std::string& password);
  // Throws on a stored form that is not "<Base64 IV>:<Base64 cipher text>" or does not decrypt.
  static std::string decryptPassword(const std::string& stored);

  // The 32-byte AES key: the setting padded on the right with "0".
  static std::string encryptionKey();

  static records::Box& box();  // throws "SecurityProfile not initialized. Call init() first."
  static void reset();
};

class SecurityProfileRepository {
 public:
  static Task<Reply> addUser(SecurityProfileRequest request);
  static Reply getSecurityProfileData();
  static Task<Reply> deleteSecurityProfileData(long long position);
};

}  // namespace cvm
