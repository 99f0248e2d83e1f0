#pragma once
// The program's settings: every outside base address, the browser sign-in's application values
// and the values the cipher builds in. Defaults are compiled in; a JSON object in
// "settings.json" of the application-data folder overrides them, and an environment variable
// "PLUMEROUTE_<KEY>" (the key upper-cased, "." as "_") overrides both. Immutable once loaded,
// so any thread may read it.

#include <map>
#include <string>
#include <string_view>

#include "core/paths.h"

namespace plumeroute {

namespace setting {
// Base addresses (scheme and host, no trailing "/").
inline constexpr std::string_view microsoft_login_base = "microsoft.login_base";
inline constexpr std::string_view microsoft_graph_base = "microsoft.graph_base";
inline constexpr std::string_view google_token_base = "google.token_base";
inline constexpr std::string_view google_directory_base = "google.directory_base";
inline constexpr std::string_view google_drive_base = "google.drive_base";  // Drive and Calendar
inline constexpr std::string_view google_gmail_base = "google.gmail_base";
inline constexpr std::string_view google_people_base = "google.people_base";
inline constexpr std::string_view google_tasks_base = "google.tasks_base";
// Scheme and host of Google's OAuth scope names ("{base}/auth/..."); an identifier, not an address.
inline constexpr std::string_view google_scope_base = "google.scope_base";
// The browser sign-in's registered application.
inline constexpr std::string_view oauth_client_id = "oauth.client_id";
inline constexpr std::string_view oauth_client_secret = "oauth.client_secret";
inline constexpr std::string_view oauth_tenant_id = "oauth.tenant_id";
inline constexpr std::string_view oauth_redirect_uri = "oauth.redirect_uri";
// Outside pages the web UI opens: the product page behind Force Quit; and the support address
// the about box and the help manual show.
inline constexpr std::string_view ui_product_page_url = "ui.product_page_url";
inline constexpr std::string_view ui_support_email = "ui.support_email";
// The stored-configuration cipher: its salt, the file holding the machine identifier and the
// identifier used when that file cannot be read. Stored schedules depend on all three.
inline constexpr std::string_view cipher_salt = "cipher.salt";
inline constexpr std::string_view machine_id_file = "machine.id_file";
inline constexpr std::string_view machine_id_fallback = "machine.id_fallback";
}  // namespace setting

class Settings {
 public:
  // The compiled-in defaults only.
  Settings();

  // Defaults, then the settings file (when the application-data folder is known and the file
  // exists), then the environment. A settings file that cannot be read is logged and ignored.
  [[nodiscard]] static Settings load(const Paths& paths);

  // The value of a key; the empty text for a key nobody set.
  [[nodiscard]] std::string get(std::string_view key) const;
  // A copy with one value replaced; tests point base addresses at their fakes with it.
  [[nodiscard]] Settings with(std::string_view key, std::string value) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace plumeroute
