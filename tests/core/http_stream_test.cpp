// Streamed response bodies: pieces handed out while the transfer runs, back-pressure on a slow
// reader, failures midway, cancellation by dropping the stream, and the layers around it.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/http_client.h"
#include "fakes/http_fake.h"

namespace plumeroute {
namespace {

using namespace std::chrono_literals;
using fakes::FakeHttpServer;
using fakes::FakeResponse;

// A one-shot latch the fake's producer waits on (at most `limit`), so no test hangs.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True when opened within `limit`.
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits until `predicate` holds, at most `limit`.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

HttpRequest streamed_get(const std::string& url, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  HttpRequest request;
  request.url = url;
  request.options.timeout = timeout;
  request.options.stream_response = true;
  return request;
}

// The byte at `offset` of the test bodies: a pattern that shows a lost or repeated piece.
char pattern(std::size_t offset) { return static_cast<char>((offset * 7 + offset / 251) & 0xFF); }

std::string pattern_bytes(std::size_t from, std::size_t length) {
  std::string out(length, '\0');
  for (std::size_t i = 0; i < length; ++i) out[i] = pattern(from + i);
  return out;
}

TEST(HttpResponseStream, PiecesArriveWhileTheTransferRuns) {
  FakeHttpServer server;
  Gate second_half;
  server.on("GET", "/file", [&](const fakes::RecordedRequest&) {
    FakeResponse response{.status = 200};
    response.header("X-Kind", "media");
    response.produce_body = [&](const FakeResponse::BodyWriter& write) {
      return write("first half;") && second_half.wait() && write("second half");
    };
    return response;
  });

  HttpResult result;
  {
    // The stream keeps the transfer's resources alive after its client is gone.
    const auto client = make_plain_http_client(10s);
    result = client.send(streamed_get(server.base_url() + "/file"));
  }
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->header("X-Kind"), "media");
  EXPECT_EQ(result->body, "");
  ASSERT_TRUE(result->body_stream);

  // The first piece is there while the server still holds the rest back.
  auto first = result->body_stream->next();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, "first half;");

  second_half.open();
  std::string rest;
  for (;;) {
    auto piece = result->body_stream->next();
    ASSERT_TRUE(piece) << piece.error().message;
    if (!piece->has_value()) break;
    EXPECT_FALSE((*piece)->empty());
    rest += **piece;
  }
  EXPECT_EQ(rest, "second half");
  // The end repeats.
  auto again = result->body_stream->next();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
}

TEST(HttpResponseStream, ASlowReaderHoldsTheSenderBack) {
  constexpr std::size_t kTotal = 64u << 20;
  constexpr std::size_t kPiece = 64u << 10;
  FakeHttpServer server;
  std::atomic<std::size_t> written{0};
  server.on("GET", "/big", [&](const fakes::RecordedRequest&) {
    FakeResponse response{.status = 200};
    response.content_length = kTotal;
    response.produce_body = [&](const FakeResponse::BodyWriter& write) {
      for (std::size_t at = 0; at < kTotal; at += kPiece) {
        if (!write(pattern_bytes(at, kPiece))) return false;
        written += kPiece;
      }
      return true;
    };
    return response;
  });

  auto result = make_plain_http_client(60s).send(streamed_get(server.base_url() + "/big"));
  ASSERT_TRUE(result && result->body_stream);
  auto first = result->body_stream->next();
  ASSERT_TRUE(first && first->has_value());
  std::size_t received = (*first)->size();

  // Left unread, the transfer pauses: the sender stops once the stream's queue and the
  // sockets' buffers are full, far short of the body.
  std::size_t last = 0;
  ASSERT_TRUE(eventually([&] {
    const std::size_t now = written.load();
    const bool settled = now == last && now > 0;
    last = now;
    if (!settled) std::this_thread::sleep_for(100ms);
    return settled;
  }));
  EXPECT_LT(written.load(), 24u << 20) << "the body piled up instead of holding the sender back";

  // Read on: every byte arrives, once and in order.
  std::string head = **first;
  bool intact = head == pattern_bytes(0, head.size());
  for (;;) {
    auto piece = result->body_stream->next();
    ASSERT_TRUE(piece) << piece.error().message;
    if (!piece->has_value()) break;
    ASSERT_LE((*piece)->size(), HttpResponseStream::max_piece_bytes);
    intact = intact && **piece == pattern_bytes(received, (*piece)->size());
    received += (*piece)->size();
  }
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(intact);
}

TEST(HttpResponseStream, AFailedTransferEndsTheStreamWithAnError) {
  FakeHttpServer server;
  server.on("GET", "/cut", [](const fakes::RecordedRequest&) {
    FakeResponse response{.status = 200};
    response.content_length = 1u << 20;
    response.produce_body = [](const FakeResponse::BodyWriter& write) {
      write(pattern_bytes(0, 300u << 10));
      return false;  // the connection closes with most of the announced body missing
    };
    return response;
  });
  Gate never;
  server.on("GET", "/stall", [&](const fakes::RecordedRequest&) {
    FakeResponse response{.status = 200};
    response.produce_body = [&](const FakeResponse::BodyWriter& write) { return write("a little") && never.wait(); };
    return response;
  });
  const auto client = make_plain_http_client(10s);

  const auto drain = [](HttpResponseStream& stream, std::size_t& received) -> std::optional<HttpError> {
    for (;;) {
      auto piece = stream.next();
      if (!piece) {
        // The error repeats.
        EXPECT_FALSE(stream.next());
        return piece.error();
      }
      if (!piece->has_value()) return std::nullopt;
      received += (*piece)->size();
    }
  };

  auto cut = client.send(streamed_get(server.base_url() + "/cut"));
  ASSERT_TRUE(cut && cut->body_stream);
  std::size_t received = 0;
  const auto cut_error = drain(*cut->body_stream, received);
  ASSERT_TRUE(cut_error);
  EXPECT_EQ(cut_error->kind, HttpErrorKind::closed) << cut_error->message;
  EXPECT_LE(received, 300u << 10);

  // A peer that stops sending: the request's time-out ends the stream, the reader is not kept.
  auto stalled = client.send(streamed_get(server.base_url() + "/stall", 300ms));
  ASSERT_TRUE(stalled && stalled->body_stream);
  received = 0;
  const auto stall_error = drain(*stalled->body_stream, received);
  never.open();
  ASSERT_TRUE(stall_error);
  EXPECT_EQ(stall_error->kind, HttpErrorKind::timeout) << stall_error->message;
  EXPECT_EQ(received, 8u);
}

TEST(HttpResponseStream, DroppingTheStreamCancelsTheTransfer) {
  FakeHttpServer server;
  std::atomic<bool> producer_done{false};
  server.on("GET", "/endless", [&](const fakes::RecordedRequest&) {
    FakeResponse response{.status = 200};
    response.produce_body = [&](const FakeResponse::BodyWriter& write) {
      for (std::size_t at = 0; write(pattern_bytes(at, 16u << 10)); at += 16u << 10) {
      }
      producer_done = true;  // the client went away
      return false;
    };
    return response;
  });
  Gate release;
  std::atomic<bool> silent_done{false};
  server.on("GET", "/silent", [&](const fakes::RecordedRequest&) {
    FakeResponse response{.status = 200};
    response.produce_body = [&](const FakeResponse::BodyWriter& write) {
      const bool ok = write("x") && release.wait() && write("y");
      silent_done = true;
      return ok;
    };
    return response;
  });
  const auto client = make_plain_http_client(60s);

  {
    auto result = client.send(streamed_get(server.base_url() + "/endless"));
    ASSERT_TRUE(result && result->body_stream);
    ASSERT_TRUE(result->body_stream->next());
  }
  EXPECT_TRUE(eventually([&] { return producer_done.load(); })) << "the server kept sending to nobody";

  // Dropped while the peer sends nothing: the drop does not wait for the peer.
  {
    auto result = client.send(streamed_get(server.base_url() + "/silent"));
    ASSERT_TRUE(result && result->body_stream);
    ASSERT_TRUE(result->body_stream->next());
  }
  EXPECT_FALSE(silent_done.load());
  release.open();
  EXPECT_TRUE(eventually([&] { return silent_done.load(); }));

  // The client goes on working after cancelled transfers.
  server.on("GET", "/small", FakeResponse::text(200, "ok"));
  auto small = client.send(streamed_get(server.base_url() + "/small"));
  ASSERT_TRUE(small && small->body_stream);
  auto piece = small->body_stream->next();
  ASSERT_TRUE(piece && piece->has_value());
  EXPECT_EQ(**piece, "ok");
}

TEST(HttpResponseStream, OtherStatusesAreReadWholeAndPassTheLayers) {
  FakeHttpServer server;
  auto clock = std::make_shared<FakeClock>();
  server.on("GET", "/missing", FakeResponse::json(404, R"({"error":"gone"})"));
  server.on("GET", "/redirect", FakeResponse{.status = 302}.header("Location", "/file"));
  server.queue("GET", "/file", {FakeResponse::text(503, "busy"), FakeResponse::text(200, "content")});

  const auto plain = make_plain_http_client(10s);
  auto missing = plain.send(streamed_get(server.base_url() + "/missing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"error":"gone"})");
  EXPECT_FALSE(missing->body_stream);

  // The retry layer answers the 503 by sending again; the redirect is followed; the final
  // answer's body streams.
  reset_global_throttle_for_tests();
  auto result = build_http_client(clock).send(streamed_get(server.base_url() + "/redirect"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 200);
  ASSERT_TRUE(result->body_stream);
  std::string body;
  for (auto piece = result->body_stream->next(); piece && piece->has_value(); piece = result->body_stream->next()) {
    body += **piece;
  }
  EXPECT_EQ(body, "content");
  EXPECT_EQ(server.requests("GET", "/file").size(), 2u);

  // No status at all: the send fails as without streaming.
  auto refused = plain.send(streamed_get("http://127.0.0.1:1/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::connect);
}

}  // namespace
}  // namespace plumeroute
