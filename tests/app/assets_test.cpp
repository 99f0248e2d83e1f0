/*
 * Checks serve_asset, mime_type_for and the CSP parser and writer against an in-memory asset
 * table. AssetTable compresses file contents with Brotli and builds an EmbeddedAssets whose file
 * entries point into the table's own strings, so the table must outlive what it builds. The
 * fixture serves paths through a fixed policy and a counter that hands out the nonce source. Cases
 * cover path resolution and its fallbacks, missing files, per-page policies and nonces, MIME
 * detection, and the replacement of invalid UTF-8.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <regex>

#include "app/assets.h"

namespace plumeroute {
namespace {

// A small table built the way the build step builds it.
class AssetTable {
 public:
  void add(std::string path, const std::string& bytes) {
    // The buffer is sized for the worst case plus slack; `size` goes in as the room available and
    // comes back as the bytes actually written.
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                          reinterpret_cast<const uint8_t*>(bytes.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    add_raw(std::move(path), std::move(out));
  }
  // Keeps the bytes exactly as given, so callers can store data that will not decompress; emplace
  // leaves an existing entry for the same path in place.
  void add_raw(std::string path, std::string compressed) { entries_.emplace(std::move(path), std::move(compressed)); }
  // File entries point into entries_, so the table must stay alive and unchanged while the built
  // assets are used; std::map also yields them in path order.
  EmbeddedAssets build() const {
    EmbeddedAssets assets;
    for (const auto& [path, bytes] : entries_) {
      assets.files.push_back({path, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    }
    // Three placeholder hashes whose order the index test expects to see repeated in script-src.
    assets.script_hashes = {"sha256-AAA=", "sha256-BBB=", "sha256-CCC="};
    // Both pages are listed with no inline hashes.
    assets.inline_script_hashes["/index.html"] = {};
    assets.inline_script_hashes["/splash.html"] = {};
    return assets;
  }

 private:
  std::map<std::string, std::string> entries_;
};

const std::string kPolicy =
    "default-src 'self'; img-src 'self' asset: https://*; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
    "font-src 'self' https://fonts.gstatic.com; connect-src 'self' ipc: http://localhost:*; script-src 'self'";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

class AssetServer : public ::testing::Test {
 protected:
  void SetUp() override {
    table_.add("/index.html", "<html>main</html>");
    // The splash page carries the style-nonce placeholder, which serving must replace with a fresh
    // value.
    table_.add("/splash.html", std::string("<style nonce=\"") + std::string(kStyleNoncePlaceholder) + "\">b{}</style>");
    table_.add("/splash.js", "setTimeout(()=>{},3000);");
    table_.add("/splash.svg", "<svg/>");
    table_.add("/logo.png", kPng);
    table_.add("/assets/index-DVU9e3n7.css", "body{}");
    table_.add("/guide/my file.txt", "text");
    // Stored raw, not compressed, so decompression fails; the cases below expect it to be served
    // as if it were missing.
    table_.add_raw("/broken.js", "not brotli at all");
    assets_ = table_.build();
  }
  std::expected<AssetResponse, std::string> serve(std::string_view path) {
    // Each call to the generator answers the next number, 42 and then 43, so two serves of the
    // splash page see different values.
    return serve_asset(assets_, kPolicy, path, [this] { return ++counter_; });
  }
  AssetTable table_;
  EmbeddedAssets assets_;
  std::uint64_t counter_ = 41;
};

TEST_F(AssetServer, ResolvesPathsAndFallbacks) {
  struct Case {
    std::string path;
    std::string key;
    std::string mime;
  };
  // Resolution is traced in order: "" and "/" map to the index, a trailing slash is dropped,
  // "/splash" gains ".html", "%20" is decoded, and anything still unmatched, including a path
  // differing only in case, falls back to "/index.html".
  const std::vector<Case> cases = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/splash.js/", "/splash.js", "text/javascript"},
      {"/splash", "/splash.html", "text/html"},
      {"/guide/manual.pdf", "/index.html", "text/html"},  // last fallback
      {"/guide/my%20file.txt", "/guide/my file.txt", "text/plain"},
      {"/splash.svg", "/splash.svg", "image/svg+xml"},
      {"/logo.png", "/logo.png", "image/png"},
      {"/assets/index-DVU9e3n7.css", "/assets/index-DVU9e3n7.css", "text/css"},
      {"/broken.js", "/index.html", "text/html"},  // bytes that do not decompress count as missing
      {"/Index.html", "/index.html", "text/html"},  // exact case only; falls back
  };
  for (const auto& c : cases) {
    const auto response = serve(c.path);
    ASSERT_TRUE(response) << c.path << ": " << response.error();
    EXPECT_EQ(response->key, c.key) << c.path;
    EXPECT_EQ(response->mime_type, c.mime) << c.path;
  }
  // The binary file must come back byte-for-byte after decompression.
  EXPECT_EQ(serve("/logo.png")->body, kPng);
}

// A table with no "/index.html" has nothing to fall back to, so an unmatched path is an error
// naming the requested path.
TEST_F(AssetServer, NotFoundWhenNoIndexExists) {
  AssetTable table;
  table.add("/a.js", "x");
  const auto assets = table.build();
  const auto response = serve_asset(assets, kPolicy, "/missing", [] { return 1; });
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "asset not found: /missing");
}

// The three table hashes are appended to script-src in their stored order, and the index body is
// served unchanged.
TEST_F(AssetServer, IndexCarriesTheThreeScriptHashesAndNoNonce) {
  const auto response = serve("/");
  ASSERT_TRUE(response && response->content_security_policy);
  EXPECT_EQ(response->body, "<html>main</html>");
  EXPECT_EQ(*response->content_security_policy,
            "default-src 'self'; img-src 'self' asset: https://*; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
            "font-src 'self' https://fonts.gstatic.com; connect-src 'self' ipc: http://localhost:*; "
            "script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'sha256-CCC='");
}

TEST_F(AssetServer, SplashGetsAFreshStyleNonceMatchingItsHeader) {
  std::string nonces[2];
  for (auto& nonce : nonces) {
    const auto response = serve("/splash");
    ASSERT_TRUE(response && response->content_security_policy);
    std::smatch body_match, header_match;
    ASSERT_TRUE(std::regex_search(response->body, body_match, std::regex("nonce=\"([0-9]+)\"")));
    ASSERT_TRUE(std::regex_search(*response->content_security_policy, header_match,
                                  std::regex("style-src 'self' 'unsafe-inline' https://fonts.googleapis.com 'nonce-([0-9]+)'")));
    // The nonce written into the splash body must equal the one added to style-src, and the second
    // serve must produce a different one.
    EXPECT_EQ(body_match[1], header_match[1]);
    nonce = body_match[1];
  }
  EXPECT_NE(nonces[0], nonces[1]);
}

// CSS, images and scripts are served with no policy; only HTML pages carry one.
TEST_F(AssetServer, OnlyPagesCarryAPolicy) {
  for (const char* path : {"/assets/index-DVU9e3n7.css", "/logo.png", "/splash.svg", "/splash.js"}) {
    EXPECT_FALSE(serve(path)->content_security_policy) << path;
  }
}

// Magic bytes win over the extension (PNG bytes in a ".js" file are still image/png), except for
// ".svg". A missing or unknown extension gives text/html, and a dot in a directory name does not
// count as an extension.
TEST(AssetMime, MagicBytesBeforeExtensionExceptForSvg) {
  EXPECT_EQ(mime_type_for("/x.js", kPng), "image/png");
  EXPECT_EQ(mime_type_for("/x.svg", kPng), "image/svg+xml");
  EXPECT_EQ(mime_type_for("/x.mjs", "export{}"), "text/javascript");
  EXPECT_EQ(mime_type_for("/data.json", "{}"), "application/json");
  EXPECT_EQ(mime_type_for("/noextension", "abc"), "text/html");
  EXPECT_EQ(mime_type_for("/dir.d/file", "abc"), "text/html");
  EXPECT_EQ(mime_type_for("/x.unknown", "abc"), "text/html");
  EXPECT_EQ(mime_type_for("/x.bin", "%PDF-1.7"), "application/pdf");
}

TEST(Csp, ParseAndWriteRoundTrip) {
  // Extra spaces are collapsed and empty directives between ";;" are dropped, leaving exactly two.
  const auto directives = parse_csp(" default-src  'self' ;img-src 'self' https://*;; ");
  ASSERT_EQ(directives.size(), 2u);
  EXPECT_EQ(directives[1].name, "img-src");
  EXPECT_EQ(directives[1].sources, (std::vector<std::string>{"'self'", "https://*"}));
  EXPECT_EQ(write_csp(directives), "default-src 'self'; img-src 'self' https://*");
}

TEST(Csp, InvalidUtf8InAPageIsReplaced) {
  AssetTable table;
  table.add("/index.html", "a\xff" "b");
  const auto assets = table.build();
  // The invalid byte becomes the UTF-8 encoding of U+FFFD, which is three bytes.
  EXPECT_EQ(serve_asset(assets, "script-src 'self'", "/", [] { return 1; })->body, "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace plumeroute
