#pragma once
// The notice window: one screen that says the product runs in the browser, lets the user change the
// web service's port and scheme, and shows the service's start-up errors.
//
// `NoticeWindow` is what the application asks of a window (the window services and drawing the
// screen); `ConsoleNoticeWindow` is its form for a terminal, used when there is no display.
// `WebBrowser` is the screen's state and behaviour, the same for every window.
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/notices/event_bus.hpp"
#include "util/runtime.hpp"
#include "core/settings/async_lock.hpp"

namespace cvm {

inline constexpr const char* kWindowTitle = "Corvane Camera Manager";
inline constexpr const char* kRunningNotice =
    "Corvane Camera Manager is running in browser....\nPlease minimize this window and don't close it";

// What the screen shows.
struct NoticeScreen {
  std::string portText;                  // the port field
  std::optional<std::string> errorText;  // replaces the running notice once set
  std::string selectedScheme = "HTTPS";  // "HTTP" or "HTTPS"
};

class NoticeWindow {
 public:
  virtual ~NoticeWindow() = default;
  // Completes when the window can be shown.
  virtual Task<void> whenReady() = 0;
  // Shows the window, restoring it when minimised.
  virtual Task<void> show() = 0;
  virtual Task<void> hide() = 0;
  virtual Task<void> focus() = 0;
  virtual Task<void> bringToFront() = 0;
  virtual Task<void> setTitle(std::string title) = 0;
  // Draws the screen again.
  virtual void render(const NoticeScreen& screen) = 0;
  virtual void showToast(const Toast& toast) = 0;
};

// A terminal cannot be hidden or focused: those record the request only. The screen is printed when
// what it shows has changed (changes within one turn of the loop are printed once) and again on
// show(); toasts are printed as they come, alert toasts in red when colour is on.
class ConsoleNoticeWindow : public NoticeWindow {
 public:
  ConsoleNoticeWindow(std::ostream& out, bool colour);
  ~ConsoleNoticeWindow() override;

  Task<void> whenReady() override;
  Task<void> show() override;
  Task<void> hide() override;
  Task<void> focus() override;
  Task<void> bringToFront() override;
  Task<void> setTitle(std::string title) override;
  void render(const NoticeScreen& screen) override;
  void showToast(const Toast& toast) override;

  bool visible() const { return visible_; }
  const std::string& title() const { return title_; }

 private:
  void print(bool always);

  std::ostream& out_;
  bool colour_;
  bool visible_ = true;
  bool flushPending_ = false;
  std::string title_;
  NoticeScreen screen_;
  std::string printed_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// What the screen needs of the web service: httpWebServer in the program (http_web_service.hpp),
// a fake in tests.
class WebService {
 public:
  virtual ~WebService() = default;
  virtual Task<void> startServer() = 0;
  virtual Task<void> restart() = 0;  // stop, and once stopped, start
  // Shutdown: stops a running service (its connections cut, its handlers cancelled); quiet otherwise.
  virtual Task<void> stop() { co_return; }
};

// The screen's state. initState() starts the web service once; Save and chooseScheme restart it.
// Starts and restarts never overlap: each waits for the one before.
class WebBrowser {
 public:
  using ServiceFactory = std::function<std::unique_ptr<WebService>()>;

  // `makeService` makes the web service when initState() runs (makeHttpWebService in the program).
  WebBrowser(NoticeWindow& window, ServiceFactory makeService);
  ~WebBrowser();
  WebBrowser(const WebBrowser&) = delete;
  WebBrowser& operator=(const WebBrowser&) = delete;

  // Loads port and scheme into the screen, makes and starts the web service, and shows the web
  // service's start-up errors (NewOrderEvent) in place of the notice.
  void initState();

  // The port field's input rule: the characters 0 to 9 and "." only, at most 4 of them.
  static bool fieldAccepts(std::string_view text);

  // The "Save" button with `portText` in the field. A text the field would not hold, or that is not
  // a whole number (a port from 1 to 9999), changes nothing; otherwise "port" is stored and the web
  // service restarts. A failure to store skips the restart and is rethrown.
  Task<void> Save(std::string portText);
  // The radio choice "HTTP" or "HTTPS": the selected one does nothing; otherwise it is selected,
  // "http_https" is stored ("http" or "https") and the web service restarts.
  Task<void> chooseScheme(std::string scheme);

  // Completes once the first start of the web service has ended.
  Task<void> afterFirstStart();
  // Shutdown: waits for a start or restart in progress, then stops the web service.
  Task<void> stopService();

  // The port that the field's text names, when Save would store it: up to 4 of the characters the
  // field accepts, a whole number, not 0.
  static std::optional<int> portOfField(std::string_view text);

  const NoticeScreen& state() const { return screen_; }

 private:
  Task<void> loadPort();
  Task<void> loadScheme();
  Task<void> firstStart();
  Task<void> restartService();

  NoticeWindow& window_;
  ServiceFactory makeService_;
  std::unique_ptr<WebService> http_;
  NoticeScreen screen_;
  AsyncLock serviceLock_;
  int listenerId_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace cvm
