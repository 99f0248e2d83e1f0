// Build step: turns the application configuration (config/app.json), the capability files
// (config/capabilities/*.json), the default window icon and the built web UI into one C++
// source with `generated_assets()` and `generated_context()`.
//
// Every file of the front-end folder (hidden files excepted) is Brotli-compressed into the
// table. Pages get the nonce placeholders the asset server stamps at each load: on every
// <style> element, and on every <script> element whose source begins with "http". The policy's
// script hashes are "sha256-" + Base64 of each script file's bytes, and of each inline script
// element's text per page.
//
// Usage: gen_context <app.json> <capabilities dir> <front-end dir> <icon.png> <output.cpp>

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kScriptNoncePlaceholder = "__PLUMEROUTE_SCRIPT_NONCE_PLACEHOLDER__";
constexpr std::string_view kStyleNoncePlaceholder = "__PLUMEROUTE_STYLE_NONCE_PLACEHOLDER__";

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "gen_context: " << message << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string sha256_base64(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char encoded[64];
  const int length = EVP_EncodeBlock(encoded, digest, sizeof digest);
  return "sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length));
}

std::string brotli(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    fail("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The value of an attribute inside one start tag, lower-cased name; empty when absent.
std::string attribute(std::string_view tag, std::string_view name) {
  const std::string lowered = lower(tag);
  std::size_t at = 0;
  while ((at = lowered.find(name, at)) != std::string::npos) {
    const bool boundary = at > 0 && std::isspace(static_cast<unsigned char>(lowered[at - 1]));
    std::size_t p = at + name.size();
    while (p < tag.size() && std::isspace(static_cast<unsigned char>(tag[p]))) ++p;
    if (boundary && p < tag.size() && tag[p] == '=') {
      ++p;
      while (p < tag.size() && std::isspace(static_cast<unsigned char>(tag[p]))) ++p;
      if (p < tag.size() && (tag[p] == '"' || tag[p] == '\'')) {
        const char quote = tag[p];
        const auto end = tag.find(quote, p + 1);
        return std::string(tag.substr(p + 1, end == std::string_view::npos ? std::string_view::npos : end - p - 1));
      }
      const auto end = tag.find_first_of(" \t\r\n>", p);
      return std::string(tag.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p));
    }
    at += name.size();
  }
  return {};
}

struct Page {
  std::string text;
  std::vector<std::string> inline_hashes;
};

// Adds the nonce placeholders and collects the inline script hashes of one page.
Page prepare_page(const std::string& html) {
  Page page;
  const std::string lowered = lower(html);
  std::size_t copied = 0;
  std::size_t at = 0;
  while ((at = lowered.find('<', at)) != std::string::npos) {
    const bool is_style = lowered.compare(at, 6, "<style") == 0 &&
                          (at + 6 < lowered.size() && (lowered[at + 6] == '>' || std::isspace(static_cast<unsigned char>(lowered[at + 6]))));
    const bool is_script = lowered.compare(at, 7, "<script") == 0 &&
                           (at + 7 < lowered.size() && (lowered[at + 7] == '>' || std::isspace(static_cast<unsigned char>(lowered[at + 7]))));
    if (!is_style && !is_script) {
      ++at;
      continue;
    }
    const auto tag_end = html.find('>', at);
    if (tag_end == std::string::npos) break;
    const std::string_view tag(html.data() + at, tag_end - at + 1);
    const std::string src = attribute(tag, "src");
    const std::string existing_nonce = attribute(tag, "nonce");
    const std::size_t name_end = at + (is_style ? 6 : 7);
    page.text.append(html, copied, name_end - copied);
    copied = name_end;
    const bool wants_nonce = is_style || (is_script && src.starts_with("http"));
    const std::string_view placeholder = is_style ? kStyleNoncePlaceholder : kScriptNoncePlaceholder;
    if (wants_nonce && !existing_nonce.empty()) {
      // A nonce written into the page by hand is replaced by the server's placeholder.
      const auto value_at = html.find(existing_nonce, name_end);
      if (value_at != std::string::npos && value_at < tag_end) {
        page.text.append(html, copied, value_at - copied);
        page.text += placeholder;
        copied = value_at + existing_nonce.size();
      }
    } else if (wants_nonce) {
      page.text += " nonce=\"" + std::string(placeholder) + "\"";
    }
    if (is_script && src.empty()) {
      const auto close = lowered.find("</script", tag_end + 1);
      if (close != std::string::npos) page.inline_hashes.push_back(sha256_base64(std::string_view(html).substr(tag_end + 1, close - tag_end - 1)));
    }
    at = tag_end + 1;
  }
  page.text.append(html, copied, std::string::npos);
  return page;
}

std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\%03o", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string bytes_array(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 5);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
    out += (i + 1) % 24 == 0 ? ",\n" : ",";
  }
  return out;
}

std::string optional_int(const json& window, const char* key) {
  return window.contains(key) && window[key].is_number_integer() ? std::to_string(window[key].get<int>()) : "std::nullopt";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) fail("usage: gen_context <app.json> <capabilities dir> <front-end dir> <icon.png> <output.cpp>");
  const fs::path config_path = argv[1], capabilities_dir = argv[2], frontend_dir = argv[3], icon_path = argv[4], output = argv[5];

  const json config = json::parse(read_file(config_path));
  std::ostringstream out;
  out << "// Generated by config/gen/gen_context.cpp from config/ and the built web UI. Do not edit.\n"
      << "#include \"app/context.h\"\n\nnamespace plumeroute {\nnamespace {\n\n";

  // The asset table, sorted by path.
  std::map<std::string, fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(frontend_dir)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), frontend_dir);
    if (std::ranges::any_of(relative, [](const fs::path& part) { return part.string().starts_with("."); })) continue;
    files["/" + relative.generic_string()] = entry.path();
  }
  if (!files.contains("/index.html")) fail("the front-end folder has no index.html: " + frontend_dir.string());
  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>> inline_hashes;
  std::size_t index = 0;
  for (const auto& [key, path] : files) {
    std::string bytes = read_file(path);
    if (key.ends_with(".js")) script_hashes.push_back(sha256_base64(bytes));
    if (key.ends_with(".html")) {
      Page page = prepare_page(bytes);
      bytes = std::move(page.text);
      inline_hashes[key] = std::move(page.inline_hashes);
    }
    out << "const std::uint8_t kAsset" << index++ << "[] = {\n" << bytes_array(brotli(bytes)) << "};\n";
  }
  out << "\n}  // namespace\n\nEmbeddedAssets generated_assets() {\n  EmbeddedAssets assets;\n";
  index = 0;
  for (const auto& [key, path] : files) {
    out << "  assets.files.push_back({" << cpp_string(key) << ", kAsset" << index << ", sizeof kAsset" << index << "});\n";
    ++index;
  }
  for (const auto& hash : script_hashes) out << "  assets.script_hashes.push_back(" << cpp_string(hash) << ");\n";
  for (const auto& [page, hashes] : inline_hashes) {
    out << "  assets.inline_script_hashes[" << cpp_string(page) << "] = {";
    for (const auto& hash : hashes) out << cpp_string(hash) << ", ";
    out << "};\n";
  }
  out << "  return assets;\n}\n\n";

  // The context.
  out << "Context generated_context(EmbeddedAssets assets) {\n  Context c;\n";
  out << "  c.product_name = " << cpp_string(config.at("productName").get<std::string>()) << ";\n";
  out << "  c.version = " << cpp_string(config.at("version").get<std::string>()) << ";\n";
  out << "  c.identifier = " << cpp_string(config.at("identifier").get<std::string>()) << ";\n";
  out << "  c.deep_link_scheme = "
      << cpp_string(config.at("plugins").at("deep-link").at("desktop").at("schemes").at(0).get<std::string>()) << ";\n";
  const json& package = config.at("package");
  out << "  c.package = {" << cpp_string(package.at("name").get<std::string>()) << ", "
      << cpp_string(config.at("version").get<std::string>()) << ", " << cpp_string(package.at("authors").get<std::string>())
      << ", " << cpp_string(package.at("description").get<std::string>()) << ", "
      << cpp_string(package.at("name").get<std::string>()) << "};\n";
  for (const json& w : config.at("app").at("windows")) {
    out << "  {\n    WindowConfig w;\n";
    out << "    w.label = " << cpp_string(w.at("label").get<std::string>()) << ";\n";
    out << "    w.url = " << cpp_string(w.at("url").get<std::string>()) << ";\n";
    out << "    w.title = " << cpp_string(w.at("title").get<std::string>()) << ";\n";
    out << "    w.width = " << w.at("width").get<int>() << ";\n";
    out << "    w.height = " << w.at("height").get<int>() << ";\n";
    out << "    w.min_width = " << optional_int(w, "minWidth") << ";\n";
    out << "    w.min_height = " << optional_int(w, "minHeight") << ";\n";
    out << "    w.max_width = " << optional_int(w, "maxWidth") << ";\n";
    out << "    w.max_height = " << optional_int(w, "maxHeight") << ";\n";
    const std::pair<const char*, const char*> flags[] = {
        {"center", "center"}, {"create", "create"}, {"visible", "visible"}, {"decorations", "decorations"},
        {"transparent", "transparent"}, {"shadow", "shadow"}, {"alwaysOnTop", "always_on_top"},
        {"resizable", "resizable"}, {"maximizable", "maximizable"}, {"minimizable", "minimizable"},
        {"closable", "closable"}, {"fullscreen", "fullscreen"}, {"maximized", "maximized"}, {"focus", "focus"},
        {"skipTaskbar", "skip_taskbar"}, {"dragDropEnabled", "drag_drop_enabled"}, {"incognito", "incognito"},
        {"zoomHotkeysEnabled", "zoom_hotkeys_enabled"}, {"javascriptDisabled", "javascript_disabled"}};
    for (const auto& [key, field] : flags) {
      if (w.contains(key)) out << "    w." << field << " = " << (w.at(key).get<bool>() ? "true" : "false") << ";\n";
    }
    out << "    c.windows.push_back(std::move(w));\n  }\n";
  }
  std::string policy;
  for (const json& directive : config.at("app").at("security").at("csp")) {
    if (!policy.empty()) policy += "; ";
    bool first = true;
    for (const json& word : directive) {
      if (!first) policy += ' ';
      policy += word.get<std::string>();
      first = false;
    }
  }
  out << "  c.content_security_policy = " << cpp_string(policy) << ";\n";
  out << "  c.plugins = nlohmann::json::parse(" << cpp_string(config.at("plugins").dump()) << ");\n";
  out << "  c.assets = std::move(assets);\n";

  // The default window icon, as RGBA.
  GError* error = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_file(icon_path.c_str(), &error);
  if (!icon) fail("cannot read the icon " + icon_path.string() + ": " + (error ? error->message : "unknown error"));
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(icon) ? GDK_PIXBUF(g_object_ref(icon)) : gdk_pixbuf_add_alpha(icon, FALSE, 0, 0, 0);
  const int width = gdk_pixbuf_get_width(rgba), height = gdk_pixbuf_get_height(rgba), stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  std::string raw;
  for (int y = 0; y < height; ++y) raw.append(reinterpret_cast<const char*>(pixels + y * stride), static_cast<std::size_t>(width) * 4);
  g_object_unref(rgba);
  g_object_unref(icon);
  out << "  static const std::uint8_t kIcon[] = {\n" << bytes_array(raw) << "};\n";
  out << "  c.default_window_icon = {" << width << ", " << height << ", {std::begin(kIcon), std::end(kIcon)}};\n";

  // The access list: every capability's permissions resolved to command -> window labels.
  std::vector<fs::path> capability_files;
  for (const auto& entry : fs::directory_iterator(capabilities_dir)) {
    if (entry.path().extension() == ".json") capability_files.push_back(entry.path());
  }
  std::ranges::sort(capability_files);
  std::map<std::string, std::vector<std::string>> allowed;
  std::vector<std::string> opener_allow, opener_deny;
  for (const auto& path : capability_files) {
    const json capability = json::parse(read_file(path));
    if (!capability.value("local", false)) continue;  // only pages of the program's own scheme
    const auto windows = capability.at("windows").get<std::vector<std::string>>();
    for (const json& permission : capability.at("permissions")) {
      auto& labels = allowed[permission.get<std::string>()];
      for (const auto& label : windows) {
        if (std::ranges::find(labels, label) == labels.end()) labels.push_back(label);
      }
    }
    if (capability.contains("scopes") && capability["scopes"].contains("opener")) {
      for (const json& url : capability["scopes"]["opener"].value("allow", json::array())) opener_allow.push_back(url.get<std::string>());
      for (const json& url : capability["scopes"]["opener"].value("deny", json::array())) opener_deny.push_back(url.get<std::string>());
    }
  }
  for (const auto& [command, labels] : allowed) {
    out << "  c.access.allowed[" << cpp_string(command) << "] = {";
    for (const auto& label : labels) out << cpp_string(label) << ", ";
    out << "};\n";
  }
  for (const auto& url : opener_allow) out << "  c.access.opener_allow.push_back(" << cpp_string(url) << ");\n";
  for (const auto& url : opener_deny) out << "  c.access.opener_deny.push_back(" << cpp_string(url) << ");\n";
  out << "  return c;\n}\n\n}  // namespace plumeroute\n";

  // Written only when it changed, so an unchanged UI does not rebuild the program.
  const std::string text = out.str();
  std::error_code ec;
  if (fs::exists(output, ec) && read_file(output) == text) return 0;
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) fail("cannot write " + output.string());
  return 0;
}
