#pragma once
// fetch_source_users: the source platform's users as rows for the user mapping. One request at
// most (no further pages): Microsoft Graph, Google's Admin Directory, a Zimbra GAL search or an
// EWS ResolveNames; the IMAP login, two fixed Domino users or two placeholders need none.
// Failures come back inside the response; nothing is logged or kept.

#include <expected>
#include <string>
#include <string_view>

#include "auth/auth_options.h"
#include "core/app_context.h"
#include "core/credential_map.h"
#include "core/records.h"

namespace plumeroute {

// The error text is only for an HTTP client that cannot be built.
[[nodiscard]] std::expected<SourceUsersResponse, std::string> list_source_users(
    const AppContext& ctx, std::string_view platform, std::string_view session_token,
    const CredentialMap& credentials, const AuthTimeouts& timeouts = {});
[[nodiscard]] std::expected<SourceUsersResponse, std::string> fetch_source_users(
    const AppContext& ctx, std::string_view platform, std::string_view session_token,
    const CredentialMap& credentials, const AuthTimeouts& timeouts = {});

}  // namespace plumeroute
