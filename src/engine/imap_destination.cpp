// Message-ID: RFC 5322 section 3.6.4; header folding: section 2.2.3.

#include "engine/imap_destination.h"

#include <algorithm>

#include "connectors/imap/imap_stream.h"
#include "connectors/imap/protocol.h"
#include "core/helpers.h"

namespace plumeroute {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<std::string> message_id_of(std::string_view message) {
  // Lines end in CRLF or, in messages stored loosely, in LF alone.
  std::size_t at = 0;
  while (at < message.size()) {
    std::size_t end = message.find('\n', at);
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = message.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return std::nullopt;  // the end of the header section
    at = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !iequals(trim_ascii_space(line.substr(0, colon)), "Message-ID")) continue;
    // The field's value, with the lines that continue it (they begin with a blank).
    std::string value(line.substr(colon + 1));
    while (at < message.size() && is_blank(message[at])) {
      std::size_t next = message.find('\n', at);
      if (next == std::string_view::npos) next = message.size();
      std::string_view more = message.substr(at, next - at);
      if (!more.empty() && more.back() == '\r') more.remove_suffix(1);
      value.append(more);
      at = next + 1;
    }
    const std::string_view id = trim_ascii_space(value);
    if (id.empty()) return std::nullopt;
    return std::string(id);
  }
  return std::nullopt;
}

std::uint64_t crlf_size(std::string_view message) {
  std::uint64_t size = message.size();
  for (std::size_t at = message.find('\n'); at != std::string_view::npos; at = message.find('\n', at + 1)) {
    if (at == 0 || message[at - 1] != '\r') ++size;
  }
  return size;
}

ImapDestination::ImapDestination(std::shared_ptr<ConnectorFactory> factory, ImapSettings settings,
                                 bool skip_duplicates)
    : factory_(std::move(factory)), settings_(std::move(settings)), skip_duplicates_(skip_duplicates) {}

ImapDestination::~ImapDestination() {
  if (session_) (void)session_->logout();
}

void ImapDestination::log_answer(imap::ImapStep command, std::string_view answer, std::string_view folder,
                                 std::string_view item) const {
  if (answer.empty()) return;
  log_server_answer(settings_.username, {settings_.host, settings_.port, settings_.use_tls}, command, answer, folder,
                    item);
}

void ImapDestination::drop() {
  session_.reset();
  created_.clear();
}

std::expected<void, std::string> ImapDestination::open() {
  if (refused_) return std::unexpected("IMAP Login Failed");
  auto opened = factory_->open_imap(settings_.host, settings_.port, settings_.use_tls);
  if (!opened) {
    return std::unexpected(opened.error().stage == ImapOpenError::Stage::tcp ? "TCP Connect Failed"
                                                                             : "TLS Connect Failed");
  }
  // After a failed LOGIN nothing more is sent; the connection closes with the session.
  if (auto signed_in = (*opened)->login(settings_.username, settings_.password); !signed_in) {
    log_answer(imap::ImapStep::login, signed_in.error().answer);
    refused_ = signed_in.error().refused;
    return std::unexpected("IMAP Login Failed");
  }
  session_ = std::move(*opened);
  created_.clear();
  return {};
}

std::expected<std::string, std::string> ImapDestination::transfer(const std::string& folder,
                                                                   const std::string& message, std::string_view item,
                                                                   bool& look_up) {
  // A message that may be there after an interruption is looked for as such, whether or not the
  // run skips duplicates.
  const std::string_view found_status = look_up ? kAlreadyAtDestination : kDuplicate;
  const std::optional<std::string> message_id =
      look_up || skip_duplicates_ ? message_id_of(message) : std::nullopt;
  // At most two rounds: a reused session that turns out to be closed is replaced once; a fresh
  // session's failure is the attempt's.
  for (;;) {
    const bool reused = session_ != nullptr;
    if (!reused) {
      if (auto opened = open(); !opened) return std::unexpected(opened.error());
    }
    ImapSession& session = *session_;
    const auto replace_if_lost = [&] {
      if (!reused || !session.connection_lost()) return false;
      drop();
      return true;
    };

    // Without a Message-ID there is nothing to look for; without the folder the message cannot
    // be there; a search or a size fetch the server refuses proves nothing. In each case the
    // message is appended. A message with the same Message-ID is this one only when its size is
    // the same too: distinct messages may share a Message-ID.
    if (message_id) {
      if (auto selected = session.select(folder); selected) {
        created_.insert(folder);
        auto found = session.search_header("Message-ID", *message_id);
        if (found && !found->empty()) {
          auto sizes = session.fetch_sizes(imap::sequence_set_of(*found));
          const std::uint64_t size = crlf_size(message);
          if (sizes && std::ranges::any_of(*sizes, [&](const auto& entry) { return entry.second == size; }))
            return std::string(found_status);
          if (!sizes && replace_if_lost()) continue;
        } else if (!found && replace_if_lost()) {
          continue;
        }
      } else if (replace_if_lost()) {
        continue;
      }
    }

    if (!created_.contains(folder)) {
      // An existing folder answers NO; one that can be neither found nor made fails the APPEND.
      if (auto created = session.create(folder); !created)
        log_answer(imap::ImapStep::create, created.error().answer, folder);
      created_.insert(folder);
    }
    auto appended = session.append(folder, message);
    if (appended) return std::string("Success");
    log_answer(imap::ImapStep::append, appended.error().answer, folder, item);
    const bool sent = appended.error().message_sent;
    if (!sent && replace_if_lost()) continue;
    drop();
    // The server may hold a message that went out without its answer arriving.
    if (sent) look_up = true;
    return std::unexpected("IMAP Append Failed");
  }
}

}  // namespace plumeroute
