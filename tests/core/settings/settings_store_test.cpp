/*
 * Opens the store on files in a temporary folder, closes it by leaving a scope, and opens it again
 * to see what reached the disk. Values are encrypted with a key kept in a file beside the
 * database, so the tests also look at raw bytes and file modes, and edit either file between two
 * openings. Errors are provoked through a second SQLite connection, which can alter rows or
 * install triggers that refuse a statement.
 */
#include "core/settings/settings_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "core/settings/run_task.hpp"
#include "support/temp_home.hpp"

namespace cvm {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::pair<std::string, std::string>>;

// A file that can't be opened gives an empty string, in which no search finds anything. Check that
// the file exists before relying on a failed search.
std::string fileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs SQL on the database file behind the store's back.
void sql(const fs::path& db, const std::string& statement) {
  sqlite3* h = nullptr;
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(h, statement.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(h);
}

class SettingsStoreTest : public testing::Test {
 protected:
  test::TempHome home;
  // The paths are built from the members above them, so the declaration order matters.
  fs::path dir = home.path() / "store";
  fs::path db = dir / "settings.db";
  fs::path key = dir / "settings.key";
  void SetUp() override { fs::create_directories(dir); }
};

TEST_F(SettingsStoreTest, RestartKeepsValuesAndInsertionOrder) {
  {
    SettingsStore s(db);
    // The coroutine reaches s through the lambda object, a temporary that lives until the end of
    // this statement. That is long enough because runTask returns only after the coroutine has
    // finished.
    test::runTask([&]() -> Task<void> {
      co_await s.write("port", "8084");
      co_await s.write("groupNameList", "[\"Hall\"]");
      co_await s.write("zeta", "1");
      co_await s.write("port", "8443");  // an update keeps the row's place
      co_await s.remove("groupNameList");
      co_await s.write("groupNameList", "[]");  // a new row goes last
      co_await s.write("empty", "");
    }());
    EXPECT_EQ(s.read("port"), "8443");
    EXPECT_EQ(s.read("missing"), std::nullopt);
  }
  SettingsStore reopened(db);
  // "port" keeps the first place despite its update, and "groupNameList" moves behind "zeta"
  // because it was removed and inserted again.
  EXPECT_EQ(reopened.readAll(),
            (Rows{{"port", "8443"}, {"zeta", "1"}, {"groupNameList", "[]"}, {"empty", ""}}));
  reopened.removeNow("zeta");
  reopened.writeNow("port", "1");
  // Opens a second store while the first is still open, so the changes must be on disk already,
  // not just in memory.
  EXPECT_EQ(SettingsStore(db).readAll(), (Rows{{"port", "1"}, {"groupNameList", "[]"}, {"empty", ""}}));
}

TEST_F(SettingsStoreTest, NoValueInTheClearAndAPrivateKey) {
  const std::string secret = "distinctive-value-7f3a9c";
  {
    SettingsStore s(db);
    s.writeNow("tlsKeyFile", secret);
    for (int i = 0; i < 50; ++i) s.writeNow("k" + std::to_string(i), secret + std::to_string(i));
    // Recent writes sit in the write-ahead log while the store is open. If that file were missing,
    // the search below would pass without having looked at anything.
    ASSERT_TRUE(fs::exists(dir / "settings.db-wal"));
    EXPECT_EQ(fileBytes(dir / "settings.db-wal").find("distinctive"), std::string::npos);
    EXPECT_EQ(fileBytes(db).find("distinctive"), std::string::npos);
  }
  // Closing the last connection moves the log into the main file, so the file is searched again
  // with all rows in it.
  EXPECT_EQ(fileBytes(db).find("distinctive"), std::string::npos);
  EXPECT_EQ(SettingsStore(db).read("tlsKeyFile"), secret);

  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  // The database may give no access to group or others; the owner's bits are left open.
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

// Each case starts with a new folder and two values, damages one file while the store is closed,
// and expects the constructor itself to throw. The damage thus shows at opening, not at some later
// read.
TEST_F(SettingsStoreTest, DamageIsReportedNeverDropped) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& db, const fs::path& key)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"database is not a database",
       [](auto& db, auto&) {
         std::ofstream(db, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
       },
       "is damaged"},
      {"key missing", [](auto&, auto& key) { fs::remove(key); }, "missing"},
      {"key truncated", [](auto&, auto& key) { fs::resize_file(key, 16); }, "damaged"},
      {"another key",
       [](auto&, auto& key) {
         // The length of 32 bytes is right, so only decrypting the values can reveal the wrong
         // key.
         std::ofstream(key, std::ios::binary | std::ios::trunc) << std::string(32, 'k');
       },
       "fails authentication"},
      {"value altered",
       [](auto& db, auto&) {
         // Changes the first byte of the ciphertext (after the version byte and the nonce).
         sql(db,
             "UPDATE kv SET value = CAST(substr(value, 1, 13) || "
             "(CASE WHEN substr(value, 14, 1) = x'41' THEN x'42' ELSE x'41' END) || substr(value, 15) AS "
             "BLOB) "
             "WHERE key = 'a'");
       },
       "fails authentication"},
      {"values swapped between keys",
       [](auto& db, auto&) {
         // The copied value is intact and was encrypted with the right key, yet it is refused
         // under "a". A value is therefore bound to the name of its row.
         sql(db, "UPDATE kv SET value = (SELECT value FROM kv WHERE key = 'b') WHERE key = 'a'");
       },
       "\"a\" fails authentication"},
      {"value of another kind",
       [](auto& db, auto&) { sql(db, "UPDATE kv SET value = 'plain' WHERE key = 'b'"); }, "unknown kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
      SettingsStore s(db);
      s.writeNow("a", "first");
      s.writeNow("b", "second");
    }
    c.damage(db, key);
    try {
      SettingsStore s(db);
      ADD_FAILURE() << "opened a damaged store";
    } catch (const SettingsStoreError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      // The message must also name the folder, so that the user can find the damaged files.
      EXPECT_NE(std::string(e.what()).find(dir.string()), std::string::npos) << e.what();
    }
  }
}

TEST_F(SettingsStoreTest, AnEmptyStoreMayReplaceItsDamagedKey) {
  { SettingsStore s(db); }
  // With rows present a shortened key is an error, because a new key could not decrypt them. Here
  // no row exists, so a new key loses nothing.
  fs::resize_file(key, 3);
  SettingsStore s(db);
  s.writeNow("a", "1");
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(SettingsStore(db).read("a"), "1");
}

TEST_F(SettingsStoreTest, AFailedWriteReachesTheCallerAndLeavesTheOldValue) {
  SettingsStore s(db);
  s.writeNow("port", "8084");
  s.writeNow("http_https", "https");
  sql(db,
      "CREATE TRIGGER refuse BEFORE UPDATE ON kv WHEN OLD.key = 'port' BEGIN SELECT RAISE(ABORT, 'no'); END;"
      "CREATE TRIGGER refuse_delete BEFORE DELETE ON kv BEGIN SELECT RAISE(ABORT, 'no'); END;");
  // The error crosses the coroutine and is thrown again by runTask; removeNow throws directly.
  EXPECT_THROW(test::runTask(s.write("port", "9000")), SettingsStoreError);
  EXPECT_THROW(s.removeNow("http_https"), SettingsStoreError);
  EXPECT_EQ(s.readAll(), (Rows{{"port", "8084"}, {"http_https", "https"}}));
  // A new key is an insert, which neither trigger refuses, so it shows that the store still works
  // after the failures.
  test::runTask(s.write("other", "ok"));
  EXPECT_EQ(s.read("other"), "ok");
}

TEST_F(SettingsStoreTest, ProcessWideInstanceLivesInTheConfigFolder) {
  SettingsStore::instance().writeNow("port", "8084");
  EXPECT_TRUE(fs::exists(home.path() / ".config/Corvane/XOV/settings.db"));
  // Drops the instance so that the next read must come from the file.
  SettingsStore::resetInstance();
  EXPECT_EQ(SettingsStore::instance().read("port"), "8084");
}

}  // namespace
}  // namespace cvm
