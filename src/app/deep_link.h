#pragma once
// Deep links and second launches: the browser sign-in's redirect arrives as a second launch
// whose argument is a URL of the program's own scheme, and becomes the UI event
// "oauth-callback"; any other second launch brings the main window forward.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"

namespace plumeroute {

inline constexpr std::string_view kDeepLinkScheme = "tessaline-plumeroute";
inline constexpr std::string_view kDeepLinkPrefix = "tessaline-plumeroute://";
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";
inline constexpr std::string_view kOAuthCallbackEvent = "oauth-callback";

// Begins with the whole prefix, byte for byte (the prefix alone counts).
[[nodiscard]] bool is_deep_link(std::string_view text);

// A URL as it may be logged: scheme, host, path and the names of the query parameters, never
// their values (the authorization code travels in the query).
[[nodiscard]] std::string redact_url(std::string_view url);

// The deep-link service's reading of a second launch's command line: for exactly the program
// path and one argument that parses as a URL of the scheme, the payload of "deep-link://new-url"
// (a JSON array holding the URL as the parser renders it); otherwise nothing.
[[nodiscard]] std::optional<std::string> deep_link_payload_for_args(const std::vector<std::string>& args);

// The listener of "deep-link://new-url".
void on_deep_link(AppHandle& app, const std::string& payload);

// The single-instance callback, in the running instance, for each later launch.
void on_second_instance(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace plumeroute
