#pragma once
// An IMAP server scripted per test, one script per connection in the order they come, on 127.0.0.1 with a free port. The script
// plays the server's side of the dialogue; every byte the client sends is recorded, so a test
// can check the exact transcript, including what was NOT sent. Every wait has a deadline, so a
// client that misbehaves fails the test instead of hanging it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace plumeroute::testing {

class ScriptedPeer {
 public:
  explicit ScriptedPeer(int fd, std::string& transcript) : fd_(fd), transcript_(transcript) {}

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next line from the client, CRLF included; nullopt at its end of stream or after 10 s.
  std::optional<std::string> read_line() {
    for (;;) {
      const std::size_t eol = pending_.find("\r\n");
      if (eol != std::string::npos) {
        std::string line = pending_.substr(0, eol + 2);
        pending_.erase(0, eol + 2);
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }

  // Exactly n bytes (a literal); nullopt if the client stops first.
  std::optional<std::string> read_bytes(std::size_t n) {
    while (pending_.size() < n)
      if (!fill()) return std::nullopt;
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }

  // Reads until the client closes (or 10 s pass); whatever arrives lands in the transcript.
  void drain() {
    while (fill()) {
    }
  }

  // The tag of a command line ("A0001 LOGIN ..." -> "A0001").
  static std::string tag_of(const std::string& line) { return line.substr(0, line.find(' ')); }

  // Sends `piece` every `gap`, as a server that keeps talking without ever answering, until the
  // client hangs up or `limit` passes. True when the client hung up first; the limit is the
  // test's watchdog against a client that would wait for ever.
  bool keep_sending(std::string_view piece, std::chrono::milliseconds gap,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      send(piece);
      const auto next = std::chrono::steady_clock::now() + gap;
      while (std::chrono::steady_clock::now() < next) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
        if (fill(static_cast<int>(wait.count()) + 1) < 0) return true;
      }
    }
    return false;
  }

 private:
  bool fill() { return fill(10'000) > 0; }

  // Waits up to `timeout_ms` for the client's bytes: 1 when some came, 0 when none did, -1 when
  // the client closed the connection.
  int fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready == 0) return 0;
    if (ready < 0) return -1;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    transcript_.append(buf, static_cast<std::size_t>(n));
    pending_.append(buf, static_cast<std::size_t>(n));
    return 1;
  }

  int fd_;
  std::string& transcript_;
  std::string pending_;
};

class ScriptedImapServer {
 public:
  using Script = std::function<void(ScriptedPeer&)>;

  explicit ScriptedImapServer(Script script) : ScriptedImapServer(std::vector<Script>{std::move(script)}) {}

  // One script per connection, in order; the transcript holds every connection's bytes in turn.
  explicit ScriptedImapServer(std::vector<Script> scripts) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 4) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("scripted IMAP server: cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, scripts = std::move(scripts)] {
      for (const auto& script : scripts) {
        if (!serve(script)) return;
      }
    });
  }

  ~ScriptedImapServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }

  ScriptedImapServer(const ScriptedImapServer&) = delete;
  ScriptedImapServer& operator=(const ScriptedImapServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Waits for the script to finish, then returns every byte the client sent.
  std::string transcript() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return transcript_;
  }
  [[nodiscard]] bool connected() {
    transcript();
    return connected_;
  }

 private:
  // Serves one connection; false when none came.
  bool serve(const Script& script) {
    // Waits up to 10 s for the client, in short slices so that a test whose client never
    // connects ends at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) break;
      if (stop_) return false;
    }
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return false;
    connected_ = true;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ScriptedPeer peer(fd, transcript_);
    script(peer);
    ::shutdown(fd, SHUT_WR);
    peer.drain();  // record whatever the client still sends until it closes
    ::close(fd);
    return true;
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  bool connected_ = false;
  std::string transcript_;
  std::thread thread_;
};

}  // namespace plumeroute::testing
