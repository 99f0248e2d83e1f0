/*
 * Exercises the HTTP client against an in-process fake server in three groups: plain value
 * helpers, the bare transport from make_plain_http_client, and the layered client from
 * build_http_client or an explicit layer list. The transport tests check what reaches the server,
 * what is refused before any connection, how a missing status differs from a cut body, time-outs,
 * connection reuse across copies and threads, and certificate trust. The layer tests drive a fake
 * or step clock, so 429 throttling, the deadline shared between clients, server-error retries and
 * body sharing are checked without real waiting.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/http_client.h"
#include "core/log.h"
#include "fakes/http_fake.h"
#include "fakes/test_tls.h"
#include "support/temp_dir.h"

namespace plumeroute {
namespace {

using namespace std::chrono_literals;
using fakes::FakeHttpServer;
using fakes::FakeResponse;
using ::testing::ElementsAre;

// Builds a request with empty headers and default options. The body defaults to an empty HttpBody,
// and the callers below also pass a string literal, a std::string or a shared string pointer.
HttpRequest make_request(std::string method, std::string url, HttpBody body = {}) {
  return HttpRequest{.method = std::move(method), .url = std::move(url), .headers = {}, .body = std::move(body), .options = {}};
}

// A body handed out in pieces, as a file read while it is sent.
class PiecesStream final : public HttpBodyStream {
 public:
  PiecesStream(std::vector<std::string> pieces, bool announce_size) : pieces_(std::move(pieces)), announce_(announce_size) {}
  // Copies at most buffer.size() bytes from the current piece, so a small buffer splits a piece
  // across calls; for example, the piece "second" read with a 4-byte buffer yields "seco" and then
  // "nd". It returns 0 once every piece is used up, which ends the body. It returns an error when
  // the current piece is the literal "!fail", simulating a read failure midway.
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    if (next_ == pieces_.size()) return 0;
    if (pieces_[next_] == "!fail") return std::unexpected(std::string("disk gone"));
    const auto& piece = pieces_[next_];
    const auto n = std::min(buffer.size(), piece.size() - offset_);
    std::copy_n(piece.data() + offset_, n, buffer.data());
    offset_ += n;
    // The piece index and the offset advance together, so the next read starts at the first byte
    // of the next piece.
    if (offset_ == piece.size()) ++next_, offset_ = 0;
    return n;
  }
  // Reports the summed piece lengths only when asked. This lets a test send the same body with a
  // known length or with none.
  std::optional<std::uint64_t> size() const override {
    if (!announce_) return std::nullopt;
    std::uint64_t total = 0;
    for (const auto& p : pieces_) total += p.size();
    return total;
  }

 private:
  std::vector<std::string> pieces_;
  bool announce_;
  // next_ indexes the current piece, and offset_ counts the bytes already copied from it.
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
};

// Wraps pieces as a streamed body. Such a body is read once and cannot be cloned, which the clone
// and retry tests rely on.
HttpBody streamed(std::vector<std::string> pieces, bool announce_size = false) {
  return HttpBody::from_stream(std::make_unique<PiecesStream>(std::move(pieces), announce_size));
}

// Finds a loopback port with nothing listening. Binding to port 0 lets the kernel pick a free
// port, getsockname reports which one, and closing the socket frees it, so a later connect there
// is refused.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  // sin_port is in network byte order, hence ntohs.
  return ntohs(addr.sin_port);
}

// ---------------------------------------------------------------------------------------------
// Plain values

TEST(HttpStatusText, StandardPhrasesAndUnknownCodes) {
  // Known codes get their standard reason phrase. Codes without one, such as 0, 299 or 599, get
  // the placeholder text instead.
  const std::pair<int, const char*> cases[] = {
      {200, "200 OK"},           {400, "400 Bad Request"},           {401, "401 Unauthorized"},
      {404, "404 Not Found"},    {429, "429 Too Many Requests"},     {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"}, {418, "418 I'm a teapot"},   {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"}, {0, "0 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text) << code;
}

TEST(RetryAfter, OnlyPlainUnsignedIntegersAreRead) {
  // Only digit runs with at most one leading plus are read. A value one above UINT64_MAX, a minus
  // sign, a fraction, surrounding spaces and the date form all give nullopt, which the throttle
  // tests below turn into a 5s wait.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"120", 120},
      {"+7", 7},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // overflows
      {"-1", std::nullopt},
      {"7.5", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++7", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(parse_retry_after_seconds(value), expected) << value;
}

TEST(HttpRequest, CloneSharesBytesAndRefusesStreams) {
  auto request = make_request("PUT", "http://h/x", "abc");
  request.header("A", "1");
  // Cloning a byte body shares the same buffer, as the equal data pointers show, so a resend
  // copies no body bytes.
  const auto copy = request.try_clone();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->body.bytes(), "abc");
  EXPECT_EQ(copy->body.bytes().data(), request.body.bytes().data());
  EXPECT_EQ(copy->headers.at(0).value, "1");
  // A streamed body can be read only once, so try_clone returns nothing for it.
  EXPECT_FALSE(make_request("PUT", "http://h/x", streamed({"a"})).try_clone());
  // A default-constructed body reads as empty bytes.
  EXPECT_EQ(HttpBody().bytes(), "");
}

// ---------------------------------------------------------------------------------------------
// The transport against the fake server

TEST(HttpClientTransport, SendsMethodHeadersAndBodyAsGiven) {
  FakeHttpServer server;
  server.on("PUT", "/upload/*", FakeResponse::json(201, R"({"ok":true})").header("X-Trace", "t1"));
  const auto client = make_plain_http_client(10s);

  // The path has a raw space and the query carries percent-escaped bytes. The body starts with
  // NUL, so it is built with an explicit length of 6.
  auto request = make_request("PUT", server.base_url() + "/upload/a b.pdf?x=1&y=%C3%A9", std::string("\0bytes", 6));
  request.header("Content-Range", "bytes 0-5/6").header("Authorization", "Bearer ");
  const auto result = client.send(std::move(request));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->body, R"({"ok":true})");
  // Header lookup on the response ignores case.
  EXPECT_EQ(result->header("x-trace"), "t1");
  EXPECT_EQ(result->header("CONTENT-TYPE"), "application/json");
  EXPECT_FALSE(result->header("Retry-After"));

  const auto seen = server.requests("PUT", "/upload/*");
  ASSERT_EQ(seen.size(), 1u);
  // The server sees the space escaped as %20 and the query value decoded back to raw bytes.
  EXPECT_EQ(seen[0].path, "/upload/a%20b.pdf");
  EXPECT_EQ(seen[0].query_param("y"), "\xC3\xA9");
  EXPECT_EQ(seen[0].body, std::string("\0bytes", 6));
  EXPECT_EQ(seen[0].header("Content-Range"), "bytes 0-5/6");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer");  // empty value after the scheme, trimmed
  // Nothing the caller did not ask for: no form content type, no 100-continue.
  EXPECT_FALSE(seen[0].header("Content-Type"));
  EXPECT_FALSE(seen[0].header("Expect"));
}

TEST(HttpClientTransport, StreamsABodyWithOrWithoutKnownLength) {
  FakeHttpServer server;
  server.on("POST", "/in", FakeResponse::text(200, "got"));
  const auto client = make_plain_http_client(10s);
  // Runs once with a known length and once without. The server receives the same joined body
  // either way, and only the unknown-length send carries Transfer-Encoding.
  for (const bool announce : {true, false}) {
    server.clear_requests();
    const auto result = client.send(make_request("POST", server.base_url() + "/in", streamed({"first,", "second"}, announce)));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status, 200);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "first,second");
    EXPECT_EQ(seen[0].header("Transfer-Encoding").has_value(), !announce);
  }
  // The second piece makes read fail. The send then fails with kind other and keeps the stream's
  // own message.
  const auto failed = client.send(make_request("POST", server.base_url() + "/in", streamed({"a", "!fail"})));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, HttpErrorKind::other);
  EXPECT_THAT(failed.error().message, ::testing::HasSubstr("disk gone"));
}

TEST(HttpClientTransport, RefusesUnsafeRequestsBeforeSending) {
  FakeHttpServer server;
  server.on("GET", "/*", FakeResponse::text(200, "no"));
  const auto client = make_plain_http_client(10s);
  const auto base = server.base_url();
  struct Case {
    const char* what;
    std::string method;
    std::string url;
    HttpHeaders headers;
  };
  // Each case carries one defect that must be caught before any connection is made: a control byte
  // in a header value, a malformed header name, a scheme other than http or https, a line break in
  // the URL, or a space in the method.
  const Case cases[] = {
      {"CR LF in a header value", "GET", base + "/a", {{"Authorization", "Bearer x\r\nX-Injected: 1"}}},
      {"LF alone", "GET", base + "/a", {{"X-A", "a\nb"}}},
      {"CR alone", "GET", base + "/a", {{"X-A", "a\rb"}}},
      {"NUL", "GET", base + "/a", {{"X-A", std::string("a\0b", 3)}}},
      {"header name with a space", "GET", base + "/a", {{"X A", "1"}}},
      {"header name with a colon", "GET", base + "/a", {{"X-A:", "1"}}},
      {"empty header name", "GET", base + "/a", {{"", "1"}}},
      {"file URL", "GET", "file:///etc/passwd", {}},
      {"ftp URL", "GET", "ftp://127.0.0.1/x", {}},
      {"no scheme", "GET", "127.0.0.1/x", {}},
      {"CR LF in the URL", "GET", base + "/a\r\nX-Injected: 1", {}},
      {"method with a space", "GET /evil", base + "/a", {}},
  };
  for (const auto& c : cases) {
    auto request = make_request(c.method, c.url);
    request.headers = c.headers;
    const auto result = client.send(std::move(request));
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind, HttpErrorKind::invalid_request) << c.what;
    // These failures are invalid_request and not transient, so a retry layer does not send them
    // again.
    EXPECT_FALSE(result.error().is_transient()) << c.what;
  }
  // The zero count shows that every check ran before anything was sent.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClientTransport, FollowsRedirectsOnlyToHttpAndHttps) {
  FakeHttpServer server;
  server.on("GET", "/moved", FakeResponse{.status = 302}.header("Location", "/final"));
  server.on("GET", "/final", FakeResponse::text(200, "here"));
  server.on("GET", "/to-file", FakeResponse{.status = 302}.header("Location", "file:///etc/passwd"));
  const auto client = make_plain_http_client(10s);

  const auto followed = client.get(server.base_url() + "/moved");
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "here");

  // A Location pointing at a file URL is not followed, and the failure is not transient, so
  // retries stop.
  const auto refused = client.get(server.base_url() + "/to-file");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().is_transient());
}

TEST(HttpClientTransport, TellsNoStatusFromUnreadableBody) {
  FakeHttpServer server;
  // drop_connection closes without any answer. truncate_body sends the 200 status and then less
  // than the full body.
  server.on("GET", "/drop", FakeResponse{.drop_connection = true});
  server.on("GET", "/cut", [](const fakes::RecordedRequest&) {
    auto response = FakeResponse::text(200, std::string(4000, 'x'));
    response.truncate_body = true;
    return response;
  });

  const auto dropped = make_plain_http_client(10s).get(server.base_url() + "/drop");
  ASSERT_FALSE(dropped);
  // With no status at all, the send itself fails with kind closed.
  EXPECT_EQ(dropped.error().kind, HttpErrorKind::closed) << dropped.error().message;

  const auto cut = make_plain_http_client(10s).get(server.base_url() + "/cut");
  ASSERT_TRUE(cut) << cut.error().message;
  EXPECT_EQ(cut->status, 200);
  // Once a status has arrived, the result succeeds and the body failure is kept in body_error,
  // marked transient. text() then yields nothing, and text_or_empty gives an empty string.
  ASSERT_TRUE(cut->body_error);
  EXPECT_TRUE(cut->body_error->is_transient());
  EXPECT_FALSE(cut->text());
  EXPECT_EQ(cut->text_or_empty(), "");

  const auto refused = make_plain_http_client(10s).get("http://127.0.0.1:" + std::to_string(closed_port()) + "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::connect);
}

TEST(HttpClientTransport, TotalTimeOutEndsASlowAnswer) {
  FakeHttpServer server;
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  server.on("GET", "/slow", [&](const fakes::RecordedRequest&) {
    std::unique_lock lock(mutex);
    // The handler blocks until release is set, for at most 10s, so the 200ms client time-out fires
    // first. The test then frees the server thread.
    cv.wait_for(lock, 10s, [&] { return release; });
    return FakeResponse::text(200, "late");
  });
  const auto result = make_plain_http_client(200ms).get(server.base_url() + "/slow");
  {
    // release is set under the mutex before notify_all, so the handler cannot check the flag and
    // then miss the wake-up.
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::timeout);
}

TEST(HttpClientTransport, CopiesShareConnectionsAcrossThreads) {
  FakeHttpServer server;
  server.on("GET", "/n", FakeResponse::text(200, "n"));
  const auto client = make_plain_http_client(10s);
  const HttpClient copy = client;  // NOLINT: a copy is the point
  ASSERT_TRUE(client.get(server.base_url() + "/n"));
  std::thread([&] { ASSERT_TRUE(copy.get(server.base_url() + "/n")); }).join();
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The copy's request, sent from another thread, arrives from the same client port, so the
  // connection was reused.
  EXPECT_EQ(seen[0].client_port, seen[1].client_port);

  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Six threads each send ten requests through one copy, and all 60 must succeed.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        const auto result = copy.get(server.base_url() + "/n");
        if (result && result->status == 200 && result->body == "n") ++ok;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), 60);
}

TEST(HttpClientTransport, TrustsOnlyTheCertificateStore) {
  TempDir dir;
  const auto tls = fakes::make_test_tls_files(dir.path());
  FakeHttpServer server(tls);
  server.on("GET", "/s", FakeResponse::text(200, "secure"));
  const char* saved = std::getenv("SSL_CERT_FILE");
  // The current value is saved so it can be restored afterwards and other tests see it unchanged.
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;

  ::unsetenv("SSL_CERT_FILE");
  // With no SSL_CERT_FILE, the test certificate is not trusted. Each client is made after the
  // variable is set for its case.
  const auto untrusted = make_plain_http_client(10s).get(server.base_url() + "/s");
  ::setenv("SSL_CERT_FILE", tls.cert_pem.c_str(), 1);
  const auto trusted = make_plain_http_client(10s).get(server.base_url() + "/s");
  if (previous) {
    ::setenv("SSL_CERT_FILE", previous->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }

  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, HttpErrorKind::other) << untrusted.error().message;
  EXPECT_FALSE(untrusted.error().is_transient());
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_EQ(trusted->body, "secure");
  // The untrusted attempt fails with kind other and is not transient. A count of 1 shows it never
  // delivered a request.
  EXPECT_EQ(server.request_count(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The layers

class HttpLayers : public ::testing::Test {
 protected:
  // The throttle deadline is global and outlives any one client, so it is cleared before and after
  // each test.
  void SetUp() override { reset_global_throttle_for_tests(); }
  void TearDown() override { reset_global_throttle_for_tests(); }

  // Returns the messages captured under the engine channel, where the 429 and throttle warnings
  // are logged.
  std::vector<std::string> warnings() const { return capture_.messages("engine"); }

  // The fake clock records sleeps instead of waiting, so retry delays can be read back.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  FakeHttpServer server_;
  LogCapture capture_;
};

TEST_F(HttpLayers, A429StormGivesSixSendsEachAfterTheWaitItAskedFor) {
  server_.on("GET", "/busy", FakeResponse::text(429, "slow down").header("Retry-After", "30"));
  const auto result = build_http_client(clock_).get(server_.base_url() + "/busy");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 429);
  EXPECT_EQ(result->body, "slow down");
  std::vector<std::string> expected;
  // Warnings run from retry 1/5 to 5/5. The sixth 429 is then returned as a result, not as an
  // error.
  for (int k = 1; k <= 5; ++k) {
    expected.push_back("Received 429 Too Many Requests. Throttling globally for 30s (retry " + std::to_string(k) + "/5)");
  }
  EXPECT_EQ(warnings(), expected);

  // The retry layer hands every 429 straight to the throttle: one send per pass, and between
  // two sends always the full 30 seconds the service asked for, never a short random wait.
  const auto sends = server_.requests("GET", "/busy");
  // Six sends are the first one plus five retries, with five 30s sleeps between them.
  ASSERT_EQ(sends.size(), 6u);
  EXPECT_THAT(clock_->sleeps(), ElementsAre(30s, 30s, 30s, 30s, 30s));
}

TEST_F(HttpLayers, RetryAfterFormsSetTheSharedWait) {
  struct Case {
    std::optional<std::string> retry_after;
    std::chrono::seconds wait;
  };
  // Parsable values set the wait directly. Anything unparsable or absent falls back to 5s, and
  // 86400 is capped at 3600s.
  const Case cases[] = {
      {"120", 120s}, {"+7", 7s}, {"0", 0s}, {"7.5", 5s}, {"-1", 5s}, {"Wed, 21 Oct 2015 07:28:00 GMT", 5s},
      {std::nullopt, 5s}, {"86400", 3600s},  // a day counts as the longest honoured wait, an hour
  };
  // The throttle alone, so each 429 reaches it directly.
  const HttpClient client(HttpClientOptions{.timeout = 10s}, {std::make_shared<GlobalThrottleMiddleware>(clock_)});
  for (const auto& c : cases) {
    // Each case resets the deadline and uses a fresh server and capture, so nothing carries over
    // between cases.
    reset_global_throttle_for_tests();
    LogCapture capture;
    FakeHttpServer server;
    auto busy = FakeResponse::text(429, "");
    if (c.retry_after) busy.header("Retry-After", *c.retry_after);
    server.queue("GET", "/x", {busy, FakeResponse::text(200, "ok")});
    const auto before = clock_->monotonic_now();
    const auto sleeps_before = clock_->sleeps().size();

    const auto result = client.get(server.base_url() + "/x");
    ASSERT_TRUE(result && result->status == 200) << c.wait.count();
    // The deadline is the clock reading taken before the send plus the wait; for "120" that is
    // before + 120s. The one new recorded sleep equals that same wait.
    EXPECT_EQ(global_throttle_until(), before + c.wait);
    const auto sleeps = clock_->sleeps();
    ASSERT_EQ(sleeps.size(), sleeps_before + 1);
    EXPECT_EQ(sleeps.back(), c.wait);
    EXPECT_THAT(capture.messages("engine"),
                ElementsAre("Received 429 Too Many Requests. Throttling globally for " + std::to_string(c.wait.count()) +
                            "s (retry 1/5)"));
    EXPECT_EQ(server.request_count(), 2u);
  }
}

// Time moves only when told; the first sleep of `held` blocks until released, so a test can act
// while a call is waiting out a 429.
class StepClock final : public Clock {
 public:
  // held is the one sleep length that blocks instead of advancing time.
  explicit StepClock(Duration held) : held_(held) {}
  SystemTime utc_now() const override { return SystemTime{} + now(); }
  LocalTime local_now() const override { return LocalTime{now()}; }
  MonotonicTime monotonic_now() const override { return MonotonicTime{} + std::chrono::hours{1} + now(); }
  // The first sleep of exactly held_ sets holding_, wakes wait_until_holding and blocks until
  // release, without adding to elapsed time. Every other positive sleep advances the clock at
  // once, and zero or negative sleeps are ignored.
  void sleep_for(Duration d) override {
    std::unique_lock lock(mutex_);
    if (d == held_ && !holding_used_) {
      holding_used_ = true;
      holding_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      holding_ = false;
      return;
    }
    if (d > Duration::zero()) elapsed_ += d;
  }
  void advance(Duration d) {
    std::lock_guard lock(mutex_);
    elapsed_ += d;
  }
  // Returns false if no held sleep starts within 10s, so a failing test does not hang.
  bool wait_until_holding() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // now() takes the lock because sleep_for and advance change elapsed_ from other threads. mutex_
  // is mutable so the const time methods can lock it.
  Duration now() const {
    std::lock_guard lock(mutex_);
    return elapsed_;
  }
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Duration held_;
  Duration elapsed_{0};
  // holding_used_ makes only the first matching sleep block. Later sleeps of the same length just
  // advance time.
  bool holding_used_ = false;
  bool holding_ = false;
  bool released_ = false;
};

TEST_F(HttpLayers, ALaterShorterRetryAfterMovesTheDeadlineEarlier) {
  auto clock = std::make_shared<StepClock>(60s);
  const HttpClient client(HttpClientOptions{}, {std::make_shared<GlobalThrottleMiddleware>(clock)});
  server_.queue("GET", "/a", {FakeResponse::text(429, "").header("Retry-After", "60"), FakeResponse::text(200, "")});
  // /b was already on its way when /a got its 429; it is answered once /a is waiting.
  std::atomic<int> b_calls{0};
  // The first /b call blocks in the server until /a's caller is sleeping out its 60s, then answers
  // 429 with Retry-After 1. Later /b calls succeed.
  server_.on("GET", "/b", [&](const fakes::RecordedRequest&) {
    if (b_calls++ > 0) return FakeResponse::text(200, "");
    EXPECT_TRUE(clock->wait_until_holding());
    return FakeResponse::text(429, "").header("Retry-After", "1");
  });

  HttpResult b;
  std::thread b_caller([&] { b = client.get(server_.base_url() + "/b"); });
  // /b is seen at the server before /a is sent, so /a's 429 arrives while /b is still unanswered.
  ASSERT_TRUE(server_.wait_for_requests(1));
  HttpResult a;
  std::thread a_caller([&] { a = client.get(server_.base_url() + "/a"); });
  // /b's 1s wait is an ordinary step-clock sleep that advances time by 1s. The deadline it set,
  // now + 1s, has therefore already passed when /b resends.
  b_caller.join();
  ASSERT_TRUE(b && b->status == 200);
  // The one-second wait replaced the sixty-second one; it has passed, so /b went again at once.
  const auto deadline = global_throttle_until();
  ASSERT_TRUE(deadline);
  EXPECT_EQ(*deadline, clock->monotonic_now());
  EXPECT_THAT(warnings(), ElementsAre("Received 429 Too Many Requests. Throttling globally for 60s (retry 1/5)",
                                      "Received 429 Too Many Requests. Throttling globally for 1s (retry 1/5)"));
  // /a is released from its held 60s sleep only after the checks. It then resends and gets its
  // queued 200.
  clock->release();
  a_caller.join();
  ASSERT_TRUE(a && a->status == 200);
}

TEST_F(HttpLayers, ASecondClientWaitsForTheSharedDeadline) {
  auto clock = std::make_shared<StepClock>(120s);
  const auto busy = FakeResponse::text(429, "").header("Retry-After", "120");
  server_.queue("GET", "/a", {busy, FakeResponse::text(200, "a")});
  server_.on("GET", "/b", FakeResponse::text(200, "b"));

  HttpResult first;
  // The first client gets 429 with Retry-After 120 and blocks in its held 120s sleep.
  std::thread caller([&] { first = build_http_client(clock).get(server_.base_url() + "/a"); });
  ASSERT_TRUE(clock->wait_until_holding());
  // Moving 30s on leaves 90s until the shared deadline.
  clock->advance(30s);

  HttpResult second;
  // A separately built client sees that deadline and sleeps 90000ms before sending /b. That sleep
  // is not the held length, so it only advances the clock and the call returns.
  std::thread([&] { second = build_http_client(clock).get(server_.base_url() + "/b"); }).join();
  ASSERT_TRUE(second && second->status == 200);
  EXPECT_EQ(server_.requests("GET", "/a").size(), 1u);  // the first call is still waiting

  clock->release();
  caller.join();
  ASSERT_TRUE(first && first->status == 200);
  EXPECT_THAT(warnings(), ElementsAre("Received 429 Too Many Requests. Throttling globally for 120s (retry 1/5)",
                                      "Global throttle active. Sleeping for 90000ms..."));
}

TEST_F(HttpLayers, ServerErrorsAreRetriedThreeTimesWithoutThrottling) {
  server_.on("GET", "/down", FakeResponse::text(503, "down"));
  server_.on("GET", "/missing", FakeResponse::text(404, "no"));
  const auto client = build_http_client(clock_);

  const auto down = client.get(server_.base_url() + "/down");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  // Four sends of the 503 are one plus three retries, each after a sleep. There is no warning and
  // no global deadline, because only 429 engages the throttle.
  EXPECT_EQ(server_.requests("GET", "/down").size(), 4u);
  EXPECT_EQ(clock_->sleeps().size(), 3u);
  EXPECT_TRUE(warnings().empty());
  EXPECT_FALSE(global_throttle_until());

  const auto missing = client.get(server_.base_url() + "/missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // A 404 is returned after a single send.
  EXPECT_EQ(server_.requests("GET", "/missing").size(), 1u);
}

TEST_F(HttpLayers, TransientTransportFailuresAreRetried) {
  // A dropped connection counts as transient, so one sleep and a resend get the 200.
  server_.queue("GET", "/flaky", {FakeResponse{.drop_connection = true}, FakeResponse::text(200, "fine")});
  const auto result = build_http_client(clock_).get(server_.base_url() + "/flaky");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->body, "fine");
  EXPECT_EQ(server_.requests("GET", "/flaky").size(), 2u);
  EXPECT_EQ(clock_->sleeps().size(), 1u);

  // Nobody listening: four attempts, then the connect failure as it came.
  const auto refused = build_http_client(clock_).get("http://127.0.0.1:" + std::to_string(closed_port()) + "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::connect);
  // Sleeps accumulate on the shared fake clock: one from the flaky call plus three from the
  // refused one.
  EXPECT_EQ(clock_->sleeps().size(), 1u + 3u);
}

TEST_F(HttpLayers, RefusedRequestsAreNotRetried) {
  const auto client = build_http_client(clock_);
  auto streaming = make_request("PUT", server_.base_url() + "/up", streamed({"chunk"}));
  const auto refused_stream = client.send(std::move(streaming));
  ASSERT_FALSE(refused_stream);
  // The streamed body cannot be cloned, so the layered client refuses the request up front with
  // this message.
  EXPECT_EQ(refused_stream.error().message, "Request body cannot be cloned for retry");

  auto injected = make_request("GET", server_.base_url() + "/a");
  injected.header("Authorization", "Bearer t\r\nX-Evil: 1");
  EXPECT_FALSE(client.send(std::move(injected)));
  EXPECT_FALSE(client.get("file:///etc/passwd"));

  // No sends and no sleeps: all three refusals happen before any attempt.
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(clock_->sleeps().empty());
}

// Every send of a call, whatever layer or retry made it, carries the caller's one copy of the body.
TEST_F(HttpLayers, RetriesAndLayersShareTheBodyBytes) {
  struct Recorder final : HttpLayer {
    // Records the address of each attempt's body bytes and passes the request on unchanged.
    HttpResult handle(HttpRequest request, HttpExtensions& extensions, HttpNext next) override {
      seen.push_back(request.body.bytes().data());
      return next.run(std::move(request), extensions);
    }
    std::vector<const char*> seen;
  };
  auto recorder = std::make_shared<Recorder>();
  // Recorder is the last layer after throttle and retry, so it sees each of the three attempts
  // made for the two queued 503s and the final 201.
  const HttpClient client(HttpClientOptions{.timeout = 10s}, {std::make_shared<GlobalThrottleMiddleware>(clock_),
                                                              std::make_shared<RetryLayer>(clock_), recorder});
  server_.queue("PUT", "/f", {FakeResponse::text(503, ""), FakeResponse::text(503, ""), FakeResponse::text(201, "")});
  // A one-megabyte shared body. Equal data pointers across attempts show the bytes were not
  // copied.
  const auto bytes = std::make_shared<const std::string>(1 << 20, 'x');
  HttpRequest request{.method = "PUT", .url = server_.base_url() + "/f", .headers = {}, .body = bytes, .options = {}};

  const auto result = client.send(std::move(request));
  ASSERT_TRUE(result && result->status == 201);
  EXPECT_EQ(server_.requests("PUT", "/f").back().body, *bytes);
  ASSERT_EQ(recorder->seen.size(), 3u);
  for (const char* data : recorder->seen) EXPECT_EQ(data, bytes->data());
}

TEST_F(HttpLayers, ExtensionsTravelThroughTheChain) {
  struct Tag {
    std::string value;
  };
  struct Recorder final : HttpLayer {
    std::string seen;
    HttpResult handle(HttpRequest request, HttpExtensions& extensions, HttpNext next) override {
      // The extension is looked up by its type, so get<Tag> finds the value the caller inserted.
      // The added header reaching the server shows that the layer's change to the request reaches
      // the transport.
      if (const auto* tag = extensions.get<Tag>()) seen = tag->value;
      request.header("X-Layer", "inner");
      return next.run(std::move(request), extensions);
    }
  };
  auto recorder = std::make_shared<Recorder>();
  server_.on("GET", "/e", FakeResponse::text(200, ""));
  const HttpClient client(HttpClientOptions{}, {std::make_shared<GlobalThrottleMiddleware>(clock_), recorder});
  HttpExtensions extensions;
  extensions.insert(Tag{"t-1"});
  ASSERT_TRUE(client.send(make_request("GET", server_.base_url() + "/e"), extensions));
  EXPECT_EQ(recorder->seen, "t-1");
  EXPECT_EQ(server_.requests().at(0).header("X-Layer"), "inner");
}

}  // namespace
}  // namespace plumeroute
