#pragma once
// The seam between the engine and the connectors. The engine resolves every setting from the
// request (which credential key, which default, which user) and hands the resolved settings to
// a ConnectorFactory, which only builds. The real factory builds the connectors of the
// connectors layer; tests hand in fakes that record what they were asked to build.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "connectors/connector.h"
#include "core/app_context.h"

namespace plumeroute::imap {
struct ImapOptions;
}

namespace plumeroute {

// Resolved settings of one connector, one alternative per platform.
struct M365Settings {
  M365AuthHandle auth;  // the side's shared sign-in state
  std::string user;     // the user, group, team or site the connector works on
  ThrottleDeadlineHandle throttle_until;  // the run's shared wait-until deadline
};
struct GsuiteSettings {
  std::string access_token;
  std::string user;
};
struct ExchangeSettings {
  std::string ews_url;
  std::string username;
  std::optional<std::string> password;
};
struct ZimbraSettings {
  std::string api_url;  // the SOAP endpoint
  std::string auth_token;
};
struct NotesSettings {
  std::string server;
  std::string database;
  std::string token;
};
struct ImapSettings {
  std::string host;
  std::uint16_t port = 993;
  std::string username;
  std::string password;
  bool use_tls = true;
  // The holder makes every upload of one task through the connector, one after another, and
  // destroys it when the task ends: one signed-in session may then serve them all.
  bool keep_session = false;
};
using ConnectorSettings =
    std::variant<M365Settings, GsuiteSettings, ExchangeSettings, ZimbraSettings, NotesSettings, ImapSettings>;

// One IMAP connection, signed in or not. Every call blocks its thread until the server has
// answered or the client's time-out has passed. Texts are sent as the client quotes them; the
// client refuses CR, LF and NUL in anything it would put on a command line.
class ImapSession {
 public:
  virtual ~ImapSession() = default;

  // The failures of LOGIN, CREATE and APPEND carry `answer`: what the server answered after the
  // command's tag when it answered NO or BAD ("NO [AUTHENTICATIONFAILED] Authentication
  // failed."), empty when the command failed without an answer (a lost connection, a time-out,
  // an argument refused), so that the caller can log it.
  struct CommandError {
    std::string text;
    std::string answer;
  };

  // LOGIN. `refused` when the server turned these credentials or the account down
  // (is_login_refusal): asking again with them would only be turned down again (repeated
  // failures may lock the account). A lost connection, a time-out, a BYE, a BAD answer or a NO
  // that names a passing condition ([UNAVAILABLE], [INUSE], ...) is no refusal.
  struct LoginError {
    bool refused = false;
    std::string text;
    std::string answer;
  };
  virtual std::expected<void, LoginError> login(const std::string& user, const std::string& password) = 0;
  // SELECT; the number of messages the server reported (EXISTS; 0 when it reported none).
  virtual std::expected<std::uint32_t, std::string> select(const std::string& folder) = 0;
  // SEARCH SINCE {since} BEFORE {before}; the matching sequence numbers. Each date goes out as
  // an atom when it is one and as a quoted string otherwise, so no text adds search keys.
  virtual std::expected<std::vector<std::uint32_t>, std::string> search_since_before(const std::string& since,
                                                                                     const std::string& before) = 0;

  // FETCH {set} BODY.PEEK[]: each message's full text, read without marking it seen.
  // `on_message` receives each message's bytes, exactly as the server sent them, as its
  // response arrives; on failure the messages handed over so far stay handed over. When the
  // answers could not be read to their end (the connection broke, a time-out, a malformed
  // answer), the session is no longer usable().
  using OnMessage = std::function<void(std::uint32_t sequence, std::string message)>;
  virtual std::expected<void, std::string> fetch_rfc822(const std::string& set, const OnMessage& on_message) = 0;

  // SEARCH HEADER {field} {value} in the selected folder; the matching sequence numbers. Both
  // texts go out as the client quotes them (a literal for bytes a quoted string cannot carry).
  virtual std::expected<std::vector<std::uint32_t>, std::string> search_header(const std::string& field,
                                                                               const std::string& value) = 0;
  // FETCH {set} (RFC822.SIZE) in the selected folder: (sequence, size) of each message, the size
  // as the server counts it, every line ending in CRLF.
  virtual std::expected<std::vector<std::pair<std::uint32_t, std::uint64_t>>, std::string> fetch_sizes(
      const std::string& set) = 0;

  virtual std::expected<void, CommandError> create(const std::string& folder) = 0;
  // APPEND of the message as one literal, without flags or date. `message_sent` tells whether
  // the message had begun to go out when the failure came: if it had, the server may hold it.
  struct AppendError {
    bool message_sent = false;
    std::string text;
    std::string answer;
  };
  virtual std::expected<void, AppendError> append(const std::string& folder, const std::string& message) = 0;
  virtual std::expected<void, std::string> logout() = 0;

  // True once the server has closed the connection or it broke (BYE, end of stream, a reset):
  // the session is of no further use. A NO or BAD answer, a refused argument or a time-out
  // leaves it false.
  [[nodiscard]] virtual bool connection_lost() const = 0;
  // False once the session can serve no further command: its connection was lost, or an answer
  // timed out or broke the grammar and the client closed the connection.
  [[nodiscard]] virtual bool usable() const { return !connection_lost(); }
};

struct ImapOpenError {
  enum class Stage { tcp, tls } stage = Stage::tcp;
  std::string text;
};

class ConnectorFactory {
 public:
  virtual ~ConnectorFactory() = default;

  // A source for listing (all five platforms; Microsoft 365 lists but cannot open items) and
  // for reading items (Google Workspace, Exchange, Zimbra, Domino). ImapSettings is not a
  // source: the engine reads an IMAP source itself.
  [[nodiscard]] virtual std::unique_ptr<SourceConnector> make_source(const ConnectorSettings& settings,
                                                                     const WorkloadFilter& filter) = 0;
  [[nodiscard]] virtual std::unique_ptr<DestinationConnector> make_destination(const ConnectorSettings& settings,
                                                                               const WorkloadFilter& filter) = 0;
  // Connects (TCP, then TLS when asked, verified against the system's store) and reads the
  // greeting; nothing signed in yet.
  [[nodiscard]] virtual std::expected<std::unique_ptr<ImapSession>, ImapOpenError> open_imap(
      const std::string& host, std::uint16_t port, bool use_tls) = 0;
};

// The factory of the real connectors, each with its HTTP client from build_http_client.
[[nodiscard]] std::shared_ptr<ConnectorFactory> make_connector_factory(const AppContext& app);
// The same, with the time-outs and limits of its IMAP connections given (tests shorten them).
[[nodiscard]] std::shared_ptr<ConnectorFactory> make_connector_factory(const AppContext& app,
                                                                      const imap::ImapOptions& imap_options);

}  // namespace plumeroute
