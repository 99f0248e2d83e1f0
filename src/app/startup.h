#pragma once
// Start-up steps that need no window system: the creation of the application context on a
// thread of its own with an 8 MiB stack, and the exit codes of start-up.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "app/context.h"

namespace plumeroute {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr int kStartupFailureExitCode = 101;

// Runs `build` on a new thread with an 8 MiB stack and waits for it. Fails with
// "unable to create thread with 8MiB stack: {error}" when the thread cannot start, and with a
// text saying the generated Context panicked during creation when `build` throws.
[[nodiscard]] std::expected<Context, std::string> create_context_on_thread(const std::function<Context()>& build);

}  // namespace plumeroute
