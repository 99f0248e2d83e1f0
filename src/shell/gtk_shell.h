#pragma once
// The desktop shell on GTK 3 and WebKitGTK 4.1: the windows of the configuration, each with its
// own web view and content manager, the asset scheme, the IPC bridge, events to every window,
// the shell services the pages use, the tray and the automation mode.
//
// Thread rules: every GTK and WebKit call happens on the main thread. Other threads reach it
// only through post(), which runs functions there in the order they were posted.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_handle.h"
#include "app/bridge_message.h"
#include "app/commands.h"
#include "app/context.h"

namespace plumeroute::shell {

inline constexpr const char* kAssetScheme = "plumeroute";

struct Options {
  bool automation = false;  // let WebKitWebDriver drive the windows
};

class GtkShell final : public AppHandle {
 public:
  GtkShell(Context config, std::shared_ptr<AppContext> context, Options options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Creates the windows of the configuration (main thread, event loop ready).
  void create_windows();
  // Runs the event loop until the application exits; returns the exit code.
  int run_loop();

  // Runs fn on the main thread, after everything posted before it. Safe from any thread.
  void post(std::function<void()> fn);

  // AppHandle
  AppContext& context() override { return *context_; }
  WindowResult window_request(std::string_view label, WindowOp op) override;
  void spawn(std::function<void()> task) override;
  void request_exit(int code) override;
  void exit_now(int code) override;
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void trigger(std::string_view event, const std::string& payload) override;
  void listen(std::string_view event, std::function<void(const std::string&)> listener) override;

  [[nodiscard]] const Context& config() const { return config_; }
  [[nodiscard]] GdkPixbuf* default_icon() const { return icon_; }

  struct Window;  // one toplevel with its web view

 private:
  friend struct ShellCallbacks;

  void create_window(const WindowConfig& config);
  void on_window_destroyed(Window* window);
  void apply_window_op(Window& window, WindowOp op);
  void handle_message(Window& window, const std::string& text, WebKitScriptMessageReply* reply, JSCContext* js);
  void route_message(Window& window, BridgeMessage message, const std::function<void(CallResult)>& respond);
  void handle_plugin_command(Window& window, const std::string& command, const nlohmann::json& args,
                             const std::function<void(CallResult)>& respond);
  void drain_posted();
  [[nodiscard]] std::string page_config_json(const std::string& label) const;

  Context config_;
  std::shared_ptr<AppContext> context_;
  Options options_;
  std::thread::id main_thread_;
  WebKitWebContext* web_context_ = nullptr;
  GdkPixbuf* icon_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;  // main thread only
  std::multimap<std::string, std::function<void(const std::string&)>, std::less<>> listeners_;  // main thread only

  std::mutex mutex_;  // guards the fields below
  std::deque<std::function<void()>> posted_;
  bool drain_scheduled_ = false;
  bool loop_ended_ = false;
  std::set<std::string, std::less<>> live_windows_;
  int exit_code_ = 0;
};

}  // namespace plumeroute::shell
