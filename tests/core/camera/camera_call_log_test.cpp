#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/camera/camera_call_log.hpp"
#include "core/camera/common_utils.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_home.hpp"

namespace cvm {
namespace {

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// 2025-12-16 10:30:00 UTC.
std::chrono::system_clock::time_point fixedTime() {
  return std::chrono::sys_days{std::chrono::year{2025} / 12 / 16} + std::chrono::hours(10) +
         std::chrono::minutes(30);
}

class CameraCallLogTest : public ::testing::Test {
 protected:
  void SetUp() override { CameraCallLog::setClock(fixedTime); }
  void TearDown() override { CameraCallLog::setClock({}); }
};

TEST_F(CameraCallLogTest, DateIsOneHourAheadOfUtcInHttpForm) {
  EXPECT_EQ(CameraCallLog::logDate(fixedTime()), "Tue, 16 Dec 2025 11:30:00 GMT");
  EXPECT_EQ(CameraCallLog::logDate(fixedTime() + std::chrono::hours(13) + std::chrono::minutes(30)),
            "Wed, 17 Dec 2025 01:00:00 GMT");
}

TEST_F(CameraCallLogTest, BlocksMatchTheGoldenFile) {
  test::TempHome home;
  test::LoopThread loopThread;

  net::HttpRequest account;
  account.url = "https://admin:secret@192.168.1.20:443/kAPI/acctmgmt.cgi?action=add&user=bob,password=Pa55,level=2";
  net::HttpRequest smtp;
  smtp.method = "POST";
  smtp.url = "http://192.168.1.20:80/kAPI/element.cgi?action=update&Smtp.Password=hunter2&Smtp.ServerPort=25";
  smtp.headers.add("Content-Type", "text/xml; charset=utf-8");
  smtp.headers.add("authorization", "Digest username=\"admin\"");
  smtp.body = "<a>System.DeviceID=XYZ\nSmtp.UserName=mail</a>";

  net::HttpResponse ok;
  ok.status = 200;
  ok.headers.add("content-type", "text/plain");
  ok.body = "Time.NTP.Enabled=1\nSystem.DeviceID=abc123\n";
  net::HttpResponse missing;
  missing.status = 404;
  missing.body = "Not Found";
  net::HttpResponse image;
  image.status = 200;
  image.headers.add("content-type", "image/jpeg");
  image.body = std::string("\xff\xd8\xff\xe0", 4);
  // Each reply byte is one character: ISO 8859-1 "é" reads as "é", UTF-8 "é" as "Ã©".
  net::HttpResponse latin;
  latin.status = 200;
  latin.body = "caf\xe9";
  net::HttpResponse utf8;
  utf8.status = 200;
  utf8.body = "caf\xc3\xa9";
  net::HttpResponse nul;
  nul.status = 200;
  nul.body = std::string("GIF\0", 4);

  loopThread.onLoop([&]() -> Task<void> {
    co_await CameraCallLog::append(CameraCallLog::requestBlock(account));
    co_await CameraCallLog::append(CameraCallLog::responseBlock(ok, account.url));
    co_await CameraCallLog::append(CameraCallLog::requestBlock(smtp));
    co_await CameraCallLog::append(CameraCallLog::responseBlock(missing, smtp.url));
    co_await CameraCallLog::append(CameraCallLog::responseBlock(image, smtp.url));
    co_await CameraCallLog::append(CameraCallLog::responseBlock(latin, smtp.url));
    co_await CameraCallLog::append(CameraCallLog::responseBlock(utf8, smtp.url));
    co_await CameraCallLog::append(CameraCallLog::responseBlock(nul, smtp.url));
    co_await CameraCallLog::flush();
  }());

  ASSERT_TRUE(std::filesystem::exists(home.path() / "InfoKApiLogs" / "Logs.txt"));
  EXPECT_EQ(readFile(CameraCallLog::file()),
            readFile(std::filesystem::path(CVM_SOURCE_DIR) / "tests/core/camera/golden/call_log.txt"));
}

// A reply of any size costs one bounded block (the loop masks and copies no more than it shows), and
// the file stops growing at its limit. The log is the user's own to read.
TEST_F(CameraCallLogTest, HugeRepliesAreCutAndTheFileIsBounded) {
  test::TempHome home;
  test::LoopThread loopThread;
  net::HttpResponse huge;
  huge.status = 200;
  huge.body = std::string(std::size_t(64) << 20, 'x') + "&password=zzz";
  const std::string block = CameraCallLog::responseBlock(huge, "http://192.0.2.1/kAPI/x");
  ASSERT_LT(block.size(), CameraCallLog::kBodyShown + 1024);
  EXPECT_NE(block.find("[cut: 65536 of " + std::to_string(huge.body.size()) + " bytes shown]"), std::string::npos);

  loopThread.onLoop([&]() -> Task<void> {
    for (std::uintmax_t written = 0; written < CameraCallLog::kFileLimit + (4 << 20); written += block.size())
      co_await CameraCallLog::append(block);
    co_await CameraCallLog::flush();
  }());
  const auto previous = home.path() / "InfoKApiLogs" / "Logs.1.txt";
  EXPECT_LE(std::filesystem::file_size(CameraCallLog::file()), CameraCallLog::kFileLimit);
  EXPECT_LE(std::filesystem::file_size(previous), CameraCallLog::kFileLimit);
  for (const auto& file : {CameraCallLog::file(), previous})
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write) << file;
}

TEST(Masking, SecretsAreMaskedWhereverTheyAppear) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"acctmgmt.cgi?user=bob,password=Pa55,level=2", "acctmgmt.cgi?user=****,password=****,level=2"},
      {"Smtp.Password=x&Smtp.ServerPort=25", "Smtp.Password=****&Smtp.ServerPort=25"},
      {"SMTP.USERNAME=a\nSystem.DeviceID=b\r\nok=1", "SMTP.USERNAME=****\nSystem.DeviceID=****\r\nok=1"},
      {"password=", "password=****"},
      {"https://admin:pw@10.0.0.1/x?user=a", "https://****@10.0.0.1/x?user=****"},
      {"see http://u@[::1]:80/ and ftp://host/", "see http://****@[::1]:80/ and ftp://host/"},
      {"nothing to hide", "nothing to hide"},
      // A URL carried percent-encoded in a query, and a password that holds commas.
      {"/api/x?url=http%3A%2F%2Fadmin%3Apw%40192.168.0.2%2FkAPI&y=1", "/api/x?url=http%3A%2F%2F****%40192.168.0.2%2FkAPI&y=1"},
      {"/api/x?password=a,b,c&mac=1", "/api/x?password=****&mac=1"},
      {"user=bob,password=Pa,55,level=2", "user=****,password=****,level=2"},
      // JSON members (a template, a body), escaped quotes inside, and a value cut off.
      {R"({"Smtp.Password": "s\"3,c", "Smtp.Server":"mail","password":"x"})",
       R"({"Smtp.Password": "****", "Smtp.Server":"mail","password":"****"})"},
      {R"({"userPassword":"abc)", R"({"userPassword":"****)"},
  };
  for (const auto& c : cases) EXPECT_EQ(CommonUtils::maskSensitiveData(c.in), c.out) << c.in;

  Headers h;
  h.add("AUTHORIZATION", "Basic YWRtaW46dm9ycHk=");
  h.add("X-Note", "user=me");
  EXPECT_EQ(CameraCallLog::headersText(h), "{AUTHORIZATION: ****, X-Note: user=****}");
  EXPECT_EQ(CameraCallLog::headersText(Headers{}), "{}");
}

}  // namespace
}  // namespace cvm
