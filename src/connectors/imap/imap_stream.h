#pragma once
// The IMAP destination: each upload writes one message into one folder of a mailbox, over a
// connection of its own or, when its holder keeps it for a whole task, over one signed-in
// session that serves every upload. The same append sequence serves the engine's own append of
// messages read from an IMAP source.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "connectors/connector.h"
#include "connectors/imap/imap_client.h"

namespace plumeroute {

// One mailbox to sign in to.
struct ImapAccount {
  std::string host;
  std::uint16_t port = 993;
  std::string login;
  std::string password;
  bool use_tls = true;
};

// Connect, TLS when asked, LOGIN, CREATE of the folder (its outcome ignored: it may exist), APPEND
// of the message as one literal with no flags and no date, LOGOUT. Succeeds once the APPEND has
// its tagged OK, whatever LOGOUT then does: the server holds the message, and failing here would
// make a retry store it twice. After a failed LOGIN or APPEND no LOGOUT is sent. The error names
// the failing step (connect, TLS, LOGIN or APPEND).
[[nodiscard]] std::expected<void, imap::ImapError> append_message(const ImapAccount& account, std::string_view folder,
                                                                  std::string_view message,
                                                                  const imap::ImapOptions& options = {});

// Whether a failed LOGIN was the server turning the credentials or the account down, so that
// asking again with them would only be turned down again: a NO without a response code (the
// usual answer to a wrong password), or with one of RFC 5530's AUTHENTICATIONFAILED,
// AUTHORIZATIONFAILED, EXPIRED, PRIVACYREQUIRED or CONTACTADMIN. A NO with any other code
// (UNAVAILABLE, INUSE, SERVERBUG, LIMIT, one we do not know) is a passing condition, as are a
// BAD, a lost connection and a time-out: the sign-in is worth another attempt.
[[nodiscard]] bool is_login_refusal(const imap::ImapError& error);

// Writes one error line to the log for a NO or BAD that the server at `server` gave to a command
// of `login`: the account, the server's host and port, the command, the folder and the item
// where there are any, and the server's answer after its tag. The password and the message
// never appear in it. A CREATE answered NO [ALREADYEXISTS] is the answer expected of a folder
// that is there, and writes nothing.
void log_server_answer(std::string_view login, const imap::ImapEndpoint& server, imap::ImapStep command,
                       std::string_view answer, std::string_view folder = {}, std::string_view item = {});

class ImapStream final : public DestinationConnector {
 public:
  ImapStream(std::string host, std::uint16_t port, std::string username, std::string password, bool use_tls);
  // Logs the kept session out, if there is one.
  ~ImapStream() override;
  ImapStream(ImapStream&&) noexcept;
  ImapStream& operator=(ImapStream&&) = delete;

  // Gathers the whole stream (its error ends the call before any connection), then appends it
  // to the item's metadata "folder", or "INBOX", unchanged. Returns "Success" or the failing
  // step's error text. The item's name and id and the conflict mode are not used: every call
  // stores a new copy.
  //
  // With `keep_session`, the first call signs in and later calls reuse that session, creating
  // each folder once per session. A failed call drops the session, so the next one starts
  // afresh; a kept session that the server has closed meanwhile (an idle time-out, BYE, a
  // reset) is replaced within the same call, as long as the message had not gone out on it.
  // Once the server has refused the sign-in (is_login_refusal), every later call fails at once
  // with that refusal's text, without signing in again. Each NO or BAD that the server gives to
  // LOGIN, CREATE or APPEND is logged, with the item's name (log_server_answer).
  [[nodiscard]] std::expected<std::string, std::string> upload_item(const MigrationItem& item,
                                                                    std::unique_ptr<ByteStream> content,
                                                                    const std::string& conflict_mode) override;
  // The refusal's text (as upload_item returned it), once a kept session's sign-in was refused.
  [[nodiscard]] std::optional<std::string> refused_sign_in() const override;

  std::string host;
  std::uint16_t port;
  std::string username;
  std::string password;
  bool use_tls;
  WorkloadFilter filter = WorkloadFilter::make_default();  // carried like every connector's; not read
  imap::ImapOptions options;                                // time-outs and limits of each call
  // Set by a holder that makes every upload of a task through this connector, one after
  // another, and destroys it when the task ends.
  bool keep_session = false;

 private:
  struct KeptSession;
  std::expected<void, imap::ImapError> append_in_kept_session(std::string_view folder, std::string_view message,
                                                              std::string_view item);
  std::unique_ptr<KeptSession> kept_;
};

}  // namespace plumeroute
