#pragma once
// Rules of the sign-in, validation and directory commands that need no network: white-space
// trimming, the Microsoft sign-in scope, the PKCE challenge, reading a token answer and scanning
// a SOAP directory answer as text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/credential_map.h"
#include "core/http_client.h"

namespace plumeroute {

// The e-mail address reported when a profile has no usable one. ".invalid" can never be a real
// domain (RFC 2606), so the address cannot be mistaken for a mailbox.
inline constexpr std::string_view kPlaceholderEmail = "unknown@unknown.invalid";

// A credential's value, copied; an absent key reads as the empty text.
[[nodiscard]] std::string credential_value(const CredentialMap& credentials, std::string_view key);

// The response body read as text (invalid UTF-8 replaced), cut to its first `chars` characters;
// a body that could not be read to its end counts as the empty text.
[[nodiscard]] std::string body_excerpt(const HttpResponse& response, size_t chars);

// "Basic " and base64 of "{user}:{password}" (RFC 7617).
[[nodiscard]] std::string basic_authorization(std::string_view user, std::string_view password);

// Removes Unicode White_Space (tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends of a UTF-8 text.
[[nodiscard]] std::string trim_white_space(std::string_view text);

// "openid profile email offline_access User.Read Files.ReadWrite.All", with
// " Sites.ReadWrite.All" for exactly "sharepoint".
[[nodiscard]] std::string sign_in_scope(std::string_view platform);

// PKCE S256 (RFC 7636): base64url without padding of SHA-256 of the verifier; 43 characters.
[[nodiscard]] std::string code_challenge(std::string_view verifier);

// The members a Microsoft token answer is read for: a token that is missing or not a JSON string
// reads as empty; "expires_in" counts only as a non-negative integer, else 3600.
struct TokenAnswer {
  std::string access_token;
  std::string refresh_token;
  uint64_t expires_in = 3600;
};
[[nodiscard]] TokenAnswer read_token_answer(const nlohmann::json& answer);

// A Graph "/v1.0/me" answer: the name is "displayName" when it is text, else "Unknown"; the
// e-mail is "mail" when the object has that member at all, else "userPrincipalName", and the
// placeholder when the chosen member is not text. No answer (failed request) gives "Unknown" and
// the placeholder.
struct Profile {
  std::string name;
  std::string email;
};
[[nodiscard]] Profile read_profile(const nlohmann::json* answer);

// One directory entry found by scanning an answer as plain text.
struct ScannedEntry {
  std::string email;
  std::string name;
};
struct ScanMarkers {
  std::string_view piece;        // the body is cut at every occurrence of this
  std::string_view email_start;  // the e-mail follows this ...
  std::string_view email_end;    // ... up to this
  std::string_view name_start;   // the name likewise; the e-mail stands in when absent
  std::string_view name_end;
};
// Cuts the body at every `piece` marker (the text before the first one is a piece too); each
// piece holding `email_start` gives one entry. A value is the text after its start marker's first
// occurrence, up to the marker's next occurrence (or the piece's end), cut before its end marker.
[[nodiscard]] std::vector<ScannedEntry> scan_directory(std::string_view body, const ScanMarkers& markers);

inline constexpr ScanMarkers kZimbraGalMarkers{"<cn", "name=\"email\">", "</a", "name=\"fullName\">", "</a"};
inline constexpr ScanMarkers kEwsResolveMarkers{"<t:Mailbox>", "<t:EmailAddress>", "</t:EmailAddress>", "<t:Name>",
                                                "</t:Name>"};

}  // namespace plumeroute
