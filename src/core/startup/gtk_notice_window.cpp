/*
 * Shows the notice screen in a GTK window and carries calls between two threads. run() keeps GTK's
 * main loop on the calling thread and starts the application loop on a second one. Calls from the
 * application are queued to GTK with invokeOnGtk or onGtk, and clicks travel back by posting to
 * loop(). Queued window jobs mostly hold a weak pointer to alive_, so they can tell that the
 * window has gone. readyMutex_ guards the state that both threads touch around mapping and
 * closing.
 */
#include "core/startup/gtk_notice_window.hpp"

namespace cvm {

// Scales the 96 DPI layout to the given density. At 120 DPI the scale is 1.25, so 10 becomes 12
// (12.5 cut), 1280 becomes 1600 and 720 becomes 900.
HostWindowGeometry hostWindowGeometry(double dpi) {
  const double scale = dpi / 96.0;
  auto cut = [scale](int value) { return static_cast<int>(value * scale); };  // toward zero
  return {cut(10), cut(10), cut(1280), cut(720)};
}

}  // namespace cvm

#ifndef CVM_HAVE_GTK

namespace cvm {
// Built without GTK there is no desktop window, and the null result makes appMain use the console
// form.
std::unique_ptr<DesktopNoticeWindow> makeGtkNoticeWindow(DesktopWindowOptions) { return nullptr; }
}  // namespace cvm

#else

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/folder_picker.hpp"
#include "platform/paths.hpp"

namespace cvm {
namespace {

// Class names here are shared with the code below: apply() adds and removes cvm-error, putToast()
// does the same with cvm-alert, and view() reads cvm-error back to tell whether an error is
// showing. Renaming one means changing both places.
constexpr const char* kCss = R"(
.cvm-window { background-color: #1c1b22; color: #f2f1f6; font-family: Inter, sans-serif; }
.cvm-topbar { background-color: #2a2833; padding: 8px 16px; }
.cvm-card { background-color: #2a2833; border-radius: 10px; padding: 20px; }
.cvm-heading { font-weight: 600; }
.cvm-notice { color: #f2f1f6; }
.cvm-error { color: #ff3b30; font-weight: 900; }
.cvm-toast { background-color: #3a3845; color: #ffffff; font-size: 14pt; padding: 10px 18px; border-radius: 6px; }
.cvm-toast.cvm-alert { background-color: #d32f2f; }
)";

// Runs fn once on the GTK thread (the default main context). A job that never runs is destroyed
// with the context's sources.
template <class Fn>
void invokeOnGtk(Fn fn) {
  // When the calling thread already owns the context, fn runs before this call returns; otherwise
  // it is queued. Callers must therefore not hold a lock that fn takes.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Fn*>(data))();
        // Returning G_SOURCE_REMOVE makes the job run once; G_SOURCE_CONTINUE would run it again.
        // The heap copy of fn is freed by the destroy callback, not here, so its captures are
        // released in the queued case too.
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
}

// Runs fn on the GTK thread and resumes the caller on its own executor with the result.
template <class R, class Fn>
Task<R> onGtk(Fn fn) {
  // Taken before suspending, because the job finishes on another thread and needs to know where
  // the caller lives.
  auto ex = co_await asio::this_coro::executor;
  std::optional<R> out;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&fn, &out, ex](auto handler) mutable {
        // The job writes to out by reference. That works because out sits in this coroutine's
        // frame, which stays suspended until the handler posted below resumes it.
        invokeOnGtk([fn = std::move(fn), &out, ex, h = std::move(handler)]() mutable {
          out.emplace(fn());
          // The result is stored first and the handler posted second, so the caller finds out
          // filled. Calling the handler directly would continue the application's coroutine on the
          // GTK thread.
          asio::post(ex, std::move(h));
        });
      },
      asio::use_awaitable);
  co_return std::move(*out);
}

// The DPI of the screen at the window's origin: the desktop's setting Xft.dpi when it has one, else
// what the X screen's size in millimetres gives (a virtual display's -dpi), else 96. Integer
// scaling (GDK_SCALE, Wayland) is GTK's own and comes on top.
double dpiAt(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) {
    Display* x = gdk_x11_display_get_xdisplay(display);
    // The desktop setting goes first because it is what the user chose; atof gives 0 for text that
    // is not a number, and the range test then rejects it.
    if (const char* setting = XGetDefault(x, "Xft", "dpi")) {
      const double dpi = std::atof(setting);
      if (dpi >= 24 && dpi <= 960) return dpi;
    }
    const int screen = DefaultScreen(x);
    const int mm = DisplayWidthMM(x, screen);
    // Some displays report no physical size, and the test also prevents a division by zero. A
    // screen 1920 pixels and 508 mm wide gives 1920 * 25.4 / 508 = 96.
    if (mm > 0) {
      const double dpi = std::round(DisplayWidth(x, screen) * 25.4 / mm);
      if (dpi >= 24 && dpi <= 960) return dpi;
    }
  }
#endif
  return 96;
}

// Widgets belong to the GTK thread. The public methods that the application loop calls reach them
// through queued jobs, while the private handlers for GTK signals already run there.
class GtkNoticeWindow final : public DesktopNoticeWindow {
 public:
  GtkNoticeWindow(GdkDisplay* display, const std::string& title) : display_(display) {
    mainLoop_ = g_main_loop_new(nullptr, FALSE);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // This extra reference keeps the window_ pointer valid through gtk_widget_destroy in the
    // destructor, until the final unref.
    g_object_ref_sink(window_);
    GdkScreen* screen = gdk_display_get_default_screen(display);
    gtk_window_set_screen(GTK_WINDOW(window_), screen);
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    addStyle(window_, "cvm-window");

    css_ = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css_, kCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css_),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    followColourScheme(screen);

    // Sized and placed for the monitor at the origin; GTK counts in its own (scaled) pixels.
    dpi_ = dpiAt(display);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, 10, 10);
    scaleFactor_ = monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
    const auto g = hostWindowGeometry(dpi_);
    // The geometry is in device pixels and GTK wants logical ones. At 120 DPI with scale factor 2,
    // a width of 1600 is passed as 800 and the x position 12 as 6.
    gtk_window_set_default_size(GTK_WINDOW(window_), g.width / scaleFactor_, g.height / scaleFactor_);
    gtk_window_move(GTK_WINDOW(window_), g.x / scaleFactor_, g.y / scaleFactor_);

    buildScreen();
    // The map event is what releases coroutines waiting in whenReady(). Returning FALSE lets GTK's
    // own handling continue.
    g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkNoticeWindow*>(self)->markReady();
                       return FALSE;
                     }),
                     this);
    // Returning TRUE stops GTK's default reaction, which would destroy the window while the
    // application still uses it.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkNoticeWindow*>(self)->closeRequested();
                       return TRUE;  // the window goes when the application has ended
                     }),
                     this);
  }

  ~GtkNoticeWindow() override {
    alive_.reset();  // jobs still queued for the GTK thread find the window gone
    // The timer callback holds a plain pointer to this object, so it must not outlive it. A
    // nonzero id means the timer is still pending, since the callback resets it to 0.
    if (toastTimer_) g_source_remove(toastTimer_);
    if (colourScheme_) g_object_unref(colourScheme_);
    gtk_style_context_remove_provider_for_screen(gdk_display_get_default_screen(display_), GTK_STYLE_PROVIDER(css_));
    g_object_unref(css_);
    // Destroying takes the window and its child widgets off the display; the unref after it gives
    // up this object's own reference.
    gtk_widget_destroy(window_);
    g_object_unref(window_);
    // Let the display see the window go before the next one is made on it.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_main_loop_unref(mainLoop_);
  }

  // ---- NoticeWindow (called on the application loop) ----

  Task<void> whenReady() override {
    // Suspends the caller until the window has first been mapped. Once that has happened, later
    // calls complete without waiting for another event, even if the window has been hidden since.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto ex = asio::get_associated_executor(handler, loop().get_executor());
          std::lock_guard lock(readyMutex_);
          // std::function needs a copyable callable and the handler can only be moved, so it is
          // kept behind a shared pointer. The waiter merely posts, so it can be called from the
          // GTK thread or under the lock without running the coroutine there.
          auto resume = [ex, h = std::make_shared<decltype(handler)>(std::move(handler))]() mutable {
            asio::post(ex, std::move(*h));
          };
          // Test and registration happen under one lock. Otherwise markReady() could empty the
          // list between them and leave this waiter suspended for good.
          if (ready_) resume();
          else readyWaiters_.push_back(std::move(resume));
        },
        asio::use_awaitable);
  }

  // Restores a minimized window, makes it visible, then asks the window manager to raise it. The
  // task completes when GTK has carried out these calls.
  Task<void> show() override {
    return gtk([this] {
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_widget_show(window_);
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  Task<void> hide() override {
    return gtk([this] { gtk_widget_hide(window_); });
  }
  // Besides raising the window, puts the keyboard focus in the port field.
  Task<void> focus() override {
    return gtk([this] {
      gtk_window_present(GTK_WINDOW(window_));
      gtk_widget_grab_focus(portField_);
    });
  }
  Task<void> bringToFront() override {
    return gtk([this] { gtk_window_present(GTK_WINDOW(window_)); });
  }
  Task<void> setTitle(std::string title) override {
    return gtk([this, title = std::move(title)] { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); });
  }

  // Returns without waiting for the drawing. The screen is copied into the job because the
  // caller's object may have changed or gone by the time GTK runs it.
  void render(const NoticeScreen& screen) override {
    invokeOnGtk([this, alive = std::weak_ptr<bool>(alive_), screen] {
      if (alive.lock()) apply(screen);
    });
  }

  void showToast(const Toast& toast) override {
    invokeOnGtk([this, alive = std::weak_ptr<bool>(alive_), toast] {
      if (alive.lock()) putToast(toast);
    });
  }

  // ---- DesktopNoticeWindow ----

  void bind(WebBrowser& screen) override { screen_ = &screen; }

  // Called on one thread and read by closeRequested() on another, hence the lock.
  void onClose(std::function<void()> closed) override {
    std::lock_guard lock(readyMutex_);
    closed_ = std::move(closed);
  }

  // Blocks the calling thread until runLoop has returned on the second thread, then passes its
  // result on. The caller must be the thread that GTK was initialised on.
  int run(std::function<int()> runLoop) override {
    // The first frame: the window appears once GTK runs (never for a launch that ends before).
    invokeOnGtk([this, alive = std::weak_ptr<bool>(alive_)] {
      if (alive.lock()) gtk_widget_show_all(window_);  // the toast stays hidden (no_show_all)
    });
    // Folders that the application asks the user for (the camera logs' folder) are picked here.
    platform::setFolderPicker([this] { return chooseFolder(); });
    int result = 0;
    std::thread application([&] {
      result = runLoop();
      // The end of the application loop is what ends GTK's loop. The job captures the loop pointer
      // alone, so it needs nothing else from the window.
      invokeOnGtk([loop = mainLoop_] { g_main_loop_quit(loop); });
    });
    g_main_loop_run(mainLoop_);
    // result is written by the other thread without a lock; joining first is what makes reading it
    // valid.
    application.join();
    // The picker captures this window, so it is taken back before the window can be destroyed.
    platform::setFolderPicker({});
    return result;
  }

  // The desktop's folder chooser, modal to the window; none when the user cancels.
  Task<std::optional<std::filesystem::path>> chooseFolder() {
    // Only the calling coroutine waits for the user. The application loop keeps serving other work
    // while the dialog is open.
    return onGtk<std::optional<std::filesystem::path>>(
        [this, alive = std::weak_ptr<bool>(alive_)]() -> std::optional<std::filesystem::path> {
          if (!alive.lock()) return std::nullopt;
          GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                          "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT,
                                                          nullptr);
          std::optional<std::filesystem::path> folder;
          // gtk_dialog_run spins a nested main loop, so queued jobs such as render() still run
          // during the dialog, and the window could change under it.
          if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            // The name is null when the choice has no local path, and folder then stays empty just
            // as after a cancel. GTK hands over ownership of the string, so it is copied and then
            // freed.
            if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
              folder = std::filesystem::path(name);
              g_free(name);
            }
          }
          gtk_widget_destroy(dialog);
          return folder;
        });
  }

  // Reads the live widgets rather than the last NoticeScreen, so the result includes what was
  // typed but not yet saved.
  Task<DesktopWindowView> view() override {
    return onGtk<DesktopWindowView>([this] {
      DesktopWindowView v;
      v.title = gtk_window_get_title(GTK_WINDOW(window_));
      // A widget can be marked visible before it is on the display, so being mapped is required
      // too.
      v.visible = gtk_widget_get_visible(window_) && gtk_widget_get_mapped(window_);
      gtk_window_get_position(GTK_WINDOW(window_), &v.x, &v.y);
      gtk_window_get_size(GTK_WINDOW(window_), &v.width, &v.height);
      // Undoes the division made at construction: a logical width of 800 at scale factor 2 is
      // reported as 1600 device pixels.
      v.x *= scaleFactor_, v.y *= scaleFactor_, v.width *= scaleFactor_, v.height *= scaleFactor_;
      v.dpi = dpi_;
      v.portText = gtk_entry_get_text(GTK_ENTRY(portField_));
      v.selectedScheme = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(httpChoice_)) ? "HTTP" : "HTTPS";
      v.notice = gtk_label_get_text(GTK_LABEL(notice_));
      v.noticeIsError = gtk_style_context_has_class(gtk_widget_get_style_context(notice_), "cvm-error");
      if (gtk_widget_get_visible(toast_)) v.toast = gtk_label_get_text(GTK_LABEL(toast_));
      // The property is written through a pointer to gboolean, which is an int; a C++ bool would
      // be too small to receive it.
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_for_screen(gtk_widget_get_screen(window_)), "gtk-application-prefer-dark-theme",
                   &dark, nullptr);
      v.preferDark = dark;
      return v;
    });
  }

  Task<void> typeAndSave(std::string text) override {
    return gtk([this, text = std::move(text)] {
      GtkEditable* field = GTK_EDITABLE(portField_);
      gtk_editable_delete_text(field, 0, -1);
      int position = 0;
      // Characters go in one by one, like key presses, so the field's filter and length limit
      // judge each of them alone. "80a80" ends as "8080", because only the "a" is refused and
      // position stays where it was; inserted in one piece the whole text would be refused.
      for (char c : text) {
        const char typed[2] = {c, '\0'};
        gtk_editable_insert_text(field, typed, 1, &position);
      }
      // Emits the same signal as a real click, so the text takes the path through savePressed().
      gtk_button_clicked(GTK_BUTTON(saveButton_));
    });
  }

  // "HTTP" must match exactly; any other text clicks the HTTPS choice. Clicking the choice that is
  // already active toggles nothing, so no scheme is sent to the application.
  Task<void> clickScheme(std::string scheme) override {
    return gtk([this, scheme = std::move(scheme)] {
      gtk_button_clicked(GTK_BUTTON(scheme == "HTTP" ? httpChoice_ : httpsChoice_));
    });
  }

  // Taken after the next paint of the window, drawn afresh into an image, so that it shows the
  // laid-out screen whatever the display has painted so far.
  Task<bool> screenshot(std::string pngPath) override {
    auto ex = co_await asio::this_coro::executor;
    bool saved = false;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &saved, &pngPath, ex](auto handler) {
          auto resume = std::make_shared<decltype(handler)>(std::move(handler));
          // saved and pngPath live in the suspended coroutine's frame. The outcome is stored
          // before the resume is posted, so the coroutine reads the final value.
          auto* shot = new Screenshot{this, pngPath, [&saved, ex, resume](bool ok) {
                                        saved = ok;
                                        asio::post(ex, std::move(*resume));
                                      }};
          invokeOnGtk([shot, alive = std::weak_ptr<bool>(alive_)] {
            // A window that is hidden or not mapped gets no paint to wait for, so the answer is
            // false at once instead of leaving the caller suspended.
            if (!alive.lock() || !gtk_widget_is_drawable(shot->self->window_)) return shot->finish(false), delete shot;
            GdkFrameClock* clock = gtk_widget_get_frame_clock(shot->self->window_);
            // The extra reference keeps the clock valid until take() has disconnected from it.
            shot->clock = GDK_FRAME_CLOCK(g_object_ref(clock));
            shot->handlerId = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                                                 static_cast<Screenshot*>(data)->take();
                                               }),
                                               shot);
            // An idle window may not paint by itself; asking for a redraw brings about the frame
            // that the handler waits for.
            gtk_widget_queue_draw(shot->self->window_);
          });
        },
        asio::use_awaitable);
    co_return saved;
  }

 private:
  // One pending screenshot. It is allocated on the heap, outlives the call that made it and
  // deletes itself at the end of take(), or is deleted by the queued job when no picture can be
  // taken.
  struct Screenshot {
    GtkNoticeWindow* self;
    std::string path;
    std::function<void(bool)> finish;
    GdkFrameClock* clock = nullptr;
    gulong handlerId = 0;

    void take() {
      // Disconnecting comes first so that a second paint cannot call take() on a deleted object.
      g_signal_handler_disconnect(clock, handlerId);
      g_object_unref(clock);
      GtkWidget* w = self->window_;
      // The image has the window's logical size, so with scale factor 2 it has half the device
      // pixels in each direction.
      cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, gtk_widget_get_allocated_width(w),
                                                          gtk_widget_get_allocated_height(w));
      cairo_t* cr = cairo_create(image);
      gtk_widget_draw(w, cr);
      cairo_destroy(cr);
      // finish runs after the file has been written, so a caller told true can open it. A path
      // that cannot be written gives false.
      finish(cairo_surface_write_to_png(image, path.c_str()) == CAIRO_STATUS_SUCCESS);
      cairo_surface_destroy(image);
      delete this;
    }
  };

  // Runs fn on the GTK thread if the window still exists there, and completes in either case, so a
  // caller is not left waiting for a window that has gone. The job returns true only because onGtk
  // needs a value to hand back.
  template <class Fn>
  Task<void> gtk(Fn fn) {
    auto alive = std::weak_ptr<bool>(alive_);
    auto job = [fn = std::move(fn), alive]() mutable {
      if (alive.lock()) fn();
      return true;
    };
    co_await onGtk<bool>(std::move(job));
  }

  static void addStyle(GtkWidget* w, const char* name) { gtk_style_context_add_class(gtk_widget_get_style_context(w), name); }

  static GtkWidget* label(const char* text, const char* style) {
    GtkWidget* l = gtk_label_new(text);
    gtk_widget_set_halign(l, GTK_ALIGN_START);
    addStyle(l, style);
    return l;
  }

  // Builds the widget tree from the outside in. An overlay fills the window; its main child is a
  // column with the top bar and a scroller around the card and the notice, and the toast floats
  // above that column. The pointers kept in fields are borrowed from this tree and die with the
  // window.
  void buildScreen() {
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window_), overlay);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(overlay), column);

    // Top bar: the logo at its left.
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    addStyle(bar, "cvm-topbar");
    const auto logo = paths::assetsDir() / "images" / "corvane_logo2.png";
    // A width of -1 with the aspect ratio kept means 40 pixels high and as wide as the picture
    // needs. A missing or unreadable file gives null, and the title text takes the logo's place.
    GdkPixbuf* picture = gdk_pixbuf_new_from_file_at_scale(logo.c_str(), -1, 40, TRUE, nullptr);
    GtkWidget* image = picture ? gtk_image_new_from_pixbuf(picture) : label(kWindowTitle, "cvm-heading");
    // The image widget holds its own reference to the picture, so ours is dropped here.
    if (picture) g_object_unref(picture);
    gtk_box_pack_start(GTK_BOX(bar), image, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), bar, FALSE, FALSE, 0);

    // Body: scrolls both ways when the window is smaller than it; centred vertically otherwise.
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_widget_set_vexpand(scroller, TRUE);
    gtk_box_pack_start(GTK_BOX(column), scroller, TRUE, TRUE, 0);
    GtkWidget* body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_valign(body, GTK_ALIGN_CENTER);
    gtk_widget_set_halign(body, GTK_ALIGN_CENTER);
    gtk_container_add(GTK_CONTAINER(scroller), body);

    GtkWidget* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    addStyle(card, "cvm-card");
    gtk_box_pack_start(GTK_BOX(card), label("Port Configuration", "cvm-heading"), FALSE, FALSE, 0);
    GtkWidget* portRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    addStyle(portRow, "linked");
    portField_ = gtk_entry_new();
    // Four characters are enough for the highest accepted port, 9999.
    gtk_entry_set_max_length(GTK_ENTRY(portField_), 4);
    gtk_entry_set_input_purpose(GTK_ENTRY(portField_), GTK_INPUT_PURPOSE_DIGITS);
    // Checks text before it enters the field, whether typed, pasted or set by apply(). One
    // character other than a digit or a dot refuses the whole insertion, so pasting "80x" adds
    // nothing. A negative length is GTK's way of saying that the text ends at its null character.
    g_signal_connect(portField_, "insert-text", G_CALLBACK(+[](GtkEditable* e, const gchar* text, gint length, gint*, gpointer) {
                       std::string_view typed(text, length < 0 ? std::strlen(text) : std::size_t(length));
                       for (char c : typed)
                         if (!((c >= '0' && c <= '9') || c == '.')) {
                           g_signal_stop_emission_by_name(e, "insert-text");
                           return;
                         }
                     }),
                     nullptr);
    saveButton_ = gtk_button_new_with_label("Save");
    g_signal_connect(saveButton_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                       static_cast<GtkNoticeWindow*>(self)->savePressed();
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(portRow), portField_, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(portRow), saveButton_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(card), portRow, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(card), label("HTTP Method", "cvm-heading"), FALSE, FALSE, 0);

    // Radio buttons followed by their labels; the labels are not part of the button.
    GtkWidget* choices = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    httpChoice_ = gtk_radio_button_new(nullptr);
    httpsChoice_ = gtk_radio_button_new_from_widget(GTK_RADIO_BUTTON(httpChoice_));
    // HTTPS is selected before the toggled handlers are connected, so this starting state is not
    // mistaken for a user's choice.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(httpsChoice_), TRUE);
    for (auto [button, text] : {std::pair{httpChoice_, "HTTP"}, std::pair{httpsChoice_, "HTTPS"}}) {
      gtk_box_pack_start(GTK_BOX(choices), button, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(choices), label(text, "cvm-choice"), FALSE, FALSE, 8);
      // Switching emits the signal twice, for the button going off and the one going on;
      // schemeToggled() drops the first.
      g_signal_connect(button, "toggled", G_CALLBACK(+[](GtkToggleButton* b, gpointer self) {
                         static_cast<GtkNoticeWindow*>(self)->schemeToggled(b);
                       }),
                       this);
    }
    gtk_box_pack_start(GTK_BOX(card), choices, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(body), card, FALSE, FALSE, 0);

    notice_ = gtk_label_new(kRunningNotice);
    gtk_label_set_justify(GTK_LABEL(notice_), GTK_JUSTIFY_CENTER);
    gtk_label_set_line_wrap(GTK_LABEL(notice_), TRUE);
    addStyle(notice_, "cvm-notice");
    gtk_box_pack_start(GTK_BOX(body), notice_, FALSE, FALSE, 0);

    toast_ = gtk_label_new("");
    addStyle(toast_, "cvm-toast");
    gtk_widget_set_halign(toast_, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(toast_, GTK_ALIGN_END);
    gtk_widget_set_margin_bottom(toast_, 32);
    // Without this flag the show_all in run() would display an empty toast at start.
    gtk_widget_set_no_show_all(toast_, TRUE);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), toast_);
  }

  // The desktop's colour scheme chooses a dark or light frame; without that setting the frame is
  // left as the theme draws it. A change while the program runs is followed.
  void followColourScheme(GdkScreen* screen) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    // g_settings_new ends the process when the schema is not installed, and so does reading a key
    // the schema lacks. Both are therefore looked up first, and a desktop without them keeps its
    // theme.
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
    if (!schema) return;
    const bool hasKey = g_settings_schema_has_key(schema, "color-scheme");
    g_settings_schema_unref(schema);
    if (!hasKey) return;
    colourScheme_ = g_settings_new("org.gnome.desktop.interface");
    // The unary plus turns the lambda into a plain function pointer, which can be both called
    // directly and connected as a signal handler. It captures nothing, so the screen arrives as
    // user data.
    auto apply = +[](GSettings* settings, const gchar*, gpointer screen) {
      gchar* value = g_settings_get_string(settings, "color-scheme");
      // Values other than "prefer-dark" select the light frame.
      const gboolean dark = g_strcmp0(value, "prefer-dark") == 0;
      g_free(value);
      g_object_set(gtk_settings_get_for_screen(GDK_SCREEN(screen)), "gtk-application-prefer-dark-theme", dark, nullptr);
    };
    apply(colourScheme_, nullptr, screen);
    g_signal_connect(colourScheme_, "changed::color-scheme", G_CALLBACK(apply), screen);
  }

  void apply(const NoticeScreen& screen) {
    // Compared with the last rendered port, not with the field, so a repeated render does not wipe
    // out typing. If 8080 was rendered and the user has typed 90, another render with 8080 leaves
    // 90 in place, while one with 9000 replaces it.
    if (screen.portText != renderedPort_) {
      renderedPort_ = screen.portText;
      // Setting the same text again would needlessly move the cursor.
      if (renderedPort_ != gtk_entry_get_text(GTK_ENTRY(portField_)))
        gtk_entry_set_text(GTK_ENTRY(portField_), renderedPort_.c_str());
    }
    // set_active emits toggled before it returns. The flag tells schemeToggled() that the change
    // came from the application; without it the render would be sent back as a user's choice.
    updating_ = true;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(screen.selectedScheme == "HTTP" ? httpChoice_ : httpsChoice_), TRUE);
    updating_ = false;
    GtkStyleContext* style = gtk_widget_get_style_context(notice_);
    // The error and the running notice share one label, so a render without an error also clears
    // the previous one.
    if (screen.errorText) {
      gtk_label_set_text(GTK_LABEL(notice_), screen.errorText->c_str());
      gtk_style_context_add_class(style, "cvm-error");
    } else {
      gtk_label_set_text(GTK_LABEL(notice_), kRunningNotice);
      gtk_style_context_remove_class(style, "cvm-error");
    }
  }

  void putToast(const Toast& toast) {
    gtk_label_set_text(GTK_LABEL(toast_), toast.text.c_str());
    GtkStyleContext* style = gtk_widget_get_style_context(toast_);
    if (toast.alert) gtk_style_context_add_class(style, "cvm-alert");
    else gtk_style_context_remove_class(style, "cvm-alert");
    gtk_widget_show(toast_);
    // A new toast replaces the one showing and gets its full time. With two toasts of 3 seconds,
    // the second arriving after 2, the label hides at 5 seconds and not at 3.
    if (toastTimer_) g_source_remove(toastTimer_);
    // Zero or negative durations count as one second, which becomes 1000 milliseconds.
    toastTimer_ = g_timeout_add(guint(std::max(1, toast.seconds)) * 1000, +[](gpointer self) -> gboolean {
      auto* w = static_cast<GtkNoticeWindow*>(self);
      gtk_widget_hide(w->toast_);
      // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten here; otherwise the
      // next toast or the destructor would try to remove a source that no longer exists.
      w->toastTimer_ = 0;
      return G_SOURCE_REMOVE;
    }, this);
  }

  // ---- from GTK to the application loop ----

  void savePressed() {
    // The text is read here, on the GTK thread, and travels by value; the screen object is then
    // used on the application loop.
    std::string text = gtk_entry_get_text(GTK_ENTRY(portField_));
    // Until bind() has been called there is no screen and the click has no effect. The posted job
    // keeps a plain pointer, so the screen must outlive the jobs already posted.
    if (WebBrowser* screen = screen_.load())
      asio::post(loop(), [screen, text = std::move(text)] { spawnDetached(screen->Save(text), "Saving the port"); });
  }

  void schemeToggled(GtkToggleButton* button) {
    // Drops changes made by apply() and the signal of the button being switched off, so one click
    // sends one scheme.
    if (updating_ || !gtk_toggle_button_get_active(button)) return;
    std::string scheme = GTK_WIDGET(button) == httpChoice_ ? "HTTP" : "HTTPS";
    if (WebBrowser* screen = screen_.load())
      asio::post(loop(), [screen, scheme = std::move(scheme)] {
        spawnDetached(screen->chooseScheme(scheme), "Choosing the scheme");
      });
  }

  void closeRequested() {
    std::function<void()> closed;
    {
      std::lock_guard lock(readyMutex_);
      // Copied under the lock and used outside it, so onClose() is not held up by the posting.
      closed = closed_;
    }
    if (closed) asio::post(loop(), std::move(closed));
    else gtk_widget_hide(window_);  // nobody to end the application: it goes on without a window
  }

  // The waiters are moved out under the lock and called after it is released. Mapping happens
  // again after each hide and show, and the early return makes those later events harmless.
  void markReady() {
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(readyMutex_);
      if (ready_) return;
      ready_ = true;
      waiters.swap(readyWaiters_);
    }
    for (auto& w : waiters) w();
  }

  // Borrowed: the destructor leaves the display open.
  GdkDisplay* display_;
  GMainLoop* mainLoop_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget *portField_ = nullptr, *saveButton_ = nullptr, *httpChoice_ = nullptr, *httpsChoice_ = nullptr;
  GtkWidget *notice_ = nullptr, *toast_ = nullptr;
  GtkCssProvider* css_ = nullptr;
  GSettings* colourScheme_ = nullptr;
  guint toastTimer_ = 0;
  double dpi_ = 96;
  int scaleFactor_ = 1;
  // The port that apply() last received, which can differ from what the field shows now.
  std::string renderedPort_;
  bool updating_ = false;
  // Atomic because bind() can set it on the application thread while a click reads it on the GTK
  // thread.
  std::atomic<WebBrowser*> screen_{nullptr};

  // Guards the next three fields: ready_, readyWaiters_ and closed_.
  std::mutex readyMutex_;
  bool ready_ = false;
  std::vector<std::function<void()>> readyWaiters_;
  std::function<void()> closed_;
  // Only its lifetime matters, not the value. This is the lasting owner; jobs hold weak pointers,
  // and because the reset and their checks both happen on the GTK thread, the window cannot vanish
  // between a check and the work after it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<DesktopNoticeWindow> makeGtkNoticeWindow(DesktopWindowOptions options) {
  // With no display named in the options or the environment, GTK is not even initialised, and the
  // caller falls back to the console.
  if (options.display.empty() && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return nullptr;
  // Initialisation is tried once per process, and the answer, failure included, is kept for later
  // calls.
  static const bool initialised = gtk_init_check(nullptr, nullptr);
  if (!initialised) return nullptr;
  // A display named in the options is opened separately; otherwise the one that GTK opened during
  // initialisation is used. A name that cannot be opened gives null, handled like having no
  // desktop.
  GdkDisplay* display = options.display.empty() ? gdk_display_get_default() : gdk_display_open(options.display.c_str());
  if (!display) return nullptr;
  return std::make_unique<GtkNoticeWindow>(display, options.initialTitle);
}

}  // namespace cvm

#endif
