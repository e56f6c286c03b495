#pragma once
// The notice window on a desktop: a GTK 3 window that is also the host's window. GTK runs on the
// thread that made the window (the main thread); the application loop runs on a thread of its own,
// and the two talk only by posting to each other's loop. Free of GTK on purpose.
#include <functional>
#include <memory>
#include <string>

#include "core/startup/notice_window.hpp"

namespace cvm {

// Origin and size of the host window: (10, 10) and 1280 by 720 at 96 DPI, scaled by dpi / 96 and
// cut toward zero.
struct HostWindowGeometry {
  int x, y, width, height;
  bool operator==(const HostWindowGeometry&) const = default;
};
HostWindowGeometry hostWindowGeometry(double dpi);

// What the window shows, read on the GTK thread (tests and diagnostics).
struct DesktopWindowView {
  std::string title;
  bool visible = false;  // shown and mapped on the display
  int x = 0, y = 0, width = 0, height = 0;  // frame origin and content size in device pixels
  double dpi = 0;                           // the DPI the window was sized for
  std::string portText;
  std::string selectedScheme;  // "HTTP" or "HTTPS"
  std::string notice;          // the running notice, or the error text
  bool noticeIsError = false;
  std::string toast;  // the toast on show, empty when none
  bool preferDark = false;
};

class DesktopNoticeWindow : public NoticeWindow {
 public:
  // The controls act on `screen` (Save and the radio choices run on the application loop). The
  // screen must outlive the application loop's run.
  virtual void bind(WebBrowser& screen) = 0;
  // Posted to the application loop when the user closes the window; it should end that loop. The
  // window stays until then.
  virtual void onClose(std::function<void()> closed) = 0;
  // Shows the window at its first frame and runs GTK on this thread while runLoop() runs on a
  // thread of its own; ends GTK when runLoop returns and answers its result.
  virtual int run(std::function<int()> runLoop) = 0;

  // Tests: what the window shows; the user typing `text` into the port field and pressing Save;
  // the user choosing a radio button; a PNG of the window's content (false while it is not drawn).
  virtual Task<DesktopWindowView> view() = 0;
  virtual Task<void> typeAndSave(std::string text) = 0;
  virtual Task<void> clickScheme(std::string scheme) = 0;
  virtual Task<bool> screenshot(std::string pngPath) = 0;
};

struct DesktopWindowOptions {
  // The X display to open (":5"); empty: the session's display (DISPLAY or WAYLAND_DISPLAY).
  std::string display;
  std::string initialTitle = "xov_linux";
};

// The GTK window, made hidden on the calling thread; none when the program was built without GTK or
// no display can be opened (the console form is used then).
std::unique_ptr<DesktopNoticeWindow> makeGtkNoticeWindow(DesktopWindowOptions options = {});

}  // namespace cvm
