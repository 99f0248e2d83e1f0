/*
 * Text rules for the sign-in, validation and directory code, none of which use the network.
 * Trimming works inward from each end, asking space_at_front or space_at_back for the byte length
 * of one white-space character until they answer 0. Token and profile answers are read one member
 * at a time with a type check, so a wrong type falls back to a default instead of throwing.
 * scan_directory splits a SOAP body into pieces and pulls values out of each with scan_value,
 * without parsing XML.
 */
#include "auth/auth_text.h"

#include <array>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "core/base64.h"
#include "core/utf8.h"

namespace plumeroute {
namespace {

// The multi-byte White_Space characters in UTF-8.
constexpr std::array<std::string_view, 17> kWideSpaces = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
};
// The remaining multi-byte entries, checked after kWideSpaces in the same way. Both tables match
// only whole byte sequences, so a sequence cut short at either end is not trimmed.
constexpr std::array<std::string_view, 2> kMoreWideSpaces = {"\xe2\x81\x9f", "\xe3\x80\x80"};

// The length of the white-space character at the front (or back) of the text, 0 if none.
size_t space_at_front(std::string_view text) {
  if (text.empty()) return 0;
  const char c = text.front();
  // One byte covers space and the ASCII controls from tab through carriage return. Every other
  // match needs its full multi-byte sequence.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (const auto s : kWideSpaces) if (text.starts_with(s)) return s.size();
  for (const auto s : kMoreWideSpaces) if (text.starts_with(s)) return s.size();
  return 0;
}
size_t space_at_back(std::string_view text) {
  if (text.empty()) return 0;
  const char c = text.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (const auto s : kWideSpaces) if (text.ends_with(s)) return s.size();
  for (const auto s : kMoreWideSpaces) if (text.ends_with(s)) return s.size();
  return 0;
}

std::string text_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Finds the first `start`, then cuts the rest at the next `start`, so a value never runs into a
// second value, and then at `end`. A missing `end` lets the value run up to that first cut.
std::optional<std::string> scan_value(std::string_view piece, std::string_view start, std::string_view end) {
  const size_t at = piece.find(start);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = piece.substr(at + start.size());
  value = value.substr(0, value.find(start));
  value = value.substr(0, value.find(end));
  return std::string(value);
}

}  // namespace

std::string credential_value(const CredentialMap& credentials, std::string_view key) {
  const auto it = credentials.find(std::string(key));
  return it == credentials.end() ? std::string() : it->second;
}

std::string body_excerpt(const HttpResponse& response, size_t chars) {
  return utf8_prefix(utf8_lossy(response.text_or_empty()), chars);
}

std::string basic_authorization(std::string_view user, std::string_view password) {
  return "Basic " + base64_encode(std::string(user) + ":" + std::string(password));
}

// Each pass removes one character, so runs of mixed white space all go, and an all-space text ends
// empty. For example "\t a \r" becomes "a".
std::string trim_white_space(std::string_view text) {
  while (const size_t n = space_at_front(text)) text.remove_prefix(n);
  while (const size_t n = space_at_back(text)) text.remove_suffix(n);
  return std::string(text);
}

std::string sign_in_scope(std::string_view platform) {
  std::string scope = "openid profile email offline_access User.Read Files.ReadWrite.All";
  if (platform == "sharepoint") scope += " Sites.ReadWrite.All";
  return scope;
}

std::string code_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  // The 32-byte digest is 44 base64 characters ending in one padding sign. Base64url without
  // padding leaves 43.
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

TokenAnswer read_token_answer(const nlohmann::json& answer) {
  TokenAnswer out;
  if (!answer.is_object()) return out;
  out.access_token = text_member(answer, "access_token");
  out.refresh_token = text_member(answer, "refresh_token");
  // An unsigned value is tried first, then a signed integer that is not negative. A negative,
  // fractional or text value leaves the default 3600.
  if (const auto it = answer.find("expires_in"); it != answer.end() && it->is_number_unsigned()) {
    out.expires_in = it->get<uint64_t>();
  } else if (it != answer.end() && it->is_number_integer() && it->get<int64_t>() >= 0) {
    out.expires_in = static_cast<uint64_t>(it->get<int64_t>());
  }
  return out;
}

Profile read_profile(const nlohmann::json* answer) {
  Profile out{"Unknown", std::string(kPlaceholderEmail)};
  if (answer == nullptr || !answer->is_object()) return out;
  if (const auto it = answer->find("displayName"); it != answer->end() && it->is_string()) out.name = it->get<std::string>();
  auto chosen = answer->find("mail");
  if (chosen == answer->end()) chosen = answer->find("userPrincipalName");
  if (chosen != answer->end() && chosen->is_string()) out.email = chosen->get<std::string>();
  return out;
}

std::vector<ScannedEntry> scan_directory(std::string_view body, const ScanMarkers& markers) {
  std::vector<ScannedEntry> entries;
  size_t from = 0;
  while (true) {
    const size_t next = body.find(markers.piece, from);
    // A piece runs from `from` up to the next marker, or to the body's end for the last piece. The
    // marker itself belongs to no piece.
    const std::string_view piece = body.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from);
    if (auto email = scan_value(piece, markers.email_start, markers.email_end)) {
      auto name = scan_value(piece, markers.name_start, markers.name_end);
      // Worked with kEwsResolveMarkers: "<t:Mailbox><t:EmailAddress>a@b</t:EmailAddress>" gives an
      // empty first piece, which makes no entry. The second piece gives the e-mail "a@b", and
      // since it has no "<t:Name>" the name is "a@b" too.
      entries.push_back({*email, name ? std::move(*name) : *email});
    }
    if (next == std::string_view::npos) break;
    from = next + markers.piece.size();
  }
  return entries;
}

}  // namespace plumeroute
