/*
 * Hosts the program's pages in GTK windows, each holding a WebKit view that shares one web context
 * whose custom scheme serves the assets from memory. Each view gets its own content manager and
 * bridge script, so a message names its window by the handler it arrives on. A page's message is
 * parsed, checked against the access rules, then handled here as a plugin command or passed to
 * dispatch_command, and the JSON answer goes back through a reply posted to the GTK thread. Other
 * threads hand work to that thread through post, while live_windows_, kept under mutex_, tells
 * them which labels are open. When the last window is destroyed, an exit is requested.
 */
#include "shell/gtk_shell.h"

#include <fmt/format.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

#include "app/access.h"
#include "app/assets.h"
#include "app/bridge_message.h"
#include "app/logging.h"
#include "core/log.h"
#include "shell/bridge_script.h"
#include "shell/services.h"

namespace plumeroute::shell {

constexpr std::string_view kTarget = "shell";

// Owned through windows_ by unique_ptr, and its address is the data of its signal handlers. A
// destroyed window stays in the list with destroyed set and its pointers nulled, so that address
// stays valid.
struct GtkShell::Window {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;  // owned by GTK's toplevel list until destroyed
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // one per view: the calling window is always known
  bool destroyed = false;
};

// The C callbacks, kept together so their signatures sit beside the signals they serve.
struct ShellCallbacks {
  // Returning G_SOURCE_REMOVE makes each idle source run once; post adds a new one whenever
  // drain_scheduled_ is false.
  static gboolean on_posted(gpointer data) {
    static_cast<GtkShell*>(data)->drain_posted();
    return G_SOURCE_REMOVE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    window->shell->on_window_destroyed(window);
  }

  // Returning TRUE takes on the reply; handle_message holds its own reference and may answer after
  // this returns.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<GtkShell::Window*>(data);
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    window->shell->handle_message(*window, message, reply, jsc_value_get_context(value));
    return TRUE;
  }

  // Navigation stays inside the program's own scheme and new windows are never opened; a mail
  // link the user clicks goes to the opener (decide_navigation has the rule).
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    // Response decisions (what to do with a loaded resource) are left to WebKit by returning
    // FALSE.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* window = static_cast<GtkShell::Window*>(data);
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                         webkit_navigation_action_is_user_gesture(action);
    // Any decision other than a navigation, such as a request for a new window, is refused.
    const Navigation outcome = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION
                                   ? decide_navigation(window->shell->config().access, target, kAssetScheme, clicked)
                                   : Navigation::refuse;
    switch (outcome) {
      case Navigation::load:
        webkit_policy_decision_use(decision);
        break;
      case Navigation::open_outside:
        webkit_policy_decision_ignore(decision);
        // The view does not move; the URL goes to the system opener, and a failure is only logged.
        if (auto opened = open_url(window->shell->config().access, target, ""); !opened) log_warn("shell", opened.error());
        break;
      case Navigation::refuse:
        // The logged URL is cut to 200 characters.
        log_warn("shell", fmt::format("Blocked navigation away from the program's pages: {}", target.substr(0, 200)));
        webkit_policy_decision_ignore(decision);
        break;
    }
    return TRUE;
  }

  // Returning no view means WebKit creates no new window.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const auto& config = shell->config();
    // A missing path is served as the empty path; random_nonce is handed to serve_asset as the
    // nonce source.
    auto served = serve_asset(config.assets, config.content_security_policy, path ? path : "", random_nonce);
    if (!served) {
      log_error("shell", served.error());
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The body moves to the heap and the GBytes owns it, so the served text is not copied, and the
    // free function deletes it when the last reference to the bytes drops.
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (served->content_security_policy) {
      soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The local references are released once the request is finished with the response.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Alert and confirm as native dialogs; confirm answers OK as true.
  static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
    const auto kind = webkit_script_dialog_get_dialog_type(dialog);
    // Prompts and before-unload dialogs are left to WebKit.
    if (kind != WEBKIT_SCRIPT_DIALOG_ALERT && kind != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWidget* box = gtk_message_dialog_new(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr, GTK_DIALOG_MODAL,
                                            kind == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                            kind == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
                                            webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), "Tessaline Plumeroute");
    // The dialog must outlive this call because the answer arrives later; the response handler
    // releases it.
    webkit_script_dialog_ref(dialog);
    // Any response but OK, including Cancel or closing the box, answers a confirm as false.
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer data) {
                       auto* dialog = static_cast<WebKitScriptDialog*>(data);
                       if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
                         webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
                       }
                       webkit_script_dialog_close(dialog);
                       webkit_script_dialog_unref(dialog);
                       gtk_widget_destroy(GTK_WIDGET(box));
                     }),
                     dialog);
    gtk_widget_show(box);
    return TRUE;
  }

  // Automation drives the main window's view while it is live, and otherwise gets no view.
  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    for (const auto& window : shell->windows_) {
      if (window->label == "main" && !window->destroyed) return window->view;
    }
    return nullptr;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Tessaline Plumeroute");
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
  }
};

namespace {

// The pages use none of these, and each costs memory in the web process (a GL context and its
// software renderer, media and audio pipelines, a back-forward cache). Painting without GPU
// compositing shows the same pages at about half the web process's memory.
//
// Under automation (WebKitWebDriver) the compositing policy stays WebKit's default: with
// WebKitGTK 2.50, a view controlled by automation under the "never" policy does not run the
// splash page's script, so the main window never shows. Revisit when the real-application tests
// pass with the policy applied in automation mode too.
void switch_off_unused_features(WebKitSettings* settings, bool automation) {
  if (!automation) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
}

}  // namespace

// The icon is used only when its bytes match width × height × 4. A 32 × 32 icon needs exactly 4096
// bytes of RGBA.
GtkShell::GtkShell(Context config, std::shared_ptr<AppContext> context, Options options)
    : config_(std::move(config)), context_(std::move(context)), options_(options), main_thread_(std::this_thread::get_id()) {
  const auto& icon = config_.default_window_icon;
  if (icon.width > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width * icon.height * 4)) {
    // The pixbuf keeps its own reference to the copied bytes, so the local one is dropped.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    icon_ = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    g_bytes_unref(bytes);
  }

  // A persistent data manager keeps the pages' local storage across starts.
  std::string data_dir, cache_dir;
  // Without an application-data folder, both directories are passed as null to WebKit.
  if (context_->paths.app_data) {
    // WebKit makes its folders inside this one; owner-only, so the pages' stored settings are too.
    if (auto made = create_private_directories(*context_->paths.app_data); !made) {
      log_warn(kTarget, fmt::format("Cannot create the application-data folder: {}", made.error()));
    }
    data_dir = (*context_->paths.app_data / "webview").string();
    cache_dir = (*context_->paths.app_data / "webview-cache").string();
  }
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.empty() ? nullptr : data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.empty() ? nullptr : cache_dir.c_str(),
                                                                   nullptr);
  // The context keeps the data manager, so the local reference is dropped.
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The pages are local documents served from memory: small memory caches, no cached spare
  // web process, no back-forward cache.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The handler gets this shell as its data with no destroy notify, so the shell must outlive the
  // context; the destructor releases the context.
  webkit_web_context_register_uri_scheme(web_context_, kAssetScheme, &ShellCallbacks::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Marks the scheme as secure, so the pages load as a secure origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(&ShellCallbacks::on_automation_started), this);
  }
}

// Handlers are disconnected before each window is destroyed, so on_destroy does not run during
// teardown and request an exit. Content managers of windows already destroyed were released in
// on_window_destroyed.
GtkShell::~GtkShell() {
  for (auto& window : windows_) {
    if (!window->destroyed && window->window) {
      g_signal_handlers_disconnect_by_data(window->window, window.get());
      gtk_widget_destroy(window->window);
    }
    if (window->content) g_object_unref(window->content);
  }
  if (web_context_) g_object_unref(web_context_);
  if (icon_) g_object_unref(icon_);
}

// Only the window labelled "main" gets the OAuth and support settings; every other label gets just
// the name and version.
std::string GtkShell::page_config_json(const std::string& label) const {
  const auto& settings = context_->settings;
  nlohmann::json page = {
      {"oauth",
       {{"clientId", settings.get(setting::oauth_client_id)},
        {"tenantId", settings.get(setting::oauth_tenant_id)},
        {"clientSecret", settings.get(setting::oauth_client_secret)},
        {"redirectUri", settings.get(setting::oauth_redirect_uri)}}},
      {"productPageUrl", settings.get(setting::ui_product_page_url)},
      {"supportEmail", settings.get(setting::ui_support_email)},
      {"productName", config_.product_name},
      {"version", config_.version},
  };
  // The splash page needs none of the program's settings.
  if (label != "main") page = nlohmann::json::object({{"productName", config_.product_name}, {"version", config_.version}});
  // ASCII-only JSON is a valid script literal: nothing in it can end the literal early.
  return nlohmann::json{{"windowLabel", label}, {"page", page}}.dump(-1, ' ', true);
}

// Only windows whose configuration has create set are built at start.
void GtkShell::create_windows() {
  for (const auto& window : config_.windows) {
    if (window.create) create_window(window);
  }
}

// Order matters: the content manager gets the bridge script and the message handler before the
// view is built on it. The view's signals are connected before its page is loaded, and the label
// is recorded as live last.
void GtkShell::create_window(const WindowConfig& cfg) {
  auto owned = std::make_unique<Window>();
  Window* w = owned.get();
  w->shell = this;
  w->label = cfg.label;

  w->content = webkit_user_content_manager_new();
  std::string script = kBridgeScript;
  const std::string placeholder = "__PLUMEROUTE_CONFIG__";
  // The placeholder is replaced at its first occurrence, the single one in the script.
  script.replace(script.find(placeholder), placeholder.size(), page_config_json(cfg.label));
  // Top frame only, at document start, so the bridge exists before any of the page's own scripts
  // run.
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, user_script);
  webkit_user_script_unref(user_script);
  // The handler name matches window.webkit.messageHandlers.plumeroute, which the bridge script
  // looks for before installing.
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "plumeroute", nullptr);
  g_signal_connect(w->content, "script-message-with-reply-received::plumeroute", G_CALLBACK(&ShellCallbacks::on_message), w);

  // Developer tools are off, and scripts cannot open windows by themselves.
  WebKitSettings* settings = webkit_settings_new_with_settings("enable-javascript", cfg.javascript_disabled ? FALSE : TRUE,
                                                               "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically",
                                                               FALSE, nullptr);
  switch_off_unused_features(settings, options_.automation);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", w->content,
                                         "settings", settings, "is-controlled-by-automation", options_.automation ? TRUE : FALSE,
                                         nullptr));
  g_object_unref(settings);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&ShellCallbacks::on_decide_policy), w);
  g_signal_connect(w->view, "create", G_CALLBACK(&ShellCallbacks::on_create), w);
  // Under automation, script dialogs are left to WebKit.
  if (!options_.automation) g_signal_connect(w->view, "script-dialog", G_CALLBACK(&ShellCallbacks::on_script_dialog), w);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(w->window);
  gtk_window_set_title(gw, cfg.title.c_str());
  gtk_window_set_default_size(gw, cfg.width, cfg.height);
  // Geometry hints are set only when some bound is given, and a missing side takes 0 as minimum or
  // G_MAXSHORT as maximum. min_width 400 alone gives a minimum of 400 × 0.
  if (cfg.min_width || cfg.min_height || cfg.max_width || cfg.max_height) {
    GdkGeometry geometry{};
    int hints = 0;
    if (cfg.min_width || cfg.min_height) {
      geometry.min_width = cfg.min_width.value_or(0);
      geometry.min_height = cfg.min_height.value_or(0);
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (cfg.max_width || cfg.max_height) {
      geometry.max_width = cfg.max_width.value_or(G_MAXSHORT);
      geometry.max_height = cfg.max_height.value_or(G_MAXSHORT);
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(gw, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }
  if (cfg.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(gw, cfg.decorations);
  gtk_window_set_resizable(gw, cfg.resizable);
  gtk_window_set_deletable(gw, cfg.closable);
  gtk_window_set_keep_above(gw, cfg.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, cfg.skip_taskbar);
  gtk_window_set_accept_focus(gw, TRUE);
  gtk_window_set_focus_on_map(gw, cfg.focus);
  if (icon_) gtk_window_set_icon(gw, icon_);
  if (cfg.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(w->window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->window, visual);
    gtk_widget_set_app_paintable(w->window, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
  // The destroy handler marks the window destroyed and may end the application.
  g_signal_connect(w->window, "destroy", G_CALLBACK(&ShellCallbacks::on_destroy), w);
  if (cfg.maximized) gtk_window_maximize(gw);
  if (cfg.fullscreen) gtk_window_fullscreen(gw);

  // A configured url of index.html loads {scheme}://localhost/index.html.
  const std::string uri = fmt::format("{}://localhost/{}", kAssetScheme, cfg.url);
  webkit_web_view_load_uri(w->view, uri.c_str());
  // The page loads even when the window starts hidden.
  if (cfg.visible) gtk_widget_show(w->window);

  {
    // live_windows_ is kept under the mutex because window_request reads it from other threads.
    std::lock_guard lock(mutex_);
    live_windows_.insert(w->label);
  }
  windows_.push_back(std::move(owned));
}

// The window stays in windows_ and is only marked, so the Window pointers given to its signal
// handlers remain valid.
void GtkShell::on_window_destroyed(Window* window) {
  window->destroyed = true;
  window->window = nullptr;
  // The view went with its window (the splash's once the main window shows), and with it its
  // web process; its content manager and message handler go now too, not at exit.
  window->view = nullptr;
  if (window->content) {
    g_signal_handlers_disconnect_by_data(window->content, window);
    webkit_user_content_manager_unregister_script_message_handler(window->content, "plumeroute");
    g_object_unref(window->content);
    window->content = nullptr;
  }
  bool any_left = false;
  {
    std::lock_guard lock(mutex_);
    live_windows_.erase(window->label);
    any_left = !live_windows_.empty();
  }
  // The last window closed ends the application (a hidden window still counts as open).
  if (!any_left) request_exit(0);
}

// Callable from any thread. At most one idle source is pending, so three posts made before it
// fires run in order in one drain.
void GtkShell::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(fn));
  if (!drain_scheduled_) {
    drain_scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &ShellCallbacks::on_posted, this, nullptr);
  }
}

// Each function runs outside the lock, so it can post further work without deadlocking; work
// posted during a drain is picked up before the drain ends.
void GtkShell::drain_posted() {
  while (true) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) {
        drain_scheduled_ = false;
        return;
      }
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    fn();
  }
}

// Returns false for a label that is not live and an error once the loop has ended. True means the
// operation was queued, and it is skipped if the window is destroyed before it runs.
WindowResult GtkShell::window_request(std::string_view label, WindowOp op) {
  {
    std::lock_guard lock(mutex_);
    if (loop_ended_) return std::unexpected(std::string("the event loop has ended; window requests are no longer taken"));
    if (!live_windows_.contains(label)) return false;
  }
  // The label is copied, since the view may not outlive the call.
  post([this, label = std::string(label), op] {
    for (auto& window : windows_) {
      if (window->label == label && !window->destroyed) apply_window_op(*window, op);
    }
  });
  return true;
}

void GtkShell::apply_window_op(Window& window, WindowOp op) {
  GtkWindow* gw = GTK_WINDOW(window.window);
  switch (op) {
    // Closing goes through the window's normal close request, and destruction then reaches
    // on_window_destroyed.
    case WindowOp::close: gtk_window_close(gw); break;
    case WindowOp::show: gtk_widget_show(window.window); break;
    case WindowOp::hide: gtk_widget_hide(window.window); break;
    case WindowOp::focus:
      gtk_window_present(gw);
      gtk_widget_grab_focus(GTK_WIDGET(window.view));
      break;
    case WindowOp::unminimize: gtk_window_deiconify(gw); break;
    case WindowOp::minimize: gtk_window_iconify(gw); break;
    case WindowOp::toggle_maximize:
      if (gtk_window_is_maximized(gw)) gtk_window_unmaximize(gw);
      else gtk_window_maximize(gw);
      break;
    case WindowOp::start_dragging: {
      // The drag starts with button 1 at the pointer's current screen position.
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window.window));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) break;
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(gw, 1, x, y, GDK_CURRENT_TIME);
      break;
    }
  }
}

// The thread is detached, and every exception is caught and logged, since one escaping the thread
// would end the process.
void GtkShell::spawn(std::function<void()> task) {
  std::thread([task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      log_error(kTarget, fmt::format("A background task failed: {}", e.what()));
    } catch (...) {
      log_error(kTarget, "A background task failed.");
    }
  }).detach();
}

// Callable from any thread; the exit code is stored and the loop quit on the GTK thread, and
// run_loop then returns that code.
void GtkShell::request_exit(int code) {
  post([this, code] {
    {
      std::lock_guard lock(mutex_);
      exit_code_ = code;
    }
    gtk_main_quit();
  });
}

// std::_Exit skips destructors and exit handlers, so the logs are flushed first.
void GtkShell::exit_now(int code) {
  flush_logs();
  std::_Exit(code);
}

// The event name is encoded as a JSON string literal, and invalid UTF-8 in the payload is replaced
// rather than thrown. The guard lets pages without the bridge ignore the call.
void GtkShell::emit(std::string_view event, const nlohmann::json& payload) {
  // Built here, on the caller's thread; ASCII-only JSON cannot break out of the call.
  std::string script = fmt::format("window.__PLUMEROUTE_DELIVER__ && window.__PLUMEROUTE_DELIVER__({}, {});",
                                   nlohmann::json(std::string(event)).dump(-1, ' ', true),
                                   payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
  post([this, script = std::move(script)] {
    for (auto& window : windows_) {
      if (window->destroyed) continue;
      // The script's result is not awaited.
      webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  });
}

// Listeners for one event run in the order they were added, since a multimap keeps equal keys in
// insertion order.
void GtkShell::trigger(std::string_view event, const std::string& payload) {
  const auto [first, last] = listeners_.equal_range(event);
  for (auto it = first; it != last; ++it) it->second(payload);
}

void GtkShell::listen(std::string_view event, std::function<void(const std::string&)> listener) {
  listeners_.emplace(std::string(event), std::move(listener));
}

// Blocks until gtk_main_quit; after it returns, window_request refuses further requests.
int GtkShell::run_loop() {
  gtk_main();
  std::lock_guard lock(mutex_);
  loop_ended_ = true;
  return exit_code_;
}

// The reply and the JS context are referenced, so respond can run later from any thread; the
// posted answer releases both.
void GtkShell::handle_message(Window& window, const std::string& text, WebKitScriptMessageReply* reply, JSCContext* js) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  // The answer channel: JSON text, resolved or rejected by the bridge script. Posted to the main
  // thread, where WebKit takes replies.
  auto respond = [this, reply, js](CallResult result) {
    // ordered_json keeps "ok" before the value or error. Invalid UTF-8 is replaced when the answer
    // is dumped.
    nlohmann::ordered_json answer = result ? nlohmann::ordered_json{{"ok", true}, {"value", *result}}
                                           : nlohmann::ordered_json{{"ok", false}, {"error", result.error()}};
    // The answer reaches the page as a JS string value, not as code, and the bridge parses it with
    // JSON.parse.
    std::string text = answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    post([reply, js, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };

  auto message = parse_bridge_message(text);
  if (!message) {
    respond(std::unexpected(message.error()));
    return;
  }
  const std::string command = message->command;  // a copy: the message moves on
  // Nothing a page sends may throw through GTK's C frames, which would end the process: a call
  // that throws is answered with the reason.
  try {
    route_message(window, std::move(*message), respond);
  } catch (const std::exception& e) {
    log_error(kTarget, fmt::format("The call {} from the {} window failed: {}", command, window.label, e.what()));
    respond(std::unexpected(fmt::format("{} failed: {}", command, e.what())));
  }
}

// The check uses the view's current URI, so a page of another origin, or a window whose view is
// gone, is refused as not local.
void GtkShell::route_message(Window& window, BridgeMessage message, const std::function<void(CallResult)>& respond) {
  const std::string& command = message.command;
  // Only pages of the program's own scheme may call, and only what their window is granted.
  const char* uri = window.view ? webkit_web_view_get_uri(window.view) : nullptr;
  const bool local_page = uri && std::string_view(uri).starts_with(std::string(kAssetScheme) + "://");
  if (auto allowed = check_access(config_.access, command, window.label, local_page); !allowed) {
    respond(std::unexpected(allowed.error()));
    return;
  }

  if (command.starts_with("plugin:")) {
    const auto* args = std::get_if<nlohmann::json>(&message.body);
    // Plugin commands take their JSON arguments, and a byte body reads as an empty object.
    handle_plugin_command(window, command, args ? *args : nlohmann::json::object(), respond);
    return;
  }
  // Any other command goes to dispatch_command with its body as sent; an unknown command is
  // answered as not found.
  Call call{command, std::move(message.body), window.label, respond};
  if (!dispatch_command(*this, std::move(call))) respond(std::unexpected(command_not_found(command)));
}

void GtkShell::handle_plugin_command(Window& window, const std::string& command, const nlohmann::json& args,
                                     const std::function<void(CallResult)>& respond) {
  // A missing or non-string argument reads as the empty string.
  const auto text_arg = [&](const char* key) -> std::string {
    return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string();
  };
  // std::less<> lets the lookup take the command without building a new string.
  static const std::map<std::string, WindowOp, std::less<>> kWindowOps = {
      {"plugin:window|minimize", WindowOp::minimize}, {"plugin:window|toggle_maximize", WindowOp::toggle_maximize},
      {"plugin:window|hide", WindowOp::hide}, {"plugin:window|start_dragging", WindowOp::start_dragging},
      {"plugin:window|close", WindowOp::close}, {"plugin:window|show", WindowOp::show},
      {"plugin:window|set_focus", WindowOp::focus}, {"plugin:window|unminimize", WindowOp::unminimize}};
  if (const auto op = kWindowOps.find(command); op != kWindowOps.end()) {
    // A page acts on its own window only.
    apply_window_op(window, op->second);
    respond(nlohmann::json(nullptr));
  } else if (command == "plugin:event|listen" || command == "plugin:event|unlisten") {
    // Every event goes to every window; the page's bridge keeps its own listener list.
    // The listener id the page chose, echoed back; anything but a number answers 0.
    const bool numbered = args.is_object() && args.contains("handler") && args["handler"].is_number_integer();
    respond(command == "plugin:event|listen" ? nlohmann::json(numbered ? args["handler"].get<std::int64_t>() : 0)
                                             : nlohmann::json(nullptr));
  } else if (command == "plugin:dialog|open" || command == "plugin:dialog|save") {
    const nlohmann::json options = args.is_object() && args.contains("options") ? args["options"] : nlohmann::json::object();
    // The file dialog answers through respond once the user has chosen.
    show_file_dialog(GTK_WINDOW(window.window), command == "plugin:dialog|save", options, respond);
  } else if (command == "plugin:opener|open_url") {
    respond(open_url(config_.access, text_arg("url"), text_arg("with")));
  } else if (command == "plugin:autostart|enable") {
    auto done = autostart_enable(config_.product_name);
    respond(done ? CallResult(nlohmann::json(nullptr)) : CallResult(std::unexpected(done.error())));
  } else if (command == "plugin:autostart|disable") {
    auto done = autostart_disable(config_.product_name);
    respond(done ? CallResult(nlohmann::json(nullptr)) : CallResult(std::unexpected(done.error())));
  } else if (command == "plugin:autostart|is_enabled") {
    respond(nlohmann::json(autostart_is_enabled(config_.product_name)));
  } else {
    respond(std::unexpected(fmt::format("Command {} not found", command)));
  }
}

}  // namespace plumeroute::shell
