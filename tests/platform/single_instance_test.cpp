#include "platform/single_instance.hpp"

#include "platform/paths.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <filesystem>
#include <fstream>
#include <random>

namespace cvm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("cvm-si-" + std::to_string(rd()));
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Serves `first` on a local loop and collects what arrives.
  void serve(SingleInstance& first) {
    first.serve(ctx_.get_executor(), [this](Args args) { received_.push_back(std::move(args)); });
  }
  // Runs the loop until `count` messages have arrived (or a generous limit passes).
  void waitFor(std::size_t count) {
    auto guard = asio::make_work_guard(ctx_);
    auto until = std::chrono::steady_clock::now() + 20s;
    while (received_.size() < count && std::chrono::steady_clock::now() < until) ctx_.run_one_for(100ms);
  }
  // A client that writes raw bytes, as a broken or foreign second launch might.
  void sendRaw(SingleInstance& first, const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, first.socketPath().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    for (std::size_t done = 0; done < bytes.size();) {
      auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;  // the first instance stops reading an oversized message
      done += std::size_t(n);
    }
    ::close(fd);
  }

  fs::path dir_;
  asio::io_context ctx_;
  std::vector<Args> received_;
};

TEST_F(SingleInstanceTest, SecondLaunchesHandTheirArgumentsToTheFirst) {
  SingleInstance first(dir_);
  ASSERT_EQ(first.acquire(), SingleInstance::Role::First);
  serve(first);
  struct stat st {};
  ASSERT_EQ(::stat(first.socketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    SingleInstance second(dir_);
    ASSERT_EQ(second.acquire(), SingleInstance::Role::Second);
    EXPECT_TRUE(second.sendToFirst({"--port", "9090", "grüße"}));
  }
  SingleInstance third(dir_);
  ASSERT_EQ(third.acquire(), SingleInstance::Role::Second);
  EXPECT_TRUE(third.sendToFirst({}));
  waitFor(2);
  ASSERT_EQ(received_.size(), 2u);
  EXPECT_EQ(received_[0], (Args{"--port", "9090", "grüße"}));
  EXPECT_EQ(received_[1], Args{});
}

TEST_F(SingleInstanceTest, MessagesThatAreNotListsAreDropped) {
  SingleInstance first(dir_);
  ASSERT_EQ(first.acquire(), SingleInstance::Role::First);
  serve(first);
  sendRaw(first, "not json");
  sendRaw(first, R"({"args": ["a"]})");
  sendRaw(first, "\"text\"");
  sendRaw(first, "[\"" + std::string(SingleInstance::kMaxMessage, 'x') + "\"]");  // too long
  sendRaw(first, R"(["a", 5, true, null, ["b"]])");
  waitFor(1);
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0], (Args{"a", "5", "true", "null", "[\"b\"]"}));
}

TEST_F(SingleInstanceTest, OverlongArgumentListsAreShortenedToFit) {
  SingleInstance first(dir_);
  ASSERT_EQ(first.acquire(), SingleInstance::Role::First);
  serve(first);
  SingleInstance second(dir_);
  ASSERT_EQ(second.acquire(), SingleInstance::Role::Second);
  Args many(10, std::string(3000, 'a'));
  EXPECT_TRUE(second.sendToFirst(many));
  waitFor(1);
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0], Args(5, std::string(3000, 'a')));
}

TEST_F(SingleInstanceTest, LeftoverSocketFileDoesNotBlockANewFirstInstance) {
  // A crashed instance leaves its socket file; nobody holds the lock any more.
  { std::ofstream(dir_ / "corvane_camera_manager.sock") << "stale"; }
  SingleInstance first(dir_);
  ASSERT_EQ(first.acquire(), SingleInstance::Role::First);
  serve(first);
  SingleInstance second(dir_);
  ASSERT_EQ(second.acquire(), SingleInstance::Role::Second);
  EXPECT_TRUE(second.sendToFirst({"x"}));
  waitFor(1);
  EXPECT_EQ(received_.size(), 1u);
}

TEST_F(SingleInstanceTest, TheLockPassesOnWhenTheFirstEnds) {
  {
    SingleInstance first(dir_);
    ASSERT_EQ(first.acquire(), SingleInstance::Role::First);
  }
  EXPECT_FALSE(fs::exists(dir_ / "corvane_camera_manager.sock"));
  SingleInstance next(dir_);
  EXPECT_EQ(next.acquire(), SingleInstance::Role::First);
  // A second launch with no first instance to answer fails quietly.
  SingleInstance orphan(dir_ / "elsewhere");
  fs::create_directories(dir_ / "elsewhere");
  EXPECT_FALSE(orphan.sendToFirst({"x"}));
}

}  // namespace
}  // namespace cvm

namespace cvm {
namespace {

// The runtime folder holds the lock: one named by XDG_RUNTIME_DIR that is not the user's own (as
// under su) is passed over for a folder that is, and that folder is checked the same way.
TEST(RuntimeFolder, OnlyAFolderOfOurOwn) {
  std::random_device rd;
  const fs::path foreign = fs::temp_directory_path() / ("cvm-foreign-" + std::to_string(rd()));
  fs::create_directories(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", foreign.c_str(), 1);
  const fs::path chosen = paths::runtimeDir();
  if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  fs::remove_all(foreign);
  EXPECT_NE(chosen, foreign);
  struct stat st {};
  ASSERT_EQ(::lstat(chosen.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 022, 0u);
}

// serve() without the lock throws instead of starting a worker that could never be stopped.
TEST(SingleInstanceGuard, ServesOnlyAsTheFirst) {
  SingleInstance guard(fs::temp_directory_path());
  asio::io_context ctx;
  EXPECT_THROW(guard.serve(ctx.get_executor(), [](std::vector<std::string>) {}), std::logic_error);
}

}  // namespace
}  // namespace cvm
