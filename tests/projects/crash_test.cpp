// A box survives its writer being killed at any moment: every change the writer saw acknowledged is
// there at the next open, through appends and compactions alike.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "projects/store_fixture.hpp"

namespace cvm::test {
namespace {

constexpr const char* kWriterFolder = "CVM_RECORD_STORE_WRITER";

// Runs only as the child of the test below: writes without end, one line per acknowledged change.
TEST(RecordStoreCrash, Writer) {
  const char* folder = std::getenv(kWriterFolder);
  if (!folder) GTEST_SKIP() << "runs as the killed writer of KilledWriterLosesNothingAcknowledged";
  UserCredentialAdapter::registerType();
  records::RecordStore::init(folder);
  auto box = records::RecordStore::openBox<UserCredential>("users");
  for (std::uint32_t i = 0;; ++i) {
    // Replacing a few keys over and over makes the box compact every few dozen changes.
    const std::uint32_t key = i % 3 == 0 ? 1000 + i : i % 5;
    std::any value = UserCredential{"user" + std::to_string(i), std::to_string(key), "r"};
    runTask(box->put(key, std::move(value)));
    std::printf("%u %u\n", key, i);
    std::fflush(stdout);
  }
}

TEST(RecordStoreCrash, KilledWriterLosesNothingAcknowledged) {
  TempHome home;
  const auto folder = home.path() / "store";
  std::mt19937 random(12345);
  for (int round = 0; round < 8; ++round) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::setenv(kWriterFolder, folder.c_str(), 1);
      const char* self = "/proc/self/exe";
      ::execl(self, self, "--gtest_filter=RecordStoreCrash.Writer", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The last acknowledged value of every key; the kill comes at a random moment after the first.
    std::map<std::uint32_t, std::uint32_t> acknowledged;
    FILE* in = ::fdopen(out[0], "r");
    char line[256];
    bool first = true;
    while (std::fgets(line, sizeof line, in)) {
      if (first) {
        first = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 300));
        ::kill(pid, SIGKILL);
      }
      unsigned key = 0, i = 0;
      if (std::sscanf(line, "%u %u", &key, &i) == 2) acknowledged[key] = i;
    }
    std::fclose(in);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_FALSE(acknowledged.empty()) << "the writer acknowledged nothing in round " << round;

    closeProjectRecordStores();
    UserCredentialAdapter::registerType();
    records::RecordStore::init(folder);
    auto box = records::RecordStore::openBox<UserCredential>("users");
    for (const auto& [key, i] : acknowledged) {
      const auto* user = box->getAs<UserCredential>(key);
      ASSERT_NE(user, nullptr) << "key " << key << " lost in round " << round;
      // The change after the last acknowledged one may have reached the disk, nothing older may win.
      const auto seen = std::stoul(user->username.substr(4));
      EXPECT_GE(seen, i) << "key " << key << " went back in round " << round;
    }
    closeProjectRecordStores();
  }
}

}  // namespace
}  // namespace cvm::test
