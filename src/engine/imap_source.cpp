// The engine's own IMAP source reader: at most ten messages of each of "INBOX", "Sent" and
// "Drafts" of one user, over one connection (LOGIN, SELECT, SEARCH, FETCH BODY.PEEK[], LOGOUT;
// RFC 3501), or a new one for the folders still to read when that connection is lost. Failures
// are told to the window and the log; none ends the user task.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "connectors/imap/imap_stream.h"
#include "connectors/imap/protocol.h"
#include "core/helpers.h"
#include "core/log.h"
#include "engine/credential_values.h"
#include "engine/engine.h"

namespace plumeroute {

namespace {

constexpr std::string_view kTarget = "engine";
constexpr std::uint32_t kMessagesPerFolder = 10;
constexpr std::string_view kFolders[] = {"INBOX", "Sent", "Drafts"};

// Parses "%Y-%m-%d" exactly: digits only, a real calendar date, nothing after the day.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text) {
  int y = 0;
  unsigned m = 0, d = 0;
  std::size_t i = 0;
  const auto number = [&](auto& out, std::size_t max_digits) {
    std::size_t start = i;
    bool negative = false;
    if constexpr (std::is_signed_v<std::remove_reference_t<decltype(out)>>) {
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    }
    const std::size_t digits_start = i;
    long long v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - digits_start < max_digits) {
      v = v * 10 + (text[i++] - '0');
    }
    if (i == digits_start) {
      i = start;
      return false;
    }
    out = static_cast<std::remove_reference_t<decltype(out)>>(negative ? -v : v);
    return true;
  };
  if (!number(y, 9) || i >= text.size() || text[i++] != '-') return std::nullopt;
  if (!number(m, 2) || i >= text.size() || text[i++] != '-') return std::nullopt;
  if (!number(d, 2) || i != text.size()) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  if (!date.ok()) return std::nullopt;
  return date;
}

}  // namespace

namespace {

std::string imap_date_text(std::chrono::year_month_day date) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{:02}-{}-{:04}", static_cast<unsigned>(date.day()),
                     kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()));
}

}  // namespace

std::string to_imap_date(std::string_view date) {
  const auto parsed = parse_date(date);
  if (!parsed) return std::string(date);
  return imap_date_text(*parsed);
}

std::string imap_before_bound(std::string_view to) {
  const auto parsed = parse_date(to);
  if (!parsed) return std::string(to);
  return imap_date_text(std::chrono::year_month_day{std::chrono::sys_days{*parsed} + std::chrono::days{1}});
}

void read_imap_source(const UserTask& task, const WorkloadFilter& filter, std::vector<TransferItem>& items) {
  const auto& creds = task.source_creds;
  const std::string host = value_or_empty(creds, "host");
  const std::uint16_t port = parse_port(value_of(creds, "port")).value_or(993);
  const std::string login =
      task.user.source.find('@') != std::string::npos ? task.user.source : value_or_empty(creds, "username");
  const std::string password = password_or_credential(credential_password(task.user.credentials), creds);
  const bool use_tls = parse_bool_text(value_of(creds, "use_ssl")).value_or(true);

  // "SINCE {from} BEFORE {the day after to}" when mail has both bounds, else every message
  // ("ALL"): both days are part of the range, as in the other sources' filters.
  const bool filtered = filter.email_enabled && !filter.email_from.empty() && !filter.email_to.empty();
  const std::string since = filtered ? to_imap_date(filter.email_from) : std::string();
  const std::string before = filtered ? imap_before_bound(filter.email_to) : std::string();

  const auto fail = [&](const std::string& line) {
    emit_log_line(task.app, line);
    log_error(kTarget, line);
  };

  // A signed-in session, or none when connecting or signing in failed (the line says which).
  const auto sign_in = [&]() -> std::unique_ptr<ImapSession> {
    const std::string connecting = fmt::format("Connecting to IMAP {}:{} for {}...", host, port, login);
    emit_log_line(task.app, connecting);
    log_info(kTarget, connecting);
    auto opened = task.factory->open_imap(host, port, use_tls);
    if (!opened) {
      if (opened.error().stage == ImapOpenError::Stage::tcp) {
        fail(fmt::format("IMAP TCP Connect failed for {}:{}", host, port));
      } else {
        fail(fmt::format("IMAP TLS handshake failed for {}", host));
      }
      return nullptr;
    }
    if (auto signed_in = (*opened)->login(login, password); !signed_in) {
      const std::string line = fmt::format("IMAP Login failed for {}: {}", login, signed_in.error().text);
      emit_log_line(task.app, line);
      // The log names the server as well when it answered; one line either way.
      if (const std::string& answer = signed_in.error().answer; !answer.empty()) {
        log_server_answer(login, {host, port, use_tls}, imap::ImapStep::login, answer);
      } else {
        log_error(kTarget, line);
      }
      return nullptr;
    }
    return std::move(*opened);
  };

  std::unique_ptr<ImapSession> session = sign_in();
  if (!session) return;

  for (const std::string_view folder_view : kFolders) {
    const std::string folder(folder_view);
    const bool skipped = std::ranges::any_of(task.options.skip_folders, [&](const std::string& entry) {
      return folder.find(entry) != std::string::npos;
    });
    if (skipped) continue;

    // The folders still to read go over a new connection when the old one is gone; without one
    // the reading ends here.
    if (!session->usable()) {
      session = sign_in();
      if (!session) return;
    }

    const auto count = session->select(folder);
    if (!count) {
      fail(fmt::format("IMAP Select {} failed for {}", folder, login));
      // A folder the server refused may simply not exist; one whose SELECT broke off (the
      // connection lost or timed out) may hold mail that was not read, which the window counts.
      if (!session->usable()) fail(fmt::format("IMAP Fetch Failed for {}", login));
      continue;
    }
    emit_log_line(task.app, fmt::format("IMAP {} for {}: {} items...", folder, login, *count));
    const std::uint32_t n = std::min(*count, kMessagesPerFolder);
    if (n == 0) continue;

    std::string set = fmt::format("1:{}", n);
    if (filtered) {
      // A refused SEARCH leaves the first n messages to be fetched without the filter.
      if (auto found = session->search_since_before(since, before); found) {
        if (found->empty()) continue;
        // The ten lowest matches, in ascending order.
        std::set<std::uint32_t> ordered(found->begin(), found->end());
        std::vector<std::uint32_t> chosen;
        for (const auto seq : ordered) {
          if (chosen.size() == kMessagesPerFolder) break;
          chosen.push_back(seq);
        }
        set = imap::sequence_set_of(chosen);
      }
    }

    auto fetched = session->fetch_rfc822(set, [&](std::uint32_t sequence, std::string message) {
      items.push_back(TransferItem{fmt::format("{}_Email_{}.eml", folder, sequence), std::move(message),
                                   "imap_stream"});
    });
    if (!fetched) {
      // The folder was not read to its end (its answers broke off, or the command failed): the
      // messages taken so far stay, and the window counts the line as a failure.
      fail(fmt::format("IMAP Fetch Failed for {}", login));
    }
  }
  (void)session->logout();
}

}  // namespace plumeroute
