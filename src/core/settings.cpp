/*
 * Holds every setting as a string map: the constructor fills the defaults, load overlays the
 * string values of settings.json and then environment variables, and get and with read or copy it.
 * The environment pass runs over the keys already in the map, so it can override a default or a
 * key added by the file but never introduces a key of its own.
 */
#include "core/settings.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "core/log.h"

namespace plumeroute {

Settings::Settings() {
  values_ = {
      {std::string(setting::microsoft_login_base), "https://login.microsoftonline.com"},
      {std::string(setting::microsoft_graph_base), "https://graph.microsoft.com"},
      {std::string(setting::google_token_base), "https://oauth2.googleapis.com"},
      {std::string(setting::google_directory_base), "https://admin.googleapis.com"},
      {std::string(setting::google_drive_base), "https://www.googleapis.com"},
      {std::string(setting::google_gmail_base), "https://gmail.googleapis.com"},
      {std::string(setting::google_people_base), "https://people.googleapis.com"},
      {std::string(setting::google_tasks_base), "https://tasks.googleapis.com"},
      {std::string(setting::google_scope_base), "https://www.googleapis.com"},
      // The registered application is the deployment's own: no value ships in the program.
      {std::string(setting::oauth_client_id), ""},
      {std::string(setting::oauth_client_secret), ""},
      {std::string(setting::oauth_tenant_id), "common"},
      {std::string(setting::oauth_redirect_uri), ""},
      {std::string(setting::ui_product_page_url), "https://www.tessaline.example/plumeroute"},
      {std::string(setting::ui_support_email), "support@tessaline.example"},
      {std::string(setting::cipher_salt), "kavrel-quintic-mordants-z9q4"},
      {std::string(setting::machine_id_file), "/etc/machine-id"},
      {std::string(setting::machine_id_fallback), "standby-host-token-of-kavrelworks"},
  };
}

Settings Settings::load(const Paths& paths) {
  Settings settings;
  // Without an application-data folder, only the defaults and the environment apply.
  if (paths.app_data) {
    const auto file = *paths.app_data / "settings.json";
    std::ifstream in(file, std::ios::binary);
    if (in) {
      try {
        const auto doc = nlohmann::json::parse(in);
        for (const auto& [key, value] : doc.items()) {
          // Non-string values are skipped; a key absent from the defaults is still added.
          if (value.is_string()) settings.values_[key] = value.get<std::string>();
        }
      } catch (const std::exception& e) {
        log_warn("core", "Settings file could not be read, using defaults: " + std::string(e.what()));
      }
    }
  }
  // Example: key "oauth.client_id" is looked up as "PLUMEROUTE_OAUTH_CLIENT_ID"; a variable that
  // is set replaces the value even when it is empty.
  for (auto& [key, value] : settings.values_) {
    std::string name = "PLUMEROUTE_" + key;
    // The lambda takes unsigned char so toupper never receives a negative value from a high byte.
    std::ranges::transform(name, name.begin(), [](unsigned char c) {
      return c == '.' ? '_' : static_cast<char>(std::toupper(c));
    });
    if (const char* env = std::getenv(name.c_str())) value = env;
  }
  return settings;
}

// The std::less<> comparator lets the string_view key be found without building a string.
std::string Settings::get(std::string_view key) const {
  const auto it = values_.find(key);
  return it == values_.end() ? std::string{} : it->second;
}

Settings Settings::with(std::string_view key, std::string value) const {
  Settings copy = *this;
  copy.values_[std::string(key)] = std::move(value);
  return copy;
}

}  // namespace plumeroute
