/*
 * Keeps the tool's own accounts in a record box and answers logins, account changes and listings.
 * The service works on the records, with passwords held as SHA-256 hex text, and the repository
 * turns its results into JSON replies. openAndSeed is the start-up step shared with the security
 * profiles: it opens a box and gives an empty one its first record. init() has to run before
 * accounts are read or changed, since these calls throw without an open box.
 */
#include "projects/tool_auth.hpp"
#include "util/digest.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/camera/camera_target.hpp"
#include "core/settings/preference_helper.hpp"
#include "platform/paths.hpp"
#include "projects/account_crypto.hpp"

namespace cvm {
namespace {

// Handed out by reference, so that openAndSeed can fill the pointer and reset can clear it.
std::shared_ptr<records::Box>& heldUsers() {
  static std::shared_ptr<records::Box> box;
  return box;
}

// The key of the first user, in position order, with exactly that name.
std::optional<records::Key> findUser(records::Box& box, const std::string& username) {
  for (const auto& key : box.keys()) {
    // A null result is passed over, so a record that does not read as a user cannot match a name.
    const auto* user = box.getAs<UserCredential>(key);
    if (user && user->username == username) return key;
  }
  return std::nullopt;
}

Reply jsonReply(Json body) { return Reply::json(body); }

}  // namespace

// The seeded admin account and the seeded security profile both start from this one password.
Task<std::string> defaultAdminPassword() {
  CameraLogin login = co_await defaultCameraLogin();
  co_return login.password;
}

std::filesystem::path ToolAuthService::recordStoreFolder() { return paths::dataDir(); }

records::Box& ToolAuthService::box() {
  if (!heldUsers()) throw std::runtime_error("ToolAuthService not initialized. Call init() first.");
  return *heldUsers();
}

void ToolAuthService::reset() { heldUsers().reset(); }

Task<void> openAndSeed(std::shared_ptr<records::Box>& held, std::string boxName, std::type_index recordType,
                       SeedRecord seed) {
  // A second call finds the box open and goes straight to the emptiness test.
  if (!held) held = records::RecordStore::openBox(boxName, recordType);
  // A reference of its own keeps the box alive while the password is fetched and the record
  // written.
  auto box = held;
  if (!box->isEmpty()) co_return;
  std::string password = co_await defaultAdminPassword();
  // Tested again because a record may have been added during the wait for the password; the seed
  // belongs in an empty box only.
  if (!box->isEmpty()) co_return;
  // Key 0 marks the seeded record. The scheduled export knows it by this number and this type and
  // leaves it out, so a change here would carry the seed into export files.
  records::Key key = std::uint32_t(0);
  std::any record = seed(password);
  co_await box->put(std::move(key), std::move(record));
}

Task<void> ToolAuthService::init() {
  SeedRecord admin = [](const std::string& password) -> std::any {
    return UserCredential{"admin", sha256Hex(password), "Admin"};
  };
  co_await openAndSeed(heldUsers(), kBoxName, typeid(UserCredential), std::move(admin));
}

std::string ToolAuthService::login(const std::string& username, const std::string& password) {
  auto& b = box();
  const std::string hash = sha256Hex(password);
  auto key = findUser(b, username);
  // An empty name is refused even when a stored record carries one, and gets the same answer as an
  // unknown name.
  if (!key || username.empty()) return "invalid_username";
  // The key was found just above with no wait in between, so the record is still there to be read.
  return b.getAs<UserCredential>(*key)->password == hash ? "success" : "invalid_password";
}

Task<bool> ToolAuthService::addUser(std::string username, std::string password, std::string role) {
  auto b = heldUsers();
  // box() is called for its exception; with it the dereference below is not reached on a null
  // pointer.
  if (!b) box();  // throws the not-initialised error
  // Names are compared exactly, so "Admin" and "admin" are two accounts.
  if (findUser(*b, username)) co_return false;
  std::any user = UserCredential{std::move(username), sha256Hex(password), std::move(role)};
  co_await b->add(std::move(user));
  co_return true;
}

Task<bool> ToolAuthService::updatePassword(std::string username, std::string newPassword) {
  auto b = heldUsers();
  if (!b) box();
  auto key = findUser(*b, username);
  if (!key) co_return false;
  // The record is copied, changed and put back under its key, so name, role and position are kept
  // and the change goes through the store's own write.
  UserCredential user = *b->getAs<UserCredential>(*key);
  user.password = sha256Hex(newPassword);
  std::any value = std::move(user);
  co_await b->put(std::move(*key), std::move(value));
  co_return true;
}

Task<bool> ToolAuthService::deleteUser(std::string username) {
  auto b = heldUsers();
  if (!b) box();
  auto key = findUser(*b, username);
  if (!key) co_return false;
  // Removal goes by key and not by position, so a shift of positions cannot make it hit another
  // user.
  co_await b->remove(std::move(*key));
  co_return true;
}

// The index counts from 0 in the order of getAllUsers, so the third user listed gives 2. It holds
// for this moment only, as removing an earlier user moves the later ones down.
std::optional<ToolAuthService::IndexAndRole> ToolAuthService::getUserIndexAndRole(const std::string& username) {
  auto users = getAllUsers();
  auto it = std::find_if(users.begin(), users.end(), [&](const auto& u) { return u.username == username; });
  if (it == users.end()) return std::nullopt;
  return IndexAndRole{std::size_t(it - users.begin()), it->role};
}

std::vector<UserCredential> ToolAuthService::getAllUsers() { return box().valuesAs<UserCredential>(); }

Reply ToolUserRepository::authenticateUser(const std::string& username, const std::string& password) {
  const std::string result = ToolAuthService::login(username, password);
  if (result == "success") return jsonReply({{"status", true}, {"message", "Login Successfully"}});
  // Of the three words login can return, only a wrong password is left for the second text.
  return jsonReply({{"status", false}, {"error", result == "invalid_username" ? "Invalid username" : "Incorrect password"}});
}

Task<Reply> ToolUserRepository::addUser(std::string username, std::string password, std::string role) {
  // A user without a name could never log in (a login with an empty name is refused).
  if (username.empty()) co_return jsonReply({{"status", false}, {"message", "Failed: the user name is empty"}});
  // False means that the name is taken; an exception from the store is not turned into a reply
  // here.
  const bool done = co_await ToolAuthService::addUser(std::move(username), std::move(password), std::move(role));
  if (done) co_return jsonReply({{"status", true}, {"message", "User added successfully"}});
  co_return jsonReply({{"status", false}, {"message", "Failed: user already exists"}});
}

Task<Reply> ToolUserRepository::updateUserPassword(std::string username, std::string newPassword) {
  // False comes back only for an unknown name; an exception from the store passes on to the
  // caller.
  const bool done = co_await ToolAuthService::updatePassword(std::move(username), std::move(newPassword));
  if (done) co_return jsonReply({{"status", true}, {"message", "Password updated successfully"}});
  co_return jsonReply({{"status", false}, {"message", "Failed: user not found or update unsuccessful"}});
}

Task<Reply> ToolUserRepository::deleteUser(std::string username) {
  const bool done = co_await ToolAuthService::deleteUser(std::move(username));
  if (done) co_return jsonReply({{"status", true}, {"message", "User Deleted Successfully"}});
  co_return jsonReply({{"status", false}, {"message", "User Deletion Failed"}});
}

Reply ToolUserRepository::getUserRole(const std::string& username) {
  auto found = ToolAuthService::getUserIndexAndRole(username);
  // The missing user is answered before `found` is dereferenced below.
  if (!found) return jsonReply({{"status", false}, {"message", "User not found"}});
  return jsonReply({{"status", true}, {"index", found->index}, {"role", found->role}});
}

Reply ToolUserRepository::getAllUsers() {
  Json list = Json::array();
  // Keeps the order of the box, the same in which getUserRole counts its index.
  for (const auto& u : ToolAuthService::getAllUsers()) list.push_back(toolUserModelToJson(u));
  return jsonReply({{"status", true}, {"userData", std::move(list)}});
}

}  // namespace cvm
