// A box survives its writer being killed at any moment: every change the writer saw acknowledged is
// there at the next open, through appends and compactions alike.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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
  auto box = records::RecordStore::openBox("users");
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
    // A writer that acknowledges nothing within the bound is ended, and the round fails below.
    std::mutex mutex;
    std::condition_variable changed;
    bool acknowledgedOnce = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, std::chrono::seconds(120), [&] { return acknowledgedOnce; })) ::kill(pid, SIGKILL);
    });
    // The last acknowledged value of every key. The kill comes at a random moment after the first
    // acknowledgement: the first lines are the test framework's own, and opening the store may take
    // long on a busy machine.
    std::map<std::uint32_t, std::uint32_t> acknowledged;
    FILE* in = ::fdopen(out[0], "r");
    char line[256];
    while (std::fgets(line, sizeof line, in)) {
      unsigned key = 0, i = 0;
      if (std::sscanf(line, "%u %u", &key, &i) != 2) continue;
      acknowledged[key] = i;
      if (acknowledged.size() == 1 && !acknowledgedOnce) {
        {
          std::lock_guard lock(mutex);
          acknowledgedOnce = true;
        }
        changed.notify_one();
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 300));
        ::kill(pid, SIGKILL);
      }
    }
    std::fclose(in);
    ::kill(pid, SIGKILL);
    {
      std::lock_guard lock(mutex);
      acknowledgedOnce = true;
    }
    changed.notify_one();
    watchdog.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_FALSE(acknowledged.empty()) << "the writer acknowledged nothing in round " << round;

    closeProjectRecordStores();
    UserCredentialAdapter::registerType();
    records::RecordStore::init(folder);
    auto box = records::RecordStore::openBox("users");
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
