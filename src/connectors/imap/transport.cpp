/*
 * Opens a TCP connection to an IMAP server and wraps its non-blocking socket as a Transport whose
 * reads and writes are bounded by a time-out. It also supplies the arithmetic of Deadline, which
 * bounds a whole exchange. connect_tcp resolves the host and tries each address through
 * connect_one: a non-blocking connect, a poll for writability, then SO_ERROR. It turns off Nagle
 * on the first socket that connects and hands that socket to TcpTransport, which owns and closes
 * it. All waiting goes through wait_for, polling against a steady-clock deadline fixed once per
 * call, so retries after EINTR or EAGAIN never lengthen the total wait.
 */
#include "connectors/imap/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace plumeroute::imap {
namespace {

using std::chrono::milliseconds;

std::string errno_text(int err) { return std::strerror(err); }

// Converts the time left into poll's int milliseconds. A deadline already passed gives 0, so poll
// returns at once. A span beyond the int range is clamped to the int maximum, so the cast cannot
// overflow. duration_cast truncates: 2.5 s left gives 2500, and 0.9 ms left gives 0.
int poll_timeout_ms(SteadyTime deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 0x7fffffff ? 0x7fffffff : static_cast<int>(left.count());
}

// Waits until `fd` is ready for `events` or the deadline passes. Returns 1 ready, 0 timed out,
// -1 error (errno set).
int wait_for(int fd, short events, SteadyTime deadline) {
  // Only EINTR repeats the loop, and each repeat recomputes the timeout from the same deadline, so
  // an interruption shortens the wait rather than restarting it.
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, poll_timeout_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    return 1;  // readable, writable, or an error/hang-up that the next call reports
  }
}

std::string timeout_text(milliseconds timeout) { return fmt::format("no answer from the server within {} ms", timeout.count()); }

// Owns one connected, non-blocking socket. Each call tries the system call first and polls only
// when it would block, so bytes already buffered are returned without any wait.
class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(int fd) : fd_(fd) {}
  // Closes the descriptor; copying is deleted so exactly one object ever closes it.
  ~TcpTransport() override { ::close(fd_); }
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

  // The deadline is fixed at entry. With a 5000 ms timeout, a wake-up after 3 s whose recv still
  // says EAGAIN leaves only about 2 s for the next poll. An orderly close (recv returns 0) becomes
  // IoFailure::closed, which is how the "never returns 0" contract holds.
  std::expected<std::size_t, IoError> read_some(std::span<char> buffer, milliseconds timeout) override {
    const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return std::unexpected(IoError{IoFailure::closed, "the server closed the connection"});
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoError{IoFailure::failed, errno_text(errno)});
      // After poll reports ready, the loop calls recv again, and that call reports any socket
      // error or hang-up that woke the poll.
      const int ready = wait_for(fd_, POLLIN, deadline);
      if (ready == 0) return std::unexpected(IoError{IoFailure::timed_out, timeout_text(timeout)});
      if (ready < 0) return std::unexpected(IoError{IoFailure::failed, errno_text(errno)});
    }
  }

  // Each successful send drops the accepted prefix, and the single deadline caps the total,
  // however small the pieces the peer accepts. Empty data returns success without a system call.
  std::expected<void, IoError> write_all(std::string_view data, milliseconds timeout) override {
    const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
    while (!data.empty()) {
      // MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE for the process.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        // A vanished peer is reported as closed rather than failed, matching what read_some
        // reports for an orderly close.
        if (errno == EPIPE || errno == ECONNRESET)
          return std::unexpected(IoError{IoFailure::closed, "the server closed the connection"});
        return std::unexpected(IoError{IoFailure::failed, errno_text(errno)});
      }
      const int ready = wait_for(fd_, POLLOUT, deadline);
      if (ready == 0)
        return std::unexpected(IoError{IoFailure::timed_out, fmt::format("the server did not take our data within {} ms", timeout.count())});
      if (ready < 0) return std::unexpected(IoError{IoFailure::failed, errno_text(errno)});
    }
    return {};
  }

 private:
  int fd_;
};

// Gives the printable IPv4 or IPv6 address for error texts. For any other family the zeroed buffer
// stays untouched and the result is an empty string.
std::string address_text(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  } else if (addr->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
  }
  return text;
}

// One connection attempt; returns the connected socket or -1 with the reason in `why`.
int connect_one(const addrinfo& ai, milliseconds timeout, std::string& why) {
  // SOCK_NONBLOCK lets connect return at once so its wait can be bounded, and the socket stays
  // non-blocking for TcpTransport, which relies on EAGAIN. SOCK_CLOEXEC keeps the descriptor out
  // of programs started by exec.
  const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) {
    why = errno_text(errno);
    return -1;
  }
  // A connect can finish immediately. EINPROGRESS or EINTR means it goes on in the background, and
  // its outcome is read from SO_ERROR once the socket is writable.
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS && errno != EINTR) {
    why = errno_text(errno);
    ::close(fd);
    return -1;
  }
  const int ready = wait_for(fd, POLLOUT, std::chrono::steady_clock::now() + timeout);
  if (ready <= 0) {
    why = ready == 0 ? fmt::format("timed out after {} ms", timeout.count()) : errno_text(errno);
    ::close(fd);
    return -1;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // Writability alone does not mean success, because a refused connection also becomes writable.
  // SO_ERROR holds the real outcome, and a failing getsockopt reports its own errno instead.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
  if (err != 0) {
    why = errno_text(err);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// until_ starts at construction time plus the allowance; not_after_ never moves.
Deadline::Deadline(milliseconds allowance, std::optional<SteadyTime> not_after)
    : allowance_(allowance), not_after_(not_after), until_(std::chrono::steady_clock::now() + allowance) {}

void Deadline::renew() { until_ = std::chrono::steady_clock::now() + allowance_; }

// Example: allowance 30 s renewed at t=100 s gives until_ = 130 s; with not_after at 120 s the end
// is 120 s.
SteadyTime Deadline::end() const { return not_after_ ? std::min(until_, *not_after_) : until_; }

bool Deadline::expired() const { return std::chrono::steady_clock::now() >= end(); }

milliseconds Deadline::left() const {
  const auto left = end() - std::chrono::steady_clock::now();
  // ceil turns 0.3 ms left into 1 ms, so a deadline that has not expired never reports zero.
  return left.count() <= 0 ? milliseconds{0} : std::chrono::ceil<milliseconds>(left);
}

std::string Deadline::expired_text() const {
  // Names the fixed cut-off when it is the earlier bound (a tie counts as the cut-off), otherwise
  // the per-step allowance.
  if (not_after_ && *not_after_ <= until_) return "the time allowed for the whole exchange with the server ran out";
  return fmt::format("no answer from the server within {} ms", allowance_.count());
}

// An empty host is rejected before resolution. AF_UNSPEC lets the resolver return both IPv4 and
// IPv6 addresses in its own order, and the unique_ptr frees the list on every return path.
std::expected<std::unique_ptr<Transport>, std::string> connect_tcp(std::string_view host, std::uint16_t port,
                                                                   milliseconds timeout,
                                                                   std::optional<SteadyTime> not_after) {
  const std::string host_text(host);
  const std::string port_text = std::to_string(port);
  const std::string where = fmt::format("{}:{}", host_text, port);
  if (host_text.empty()) return std::unexpected(fmt::format("cannot connect to {}: no host name", where));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the reason is in errno, not in gai_strerror.
    return std::unexpected(fmt::format("cannot resolve {}: {}", host_text,
                                       rc == EAI_SYSTEM ? errno_text(errno) : std::string(::gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

  std::string failures;
  for (const addrinfo* ai = addresses.get(); ai != nullptr; ai = ai->ai_next) {
    std::string why;
    // A fresh Deadline per address gives each attempt the full timeout, clipped by not_after. With
    // a 10 s timeout and not_after 4 s away, the first address gets 4 s. Once not_after has
    // passed, the wait is 0 and an unfinished connect fails as "timed out after 0 ms".
    const milliseconds wait = Deadline(timeout, not_after).left();
    const int fd = connect_one(*ai, wait, why);
    if (fd >= 0) {
      // IMAP is a dialogue of whole commands, each written when it is complete: Nagle's
      // algorithm would hold back the end of one (the CRLF after an APPEND's literal) until
      // the server's delayed acknowledgement, some 40 ms per message.
      const int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // A setsockopt failure is ignored; the socket is handed over either way.
      return std::make_unique<TcpTransport>(fd);
    }
    if (!failures.empty()) failures += "; ";
    failures += address_text(ai->ai_addr) + ": " + why;
  }
  return std::unexpected(fmt::format("cannot connect to {}: {}", where, failures));
}

}  // namespace plumeroute::imap
