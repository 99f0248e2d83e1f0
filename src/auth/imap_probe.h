#pragma once
// The IMAP branch of validate_credentials: connect (implicit TLS unless use_ssl is exactly
// "false"), LOGIN, LOGOUT. No other command is sent. The whole check, from the connection to the
// LOGOUT, takes at most `timeout` (name resolution aside, which is the system resolver's).

#include <chrono>

#include "core/credential_map.h"
#include "core/records.h"

namespace plumeroute {

[[nodiscard]] ValidationResponse verify_imap_credentials(const CredentialMap& credentials,
                                                         std::chrono::milliseconds timeout);

}  // namespace plumeroute
