/*
 * Serves the program's embedded files. serve_asset turns a request path into a table key, tries
 * that key and its fallbacks in order, brotli-decompresses the first entry found and types it by
 * magic bytes or by extension. For an .html page under a non-empty policy, it repairs the page to
 * valid UTF-8 and stamps a fresh nonce over every script and style placeholder. It then adds those
 * nonces and the page's script hashes to the script-src and style-src directives of the parsed
 * policy and writes the policy back.
 */
#include "app/assets.h"

#include <brotli/decode.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <memory>
#include <random>

#include "core/helpers.h"

namespace plumeroute {
namespace {

// Returns -1 for a non-hex digit, so percent_decode keeps that sequence literally.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the '%'. "a%2Fb" becomes "a/b", while "%zz" and a trailing "%4"
    // stay as they are.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Invalid UTF-8 sequences become U+FFFD, one per maximal invalid subpart.
std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    // These are the allowed bounds of the second byte. They narrow for E0 and F0 to refuse
    // overlong forms, for ED to refuse surrogates, and for F4 to stay at or below U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (c < 0x80) length = 1;
    else if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    // C0, C1, F5 to FF and lone continuation bytes are not lead bytes; each becomes one U+FFFD.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t valid = 1;
    // The scan stops at the first byte outside its range or at the end of the input.
    for (; valid < length && i + valid < bytes.size(); ++valid) {
      const auto next = static_cast<unsigned char>(bytes[i + valid]);
      const unsigned char lo = valid == 1 ? low : 0x80;
      const unsigned char hi = valid == 1 ? high : 0xBF;
      if (next < lo || next > hi) break;
    }
    if (valid == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // The index moves only past the bytes that fit, so the byte that broke the sequence is read
    // again as a new lead. For example, E2 82 followed by 'A' yields one U+FFFD and then 'A'.
    i += valid;
  }
  return out;
}

// Replaces each occurrence of the placeholder with a fresh nonce; returns the nonces in page
// order.
std::vector<std::string> stamp_nonces(std::string& page, std::string_view placeholder,
                                      const std::function<std::uint64_t()>& random) {
  std::vector<std::string> nonces;
  std::size_t at = 0;
  while ((at = page.find(placeholder, at)) != std::string::npos) {
    auto nonce = std::to_string(random());
    page.replace(at, placeholder.size(), nonce);
    // The search continues after the inserted nonce, so it never rescans stamped text.
    at += nonce.size();
    nonces.push_back(std::move(nonce));
  }
  return nonces;
}

void extend_directive(std::vector<CspDirective>& directives, std::string_view name, const std::vector<std::string>& nonces,
                      const std::vector<std::string>& hashes) {
  // With nothing to add, the policy stays untouched and 'self' is not added either.
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::ranges::find(directives, name, &CspDirective::name);
  if (it == directives.end()) {
    directives.push_back({std::string(name), {}});
    it = std::prev(directives.end());
  }
  // 'self' is added once, ahead of the nonces and hashes appended below.
  if (std::ranges::find(it->sources, "'self'") == it->sources.end()) it->sources.emplace_back("'self'");
  for (const auto& nonce : nonces) it->sources.push_back("'nonce-" + nonce + "'");
  for (const auto& hash : hashes) it->sources.push_back("'" + hash + "'");
}

bool has_prefix(std::string_view bytes, std::string_view magic) { return bytes.substr(0, magic.size()) == magic; }

}  // namespace

std::optional<std::string> lookup_asset(const EmbeddedAssets& assets, std::string_view key) {
  const AssetFile* file = assets.find(key);
  if (!file) return std::nullopt;
  std::string out;
  // The decoder is destroyed on every return path.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::size_t available_in = file->size;
  const std::uint8_t* next_in = file->brotli;
  std::array<std::uint8_t, 16384> chunk{};
  while (true) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const auto result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Whatever this round produced is kept before the result is examined.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    // A full 16 KiB chunk means more output is pending, so the loop decodes again into the same
    // buffer after its contents are appended. All input is given at the start, so a request for
    // more input ends as a failure.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // corrupt, or truncated input
  }
}

std::vector<std::string> script_hashes_for(const EmbeddedAssets& assets, std::string_view page) {
  // This is a copy of the global list; the page's own inline hashes follow it.
  std::vector<std::string> hashes = assets.script_hashes;
  if (const auto it = assets.inline_script_hashes.find(page); it != assets.inline_script_hashes.end()) {
    hashes.insert(hashes.end(), it->second.begin(), it->second.end());
  }
  return hashes;
}

std::string asset_key_for_path(std::string_view request_path) {
  // Only one trailing slash is dropped, so "/a//" becomes "/a/" before the split.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  // Both "" and "/" reach this point as empty and name the index page.
  if (path.empty()) return "/index.html";
  // Drops the first character, which is the leading '/' of a path such as "/a/b".
  path.erase(0, 1);
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = std::min(path.find('/', start), path.size());
    const std::string_view component = std::string_view(path).substr(start, slash - start);
    // Empty and "." components are skipped while ".." is kept as it is. "/a//./b/" becomes "/a/b".
    if (!component.empty() && component != ".") {
      key += '/';
      key += component;
    }
    start = slash + 1;
  }
  // A path made only of skipped components, such as "/.", gives "/".
  return key.empty() ? "/" : key;
}

std::string mime_type_for(std::string_view key, std::string_view bytes) {
  if (!key.ends_with(".svg")) {
    struct Magic {
      std::string_view bytes;
      std::string_view type;
    };
    static constexpr std::array<Magic, 12> kMagic = {{
        {"\x89PNG\r\n\x1a\n", "image/png"},
        {"\xFF\xD8\xFF", "image/jpeg"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {"%PDF-", "application/pdf"},
        {"PK\x03\x04", "application/zip"},
        {"\x1F\x8B", "application/gzip"},
        {"\x7F" "ELF", "application/x-executable"},
        {"wOFF", "font/woff"},
        {"wOF2", "font/woff2"},
        {std::string_view("\0asm", 4), "application/wasm"},
        {std::string_view("\0\0\1\0", 4), "image/vnd.microsoft.icon"},
    }};
    for (const auto& magic : kMagic) {
      if (has_prefix(bytes, magic.bytes)) return std::string(magic.type);
    }
    // A RIFF container counts as WebP only with "WEBP" at bytes 8 to 11.
    if (bytes.size() >= 12 && has_prefix(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
    // Any file with "ftyp" at bytes 4 to 7 is reported as mp4.
    if (bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp") return "video/mp4";
  }
  const auto dot = key.rfind('.');
  const auto slash = key.rfind('/');
  // When the last path component has no dot, the type is text/html, as for "/v1.2/readme".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "text/html";
  const std::string_view extension = key.substr(dot + 1);
  static const std::map<std::string_view, std::string_view> kByExtension = {
      {"bin", "application/octet-stream"}, {"css", "text/css"}, {"less", "text/css"}, {"sass", "text/css"},
      {"styl", "text/css"}, {"csv", "text/csv"}, {"html", "text/html"}, {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"json", "application/json"},
      {"jsonld", "application/ld+json"}, {"mp4", "video/mp4"}, {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"}, {"txt", "text/plain"},
  };
  const auto it = kByExtension.find(extension);
  // The extension lookup is case-sensitive, and an unknown extension falls back to text/html.
  return std::string(it == kByExtension.end() ? "text/html" : it->second);
}

std::vector<CspDirective> parse_csp(std::string_view policy) {
  std::vector<CspDirective> directives;
  std::size_t start = 0;
  // Using <= lets the piece after the last ';' be read. Empty pieces, such as the one after a
  // trailing ';', are skipped.
  while (start <= policy.size()) {
    const auto semicolon = std::min(policy.find(';', start), policy.size());
    const std::string_view part = trim_ascii_space(policy.substr(start, semicolon - start));
    start = semicolon + 1;
    if (part.empty()) continue;
    CspDirective directive;
    std::size_t at = 0;
    while (at < part.size()) {
      // Words split at single spaces, and runs of spaces collapse. The first word is the directive
      // name and the rest are its sources.
      const auto end = std::min(part.find(' ', at), part.size());
      if (end > at) {
        const std::string word(part.substr(at, end - at));
        if (directive.name.empty()) directive.name = word;
        else directive.sources.push_back(word);
      }
      at = end + 1;
    }
    directives.push_back(std::move(directive));
  }
  return directives;
}

std::string write_csp(const std::vector<CspDirective>& directives) {
  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const auto& source : directive.sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

std::expected<AssetResponse, std::string> serve_asset(const EmbeddedAssets& assets, std::string_view policy,
                                                      std::string_view request_path,
                                                      const std::function<std::uint64_t()>& random) {
  const std::string key = asset_key_for_path(request_path);
  // For "/settings" the candidates are "/settings", "/settings.html", "/settings/index.html" and
  // then "/index.html". Any unknown path therefore gets the index page, and not-found arises only
  // when the index is absent or fails to decompress.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    auto bytes = lookup_asset(assets, candidate);
    if (!bytes) continue;
    AssetResponse response;
    response.key = candidate;
    response.mime_type = mime_type_for(candidate, *bytes);
    // Only pages under a non-empty policy are rewritten. Every other response leaves
    // content_security_policy empty.
    if (candidate.ends_with(".html") && !policy.empty()) {
      std::string page = to_valid_utf8(*bytes);
      auto directives = parse_csp(policy);
      // Script nonces are drawn before style nonces. The hashes come from the candidate that
      // answered, which may be a fallback.
      const auto script_nonces = stamp_nonces(page, kScriptNoncePlaceholder, random);
      extend_directive(directives, "script-src", script_nonces, script_hashes_for(assets, candidate));
      const auto style_nonces = stamp_nonces(page, kStyleNoncePlaceholder, random);
      extend_directive(directives, "style-src", style_nonces, {});
      response.body = std::move(page);
      response.content_security_policy = write_csp(directives);
    } else {
      response.body = std::move(*bytes);
    }
    return response;
  }
  return std::unexpected("asset not found: " + std::string(request_path));
}

std::uint64_t random_nonce() {
  std::uint64_t value = 0;
  // RAND_bytes reports success with 1. On any other result, two draws from std::random_device are
  // combined instead.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    std::random_device device;
    value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }
  return value;
}

}  // namespace plumeroute
