#pragma once
// The byte pipe under the IMAP client: a TCP connection, optionally wrapped by a TLS layer.
//
// Every call blocks its thread for at most the time-out it is given; nothing here starts a
// thread. A Transport is used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace plumeroute::imap {

using SteadyTime = std::chrono::steady_clock::time_point;

// How long one exchange with the server (a greeting, a handshake, a command and its answer) may
// still go on. The allowance runs from the start or from the last sign of progress that the
// caller notes with renew(), and never past `not_after`, however much progress there is. A
// server that keeps talking without moving the exchange on therefore cannot hold it for ever.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds allowance, std::optional<SteadyTime> not_after = std::nullopt);

  // Progress: the allowance starts again from now.
  void renew();
  [[nodiscard]] bool expired() const;
  // What is left for the next wait; zero once expired.
  [[nodiscard]] std::chrono::milliseconds left() const;
  // Why an exchange that ran out of time ended, for the step's error text.
  [[nodiscard]] std::string expired_text() const;

 private:
  [[nodiscard]] SteadyTime end() const;

  std::chrono::milliseconds allowance_;
  std::optional<SteadyTime> not_after_;
  SteadyTime until_;
};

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

  // Reads what is available, at least one byte and at most buffer.size(), taking at most
  // `timeout` in all. Never returns 0: an orderly close is IoFailure::closed.
  [[nodiscard]] virtual std::expected<std::size_t, IoError> read_some(std::span<char> buffer,
                                                                      std::chrono::milliseconds timeout) = 0;
  // Writes every byte, taking at most `timeout` in all: a peer that takes our bytes one at a
  // time cannot stretch it. A caller that writes much cuts it into pieces.
  [[nodiscard]] virtual std::expected<void, IoError> write_all(std::string_view data,
                                                               std::chrono::milliseconds timeout) = 0;
};

// Resolves `host` and tries each of its addresses in turn until one accepts, giving each at most
// `timeout` and none any time past `not_after`. The error names the host, the port and why each
// address failed. (Name resolution itself is the system resolver's and has its own limits.)
[[nodiscard]] std::expected<std::unique_ptr<Transport>, std::string> connect_tcp(
    std::string_view host, std::uint16_t port, std::chrono::milliseconds timeout,
    std::optional<SteadyTime> not_after = std::nullopt);

// Turns a connected transport into a secured one. Swappable so that the protocol code never
// knows which TLS library runs under it.
class TlsLayer {
 public:
  virtual ~TlsLayer() = default;

  // Runs the handshake over `plain` with `host` as the expected server name; `timeout` bounds
  // the whole handshake, however the server spaces its bytes. The result owns `plain`.
  [[nodiscard]] virtual std::expected<std::unique_ptr<Transport>, std::string> secure(
      std::unique_ptr<Transport> plain, std::string_view host, std::chrono::milliseconds timeout) const = 0;
};

// OpenSSL 3 as a client: TLS 1.2 at least, no upper bound; the chain verified against the
// system's trust store (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR are
// honoured) and the certificate matched against the host name or IP address; SNI sent for a
// host name; no client certificate. There is no switch that turns verification off.
[[nodiscard]] std::shared_ptr<const TlsLayer> openssl_tls_layer();

}  // namespace plumeroute::imap
