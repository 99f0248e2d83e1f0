#pragma once
// The engine's own append of IMAP-source messages to an IMAP destination (the item loop's IMAP
// path). One user task holds one ImapDestination: a signed-in session is opened by the first
// attempt and reused by every later item and attempt of the task, each folder is created once per
// session, and the session is logged out when the task ends, whether it finished or was
// cancelled. Used by one thread at a time: the items of a task are strictly sequential.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "connectors/imap/imap_client.h"
#include "engine/connector_factory.h"

namespace plumeroute {

// The status of an item found at the destination instead of being appended again after an
// interruption.
inline constexpr std::string_view kAlreadyAtDestination = "Skipped (already at destination)";
// The status of an item that an incremental run finds at the destination already.
inline constexpr std::string_view kDuplicate = "Skipped (Duplicate)";

// The value of the message's Message-ID header field (unfolded, without the blanks around it),
// or none when its header has no such field or the field is empty. Only the header section,
// up to the first empty line, is read.
[[nodiscard]] std::optional<std::string> message_id_of(std::string_view message);

// The size the server gives for the message once stored (its RFC822.SIZE): every line ending in
// CRLF, a bare LF counted as CRLF.
[[nodiscard]] std::uint64_t crlf_size(std::string_view message);

class ImapDestination {
 public:
  // `factory` opens the connections; `settings` says where and as whom (its keep_session is not
  // read: this object is the keeper). With `skip_duplicates` (an incremental run that skips
  // conflicts) every message is first looked for in its folder, as after an interruption, and
  // one found there is not appended but reported kDuplicate.
  ImapDestination(std::shared_ptr<ConnectorFactory> factory, ImapSettings settings, bool skip_duplicates = false);
  ~ImapDestination();
  ImapDestination(const ImapDestination&) = delete;
  ImapDestination& operator=(const ImapDestination&) = delete;

  // One attempt at storing `message` (the item `item`, named in the log) in `folder`:
  // "Success", kAlreadyAtDestination, kDuplicate, or the failure text of the step that failed
  // ("TCP Connect Failed", "TLS Connect Failed", "IMAP Login Failed", "IMAP Append Failed"). A
  // failed attempt drops the session, so the next attempt starts on a fresh one; a reused
  // session that the server has closed meanwhile (an idle time-out, BYE, a reset) is replaced
  // within the attempt, unless the message had already gone out on it. Each NO or BAD that the
  // server gives to LOGIN, CREATE or APPEND is logged (log_server_answer).
  //
  // `look_up`: on entry, whether the message may already be at the destination (an earlier
  // transfer was interrupted); it is then looked for in the folder by its Message-ID, and a
  // message found there with that Message-ID and the same size (crlf_size) is taken for it and
  // not appended again (kAlreadyAtDestination). Another message that shares the Message-ID
  // (drafts do) is not. Set on return when an append failed after the message went out, so that
  // the next attempt looks before appending.
  [[nodiscard]] std::expected<std::string, std::string> transfer(const std::string& folder, const std::string& message,
                                                                 std::string_view item, bool& look_up);

  // True once the server has refused the sign-in (LoginError::refused): from then on every
  // transfer fails at once with "IMAP Login Failed", without connecting or signing in again,
  // since the same credentials would be refused again and repeated failures lock accounts.
  [[nodiscard]] bool refused() const { return refused_; }

 private:
  std::expected<void, std::string> open();
  void drop();
  void log_answer(imap::ImapStep command, std::string_view answer, std::string_view folder = {},
                  std::string_view item = {}) const;

  std::shared_ptr<ConnectorFactory> factory_;
  ImapSettings settings_;
  bool skip_duplicates_;
  std::unique_ptr<ImapSession> session_;  // signed in, or none
  std::set<std::string> created_;         // folders created in session_
  bool refused_ = false;
};

}  // namespace plumeroute
