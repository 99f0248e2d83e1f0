#pragma once
// The asset server: answers a page's request for one of the program's own files from the
// embedded table, with its content type and, for a page, the content-security policy completed
// with the page's script hashes and fresh nonces. Nothing is read from disk.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.h"

namespace plumeroute {

// Fixed texts the build step puts where the server must stamp a fresh nonce: the nonce
// attribute of every style element, and of every script element loaded from "http...".
inline constexpr std::string_view kScriptNoncePlaceholder = "__PLUMEROUTE_SCRIPT_NONCE_PLACEHOLDER__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__PLUMEROUTE_STYLE_NONCE_PLACEHOLDER__";

struct AssetResponse {
  std::string key;   // the table entry that answered ("/index.html")
  std::string body;  // decompressed; a page with its nonces stamped
  std::string mime_type;
  std::optional<std::string> content_security_policy;  // pages only
};

// The decompressed bytes of a table entry; nothing when absent or when it does not decompress.
[[nodiscard]] std::optional<std::string> lookup_asset(const EmbeddedAssets& assets, std::string_view key);

// The global script hashes followed by the page's inline-script hashes.
[[nodiscard]] std::vector<std::string> script_hashes_for(const EmbeddedAssets& assets, std::string_view page);

// The table key a request path names before the fallbacks: one trailing "/" dropped,
// percent-decoded, "" meaning "/index.html".
[[nodiscard]] std::string asset_key_for_path(std::string_view request_path);

// By magic bytes (except for ".svg"), else by extension; "text/html" when nothing fits.
[[nodiscard]] std::string mime_type_for(std::string_view key, std::string_view bytes);

// Parses and writes a policy: directives split at ";", each its name and its sources.
struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};
[[nodiscard]] std::vector<CspDirective> parse_csp(std::string_view policy);
[[nodiscard]] std::string write_csp(const std::vector<CspDirective>& directives);

// Serves one request: the key, then the key + ".html", the key + "/index.html" and
// "/index.html". Fails with a not-found text naming the path. `random` makes each nonce.
[[nodiscard]] std::expected<AssetResponse, std::string> serve_asset(const EmbeddedAssets& assets,
                                                                    std::string_view policy,
                                                                    std::string_view request_path,
                                                                    const std::function<std::uint64_t()>& random);

// A random number from the system's cryptographic source.
[[nodiscard]] std::uint64_t random_nonce();

}  // namespace plumeroute
