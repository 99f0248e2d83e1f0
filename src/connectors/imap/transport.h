#pragma once
// The byte pipe under the IMAP client: a TCP connection, optionally wrapped by a TLS layer.
//
// Every call blocks its thread for at most the time-out it is given; nothing here starts a
// thread. A Transport is used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace plumeroute::imap {

enum class IoFailure {
  closed,     // the peer closed the connection
  timed_out,  // nothing moved within the time-out
  failed,     // a socket or TLS error
};

struct IoError {
  IoFailure kind = IoFailure::failed;
  std::string text;  // what happened, for the step's error message
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Reads what is available, at least one byte and at most buffer.size(), waiting at most
  // `timeout` for the first byte. Never returns 0: an orderly close is IoFailure::closed.
  [[nodiscard]] virtual std::expected<std::size_t, IoError> read_some(std::span<char> buffer,
                                                                      std::chrono::milliseconds timeout) = 0;
  // Writes every byte; `timeout` bounds each wait for the peer to take more.
  [[nodiscard]] virtual std::expected<void, IoError> write_all(std::string_view data,
                                                               std::chrono::milliseconds timeout) = 0;
};

// Resolves `host` and tries each of its addresses in turn until one accepts, giving each at most
// `timeout`. The error names the host, the port and why each address failed.
[[nodiscard]] std::expected<std::unique_ptr<Transport>, std::string> connect_tcp(std::string_view host,
                                                                               std::uint16_t port,
                                                                               std::chrono::milliseconds timeout);

// Turns a connected transport into a secured one. Swappable so that the protocol code never
// knows which TLS library runs under it.
class TlsLayer {
 public:
  virtual ~TlsLayer() = default;

  // Runs the handshake over `plain` with `host` as the expected server name; `timeout` bounds
  // each wait for the server during the handshake. The result owns `plain`.
  [[nodiscard]] virtual std::expected<std::unique_ptr<Transport>, std::string> secure(
      std::unique_ptr<Transport> plain, std::string_view host, std::chrono::milliseconds timeout) const = 0;
};

// OpenSSL 3 as a client: TLS 1.2 at least, no upper bound; the chain verified against the
// system's trust store (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR are
// honoured) and the certificate matched against the host name or IP address; SNI sent for a
// host name; no client certificate. There is no switch that turns verification off.
[[nodiscard]] std::shared_ptr<const TlsLayer> openssl_tls_layer();

}  // namespace plumeroute::imap
