/*
 * Keeps camera access profiles in a record box, refuses duplicates and holds the passwords
 * encrypted. The service works on the box and the encryption, and the repository wraps its results
 * as JSON replies. init() has to open the shared box first; until then reading and adding throw,
 * while a deletion reports failure. Adding and changing share one path, chosen by whether the
 * request carries an update position.
 */
#include "projects/security_profile.hpp"

#include <stdexcept>

#include "util/text_codec.hpp"
#include "util/console.hpp"
#include "core/settings/preference_helper.hpp"
#include "projects/account_crypto.hpp"
#include "projects/tool_auth.hpp"
#include "util/base64.hpp"

namespace cvm {
namespace {

// The AES block size, which the starting counter block of CTR mode has to fill.
constexpr std::size_t kProfileIvSize = 16;

// Returned by reference, so that openAndSeed can set the pointer and reset can clear it.
std::shared_ptr<records::Box>& held() {
  static std::shared_ptr<records::Box> box;
  return box;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and counts once.
std::size_t codePoints(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

// The request's texts must arrive trimmed, as only the stored ones are trimmed here.
bool sameProfile(const SecurityProfile& stored, const SecurityProfileRequest& r) {
  return text::trim(stored.profile) == r.profile && text::trim(stored.hostId) == r.hostId &&
         text::trim(stored.userName) == r.userName;
}

Reply json(Json body) { return Reply::json(body); }

}  // namespace

records::Box& SecurityProfileService::box() {
  if (!held()) throw std::runtime_error("SecurityProfile not initialized. Call init() first.");
  return *held();
}

// Lets go of this reference only; a coroutine that copied the pointer keeps its box until it ends.
void SecurityProfileService::reset() { held().reset(); }

std::string SecurityProfileService::encryptionKey() {
  std::string key = PreferenceHelper::read(kPasswordKeySetting).value_or(kDefaultPasswordKey);
  const std::size_t chars = codePoints(key);
  if (chars < 32) key.append(32 - chars, '0');
  // Padding counts characters, this test counts bytes. 30 ASCII characters get two zeros and pass;
  // 31 characters with one two-byte letter are 32 bytes, grow to 33 and are refused.
  if (key.size() != 32) throw std::runtime_error("The setting profilePasswordKey does not give a 32-byte key");
  return key;
}

std::string SecurityProfileService::_encryptPassword(const std::string& password) {
  // A fresh IV for each call makes equal passwords give different stored texts. It is kept beside
  // the cipher text because decryption needs it.
  const std::string iv = account_crypto::randomBytes(kProfileIvSize);
  const std::string cipher = account_crypto::aesCtrEncryptPadded(encryptionKey(), iv, password);
  return base64Encode(iv) + ":" + base64Encode(cipher);
}

std::string SecurityProfileService::decryptPassword(const std::string& stored) {
  const auto colon = stored.find(':');
  // Exactly one colon is accepted. Base64 does not use that character, so it can only be the
  // separator.
  if (colon == std::string::npos || stored.find(':', colon + 1) != std::string::npos)
    throw std::invalid_argument("Invalid stored password format");
  const std::string iv = base64Decode(std::string_view(stored).substr(0, colon));
  const std::string cipher = base64Decode(std::string_view(stored).substr(colon + 1));
  // The key is read from the setting at each call, so a password stored under another key does not
  // come back as it was.
  return account_crypto::aesCtrDecryptPadded(encryptionKey(), iv, cipher);
}

Task<void> SecurityProfileService::init() {
  // Called by openAndSeed only when the box is empty, so no password is encrypted on an ordinary
  // start.
  SeedRecord defaultProfile = [](const std::string& password) -> std::any {
    return SecurityProfile{"CORVANE Default", "", "Default", "admin", _encryptPassword(password), "", "", "", "", ""};
  };
  co_await openAndSeed(held(), kBoxName, typeid(SecurityProfile), std::move(defaultProfile));
}

Task<bool> SecurityProfileService::addUser(SecurityProfileRequest r) {
  // A copy of the shared pointer keeps the box alive over the waits below, even if reset() runs
  // meanwhile.
  auto b = held();
  if (!b) box();  // throws the not-initialised error
  const auto profiles = b->valuesAs<SecurityProfile>();
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    // The profile being changed is left out, or saving it under unchanged names would count as its
    // own duplicate. The sign is tested before the cast, which would turn -1 into a huge position.
    if (r.updateIndex && *r.updateIndex >= 0 && std::size_t(*r.updateIndex) == i) continue;
    if (sameProfile(profiles[i], r)) co_return false;
  }
  std::any p = SecurityProfile{r.profile,        r.hostId,           r.userType,
                               r.userName,       _encryptPassword(r.password), r.selectedProtocol,
                               r.httpPortValue,  r.httpsPortValue,   r.selectedDate,
                               r.selectedTime};
  if (!r.updateIndex) {
    co_await b->add(std::move(p));
    co_return true;
  }
  // Comes after the duplicate search, so a bad position together with names already in use gives
  // false and not this exception.
  if (*r.updateIndex < 0 || std::size_t(*r.updateIndex) >= b->length())
    throw std::out_of_range("Profile position " + std::to_string(*r.updateIndex) + " is out of range");
  co_await b->putAt(std::size_t(*r.updateIndex), std::move(p));
  co_return true;
}

std::vector<SecurityProfile> SecurityProfileService::getSecurityProfileData() {
  return box().valuesAs<SecurityProfile>();
}

Task<bool> SecurityProfileService::deleteUser(long long position) {
  auto b = held();
  if (!b || position < 0 || std::size_t(position) >= b->length()) co_return false;
  bool deleted = true;
  // A failing removal becomes false, so the client gets a failure reply and the cause goes to the
  // console.
  try {
    co_await b->removeAt(std::size_t(position));
  } catch (const std::exception& e) {
    console::error("Deleting security profile {} failed: {}", position, e.what());
    deleted = false;
  }
  co_return deleted;
}

Task<Reply> SecurityProfileRepository::addUser(SecurityProfileRequest request) {
  const bool done = co_await SecurityProfileService::addUser(std::move(request));
  if (done) co_return json({{"status", true}, {"message", "Security Profile added successfully"}});
  co_return json({{"status", false}, {"message", "Failed: Security Profile already exists"}});
}

Reply SecurityProfileRepository::getSecurityProfileData() {
  Json list = Json::array();
  // Works on copies, so decrypting for the list leaves the stored records encrypted.
  for (auto p : SecurityProfileService::getSecurityProfileData()) {
    try {
      p.password = SecurityProfileService::decryptPassword(p.password);
    } catch (const std::exception&) {
      // Another key, a damaged text or not the two-part form: listed as stored.
    }
    list.push_back(securityProfileModelToJson(p));
  }
  return json({{"status", true}, {"securityProfileData", std::move(list)}});
}

Task<Reply> SecurityProfileRepository::deleteSecurityProfileData(long long position) {
  const bool done = co_await SecurityProfileService::deleteUser(position);
  if (done) co_return json({{"status", true}, {"message", "Security Profile Deleted Successfully"}});
  co_return json({{"status", false}, {"message", "Security Profile Deletion Failed"}});
}

}  // namespace cvm
