// The executable's entry: `app_main` hands over to `run`, which assembles the application and
// runs the event loop on the main thread until the application exits.

#include <gtk/gtk.h>

#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/deep_link.h"
#include "app/logging.h"
#include "app/startup.h"
#include "app/tray.h"
#include "core/log.h"
#include "shell/gtk_shell.h"
#include "shell/services.h"
#include "shell/tray_icon.h"

namespace plumeroute::shell {
namespace {

// Events reach the windows once the shell exists; anything emitted before is dropped.
class ShellEmitter final : public Emitter {
 public:
  void attach(GtkShell* shell) { shell_.store(shell); }
  void emit(std::string_view event, const nlohmann::json& payload) override {
    if (GtkShell* shell = shell_.load()) shell->emit(event, payload);
  }

 private:
  std::atomic<GtkShell*> shell_{nullptr};
};

// GTK's and WebKit's own messages go through the program's logging under the two layer targets,
// where `log_filter` keeps only their warnings and errors.
GLogWriterOutput route_glib_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  std::string domain, message;
  for (gsize i = 0; i < count; ++i) {
    const auto length = fields[i].length < 0 ? std::strlen(static_cast<const char*>(fields[i].value)) : static_cast<std::size_t>(fields[i].length);
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain.assign(static_cast<const char*>(fields[i].value), length);
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message.assign(static_cast<const char*>(fields[i].value), length);
  }
  const bool webview = domain.starts_with("WebKit") || domain.starts_with("JavaScriptCore");
  const std::string target = fmt::format("{}::{}", webview ? kWebviewLayerTarget : kWindowLayerTarget, domain.empty() ? "default" : domain);
  LogLevel ours = LogLevel::debug;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) ours = LogLevel::error;
  else if (level & G_LOG_LEVEL_WARNING) ours = LogLevel::warn;
  else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) ours = LogLevel::info;
  log(ours, target, message);
  return G_LOG_WRITER_HANDLED;
}

[[noreturn]] void fail_startup(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  flush_logs();
  std::_Exit(kStartupFailureExitCode);
}

int run(int argc, char** argv) {
  Options options;
  std::vector<std::string> args(argv, argv + argc);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Tessaline Plumeroute 1.0.0\n");
      return 0;
    }
  }
  // A peer that closes its end mid-write (a mail server, a web service) must fail that one
  // request, not end the process: writes to a closed socket report EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  g_log_set_writer_func(&route_glib_log, nullptr, nullptr);

  // The managed state: both flags false and no pending sign-in, whatever an earlier run did.
  auto emitter = std::make_shared<ShellEmitter>();
  auto context = std::make_shared<AppContext>();
  context->state = std::make_shared<AppState>();
  context->emitter = emitter;
  context->paths = Paths::from_environment();
  context->clock = std::make_shared<SystemClock>();

  // The generated context, built on a thread of its own with an 8 MiB stack.
  auto config = create_context_on_thread([] { return generated_context(generated_assets()); });
  if (!config) fail_startup(config.error());

  // Plugin initialisation, in order: the log file opens, then a later launch hands its command
  // line to the running instance and ends before any window exists.
  if (auto logging = install_logging(*context); !logging) {
    fail_startup("error while running the application: " + logging.error());
  }
  context->settings = Settings::load(context->paths);
  if (!gtk_init_check(&argc, &argv)) fail_startup("error while running the application: cannot open the display");

  GtkShell* shell_ptr = nullptr;
  bool forwarded = false;
  auto instance = SingleInstance::acquire(
      instance_socket_path(config->identifier), args,
      [&shell_ptr](std::vector<std::string> later_args, std::string cwd) {
        if (shell_ptr) on_second_instance(*shell_ptr, later_args, cwd);
      },
      &forwarded);
  if (forwarded) {
    flush_logs();
    return 0;
  }
  if (!instance) fail_startup("error while running the application: " + instance.error());
  if (auto registered = register_url_scheme(*config); !registered) {
    log_warn("shell", "The deep-link scheme could not be registered: " + registered.error());
  }

  GtkShell shell(std::move(*config), context, options);
  shell_ptr = &shell;
  emitter->attach(&shell);
  shell.create_windows();

  SetupHooks hooks;
  hooks.build_tray = [&shell](const std::vector<TrayMenuItem>& items) { return build_tray_icon(shell, items); };
  hooks.auto_resume_schedule = resume_stored_schedule;
  if (auto set_up = setup_app(shell, hooks); !set_up) {
    fail_startup("Failed to setup app: error encountered during setup hook: " + set_up.error());
  }

  const int code = shell.run_loop();
  // Worker threads (a scheduled run may sleep for hours) are not waited for.
  emitter->attach(nullptr);
  flush_logs();
  std::_Exit(code);
}

}  // namespace
}  // namespace plumeroute::shell

int app_main(int argc, char** argv) { return plumeroute::shell::run(argc, argv); }

int main(int argc, char** argv) { return app_main(argc, argv); }
