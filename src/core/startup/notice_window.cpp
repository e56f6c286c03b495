/*
 * Holds the notice screen's state, pushes it to whichever window is in use, and prints it on a
 * terminal when that is the form. Loads, Save, chooseScheme and start-up errors change screen_ and
 * pass the whole of it to render(), which the console form copies and prints later on the loop.
 * Work on the web service queues on serviceLock_. initState() has to run before Save or
 * chooseScheme, because a restart uses http_ without a null check.
 */
#include "core/startup/notice_window.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <charconv>
#include <ostream>

#include "core/server/web_server.hpp"
#include "core/settings/preference_helper.hpp"

namespace cvm {
namespace {

constexpr const char* kRed = "\033[1;31m";
constexpr const char* kReset = "\033[0m";

// The number must fill the whole text: "80" gives 80, while "80.5", "80." and an empty text give
// none.
std::optional<int> wholeNumber(std::string_view text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

// ---- ConsoleNoticeWindow ----

ConsoleNoticeWindow::ConsoleNoticeWindow(std::ostream& out, bool colour) : out_(out), colour_(colour) {}

ConsoleNoticeWindow::~ConsoleNoticeWindow() = default;

Task<void> ConsoleNoticeWindow::whenReady() { co_return; }

Task<void> ConsoleNoticeWindow::show() {
  visible_ = true;
  print(true);
  co_return;
}

Task<void> ConsoleNoticeWindow::hide() {
  visible_ = false;
  co_return;
}

Task<void> ConsoleNoticeWindow::focus() { co_return; }

Task<void> ConsoleNoticeWindow::bringToFront() { co_return; }

Task<void> ConsoleNoticeWindow::setTitle(std::string title) {
  title_ = std::move(title);
  co_return;
}

void ConsoleNoticeWindow::render(const NoticeScreen& screen) {
  screen_ = screen;
  // With a print already posted, storing the new screen is enough: that print reads screen_ when
  // it runs and so shows the latest state.
  if (flushPending_) return;
  flushPending_ = true;
  // The posted print can outlive the window, so it holds a weak reference to alive_ and touches no
  // member once that has expired.
  asio::post(loop(), [this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.lock()) return;
    flushPending_ = false;
    print(false);
  });
}

void ConsoleNoticeWindow::print(bool always) {
  const bool http = screen_.selectedScheme == "HTTP";
  std::string text = "Port Configuration\n";
  text += "  Port: " + screen_.portText + "  [Save]\n";
  text += "HTTP Method\n";
  text += std::string("  (") + (http ? "*" : " ") + ") HTTP   (" + (http ? " " : "*") + ") HTTPS\n";
  text += "  (start with --port N, --http or --https to change them)\n";
  if (screen_.errorText)
    text += (colour_ ? kRed : "") + *screen_.errorText + (colour_ ? kReset : "") + "\n";
  else
    text += std::string(kRunningNotice) + "\n";
  // printed_ is the last screen written, so a render that leaves the text unchanged prints
  // nothing; show() passes true to get past this.
  if (!always && text == printed_) return;
  printed_ = text;
  out_ << "\n" << text << std::flush;
}

void ConsoleNoticeWindow::showToast(const Toast& toast) {
  const bool red = toast.alert && colour_;
  out_ << (red ? kRed : "") << toast.text << (red ? kReset : "") << "\n" << std::flush;
}

// ---- WebBrowser ----

WebBrowser::WebBrowser(NoticeWindow& window, ServiceFactory makeService)
    : window_(window), makeService_(std::move(makeService)) {}

WebBrowser::~WebBrowser() {
  // A zero id means initState() never registered a listener.
  if (listenerId_) EventBus::instance().unlisten(listenerId_);
}

void WebBrowser::initState() {
  spawnDetached(loadPort(), "Loading the port");
  spawnDetached(loadScheme(), "Loading the scheme");
  // Must come before firstStart() is spawned, which uses http_ unchecked.
  http_ = makeService_();
  spawnDetached(firstStart(), "Starting the web service");
  // The start reads the settings before it fires anything, so the listener is in time.
  listenerId_ =
      EventBus::instance().listen([this, alive = std::weak_ptr<bool>(alive_)](const NewOrderEvent& e) {
        if (!alive.lock()) return;
        screen_.errorText = e.message;
        window_.render(screen_);
      });
}

Task<void> WebBrowser::loadPort() {
  // The port the web service actually tries, not a stored value it cannot use.
  screen_.portText = std::to_string(httpWebServer::portToServe(co_await PreferenceHelper::getPort()));
  window_.render(screen_);
}

Task<void> WebBrowser::loadScheme() {
  auto scheme = co_await PreferenceHelper::gethttp_https();
  // Any stored value other than exactly "http" selects HTTPS.
  screen_.selectedScheme = scheme == "http" ? "HTTP" : "HTTPS";
  window_.render(screen_);
}

Task<void> WebBrowser::firstStart() {
  // The guard lives until the start has ended, even by an exception, so a restart or stop
  // requested meanwhile waits here.
  auto guard = co_await serviceLock_.acquire();
  co_await http_->startServer();
}

// Takes the lock and drops it at once. This waits for the first start only if initState() has
// already queued that start on the lock.
Task<void> WebBrowser::afterFirstStart() { auto guard = co_await serviceLock_.acquire(); }

Task<void> WebBrowser::stopService() {
  auto guard = co_await serviceLock_.acquire();
  if (http_) co_await http_->stop();
}

Task<void> WebBrowser::restartService() {
  auto guard = co_await serviceLock_.acquire();
  co_await http_->restart();
}

// An empty text passes, and so does "80.5": this limits what can be typed, and portOfField decides
// whether it is a port.
bool WebBrowser::fieldAccepts(std::string_view text) {
  return text.size() <= 4 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::optional<int> WebBrowser::portOfField(std::string_view text) {
  if (!fieldAccepts(text)) return std::nullopt;
  // Four characters cap the result at 9999, and leading zeros are harmless: "0080" gives 80.
  auto port = wholeNumber(text);
  // Port 0 would bind a port chosen by the system, which the browser is not sent to.
  if (!port || *port == 0) return std::nullopt;
  return port;
}

Task<void> WebBrowser::Save(std::string portText) {
  if (!fieldAccepts(portText)) co_return;
  // The screen takes the text before the port check, so "80." stays in the field although nothing
  // is stored or restarted.
  screen_.portText = portText;
  window_.render(screen_);
  auto port = portOfField(portText);
  if (!port) co_return;
  co_await PreferenceHelper::savePort(*port);
  co_await restartService();
}

Task<void> WebBrowser::chooseScheme(std::string scheme) {
  if ((scheme != "HTTP" && scheme != "HTTPS") || scheme == screen_.selectedScheme) co_return;
  // Selected before the first wait, so a repeated click on the same choice returns early while the
  // store or restart is still running.
  screen_.selectedScheme = scheme;
  window_.render(screen_);
  co_await PreferenceHelper::savehttp_https(scheme == "HTTP" ? "http" : "https");
  co_await restartService();
}

}  // namespace cvm
