/*
 * Decides whether a stored session token still works for one platform, grouping platforms by their
 * exact names. Microsoft and Google tokens go as a bearer header in one GET that asks the
 * configured directory base for a single user. The fixed labels that validation hands out for
 * typed-credential platforms are only checked by their wording. Any other platform is accepted
 * after a pause. Every rejection is an error text, and every acceptance is true.
 */
#include "auth/token_check.h"

#include <chrono>

#include "core/http_client.h"

namespace plumeroute {
namespace {

using namespace std::chrono_literals;

// A label qualifies by its wording alone, whichever platform it came from.
bool is_session_label(std::string_view token) {
  // The labels validation returns, such as exchange_session_verified or zimbra_real_verified, all
  // contain _verified, so they match here.
  return token.find("_verified") != std::string_view::npos || token.find("_handshake_") != std::string_view::npos;
}

HttpResult probe(const HttpClient& client, std::string url, std::string_view token) {
  HttpRequest request{.method = "GET", .url = std::move(url)};
  request.bearer(token);
  return client.send(std::move(request));
}

}  // namespace

std::expected<bool, std::string> check_token_validity(const AppContext& ctx, std::string_view platform,
                                                      std::string_view session_token, const AuthTimeouts& timeouts) {
  // An empty token and the literal "none" both count as no session, so no client is built and no
  // request is sent.
  if (session_token.empty() || session_token == "none") {
    return std::unexpected(std::string("No active session token for platform"));
  }
  const HttpClient client = make_plain_http_client(timeouts.check);

  if (platform == "m365" || platform == "archive" || platform == "onedrive" || platform == "sharepoint") {
    const auto result = probe(client, ctx.settings.get(setting::microsoft_graph_base) + "/v1.0/users?$top=1", session_token);
    if (!result) return std::unexpected(result.error().message);
    // 403: the token is good but may not list users.
    if (result->is_success() || result->status == 403) return true;
    return std::unexpected("Microsoft token invalid: HTTP " + status_text(result->status));
  }
  if (platform == "gsuite" || platform == "vault") {
    const auto result = probe(
        client, ctx.settings.get(setting::google_directory_base) + "/admin/directory/v1/users?maxResults=1", session_token);
    if (!result) return std::unexpected(result.error().message);
    // 400 (no customer given) and 403 (no admin right) still mean Google took the token.
    if (result->is_success() || result->status == 400 || result->status == 403) return true;
    return std::unexpected("Google token invalid: HTTP " + status_text(result->status));
  }
  if (platform == "imap" || platform == "notes" || platform == "zimbra" || platform == "exchange") {
    if (!is_session_label(session_token)) return std::unexpected(std::string("Invalid session connection id"));
    // The pause comes only after the label passes; a rejected label returns at once.
    ctx.clock->sleep_for(600ms);
    return true;
  }
  ctx.clock->sleep_for(400ms);
  return true;
}

}  // namespace plumeroute
