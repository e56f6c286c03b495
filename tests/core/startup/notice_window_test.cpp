/*
 * Drives the port and scheme screen from its first opening through saves, scheme changes and error
 * events, and checks the command line options that fill the same settings. The fixture builds a
 * WebBrowser over a console window that prints into a string and a fake service that writes to a
 * shared log. Tests then compare three things: the screen's state, the printed text and the order
 * of log entries. Work is only queued until the loop is run, so an effect can be checked only
 * after runLoop() or onLoop() has returned.
 */
#include "core/startup/notice_window.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <variant>

#include "core/settings/preference_helper.hpp"
#include "core/settings/settings_store.hpp"
#include "core/startup/command_line.hpp"
#include "support/temp_home.hpp"

namespace cvm {
namespace {

using Log = std::vector<std::string>;

// Stands in for the web service; records each start and restart with the port and scheme stored at
// that moment. Its start takes a few turns of the loop, as a real one does, and may fire an event.
class FakeService : public WebService {
 public:
  FakeService(Log& log, std::optional<std::string> startError)
      : log_(log), startError_(std::move(startError)) {}
  // The two log entries lie three loop turns apart, so a change that did not wait for the start
  // would show up between "start" and "started". An error fires before "started", while the first
  // start is still under way.
  Task<void> startServer() override {
    log_.push_back("start " + stored());
    for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (startError_) EventBus::instance().fire({*startError_});
    log_.push_back("started");
  }
  Task<void> restart() override {
    log_.push_back("restart " + stored());
    co_return;
  }

 private:
  static std::string stored() {
    // A "-" marks a key that is not stored: "-/http" means that a scheme was saved but no port.
    return PreferenceHelper::read("port").value_or("-") + "/" +
           PreferenceHelper::read("http_https").value_or("-");
  }
  Log& log_;
  std::optional<std::string> startError_;
};

void runLoop() {
  loop().restart();
  loop().run();
}

// The callable stays alive in the parameter until the loop has run dry, so whatever it captured is
// still valid while the task runs.
template <class F>
void onLoop(F make) {
  spawnDetached(make(), "test");
  runLoop();
}

class NoticeWindowTest : public ::testing::Test {
 protected:
  // Opening again replaces the screen, so a reference from an earlier call is dead afterwards. The
  // factory captures the error by value because it may run after this method's argument is gone.
  WebBrowser& open(std::optional<std::string> startError = std::nullopt) {
    screen_ = std::make_unique<WebBrowser>(
        window_, [this, startError] { return std::make_unique<FakeService>(log_, startError); });
    screen_->initState();
    runLoop();
    return *screen_;
  }
  // Counts over everything printed since the test began, so a result of 1 also proves that no
  // later drawing repeated the text.
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (auto at = out_.str().find(text); at != std::string::npos; at = out_.str().find(text, at + 1)) ++n;
    return n;
  }

  // Members are destroyed in reverse order: the screen goes first, while the window, the log and
  // the temporary home it was working with still exist.
  test::TempHome home_;
  std::ostringstream out_;
  ConsoleNoticeWindow window_{out_, true};
  Log log_;
  std::unique_ptr<WebBrowser> screen_;
};

TEST_F(NoticeWindowTest, FirstOpeningShowsDefaultsAndStartsTheServiceOnce) {
  auto& screen = open();
  EXPECT_EQ(screen.state().portText, "8084");
  EXPECT_EQ(screen.state().selectedScheme, "HTTPS");
  EXPECT_FALSE(screen.state().errorText);
  // The "-/-" shows that the defaults on the screen are not written to the store just by being
  // shown.
  EXPECT_EQ(log_, (Log{"start -/-", "started"}));
  // Drawn once, with the notice on two lines.
  EXPECT_EQ(count("Port Configuration"), 1u);
  EXPECT_EQ(count("  Port: 8084  [Save]\n"), 1u);
  EXPECT_EQ(count("(*) HTTPS"), 1u);
  EXPECT_EQ(count(std::string(kRunningNotice) + "\n"), 1u);
}

TEST_F(NoticeWindowTest, StoredSettingsAreShown) {
  struct Case {
    const char* port;
    const char* scheme;
    const char* portText;
    const char* selected;
  };
  // The scheme is stored in lower case and shown in upper case. A stored "HTTP" is therefore not
  // recognized and gives HTTPS, just as "ftp" does, while a port that is no number gives 8084.
  const Case cases[] = {
      {"9000", "http", "9000", "HTTP"},
      {"abc", "HTTP", "8084", "HTTPS"},
      {"80", "https", "80", "HTTPS"},
      {"443", "ftp", "443", "HTTPS"},
  };
  for (const auto& c : cases) {
    SettingsStore::instance().writeNow("port", c.port);
    SettingsStore::instance().writeNow("http_https", c.scheme);
    auto& screen = open();
    EXPECT_EQ(screen.state().portText, c.portText) << c.port;
    EXPECT_EQ(screen.state().selectedScheme, c.selected) << c.scheme;
  }
}

TEST_F(NoticeWindowTest, SaveStoresOnlyWholeNumbersThatTheFieldHolds) {
  auto& screen = open();
  // Drops the entries of the first start, so that the size of the log equals the number of
  // restarts.
  log_.clear();
  struct Case {
    const char* text;
    const char* fieldAfter;   // what the port field shows afterwards
    const char* storedAfter;  // "port" in the store afterwards ("-": none)
    std::size_t restarts;     // restarts so far
  };
  // The rows share one screen and build on each other: "abc" and "12345" leave the "80.8" of the
  // first row in the field. "0" is a whole number but is not stored, and "0080" is stored as 80
  // while the field keeps the text as typed.
  const Case cases[] = {
      {"80.8", "80.8", "-", 0},   // a "." is typed, but it is no whole number
      {"abc", "80.8", "-", 0},    // letters are not accepted by the field
      {"12345", "80.8", "-", 0},  // nor a fifth character
      {"", "", "-", 0},          {"0", "0", "-", 0}, {"9090", "9090", "9090", 1}, {"0080", "0080", "80", 2},
  };
  for (const auto& c : cases) {
    onLoop([&] { return screen.Save(c.text); });
    EXPECT_EQ(screen.state().portText, c.fieldAfter) << c.text;
    EXPECT_EQ(PreferenceHelper::read("port").value_or("-"), c.storedAfter) << c.text;
    EXPECT_EQ(log_.size(), c.restarts) << c.text;
  }
  // The port was stored before each restart began.
  EXPECT_EQ(log_, (Log{"restart 9090/-", "restart 80/-"}));
}

TEST_F(NoticeWindowTest, SchemeChoiceStoresAndRestartsOnlyOnAChange) {
  auto& screen = open();
  log_.clear();
  // HTTPS is already selected by default, so choosing it stores nothing even though the store has
  // no scheme yet.
  onLoop([&] { return screen.chooseScheme("HTTPS"); });
  EXPECT_EQ(PreferenceHelper::read("http_https"), std::nullopt);
  onLoop([&] { return screen.chooseScheme("HTTP"); });
  onLoop([&] { return screen.chooseScheme("HTTP"); });
  EXPECT_EQ(screen.state().selectedScheme, "HTTP");
  onLoop([&] { return screen.chooseScheme("HTTPS"); });
  onLoop([&] { return screen.chooseScheme("FTP"); });
  EXPECT_EQ(screen.state().selectedScheme, "HTTPS");
  // Five choices give two restarts: the repeated HTTP and the unknown FTP change nothing. The new
  // scheme is already in the store when each restart begins.
  EXPECT_EQ(log_, (Log{"restart -/http", "restart -/https"}));
}

TEST_F(NoticeWindowTest, StartErrorReplacesTheNoticeAndStays) {
  const std::string busy =
      "Application has detected port 8084 is already in use on this PC,\nunable to launch";
  auto& screen = open(busy);
  EXPECT_EQ(screen.state().errorText, busy);
  // One pair of color codes encloses both lines of the error, rather than one pair for each line.
  EXPECT_EQ(count("\033[1;31m" + busy + "\033[0m\n"), 1u);

  // A later change of the screen keeps the error in place of the notice.
  onLoop([&] { return screen.Save("9090"); });
  // The output still holds the earlier drawings, so only the text from the last heading on tells
  // what the screen shows now.
  const std::string last = out_.str().substr(out_.str().rfind("Port Configuration"));
  EXPECT_NE(last.find(busy), std::string::npos);
  EXPECT_EQ(last.find(kRunningNotice), std::string::npos);

  EventBus::instance().fire({"second error"});
  runLoop();
  EXPECT_EQ(screen.state().errorText, "second error");
}

TEST_F(NoticeWindowTest, ChangesWaitForTheFirstStart) {
  screen_ = std::make_unique<WebBrowser>(
      window_, [this] { return std::make_unique<FakeService>(log_, std::nullopt); });
  screen_->initState();
  // Save is queued before the loop has turned once, so it competes with a start that has not
  // finished. Its restart must still come after "started".
  spawnDetached(screen_->Save("9090"), "save");
  runLoop();
  EXPECT_EQ(log_, (Log{"start -/-", "started", "restart 9090/-"}));
}

// The options are stored before the first start, so that the service starts once, where they say; a
// --set value is stored but never printed.
TEST_F(NoticeWindowTest, CommandLineIsStoredBeforeTheFirstStart) {
  // For repeated or opposing options the last one wins: 9090 over 8080, and http over https. A
  // --set argument is split at its first "=", so the value "s3cr=t" keeps its own.
  const auto parsed = parseCommandLine({"--port", "8080", "--https", "--port", "9090", "--http", "--set",
                                        "downloadServer=https://192.0.2.7:8443", "--set", "feedbackRelayPassword=s3cr=t"});
  ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed));
  testing::internal::CaptureStderr();
  onLoop([&] { return applyCommandLine(std::get<CommandLine>(parsed)); });
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(SettingsStore::instance().read("downloadServer"), "https://192.0.2.7:8443");
  EXPECT_EQ(SettingsStore::instance().read("feedbackRelayPassword"), "s3cr=t");
  EXPECT_EQ(printed.find("s3cr=t"), std::string::npos) << printed;
  auto& screen = open();
  EXPECT_EQ(log_, (Log{"start 9090/http", "started"}));
  EXPECT_EQ(screen.state().portText, "9090");
  EXPECT_EQ(screen.state().selectedScheme, "HTTP");
}

// A bad option is refused whole, before anything is stored; the text names the option, never a value.
TEST(CommandLine, BadOptionsAreRefusedWithTheReason) {
  const std::string keys = "--set takes KEY=VALUE with KEY one of downloadServer, certificateHostName, "
                           "feedbackMailbox, feedbackRelayHost, feedbackRelayPort, feedbackRelayUserName, "
                           "feedbackRelayPassword: ";
  // Key names are case-sensitive, and "port" is refused here although the store has such a key,
  // because it is not on the list for --set. An argument without "=" is not repeated in the
  // reason, as it could be a value. With several options the first bad one is named, so "-x" is
  // reported and "--help" after it does not count.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--set", "bogus=1"}, keys + "bogus"},
      {{"--set", "downloadserver=https://192.0.2.7"}, keys + "downloadserver"},
      {{"--set", "port=1"}, keys + "port"},
      {{"--set", "feedbackRelayPassword"}, keys + "no \"=\" in the argument"},
      {{"--http", "--set"}, "--set needs a value"},
      {{"--port"}, "--port needs a value"},
      {{"--port", "99999"}, "--port takes a port from 1 to 9999: 99999"},
      {{"--port", "0"}, "--port takes a port from 1 to 9999: 0"},
      {{"--port", "80.8"}, "--port takes a port from 1 to 9999: 80.8"},
      {{"--verbose"}, "unknown option: --verbose"},
      {{"-x", "--help"}, "unknown option: -x"},
  };
  for (const auto& [arguments, reason] : refused) {
    const auto parsed = parseCommandLine(arguments);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << arguments.front();
    EXPECT_EQ(std::get<std::string>(parsed), reason);
  }
}

// Arguments that are not options are left for the hand-over to a running instance; "--" ends the options.
TEST(CommandLine, ArgumentsThatAreNotOptionsPass) {
  // After "--" even an unknown option and a "--port" without a value pass, and the port stays
  // unset. A lone "-" counts as a plain argument.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {}, {"anything", "\xc3\xbc", "-"}, {"--", "--bogus", "--port"}, {"--set", "feedbackMailbox=a@b", "x"}}) {
    const auto parsed = parseCommandLine(arguments);
    // The streamed std::get runs only when the assertion fails, which is when the result does hold
    // a string; on success it would throw.
    ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed)) << std::get<std::string>(parsed);
    EXPECT_FALSE(std::get<CommandLine>(parsed).help);
    EXPECT_FALSE(std::get<CommandLine>(parsed).port);
  }
  // A plain argument does not end the options, so "-h" after "x" is still recognized.
  EXPECT_TRUE(std::get<CommandLine>(parseCommandLine({"x", "-h"})).help);
}

// The window shows the port that the service actually tries.
TEST_F(NoticeWindowTest, StoredPortOutOfRangeShowsThePortServed) {
  // Writing straight to the store gets round the field's limit of four characters, which would
  // never let 70000 in.
  SettingsStore::instance().writeNow("port", "70000");
  EXPECT_EQ(open().state().portText, "8084");
}

TEST(ConsoleNoticeWindow, ToastsArePrintedAlertsInRed) {
  std::ostringstream out;
  ConsoleNoticeWindow window(out, true);
  window.showToast({"Server running at http://127.0.0.1:8084", 2, false});
  window.showToast({"already running", 3, true});
  EXPECT_EQ(out.str(), "Server running at http://127.0.0.1:8084\n\033[1;31malready running\033[0m\n");
  out.str("");
  // The alert flag alone does not give red: a window made with false prints the same alert without
  // color codes.
  ConsoleNoticeWindow plain(out, false);
  plain.showToast({"already running", 3, true});
  EXPECT_EQ(out.str(), "already running\n");
}

}  // namespace
}  // namespace cvm
