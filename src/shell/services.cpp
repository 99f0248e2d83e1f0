/*
 * Supplies the shell's desktop services on Linux: native file dialogs, opening URLs with the
 * desktop's default handler, autostart and URL-scheme desktop entries under the XDG directories,
 * and the single-instance hand-over over a Unix socket. Desktop entries are built as GKeyFiles,
 * turned into text and stored through write_if_changed, which leaves an identical file untouched
 * and otherwise replaces it by renaming a temporary file. SingleInstance::acquire first connects
 * to the socket. If a running instance answers, it sends one JSON line with the arguments and
 * working directory and reports forwarded. Otherwise it listens, and each connection from the same
 * user is read as one line, acknowledged with "ok" and passed to the handler.
 */
#include "shell/services.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/access.h"
#include "core/log.h"

namespace plumeroute::shell {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "shell";
// A line from a later launch that is longer than this is treated as unreadable: it is logged and
// dropped.
constexpr std::size_t kMaxInstanceMessage = 64 * 1024;

// Uses the variable only when it is set, non-empty and absolute, so XDG_CONFIG_HOME=conf gives
// $HOME/.config; with HOME unset or empty the base is /tmp.
fs::path xdg_dir(const char* variable, const char* fallback_below_home) {
  if (const char* value = std::getenv(variable); value && *value && fs::path(value).is_absolute()) return value;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / fallback_below_home;
}

// Desktop-entry Exec quoting: the path in double quotes with ", `, $ and \ escaped, and % doubled.
std::string exec_line(const std::string& path, bool with_url) {
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return with_url ? quoted + " %u" : quoted;
}

// Replacing the file by renaming a sibling .tmp file means readers see either the old or the new
// complete file; a missing or unreadable file just skips the comparison.
std::expected<void, std::string> write_if_changed(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
  if (std::ifstream in(path, std::ios::binary); in) {
    std::ostringstream existing;
    existing << in.rdbuf();
    if (existing.str() == text) return {};
  }
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return std::unexpected(fmt::format("cannot write {}", temp.string()));
  }
  fs::rename(temp, path, ec);
  if (ec) return std::unexpected(fmt::format("cannot write {}: {}", path.string(), ec.message()));
  return {};
}

// Serialises the whole key file and frees the buffer GLib allocated for it.
std::string key_file_text(GKeyFile* file) {
  gsize length = 0;
  gchar* data = g_key_file_to_data(file, &length, nullptr);
  std::string text(data, length);
  g_free(data);
  return text;
}

}  // namespace

// Returns at once; done is called later from the dialog's response with null on cancel, a path
// string, or an array of paths when multiple is set.
void show_file_dialog(GtkWindow* parent, bool save, const nlohmann::json& options, std::function<void(CallResult)> done) {
  // The options come from the page: a member of another type than expected counts as absent.
  const auto flag = [](const nlohmann::json& object, const char* key) {
    return object.is_object() && object.contains(key) && object[key].is_boolean() && object[key].get<bool>();
  };
  const auto text = [](const nlohmann::json& object, const char* key, std::string fallback) {
    return object.is_object() && object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : fallback;
  };
  const bool directory = flag(options, "directory");
  // Multiple selection applies only to open dialogs; a save dialog ignores the flag.
  const bool multiple = !save && flag(options, "multiple");
  const std::string title = text(options, "title", save ? "Save" : "Open");
  // Saving takes precedence, so {"directory":true} on a save still gives a save dialog.
  const GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                           : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // For "/data/report.csv" both kinds open in /data, and only a save dialog prefills the name
  // report.csv; a bare name has no parent and sets no folder.
  if (const std::string default_path = text(options, "defaultPath", ""); !default_path.empty()) {
    const fs::path path = default_path;
    if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    if (save && path.has_filename()) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
  }
  if (options.is_object() && options.contains("filters") && options["filters"].is_array()) {
    for (const auto& entry : options["filters"]) {
      if (!entry.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, text(entry, "name", "Files").c_str());
      const bool listed = entry.contains("extensions") && entry["extensions"].is_array();
      // {"name":"Images","extensions":["png","jpg"]} adds *.png and *.jpg; an entry without an
      // extension list still adds a named filter with no patterns.
      for (const auto& extension : listed ? entry["extensions"] : nlohmann::json::array()) {
        if (extension.is_string()) gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
  }
  // The callback must outlive this call, so it lives on the heap and the response handler takes
  // ownership and deletes it.
  auto* callback = new std::function<void(CallResult)>(std::move(done));
  // The handler is a captureless function whose single data pointer carries the callback, so the
  // multiple flag travels on the dialog object.
  g_object_set_data_full(G_OBJECT(dialog), "multiple", GINT_TO_POINTER(multiple ? 1 : 0), nullptr);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                     std::unique_ptr<std::function<void(CallResult)>> callback(static_cast<std::function<void(CallResult)>*>(data));
                     GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
                     nlohmann::json result = nullptr;
                     // Any response other than accept, such as cancel or closing the dialog,
                     // yields null.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       const bool multiple = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(native), "multiple")) != 0;
                       GSList* files = gtk_file_chooser_get_filenames(chooser);
                       nlohmann::json paths = nlohmann::json::array();
                       for (GSList* it = files; it; it = it->next) {
                         paths.push_back(static_cast<char*>(it->data));
                         g_free(it->data);
                       }
                       g_slist_free(files);
                       // A single selection gives the first path, or null if the chooser returned
                       // none.
                       if (multiple) result = paths;
                       else if (!paths.empty()) result = paths.front();
                     }
                     (*callback)(result);
                     // Drops the reference from gtk_file_chooser_native_new, which releases the
                     // dialog after its first response.
                     g_object_unref(native);
                   }),
                   callback);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// The access check runs first, and a refusal is returned unchanged with nothing launched; success
// yields JSON null.
CallResult open_url(const AccessList& access, const std::string& url, const std::string& with_program) {
  if (auto allowed = check_opener_url(access, url, with_program); !allowed) return std::unexpected(allowed.error());
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(fmt::format("Failed to open url {}: {}", url, message));
  }
  return nlohmann::json(nullptr);
}

// Resolves the /proc/self/exe link; if that fails, a bare program name goes into the Exec lines.
std::string executable_path() {
  std::error_code ec;
  const auto path = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("plumeroute") : path.string();
}

// With XDG_CONFIG_HOME unset and HOME=/home/u, product "Plumeroute" maps to
// /home/u/.config/autostart/Plumeroute.desktop.
fs::path autostart_entry_path(const std::string& product_name) {
  return xdg_dir("XDG_CONFIG_HOME", ".config") / "autostart" / (product_name + ".desktop");
}

// The Exec line has no %u, since an autostart launch carries no URL; enabling twice leaves the
// file as it is.
std::expected<void, std::string> autostart_enable(const std::string& product_name) {
  GKeyFile* file = g_key_file_new();
  g_key_file_set_string(file, "Desktop Entry", "Type", "Application");
  g_key_file_set_string(file, "Desktop Entry", "Name", product_name.c_str());
  g_key_file_set_string(file, "Desktop Entry", "Exec", exec_line(executable_path(), false).c_str());
  g_key_file_set_boolean(file, "Desktop Entry", "Terminal", FALSE);
  g_key_file_set_boolean(file, "Desktop Entry", "X-GNOME-Autostart-enabled", TRUE);
  const std::string text = key_file_text(file);
  g_key_file_unref(file);
  return write_if_changed(autostart_entry_path(product_name), text);
}

// Removing a file that does not exist sets no error, so disabling an already disabled entry
// succeeds.
std::expected<void, std::string> autostart_disable(const std::string& product_name) {
  std::error_code ec;
  fs::remove(autostart_entry_path(product_name), ec);
  if (ec) return std::unexpected(fmt::format("cannot remove the autostart entry: {}", ec.message()));
  return {};
}

// Only the file's presence counts, not its contents; an error checking it reads as disabled.
bool autostart_is_enabled(const std::string& product_name) {
  std::error_code ec;
  return fs::exists(autostart_entry_path(product_name), ec);
}

// For identifier a.b and scheme s, writes applications/a.b.desktop with
// MimeType=x-scheme-handler/s; and then makes a.b.desktop the default for that type.
std::expected<void, std::string> register_url_scheme(const Context& config) {
  const std::string desktop_id = config.identifier + ".desktop";
  const std::string mime = "x-scheme-handler/" + config.deep_link_scheme;
  GKeyFile* entry = g_key_file_new();
  g_key_file_set_string(entry, "Desktop Entry", "Type", "Application");
  g_key_file_set_string(entry, "Desktop Entry", "Name", config.product_name.c_str());
  g_key_file_set_string(entry, "Desktop Entry", "Exec", exec_line(executable_path(), true).c_str());
  g_key_file_set_boolean(entry, "Desktop Entry", "Terminal", FALSE);
  g_key_file_set_string(entry, "Desktop Entry", "MimeType", (mime + ";").c_str());
  g_key_file_set_string(entry, "Desktop Entry", "Categories", "Utility;Network;");
  const std::string text = key_file_text(entry);
  g_key_file_unref(entry);
  const fs::path data_home = xdg_dir("XDG_DATA_HOME", ".local/share");
  // If the entry cannot be written, mimeapps.list is not touched.
  if (auto written = write_if_changed(data_home / "applications" / desktop_id, text); !written) return written;

  // The user's default handler for the scheme, kept in mimeapps.list beside other defaults.
  const fs::path mimeapps = xdg_dir("XDG_CONFIG_HOME", ".config") / "mimeapps.list";
  GKeyFile* list = g_key_file_new();
  // A missing or unreadable list leaves the key file empty, so only the new default gets written;
  // comments are kept so a rewrite keeps them.
  g_key_file_load_from_file(list, mimeapps.c_str(), static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS), nullptr);
  gchar* current = g_key_file_get_string(list, "Default Applications", mime.c_str(), nullptr);
  const bool already = current && std::string_view(current) == desktop_id;
  g_free(current);
  std::expected<void, std::string> result;
  // When the default already names this entry, nothing is written and the default-constructed
  // result is success.
  if (!already) {
    g_key_file_set_string(list, "Default Applications", mime.c_str(), desktop_id.c_str());
    result = write_if_changed(mimeapps, key_file_text(list));
  }
  g_key_file_unref(list);
  return result;
}

// The runtime directory is preferred, giving $XDG_RUNTIME_DIR/<identifier>/instance.sock;
// otherwise the socket sits under the data home.
fs::path instance_socket_path(const std::string& identifier) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && fs::path(runtime).is_absolute()) {
    return fs::path(runtime) / identifier / "instance.sock";
  }
  return xdg_dir("XDG_DATA_HOME", ".local/share") / identifier / "instance.sock";
}

// Owns the listening service, the socket path and the hand-over handler; the destructor stops
// listening and removes the socket file so a later launch finds no dead socket.
struct SingleInstance::Impl {
  GSocketService* service = nullptr;
  fs::path path;
  Handler handler;

  ~Impl() {
    if (service) {
      g_socket_service_stop(service);
      g_socket_listener_close(G_SOCKET_LISTENER(service));
      g_object_unref(service);
      std::error_code ec;
      fs::remove(path, ec);
    }
  }

  // Carries an asynchronous read to on_line, holding a reference to the connection and the input
  // stream; on_line releases both.
  struct Reading {
    Impl* impl;
    GSocketConnection* connection;
    GDataInputStream* input;
  };

  // The unique_ptr frees Reading on every path. A valid line looks like
  // {"args":[...],"cwd":"..."}; non-string args are dropped and a missing cwd becomes empty. A
  // parsed line without an args array gets no acknowledgement and no warning.
  static void on_line(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reading> reading(static_cast<Reading*>(data));
    gsize length = 0;
    gchar* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
    // The line is null when the read failed, the stream ended first, or the bytes were not valid
    // UTF-8.
    if (line && length <= kMaxInstanceMessage) {
      const auto message = nlohmann::json::parse(line, nullptr, false);
      if (message.is_object() && message.contains("args") && message["args"].is_array()) {
        std::vector<std::string> args;
        for (const auto& arg : message["args"]) {
          if (arg.is_string()) args.push_back(arg.get<std::string>());
        }
        const std::string cwd = message.contains("cwd") && message["cwd"].is_string() ? message["cwd"].get<std::string>() : "";
        GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(reading->connection));
        // The acknowledgement is written before the handler runs, so the waiting launch is not
        // held up by the handler's work.
        g_output_stream_write_all(out, "ok\n", 3, nullptr, nullptr, nullptr);
        reading->impl->handler(std::move(args), cwd);
      }
    } else {
      log_warn(kTarget, "Ignored an unreadable message from a later launch.");
    }
    g_free(line);
    // The connection is closed on every path, whether or not the message was accepted.
    g_io_stream_close(G_IO_STREAM(reading->connection), nullptr, nullptr);
    g_object_unref(reading->input);
    g_object_unref(reading->connection);
  }

  // Returns TRUE in every case to mark the connection as handled; a refused connection gets no
  // extra reference, so the service lets it go.
  static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Only processes of the same user may hand over a command line.
    GError* error = nullptr;
    // The kernel supplies the peer's credentials; if they cannot be read, the peer counts as
    // another user.
    GCredentials* peer = g_socket_get_credentials(g_socket_connection_get_socket(connection), &error);
    const bool same_user = peer && g_credentials_get_unix_user(peer, nullptr) == getuid();
    if (peer) g_object_unref(peer);
    if (error) g_error_free(error);
    if (!same_user) {
      log_warn(kTarget, "Refused a hand-over from another user's process.");
      return TRUE;
    }
    GDataInputStream* input = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
    // The service drops its own reference once the signal returns, so this reference keeps the
    // connection alive for the asynchronous read.
    g_object_ref(connection);
    g_data_input_stream_read_line_async(input, G_PRIORITY_DEFAULT, nullptr, &Impl::on_line, new Reading{impl, connection, input});
    return TRUE;
  }
};

// On return, *forwarded tells the caller which case happened: when it is true the instance is
// empty and the caller should exit. Errors come from a failed send or a failed listen.
std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(const fs::path& socket_path,
                                                                                      const std::vector<std::string>& args,
                                                                                      Handler handler, bool* forwarded) {
  *forwarded = false;
  std::error_code ec;
  fs::create_directories(socket_path.parent_path(), ec);
  // Restricts the socket's directory to the owner, on top of the user check in on_incoming.
  fs::permissions(socket_path.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
  GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());

  // A running instance answers: hand it the command line and leave.
  GSocketClient* client = g_socket_client_new();
  // The 5-second timeout covers connecting and the later reads and writes on the connection.
  g_socket_client_set_timeout(client, 5);
  GSocketConnection* connection = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr);
  g_object_unref(client);
  if (connection) {
    std::error_code cwd_error;
    // Invalid UTF-8 in the arguments is replaced rather than throwing; if the working directory
    // cannot be read, cwd is sent as an empty string.
    const std::string message =
        nlohmann::json{{"args", args}, {"cwd", fs::current_path(cwd_error).string()}}.dump(-1, ' ', false,
                                                                                         nlohmann::json::error_handler_t::replace) + "\n";
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    const gboolean sent = g_output_stream_write_all(out, message.data(), message.size(), nullptr, nullptr, nullptr);
    char ack[8] = {};
    gsize read = 0;
    // Waits for up to 3 bytes of acknowledgement without checking them; only a failed send makes
    // this an error.
    g_input_stream_read_all(g_io_stream_get_input_stream(G_IO_STREAM(connection)), ack, 3, &read, nullptr, nullptr);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
    g_object_unref(address);
    if (!sent) return std::unexpected(std::string("the running instance did not take the command line"));
    *forwarded = true;
    return std::unique_ptr<SingleInstance>();
  }

  // No one answers: a socket file left by a process that ended is stale.
  fs::remove(socket_path, ec);
  std::unique_ptr<SingleInstance> instance(new SingleInstance());
  instance->impl_ = std::make_unique<Impl>();
  instance->impl_->path = socket_path;
  instance->impl_->handler = std::move(handler);
  instance->impl_->service = g_socket_service_new();
  GError* error = nullptr;
  // Fails if another launch bound the path in the meantime; that failure is returned as an error.
  const gboolean added = g_socket_listener_add_address(G_SOCKET_LISTENER(instance->impl_->service), address, G_SOCKET_TYPE_STREAM,
                                                       G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
  g_object_unref(address);
  if (!added) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(fmt::format("cannot listen on {}: {}", socket_path.string(), message));
  }
  // The handler receives impl_ as its data, which stays valid for as long as this SingleInstance
  // keeps the service running.
  g_signal_connect(instance->impl_->service, "incoming", G_CALLBACK(&Impl::on_incoming), instance->impl_.get());
  g_socket_service_start(instance->impl_->service);
  return instance;
}

// Defined here, where Impl is a complete type, as the unique_ptr<Impl> member requires.
SingleInstance::~SingleInstance() = default;

}  // namespace plumeroute::shell
