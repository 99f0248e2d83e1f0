#pragma once
// What the command layer needs of the desktop shell: the application handle that commands,
// callbacks and start-up tasks receive. The GTK shell implements it; tests use a recording fake.
//
// Window requests may be made from any thread: the shell carries them out on its main thread,
// in the order they were made. The query and emit operations are safe from any thread too.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/app_context.h"

namespace plumeroute {

enum class WindowOp { close, show, hide, focus, unminimize, minimize, toggle_maximize, start_dragging };

// The outcome of one window request: false when no window has the label (nothing happened),
// true when the request was handed to the window, an error text when the shell can no longer
// take window requests (its event loop has ended).
using WindowResult = std::expected<bool, std::string>;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The managed state and the seams; lives as long as the process.
  [[nodiscard]] virtual AppContext& context() = 0;

  virtual WindowResult window_request(std::string_view label, WindowOp op) = 0;

  // Runs the task on a worker thread of its own, unqueued and unlimited; never waits for it.
  virtual void spawn(std::function<void()> task) = 0;

  // Asks the event loop to end and the process to exit with the code (the tray's "quit").
  virtual void request_exit(int code) = 0;
  // Flushes the logs and ends the process at once with the code, abandoning every task
  // (`exit_app`). Does not return in the product.
  virtual void exit_now(int code) = 0;

  // Sends an event to every window, in the order emitted.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Raises a shell-internal event ("deep-link://new-url") whose listeners run inside the call,
  // on the calling thread.
  virtual void trigger(std::string_view event, const std::string& payload) = 0;
  virtual void listen(std::string_view event, std::function<void(const std::string&)> listener) = 0;
};

}  // namespace plumeroute
