/*
 * Turns second launches into sign-in callbacks for the UI. on_second_instance first lets the
 * deep-link service read the command line (deep_link_payload_for_args, then trigger, which reaches
 * on_deep_link), then emits "oauth-callback" itself for a second argument carrying the prefix, or
 * else shows the primary window. on_deep_link accepts either a JSON array of strings or a raw URL
 * as its payload. Every URL that is logged passes through redact_url first.
 */
#include "app/deep_link.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "app/tray.h"
#include "core/log.h"

namespace plumeroute {
namespace {

constexpr std::string_view kTarget = "app::deep_link";

void emit_callback(AppHandle& app, const std::string& url) {
  // A failed emit is ignored; the next URL is still handled.
  try {
    app.emit(kOAuthCallbackEvent, nlohmann::json(url));
  } catch (...) {
  }
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

bool is_deep_link(std::string_view text) { return text.starts_with(kDeepLinkPrefix); }

std::string redact_url(std::string_view url) {
  std::string_view rest = url;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto question = rest.find('?');
  std::string out(rest.substr(0, question));
  if (question == std::string_view::npos) return out;
  std::string_view query = rest.substr(question + 1);
  out += '?';
  bool first = true;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    out += pair.substr(0, pair.find('='));
    first = false;
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

std::optional<std::string> deep_link_payload_for_args(const std::vector<std::string>& args) {
  // Index 0 is the program path, so exactly one argument is considered; a leading ':' leaves no
  // scheme to compare.
  if (args.size() != 2) return std::nullopt;
  const std::string& arg = args[1];
  const auto colon = arg.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  // URL schemes compare without case and are rendered in lower case; the rest of the URL stays
  // as given. Spaces and control characters do not make a URL.
  if (lower(std::string_view(arg).substr(0, colon)) != kDeepLinkScheme) return std::nullopt;
  if (std::ranges::any_of(arg, [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) return std::nullopt;
  const std::string rendered = std::string(kDeepLinkScheme) + arg.substr(colon);
  return nlohmann::json::array({rendered}).dump();
}

void on_deep_link(AppHandle& app, const std::string& payload) {
  log_debug(kTarget, fmt::format("🔗 Deep link event payload: {}", redact_url(payload)));
  // Parsing without exceptions: invalid JSON gives a discarded value, which is not an array, so it
  // falls through to the raw-payload check below.
  nlohmann::json parsed = nlohmann::json::parse(payload, nullptr, false);
  const bool texts = parsed.is_array() && std::ranges::all_of(parsed, [](const nlohmann::json& v) { return v.is_string(); });
  // An empty array also takes this branch and emits nothing.
  if (texts) {
    for (const auto& item : parsed) {
      const auto& url = item.get_ref<const std::string&>();
      // Items without the exact, case-sensitive prefix are skipped silently.
      if (!is_deep_link(url)) continue;
      log_info(kTarget, fmt::format("🔗 Deep link URL: {}", redact_url(url)));
      emit_callback(app, url);
    }
    return;
  }
  if (is_deep_link(payload)) emit_callback(app, payload);
}

void on_second_instance(AppHandle& app, const std::vector<std::string>& args, const std::string& /*cwd*/) {
  // The deep-link service reads the command line first; its event reaches on_deep_link inside
  // this call, so its "oauth-callback" goes out before the one below.
  if (auto payload = deep_link_payload_for_args(args)) app.trigger(kDeepLinkEvent, *payload);

  std::string rendered = "[";
  for (std::size_t i = 0; i < args.size(); ++i) rendered += fmt::format("{}\"{}\"", i ? ", " : "", redact_url(args[i]));
  log_debug(kTarget, fmt::format("🔗 Single-instance argv: {}]", rendered));

  // Only the first argument is checked, byte for byte, so a scheme in other letter case passes the
  // service above but not this check.
  if (args.size() >= 2 && is_deep_link(args[1])) {
    log_info(kTarget, fmt::format("🔗 Deep link received via single-instance: {}", redact_url(args[1])));
    emit_callback(app, args[1]);
    return;
  }
  show_primary_window(app);
}

}  // namespace plumeroute
