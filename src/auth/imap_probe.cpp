/*
 * Checks IMAP credentials with a real connection, LOGIN and LOGOUT. Each failure becomes a
 * ValidationResponse with success false and a message that names the step that failed.
 */
#include "auth/imap_probe.h"

#include "auth/auth_text.h"
#include "connectors/imap/imap_client.h"
#include "core/helpers.h"

namespace plumeroute {

ValidationResponse verify_imap_credentials(const CredentialMap& credentials, std::chrono::milliseconds timeout) {
  const std::string host = credential_value(credentials, "host");
  const std::string port = credential_value(credentials, "port");
  const std::string username = credential_value(credentials, "username");
  const std::string password = credential_value(credentials, "password");
  // The password may be empty. Only host, port and username are needed before any connection is
  // tried.
  if (host.empty() || port.empty() || username.empty()) {
    return {false, "IMAP Host, Port, and Username are required.", std::nullopt};
  }
  const auto use_ssl = credentials.find("use_ssl");
  // TLS is turned off only when use_ssl is present and parse_bool_text reads it as false. Any
  // other case keeps TLS on.
  const bool use_tls =
      parse_bool_text(use_ssl == credentials.end() ? std::nullopt : std::optional<std::string_view>(use_ssl->second)) !=
      false;
  // A port text that parse_port rejects falls back to 993 instead of failing the check.
  const imap::ImapEndpoint endpoint{host, parse_port(port).value_or(993), use_tls};
  // One limit for the whole check, whatever the server sends: a failure then answers with the
  // message of the step that was running.
  imap::ImapOptions options;
  options.connect_timeout = timeout;
  options.read_timeout = timeout;
  options.deadline = std::chrono::steady_clock::now() + timeout;

  auto client = imap::ImapClient::connect(endpoint, options);
  if (!client) {
    // Only the TLS step gets its own message. Every other connect failure is reported as a refused
    // connection, with the client's detail attached.
    if (client.error().step == imap::ImapStep::tls) {
      return {false, "TLS Negotiation Error: " + client.error().detail, std::nullopt};
    }
    return {false, "REAL NETWORK FAILURE: Connection refused by " + host + ". Error: " + client.error().detail,
            std::nullopt};
  }
  if (auto login = (*client)->login(username, password); !login) {
    return {false, "REAL AUTH FAILURE: IMAP Server rejected credentials: " + login.error().detail, std::nullopt};
  }
  // A LOGOUT that fails does not undo a login that worked.
  (void)(*client)->logout();
  // The same label marks success with or without TLS; only the message text differs.
  const std::string label = "imap_handshake_verified";
  if (use_tls) return {true, "REAL CONNECTION ACTIVE: Secure handshake successful with IMAP host " + host + ".", label};
  return {true, "REAL CONNECTION ACTIVE: Handshake successful with IMAP host " + host + ".", label};
}

}  // namespace plumeroute
