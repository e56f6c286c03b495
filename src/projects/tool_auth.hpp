#pragma once
// The tool's own users, in the box "cameraDetailsBox" of the record store.
#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "core/routes/reply.hpp"
#include "util/runtime.hpp"
#include "projects/account_records.hpp"

namespace cvm {

class ToolAuthService {
 public:
  static constexpr const char* kBoxName = "cameraDetailsBox";

  // The record store's folder, created when missing.
  static std::filesystem::path recordStoreFolder();
  // Opens the box once and seeds "admin" (role "Admin", the initial password) when it is empty.
  static Task<void> init();
  // "success", "invalid_username" or "invalid_password".
  static std::string login(const std::string& username, const std::string& password);
  static Task<bool> addUser(std::string username, std::string password, std::string role);
  static Task<bool> updatePassword(std::string username, std::string newPassword);
  static Task<bool> deleteUser(std::string username);
  struct IndexAndRole {
    std::size_t index;
    std::string role;
  };
  static std::optional<IndexAndRole> getUserIndexAndRole(const std::string& username);
  static std::vector<UserCredential> getAllUsers();

  // The held box; throws "ToolAuthService not initialized. Call init() first." while none is held.
  static records::Box& box();
  // Drops the held box (tests, and the closing of the stores).
  static void reset();
};

class ToolUserRepository {
 public:
  static Reply authenticateUser(const std::string& username, const std::string& password);
  static Task<Reply> addUser(std::string username, std::string password, std::string role);
  static Task<Reply> updateUserPassword(std::string username, std::string newPassword);
  static Task<Reply> deleteUser(std::string username);
  static Reply getUserRole(const std::string& username);
  static Reply getAllUsers();
};

// The initial password of the seeded user and profile: the default camera login's password.
Task<std::string> defaultAdminPassword();

// Opens the box of records of that type into held unless it is held already; when the box is empty,
// stores under key 0 the record that seed makes from the initial password, and waits for the write.
using SeedRecord = std::function<std::any(const std::string& initialPassword)>;
Task<void> openAndSeed(std::shared_ptr<records::Box>& held, std::string boxName, std::type_index recordType,
                       SeedRecord seed);

}  // namespace cvm
