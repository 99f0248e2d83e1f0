#pragma once
// The Microsoft browser sign-in (OAuth 2.0 authorization code with PKCE S256, RFC 7636) and the
// token refresh.
//
// start_oauth_flow makes a verifier, remembers it per platform in AppState's pending flows (a
// later start replaces it) and returns the authorization URL to open in the browser. Its `state`
// is "{platform}:" and a random value drawn per call; the page compares the redirect's `state`
// with it and exchanges no code whose state differs.
// exchange_oauth_code takes the verifier out again before any request (one exchange per start,
// whatever its outcome), redeems the code and reads the user's profile. refresh_oauth_token
// redeems a refresh token and touches no state. The program keeps no token: the caller stores
// what comes back.
//
// Each blocks the calling thread for at most two sends under its own time limit; the pending-flow
// lock is held only for one insert or one remove.

#include <expected>
#include <string>
#include <string_view>

#include "auth/auth_options.h"
#include "core/app_context.h"
#include "core/http_client.h"
#include "core/records.h"

namespace plumeroute {

// Never fails: a verifier that cannot be drawn gives success false.
[[nodiscard]] OAuthStartResponse start_oauth_flow(const AppContext& ctx, std::string_view platform,
                                                  std::string_view client_id, std::string_view tenant_id,
                                                  std::string_view redirect_uri);

struct CodeExchange {
  std::string_view platform;
  std::string_view code;
  std::string_view client_id;
  std::string_view tenant_id;
  std::string_view client_secret;
  std::string_view redirect_uri;
};

// Resolves with the response (success false for a missing flow, a refused code or an empty
// token); the error text rejects the call: "Token exchange network error: {error}" or
// "Failed to parse token response: {error}".
[[nodiscard]] std::expected<OAuthTokenResponse, std::string> exchange_code_for_tokens(
    const AppContext& ctx, const CodeExchange& args, const AuthTimeouts& timeouts = {});
[[nodiscard]] std::expected<OAuthTokenResponse, std::string> exchange_oauth_code(
    const AppContext& ctx, const CodeExchange& args, const AuthTimeouts& timeouts = {});

struct TokenRefresh {
  std::string_view client_id;
  std::string_view client_secret;
  std::string_view tenant_id;
  std::string_view refresh_token;
  std::string_view platform;
};

// Resolves with the response (success false for a refused refresh or an empty access token);
// the error text rejects the call: "Refresh token error: {error}", or the decoder's text for an
// answer that is not JSON.
[[nodiscard]] std::expected<OAuthTokenResponse, std::string> refresh_oauth_token(const AppContext& ctx,
                                                                                 const TokenRefresh& args,
                                                                                 const AuthTimeouts& timeouts = {});

}  // namespace plumeroute
