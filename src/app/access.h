#pragma once
// Which window may call which command. Every call, the program's own commands included, must
// come from a page of the program's own asset scheme and be granted to the calling window; a
// name that is neither granted anywhere nor a command goes on to the dispatcher, which answers
// "Command {command} not found".

#include <expected>
#include <string>
#include <string_view>

#include "app/context.h"

namespace plumeroute {

// "Command {command} not allowed by ACL".
[[nodiscard]] std::string command_not_allowed(std::string_view command);

// `local_page`: the calling page was served by the program's own asset scheme.
[[nodiscard]] std::expected<void, std::string> check_access(const AccessList& access, std::string_view command,
                                                            std::string_view window, bool local_page);

// "*" stands for any text (also none); everything else compares exactly.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

// The opener opens an address only when an allowed pattern matches it and no denied one does;
// otherwise "Not allowed to open url {url}" (with " with {program}" when one was named).
[[nodiscard]] std::expected<void, std::string> check_opener_url(const AccessList& access, std::string_view url,
                                                                std::string_view with_program = {});

// What the shell does with a page's navigation: load it (an address of the program's own
// scheme), hand it to the opener (a mail link the user clicked, which the mail program then
// opens, when the opener's scope allows it) or refuse it (everything else: the pages never
// leave the program, and no script can start the mail program without a click).
enum class Navigation { load, open_outside, refuse };
[[nodiscard]] Navigation decide_navigation(const AccessList& access, std::string_view uri, std::string_view own_scheme,
                                           bool link_clicked);

}  // namespace plumeroute
