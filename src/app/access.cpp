/*
 * Decides what a page may do. check_access grants a bridge call only when it comes from the
 * program's own page and a pattern granted to that command matches the calling window's label.
 * check_opener_url and decide_navigation gate addresses that would leave the program. glob_match
 * is the one matcher all three use, so every grant, allow and deny entry follows the same "*"
 * rule.
 */
#include "app/access.h"

#include <algorithm>

#include "app/commands.h"

namespace plumeroute {

std::string command_not_allowed(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::expected<void, std::string> check_access(const AccessList& access, std::string_view command,
                                              std::string_view window, bool local_page) {
  const auto it = access.allowed.find(command);
  // A name counts as known when it has a grant entry, carries the "plugin:" prefix, or is in the
  // command table.
  const bool known = it != access.allowed.end() || command.starts_with("plugin:") || find_command(command) != nullptr;
  // An unknown name from the program's own page is the dispatcher's to reject.
  if (!known && local_page) return {};
  // A page from elsewhere is refused even for a known command, and so is a known command that has
  // no grant entry at all.
  if (!local_page || it == access.allowed.end()) return std::unexpected(command_not_allowed(command));
  // An entry with an empty pattern list refuses every window. For example, the pattern "main*"
  // grants the window "main-2".
  if (std::ranges::none_of(it->second, [&](const std::string& pattern) { return glob_match(pattern, window); })) {
    return std::unexpected(command_not_allowed(command));
  }
  return {};
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with one backtrack point: linear in practice, never recursive.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Backtrack: the last star absorbs one more text character and matching resumes just after
      // it.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::expected<void, std::string> check_opener_url(const AccessList& access, std::string_view url,
                                                  std::string_view with_program) {
  const auto matches = [&](const std::string& pattern) { return glob_match(pattern, url); };
  // A deny match beats any allow match, and an empty allow list refuses every address.
  if (std::ranges::any_of(access.opener_allow, matches) && std::ranges::none_of(access.opener_deny, matches)) return {};
  std::string message = "Not allowed to open url " + std::string(url);
  if (!with_program.empty()) message += " with " + std::string(with_program);
  return std::unexpected(message);
}

Navigation decide_navigation(const AccessList& access, std::string_view uri, std::string_view own_scheme,
                              bool link_clicked) {
  // The character right after the scheme must be ':', so for the scheme "app" an address "apple:x"
  // is not loaded.
  if (uri.size() > own_scheme.size() && uri.starts_with(own_scheme) && uri[own_scheme.size()] == ':') return Navigation::load;
  if (link_clicked && uri.starts_with("mailto:") && check_opener_url(access, uri)) return Navigation::open_outside;
  return Navigation::refuse;
}

}  // namespace plumeroute
