/*
 * Gives a test an opened record store in a folder of its own and lets it play a restart of the
 * program by closing and reopening that store. Helpers encode single frames and write raw bytes,
 * so a test can also build a store file by hand.
 */
#pragma once
// A record store in a temporary home, with both account record types registered.
#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/settings/run_task.hpp"
#include "projects/account_records.hpp"
#include "projects/account_stores.hpp"
#include "projects/record_store.hpp"
#include "support/temp_home.hpp"
#include "support/test_helpers.hpp"

namespace cvm::test {

class StoreTest : public testing::Test {
 protected:
  TempHome home;
  std::filesystem::path dir = home.path() / "store";

  // The type registry and the stores are process-wide, so what an earlier test left is cleared
  // before the two types are registered and the store is opened.
  StoreTest() {
    closeProjectRecordStores();
    records::clearRecordTypes();
    UserCredentialAdapter::registerType();
    SecurityProfileAdapter::registerType();
    records::RecordStore::init(dir);
  }
  ~StoreTest() override { closeProjectRecordStores(); }

  // What the next run of the program sees.
  template <class T = UserCredential>
  std::shared_ptr<records::Box> reopen(const std::string& name) {
    // Closing first makes the box come from the files again, not from memory.
    records::RecordStore::closeAll();
    records::RecordStore::init(dir);
    return records::RecordStore::openBox<T>(name);
  }
  std::filesystem::path fileOf(const std::string& name) { return dir / (name + ".box"); }
  void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string frame(std::uint32_t key, const std::any& value) { return records::encodeFrame(key, value); }
  static UserCredential user(const std::string& name) { return {name, std::string(64, 'a'), "Admin"}; }
};

}  // namespace cvm::test
