#pragma once
// validate_credentials: checks one platform's typed connection settings against its live
// service and answers with a ValidationResponse whose session_token the window keeps for the
// side (a bearer token of the service, or a fixed label naming the check that passed).
//
// Dispatch is by exact platform name: "m365"/"archive" (client credentials at the identity
// platform), "onedrive"/"sharepoint" (the browser sign-in's token against Graph), "gsuite"/"vault"
// (a service-account JWT at Google's token endpoint), "exchange", "zimbra", "imap", "notes", and a
// structural acceptance for any other name. Every failure is a response with success false; the
// call keeps nothing, writes nothing and logs nothing. Blocks the calling thread for at most the
// time limits in `timeouts`.

#include <expected>
#include <string>
#include <string_view>

#include "auth/auth_options.h"
#include "core/app_context.h"
#include "core/credential_map.h"
#include "core/records.h"

namespace plumeroute {

// The error text is only for an HTTP client that cannot be built, which cannot happen with the
// plain client; the command layer rejects the call with it.
[[nodiscard]] std::expected<ValidationResponse, std::string> validate_credentials(
    const AppContext& ctx, std::string_view platform, const CredentialMap& credentials,
    const AuthTimeouts& timeouts = {});

[[nodiscard]] std::expected<ValidationResponse, std::string> verify_platform_credentials(
    const AppContext& ctx, std::string_view platform, const CredentialMap& credentials,
    const AuthTimeouts& timeouts = {});

}  // namespace plumeroute
