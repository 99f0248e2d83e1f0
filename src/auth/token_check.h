#pragma once
// check_token_validity: whether the session token the window holds for one side still looks
// usable. Microsoft and Google tokens are tried with one cheap read; the fixed labels of the
// typed-credential platforms are only recognised; any other platform is accepted. Keeps nothing.

#include <expected>
#include <string>
#include <string_view>

#include "auth/auth_options.h"
#include "core/app_context.h"

namespace plumeroute {

// True when accepted (there is no false answer); otherwise the text the call is rejected with.
// The label check waits 600 ms and the plain acceptance 400 ms on the context's clock.
[[nodiscard]] std::expected<bool, std::string> check_token_validity(const AppContext& ctx, std::string_view platform,
                                                                    std::string_view session_token,
                                                                    const AuthTimeouts& timeouts = {});

}  // namespace plumeroute
