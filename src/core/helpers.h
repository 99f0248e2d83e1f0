#pragma once
// Small text and credential helpers shared by the commands and tasks. Pure functions, apart
// from the random source of generate_code_verifier.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/credential_map.h"

namespace plumeroute {

// Percent-encodes the UTF-8 bytes of a text for a URL query or a form body: "A"-"Z", "a"-"z",
// "0"-"9", "-", ".", "_" and "~" stay; every other byte becomes "%XX" (upper-case hex).
[[nodiscard]] std::string url_encode(std::string_view text);

// Percent-encodes every byte of `text` except ASCII letters, digits and the characters of
// `keep` (NUL is always encoded); "%XX" in upper-case hex. url_encode keeps "-._~".
[[nodiscard]] std::string percent_encode(std::string_view text, std::string_view keep);

// Equal when the texts differ only in the case of ASCII letters.
[[nodiscard]] bool iequals(std::string_view a, std::string_view b);

// The text without its leading and trailing spaces, tabs, carriage returns and line feeds.
[[nodiscard]] std::string_view trim_ascii_space(std::string_view text);

// A PKCE code verifier (RFC 7636) of the given number of characters, each drawn uniformly from
// "A-Z a-z 0-9 - . _ ~" with the operating system's CSPRNG. Fails only when that source fails.
[[nodiscard]] std::expected<std::string, std::string> generate_code_verifier(size_t length);

// The Domino database: the given text (even empty), "mail.nsf" when absent.
[[nodiscard]] std::string default_notes_database(std::optional<std::string_view> database);

// The IMAP password: the user's own password when present (even empty), otherwise the side's
// "password", otherwise the empty text.
[[nodiscard]] std::string password_or_credential(std::optional<std::string_view> user_password,
                                                 const CredentialMap& side);

// The Google directory customer: the given text, "my_customer" when absent.
[[nodiscard]] std::string default_google_customer(std::optional<std::string_view> domain);

// A port: an optional "+" and one or more decimal digits (leading zeros allowed) with a value up
// to 65535, and nothing else; none otherwise (callers then use 993).
[[nodiscard]] std::optional<uint16_t> parse_port(std::optional<std::string_view> text);

// Exactly "true" or "false"; none for anything else (callers then treat it as true).
[[nodiscard]] std::optional<bool> parse_bool_text(std::optional<std::string_view> text);

// A copy of the map's "password"; none when there is no map or no such key.
[[nodiscard]] std::optional<std::string> credential_password(const std::optional<CredentialMap>& credentials);

}  // namespace plumeroute
