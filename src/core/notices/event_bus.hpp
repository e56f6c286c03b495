#pragma once
// The application's one in-process event bus and its one message kind. Delivery is asynchronous
// (posted to the loop) to the listeners present when the event is fired; nobody listening: lost.
#include <functional>
#include <string>
#include <vector>

namespace cvm {

struct NewOrderEvent {
  std::string message;
};

class EventBus {
 public:
  static EventBus& instance();
  using Listener = std::function<void(const NewOrderEvent&)>;
  // Returns an id for unlisten().
  int listen(Listener listener);
  void unlisten(int id);
  void fire(NewOrderEvent event);

 private:
  std::vector<std::pair<int, Listener>> listeners_;
  int next_ = 1;
};

// Short notices shown over the window (toasts). The console layer prints them.
struct Toast {
  std::string text;
  int seconds = 2;
  bool alert = false;  // the red "already running" style
};

class ToastSink {
 public:
  static void show(Toast toast);
  // Tests capture toasts; nullptr restores the default (console) sink.
  static void setSink(std::function<void(const Toast&)> sink);
};

}  // namespace cvm
