/*
 * Runs the Microsoft authorization-code sign-in with PKCE, and token refresh. start_oauth_flow
 * makes a verifier and a state, stores the verifier in the shared pending_oauth_flows map under
 * the platform name, and returns the authorize URL. exchange_code_for_tokens must come after it:
 * it takes and erases that verifier, then posts the code to the tenant's token endpoint. Both
 * token calls read the answer with read_token_answer and then ask Graph for the profile; a failed
 * profile request only leaves placeholder values. Network and parse failures come back as the
 * expected's error, while refused or empty answers come back as a response with success false.
 */
#include "auth/oauth.h"

#include <nlohmann/json.hpp>

#include "auth/auth_text.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/utf8.h"

namespace plumeroute {
namespace {

constexpr std::string_view kTarget = "app";
// The cut of a token endpoint's error body quoted in a message.
constexpr size_t kBodyChars = 150;
// Characters of the random part of a sign-in's state: about 190 bits, far beyond guessing.
constexpr size_t kStateChars = 32;

// Only success and message are set; every token and profile field keeps its default.
OAuthTokenResponse token_failure(std::string message) {
  OAuthTokenResponse out;
  out.success = false;
  out.message = std::move(message);
  return out;
}

// The tenant's token endpoint. The tenant is percent-encoded like every other value sent, so a
// typed "/", "?" or "#" cannot point the request at another path of the identity platform.
std::string token_endpoint(const AppContext& ctx, std::string_view tenant_id) {
  return ctx.settings.get(setting::microsoft_login_base) + "/" + url_encode(tenant_id) + "/oauth2/v2.0/token";
}

// Graph "/v1.0/me" with the new token; never fails the command.
Profile fetch_profile(const AppContext& ctx, const HttpClient& client, const std::string& access_token) {
  HttpRequest request{.method = "GET", .url = ctx.settings.get(setting::microsoft_graph_base) + "/v1.0/me"};
  request.bearer(access_token);
  const auto result = client.send(std::move(request));
  // Any failure, including a body cut short, gives the "Unknown" name and the placeholder e-mail.
  if (!result || !result->is_success() || result->body_error) return read_profile(nullptr);
  const auto answer = nlohmann::json::parse(result->body, nullptr, false);
  return read_profile(answer.is_discarded() ? nullptr : &answer);
}

// The token answer parsed, or the parser's (or the body reader's) description.
std::expected<nlohmann::json, std::string> parse_answer(const HttpResponse& response) {
  if (response.body_error) return std::unexpected(response.body_error->message);
  try {
    // This parse uses exceptions, unlike the other parses, so the parser's own description reaches
    // the message.
    return nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

OAuthStartResponse start_oauth_flow(const AppContext& ctx, std::string_view platform, std::string_view client_id,
                                    std::string_view tenant_id, std::string_view redirect_uri) {
  // 128 characters, the longest verifier PKCE allows.
  const auto verifier = generate_code_verifier(128);
  if (!verifier) return {false, "", "Could not start sign-in: " + verifier.error()};
  // The state is "{platform}:" and a fresh random value, so the page that asked for this sign-in
  // can tell its own redirect from one that someone else's authorization sent into the program.
  const auto nonce = generate_code_verifier(kStateChars);
  if (!nonce) return {false, "", "Could not start sign-in: " + nonce.error()};
  const std::string challenge = code_challenge(*verifier);
  {
    std::lock_guard lock(ctx.state->pending_oauth_flows_mutex);
    // Only one flow can be pending per platform. A second start before the exchange replaces the
    // first verifier, so a code from the earlier sign-in no longer matches.
    ctx.state->pending_oauth_flows.insert_or_assign(std::string(platform), *verifier);
  }
  // For example, the platform "onedrive" gives "onedrive:" followed by 32 random characters, which
  // is then percent-encoded into the URL.
  const std::string state = std::string(platform) + ":" + *nonce;
  std::string url = ctx.settings.get(setting::microsoft_login_base) + "/" + url_encode(tenant_id);
  url += "/oauth2/v2.0/authorize?client_id=" + url_encode(client_id);
  url += "&response_type=code&redirect_uri=" + url_encode(redirect_uri);
  url += "&response_mode=query&scope=" + url_encode(sign_in_scope(platform));
  url += "&state=" + url_encode(state);
  url += "&code_challenge=" + url_encode(challenge);
  // prompt=select_account asks the identity platform to offer the account choice even when a
  // session is already signed in.
  url += "&code_challenge_method=S256&prompt=select_account";
  log_info(kTarget, "🔐 OAuth: Auth URL generated for " + std::string(platform));
  return {true, std::move(url), "Open browser to authenticate " + std::string(platform)};
}

std::expected<OAuthTokenResponse, std::string> exchange_code_for_tokens(const AppContext& ctx, const CodeExchange& args,
                                                                        const AuthTimeouts& timeouts) {
  std::string verifier;
  {
    std::lock_guard lock(ctx.state->pending_oauth_flows_mutex);
    const auto it = ctx.state->pending_oauth_flows.find(std::string(args.platform));
    if (it == ctx.state->pending_oauth_flows.end()) {
      return token_failure("No pending OAuth flow found. Please start sign-in again.");
    }
    // The verifier is taken out before any request, so it is used only once. A failed exchange
    // needs a new start_oauth_flow.
    verifier = std::move(it->second);
    ctx.state->pending_oauth_flows.erase(it);
  }
  const HttpClient client = make_plain_http_client(timeouts.exchange);
  // Every value is percent-encoded. The scope is the same one the authorize URL used, and the
  // verifier is the one that matches its challenge.
  const std::string body = "client_id=" + url_encode(args.client_id) + "&client_secret=" + url_encode(args.client_secret) +
                           "&scope=" + url_encode(sign_in_scope(args.platform)) + "&code=" + url_encode(args.code) +
                           "&redirect_uri=" + url_encode(args.redirect_uri) +
                           "&grant_type=authorization_code&code_verifier=" + url_encode(verifier);
  log_info(kTarget, "🔑 OAuth: Exchanging authorization code for tokens...");
  const auto result = client.post(token_endpoint(ctx, args.tenant_id), body, "application/x-www-form-urlencoded");
  // A transport failure is returned as the expected's error. An HTTP refusal, handled below, is
  // returned as a response with success false.
  if (!result) return std::unexpected("Token exchange network error: " + result.error().message);
  if (!result->is_success()) {
    const std::string text = utf8_lossy(result->text_or_empty());
    // The whole body goes to the log, but only its first 150 characters go into the message.
    log_error(kTarget, "❌ OAuth: Token exchange failed: " + text);
    return token_failure("Token exchange failed: " + utf8_prefix(text, kBodyChars));
  }
  const auto answer = parse_answer(*result);
  if (!answer) return std::unexpected("Failed to parse token response: " + answer.error());
  TokenAnswer tokens = read_token_answer(*answer);
  if (tokens.access_token.empty()) return token_failure("Token exchange returned empty access token.");

  log_info(kTarget, "✅ OAuth: Tokens obtained. Fetching user profile...");
  Profile profile = fetch_profile(ctx, client, tokens.access_token);
  log_info(kTarget, "👤 OAuth: Authenticated as " + profile.name + " (" + profile.email + ")");
  // Any platform other than exactly "onedrive" is labelled SharePoint.
  const std::string label = args.platform == "onedrive" ? "OneDrive" : "SharePoint";
  OAuthTokenResponse out;
  out.success = true;
  out.message = label + " authenticated successfully as " + profile.email + "!";
  out.access_token = std::move(tokens.access_token);
  out.refresh_token = std::move(tokens.refresh_token);
  out.user_name = std::move(profile.name);
  out.user_email = std::move(profile.email);
  // This is 3600 when the answer had no usable "expires_in".
  out.expires_in = tokens.expires_in;
  return out;
}

std::expected<OAuthTokenResponse, std::string> exchange_oauth_code(const AppContext& ctx, const CodeExchange& args,
                                                                   const AuthTimeouts& timeouts) {
  return exchange_code_for_tokens(ctx, args, timeouts);
}

std::expected<OAuthTokenResponse, std::string> refresh_oauth_token(const AppContext& ctx, const TokenRefresh& args,
                                                                   const AuthTimeouts& timeouts) {
  // Unlike the exchange, a refresh needs no pending flow and leaves the map untouched.
  const HttpClient client = make_plain_http_client(timeouts.refresh);
  const std::string body = "client_id=" + url_encode(args.client_id) + "&client_secret=" + url_encode(args.client_secret) +
                           "&scope=" + url_encode(sign_in_scope(args.platform)) +
                           "&refresh_token=" + url_encode(args.refresh_token) + "&grant_type=refresh_token";
  const auto result = client.post(token_endpoint(ctx, args.tenant_id), body, "application/x-www-form-urlencoded");
  if (!result) return std::unexpected("Refresh token error: " + result.error().message);
  if (!result->is_success()) {
    return token_failure("Token refresh failed: " + body_excerpt(*result, kBodyChars));
  }
  const auto answer = parse_answer(*result);
  if (!answer) return std::unexpected("error decoding response body: " + answer.error());
  TokenAnswer tokens = read_token_answer(*answer);
  // A refresh that yields no access token has not renewed anything.
  if (tokens.access_token.empty()) return token_failure("Token refresh returned empty access token.");

  Profile profile = fetch_profile(ctx, client, tokens.access_token);
  OAuthTokenResponse out;
  out.success = true;
  out.message = "Token refreshed for " + profile.email + ".";
  out.access_token = std::move(tokens.access_token);
  // When the answer brings no new refresh token, the one that was sent is returned, so the caller
  // still holds a refresh token.
  out.refresh_token = tokens.refresh_token.empty() ? std::string(args.refresh_token) : std::move(tokens.refresh_token);
  out.user_name = std::move(profile.name);
  out.user_email = std::move(profile.email);
  out.expires_in = tokens.expires_in;
  return out;
}

}  // namespace plumeroute
