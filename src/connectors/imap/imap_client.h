#pragma once
// The one IMAP client of the program (RFC 3501, IMAP4rev1; implicit TLS as in RFC 8314, never
// STARTTLS). It serves the engine's IMAP source reader and its own append, the IMAP destination
// connector and the IMAP credential probe.
//
// A client is one connection, used by one thread. Every call blocks that thread until the server
// has answered or the options' time-outs have passed. Every failure says which step failed and
// carries the server's text or the connection's; no error text ever holds the password.
//
//   auto client = ImapClient::connect({host, port, use_tls}, options);
//   client->login(user, password);  client->select("INBOX");  client->fetch_rfc822("1:10", ...);
//   client->logout();

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/imap/protocol.h"
#include "connectors/imap/transport.h"

namespace plumeroute::imap {

// The step that failed; its name opens the error's text.
enum class ImapStep { connect, tls, login, select, search, fetch, create, append, logout };

[[nodiscard]] std::string_view step_name(ImapStep step);

enum class ImapErrorKind {
  refused,     // an argument could not be sent (CR, LF or NUL, a bad set); nothing was sent
  no,          // the server answered NO
  bad,         // the server answered BAD
  connection,  // connecting, the TLS handshake, or the connection broke or closed
  timed_out,   // the server did not answer in time; the connection is dropped
  protocol,    // the server's answer broke the grammar or a size limit; the connection is dropped
};

struct ImapError {
  ImapStep step = ImapStep::connect;
  ImapErrorKind kind = ImapErrorKind::connection;
  std::string detail;  // the server's text ("NO [AUTHENTICATIONFAILED] ...") or the cause
  // The command's literal (an APPEND's message) had begun to go out when the failure came, so
  // the server may have acted on it although no answer said so.
  bool literal_sent = false;

  // "IMAP {STEP} failed: {detail}".
  [[nodiscard]] std::string message() const;
  // What the server answered after the command's tag ("NO [AUTHENTICATIONFAILED] ..."), when it
  // answered NO or BAD; none when the command failed without an answer.
  [[nodiscard]] std::optional<std::string_view> server_answer() const;
};

struct ImapEndpoint {
  std::string host;
  std::uint16_t port = 993;
  bool use_tls = true;
};

struct ImapOptions {
  // Longest wait for each resolved address to accept the connection.
  std::chrono::milliseconds connect_timeout{30'000};
  // How long the TLS handshake, the greeting, and each command's answer may take. Within a
  // command it runs again from each sign of progress: bytes of a literal arriving (a message
  // that keeps flowing never times out), a response the command takes as its data (FETCH data,
  // SEARCH, EXISTS), the "+" continuation, or the server taking the next piece of our literal.
  // Status lines ("* OK still working"), a line that trickles in byte by byte, or a greeting
  // that does, renew nothing.
  std::chrono::milliseconds read_timeout{120'000};
  // When set, nothing of the session (connect, TLS, greeting, commands) goes on past it,
  // whatever progress there is.
  std::optional<SteadyTime> deadline;
  // Size bounds of one response.
  ResponseLimits limits;
  // The TLS layer; null means OpenSSL against the system's trust store.
  std::shared_ptr<const TlsLayer> tls;
};

class ImapClient {
 public:
  // Session states (RFC 3501 section 3); `closed` once the connection is gone or unusable.
  enum class State { greeting, not_authenticated, authenticated, selected, logged_out, closed };

  // Connects by TCP and, when asked, runs the TLS handshake. The server's greeting is read by
  // the first command.
  [[nodiscard]] static std::expected<std::unique_ptr<ImapClient>, ImapError> connect(const ImapEndpoint& endpoint,
                                                                                     const ImapOptions& options = {});
  // A client over a connection that is already open (secured or not).
  ImapClient(std::unique_ptr<Transport> transport, ImapOptions options);
  ~ImapClient();
  ImapClient(const ImapClient&) = delete;
  ImapClient& operator=(const ImapClient&) = delete;

  [[nodiscard]] State state() const { return state_; }

  // LOGIN with both values as quoted strings. The greeting is awaited first; a failure to get
  // it is a LOGIN failure.
  [[nodiscard]] std::expected<void, ImapError> login(std::string_view user, std::string_view password);
  // SELECT; the folder's message count (its EXISTS, 0 when the server reported none).
  [[nodiscard]] std::expected<std::uint32_t, ImapError> select(std::string_view folder);
  // SEARCH SINCE {since} BEFORE {before} in the selected folder; the matching sequence numbers in
  // the order the server listed them. Each date goes out as an atom when it is one (05-Jan-2020)
  // and as a quoted string otherwise, so no text can add search keys of its own.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, ImapError> search_since_before(std::string_view since,
                                                                                         std::string_view before);
  // SEARCH HEADER {field} {value} in the selected folder; the matching sequence numbers. The
  // field goes out as a quoted string, the value as a quoted string or, when it holds 8-bit
  // bytes, as a literal; so no text can add search keys of its own. CR, LF and NUL are refused.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, ImapError> search_header(std::string_view field,
                                                                                   std::string_view value);
  // FETCH {set} BODY.PEEK[]: each message's full text (the bytes of RFC822), read without setting
  // its \Seen flag, so that reading a mailbox leaves it as it was. Each message that arrives (as
  // BODY[], or as RFC822 from a server that answers so) is handed to `on_message` at once, with
  // its sequence number and its raw bytes, before the next one is read; responses without it
  // are passed over. On failure the messages handed over so far stay handed over.
  using MessageSink = std::function<void(std::uint32_t sequence, std::string message)>;
  [[nodiscard]] std::expected<void, ImapError> fetch_rfc822(std::string_view sequence_set, const MessageSink& on_message);
  // FETCH {set} (RFC822.SIZE): each message's size as the server stores it (RFC822.SIZE counts
  // its lines as ending in CRLF), as (sequence, size) pairs in the order the server sent them.
  [[nodiscard]] std::expected<std::vector<std::pair<std::uint32_t, std::uint64_t>>, ImapError> fetch_sizes(
      std::string_view sequence_set);
  // CREATE with the folder as a quoted string.
  [[nodiscard]] std::expected<void, ImapError> create(std::string_view folder);
  // APPEND of the message as one literal, with no flags and no date; the literal is sent only
  // after the server's "+" continuation.
  [[nodiscard]] std::expected<void, ImapError> append(std::string_view folder, std::string_view message);
  // LOGOUT; the connection is closed afterwards whatever the answer.
  [[nodiscard]] std::expected<void, ImapError> logout();

 private:
  // Takes an untagged response of the running command; true when it was the command's data, which
  // renews the command's time-out. An error breaks the session.
  using UntaggedHandler = std::function<std::expected<bool, std::string>(RawResponse&)>;
  std::expected<std::string, ImapError> run(ImapStep step, const std::string& arguments,
                                            std::string_view literal, bool has_literal,
                                            const UntaggedHandler& on_untagged);
  // The FETCH responses of `set` for `items`, each handed to `on_fetch` with its sequence number
  // and its data items; true from it when the response held what the command asked for.
  using FetchHandler = std::function<std::expected<bool, std::string>(std::uint32_t sequence, std::vector<Value>& items)>;
  std::expected<void, ImapError> fetch(std::string_view sequence_set, std::string_view items, const FetchHandler& on_fetch);
  // A fresh time-out for one exchange (the greeting or a command).
  [[nodiscard]] Deadline exchange_deadline() const;
  std::expected<std::vector<std::uint32_t>, ImapError> search(const std::string& criteria, std::string_view literal,
                                                              bool has_literal);
  std::expected<void, ImapError> await_greeting(ImapStep step);
  std::expected<void, ImapError> ready_for(ImapStep step, std::initializer_list<State> allowed);
  ImapError fail_io(ImapStep step, const ReadError& error);
  ImapError fail_io(ImapStep step, const IoError& error);
  // The one place where the session's state changes.
  void set_state(State next);

  std::unique_ptr<Transport> transport_;
  ImapOptions options_;
  ResponseReader reader_;
  State state_ = State::greeting;
  std::uint32_t next_tag_ = 1;
  std::string bye_text_;  // the text of an untagged BYE, reported if the connection then drops
};

}  // namespace plumeroute::imap
