#pragma once
// FakeHttpServer: a scripted HTTP/1.1 server for tests, on 127.0.0.1 at a free port, served by
// cpp-httplib on its own threads inside the test process.
//
//   FakeHttpServer server;
//   server.on("GET", "/v1.0/me", FakeResponse::json(200, R"({"id":"u1"})"));
//   server.queue("POST", "/token", {FakeResponse{.status = 503}, FakeResponse::json(200, "{}")});
//   client.get(server.base_url() + "/v1.0/me");
//   EXPECT_EQ(server.requests("GET", "/v1.0/me").size(), 1u);
//
// Routes match the method exactly and the raw path as it came on the wire (percent-escapes
// undecoded, no query). A route path ending in "*" matches every path with that prefix. When
// several routes match, the one added last wins, so a test can override a fake's default route.
// A request no route matches gets 404 with the body "no route for {method} {path}" (it is
// recorded like every other). Every request is recorded before it is answered.
//
// Handlers run on the server's threads, several at once; they must be thread-safe. The server
// stops, and waits for its threads, on destruction.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/test_tls.h"

namespace plumeroute::fakes {

// Decodes %XX escapes (a malformed escape is kept as it stands); with plus_is_space, "+" is a
// space, as in a query or form body.
std::string percent_decode(std::string_view text, bool plus_is_space);

struct RecordedRequest {
  std::string method;
  // The raw path and the raw query string (without "?"), as received.
  std::string path;
  std::string query;
  // Names as received; ordered by name, case-insensitively (cpp-httplib keeps no arrival order).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The client's port of the connection it came on: equal ports mean a reused connection.
  int client_port = 0;

  // The first value of a header, compared without regard to case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The first value of a query parameter, percent-decoded ("+" read as a space).
  [[nodiscard]] std::optional<std::string> query_param(std::string_view name) const;
  // The path with percent-escapes decoded.
  [[nodiscard]] std::string decoded_path() const;
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "text/plain";
  // Misbehaviours:
  // close the connection without sending anything (the client sees no status);
  bool drop_connection = false;
  // send the status and headers announcing the whole body, then only the first half of it, and
  // close (the client sees a status but cannot read the body).
  bool truncate_body = false;
  // A body produced while the answer goes out (in place of `body`): the producer calls `write`
  // for each piece, which blocks while the client does not read and returns false once the
  // client has gone. Returning false from the producer closes the connection mid-body. The
  // body is sent with `content_length` announced, or in the chunked coding when it is empty.
  using BodyWriter = std::function<bool(std::string_view piece)>;
  std::function<bool(const BodyWriter& write)> produce_body;
  std::optional<std::size_t> content_length;

  [[nodiscard]] static FakeResponse json(int status, std::string body);
  [[nodiscard]] static FakeResponse text(int status, std::string body);
  FakeResponse& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

using FakeHandler = std::function<FakeResponse(const RecordedRequest&)>;

class FakeHttpServer {
 public:
  // Listens at once; requests may be sent as soon as the constructor returns.
  FakeHttpServer();
  // The same over TLS with this certificate: base_url() is "https://127.0.0.1:{port}".
  explicit FakeHttpServer(const TestTlsFiles& tls);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // "http://127.0.0.1:{port}" (or "https://..."), without a trailing "/".
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] int port() const;

  // Answers every matching request by calling `handler`.
  void on(std::string method, std::string path, FakeHandler handler);
  // Answers every matching request with the same response.
  void on(std::string method, std::string path, FakeResponse response);
  // Answers matching requests with `responses` in turn; once they are used up, the last one is
  // repeated.
  void queue(std::string method, std::string path, std::vector<FakeResponse> responses);

  // Every request received so far, in arrival order.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // Those with this method and raw path (a "*" at the end matches a prefix).
  [[nodiscard]] std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  [[nodiscard]] std::size_t request_count() const;
  void clear_requests();
  // Waits until at least `count` requests have arrived; false when `timeout` passed first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plumeroute::fakes
