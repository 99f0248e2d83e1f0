#pragma once
// Time limits of the sign-in, validation and directory commands. Each command builds its own
// plain HTTP client (no throttle, no retry) with its limit as the total time of each send. The
// defaults are the product's; tests pass shorter ones.

#include <chrono>

namespace plumeroute {

struct AuthTimeouts {
  std::chrono::milliseconds validate{10'000};   // validate_credentials, each HTTP send
  std::chrono::milliseconds imap{10'000};       // validate_credentials' IMAP probe, connect to LOGOUT
  std::chrono::milliseconds check{5'000};       // check_token_validity
  std::chrono::milliseconds exchange{15'000};   // exchange_oauth_code, token and profile requests
  std::chrono::milliseconds refresh{10'000};    // refresh_oauth_token, token and profile requests
  std::chrono::milliseconds directory{15'000};  // fetch_source_users
};

}  // namespace plumeroute
