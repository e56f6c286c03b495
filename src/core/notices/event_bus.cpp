/*
 * Keeps listeners under increasing ids and posts a fired event to the loop as one task per
 * listener. Toasts go to a replaceable sink, or to the console when none is set.
 */
#include "core/notices/event_bus.hpp"

#include <boost/asio/post.hpp>

#include "util/console.hpp"
#include "util/runtime.hpp"

namespace cvm {

EventBus& EventBus::instance() {
  static EventBus bus;
  return bus;
}

int EventBus::listen(Listener listener) {
  listeners_.emplace_back(next_, std::move(listener));
  return next_++;
}

void EventBus::unlisten(int id) {
  std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

void EventBus::fire(NewOrderEvent event) {
  // Each task holds its own copies of listener and event, so an unlisten() between the post and
  // the run does not cancel that delivery.
  for (const auto& [id, listener] : listeners_)
    asio::post(loop(), [listener = listener, event] { listener(event); });
}

namespace {
std::function<void(const Toast&)>& sink() {
  static std::function<void(const Toast&)> s;
  return s;
}
}  // namespace

void ToastSink::show(Toast toast) {
  if (sink()) return sink()(toast);
  console::info("{}", toast.text);
}

void ToastSink::setSink(std::function<void(const Toast&)> s) { sink() = std::move(s); }

}  // namespace cvm
