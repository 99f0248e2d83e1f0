#pragma once
// The program's one HTTP(S) client, a thin wrapper over libcurl (OpenSSL), and its layers.
//
// - Only "http" and "https" URLs are sent, and redirects (followed, at most 10) may only lead to
//   those two schemes. TLS is verified against the system's store; when SSL_CERT_FILE or
//   SSL_CERT_DIR is set, that file or folder is the store (test rigs trust their own CA this way).
// - A header name must be an HTTP token and a header value must not hold CR, LF or NUL; such a
//   request is refused before anything is sent, so a typed value can never add a header.
// - A send blocks the calling thread until the response body has been read completely, the
//   request's time-out has passed, or the transport failed. It tells "no status arrived" (an
//   HttpError) from "a status arrived but the body could not be read" (HttpResponse::body_error).
// - Copies of an HttpClient share their idle connections and the same layers; a client may be used
//   from any number of threads at once.
// - A request sent with `options.stream_response` returns as soon as the final status and headers
//   have arrived; a 2xx answer's body is then handed out as it arrives (HttpResponseStream),
//   with bounded memory. The layers see that request and its status like any other.
//
// Layers: every send passes the client's layers in order (the first is the outermost) and then
// the transport. `build_http_client` makes the engine's client: GlobalThrottleMiddleware, then the
// retry layer. Plain clients (no layers, one total time-out) serve the sign-in and validation
// commands.

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace plumeroute {

// "{code} {reason}" with the standard reason phrase, for example "429 Too Many Requests";
// "{code} <unknown status code>" for a code without one.
[[nodiscard]] std::string status_text(int code);

// ---------------------------------------------------------------------------------------------
// Requests and responses

struct HttpHeader {
  std::string name;
  std::string value;
};
// In the order given or received; a name may repeat.
using HttpHeaders = std::vector<HttpHeader>;

// The first value of the header `name` (compared without regard to ASCII case).
[[nodiscard]] std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

// A request body produced while it is sent (for example a file read piece by piece). It can be
// read only once, so a request carrying one cannot be copied and is never resent.
class HttpBodyStream {
 public:
  virtual ~HttpBodyStream() = default;
  // Fills the front of `buffer` and returns how many bytes it wrote; 0 means the end of the body.
  // An error text aborts the send (the send fails with that text). Called on the sending thread.
  virtual std::expected<std::size_t, std::string> read(std::span<char> buffer) = 0;
  // The total length when known in advance (sent as Content-Length); otherwise the body goes
  // out chunked (HTTP/1.1) or as HTTP/2 frames.
  [[nodiscard]] virtual std::optional<std::uint64_t> size() const { return std::nullopt; }
};

// A request body: bytes, or a stream that can be read once. The bytes are held once, immutable,
// and shared by every copy (try_clone), so a request copied per attempt, layer or retry never
// copies its body, however large. Move-only because of the stream; copy a request with
// HttpRequest::try_clone.
class HttpBody {
 public:
  HttpBody() = default;
  HttpBody(std::string bytes);                             // NOLINT: implicit by design; takes the bytes
  HttpBody(std::string_view bytes) : HttpBody(std::string(bytes)) {}  // NOLINT
  HttpBody(const char* bytes) : HttpBody(std::string(bytes)) {}      // NOLINT
  HttpBody(std::shared_ptr<const std::string> bytes);      // NOLINT: shares bytes held elsewhere

  [[nodiscard]] static HttpBody from_stream(std::unique_ptr<HttpBodyStream> stream);

  [[nodiscard]] bool is_stream() const { return stream_ != nullptr; }
  // The bytes of a byte body (empty for a stream). Valid while this body or a copy lives.
  [[nodiscard]] const std::string& bytes() const;
  // The stream of a streamed body (null for bytes). The body keeps ownership.
  [[nodiscard]] HttpBodyStream* stream() const { return stream_.get(); }
  // The shared bytes themselves (null for an empty or streamed body).
  [[nodiscard]] const std::shared_ptr<const std::string>& shared_bytes() const { return bytes_; }
  // A copy of a byte body, sharing its bytes; nothing for a streamed one.
  [[nodiscard]] std::optional<HttpBody> try_clone() const;

 private:
  std::shared_ptr<const std::string> bytes_;
  std::unique_ptr<HttpBodyStream> stream_;
};

struct HttpRequestOptions {
  // Total time-out of this send (connect, request, whole response body); overrides the client's.
  std::optional<std::chrono::milliseconds> timeout;
  // Hand the body of a 2xx answer out as it arrives (HttpResponse::body_stream) instead of
  // reading it whole before the send returns. An answer of any other status is read whole as
  // usual, so layers and callers see its body as text.
  bool stream_response = false;
};

struct HttpRequest {
  // An HTTP token such as "GET", "POST", "PUT", "PATCH", "DELETE".
  std::string method = "GET";
  // An absolute "http" or "https" URL. Spaces, quotes, "<", ">", "`", "{", "}" and bytes above
  // 0x7E after the host are sent percent-encoded; other control characters refuse the request.
  std::string url;
  HttpHeaders headers;
  HttpBody body;
  HttpRequestOptions options;

  // Appends a header; returns the request for chaining.
  HttpRequest& header(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
  }
  // Appends "Authorization: Bearer {token}".
  HttpRequest& bearer(std::string_view token) { return header("Authorization", "Bearer " + std::string(token)); }
  // A copy to send again, sharing the body's bytes; nothing when the body is a stream.
  [[nodiscard]] std::optional<HttpRequest> try_clone() const;
};

// Why no status arrived (or why a body could not be read to its end).
enum class HttpErrorKind {
  timeout,          // the time-out passed
  connect,          // name resolution, TCP or TLS connection failed
  closed,           // the peer closed the connection before the response was complete
  reset,            // the connection was reset or aborted
  invalid_request,  // refused before sending (bad URL, scheme, method or header; unclonable body)
  other,            // anything else: certificate rejected, too many redirects, body stream failed
};

[[nodiscard]] std::string_view http_error_kind_name(HttpErrorKind kind);

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::other;
  // A readable description; never contains header values or the request body.
  std::string message;

  // Timed out, failed to connect, closed early, reset: worth sending again.
  [[nodiscard]] bool is_transient() const;
};

struct HttpResponse;

// The body of a 2xx answer, handed out piece by piece while the transfer goes on in a thread of
// its own. Memory is bounded: while `max_queued_bytes` or more wait unread, the transfer is
// paused (the peer is held back by TCP flow control), so a slow reader never makes the body
// pile up. The request's time-out still covers the whole transfer, so a stalled peer ends the
// stream with an error instead of keeping its reader waiting for ever. Dropping the stream
// before its end cancels the transfer and returns promptly. One reader at a time; the stream
// may be dropped on any thread.
class HttpResponseStream {
 public:
  // Bytes that may wait unread before the transfer is paused (plus at most one piece).
  static constexpr std::size_t max_queued_bytes = std::size_t{1} << 20;
  // The largest piece: what the transfer receives in one go.
  static constexpr std::size_t max_piece_bytes = std::size_t{128} << 10;

  // Bytes (never empty), nullopt at the end of the body, or the error that cut the body short
  // (the time-out included).
  using Piece = std::expected<std::optional<std::string>, HttpError>;

  // Made by the transport only (the state is opaque).
  struct State;
  explicit HttpResponseStream(std::shared_ptr<State> state);
  HttpResponseStream(const HttpResponseStream&) = delete;
  HttpResponseStream& operator=(const HttpResponseStream&) = delete;
  ~HttpResponseStream();

  // Blocks until the next piece has arrived, the body has ended or the transfer failed. After
  // the end or an error, keeps returning it.
  [[nodiscard]] Piece next();

 private:
  std::shared_ptr<State> state_;
};

struct HttpResponse {
  int status = 0;
  // The headers of the final response (after redirects), names as received, values trimmed.
  HttpHeaders headers;
  std::string body;
  // Set when the status and headers arrived but the body could not be read to its end; `body`
  // then holds what did arrive.
  std::optional<HttpError> body_error;
  // For a request sent with options.stream_response and answered 2xx: the body, still arriving
  // (`body` then stays empty). Null otherwise. The transfer ends when the last copy is dropped.
  std::shared_ptr<HttpResponseStream> body_stream;

  [[nodiscard]] bool is_success() const { return status >= 200 && status <= 299; }
  // The first value of a header, case-insensitively.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
  // The whole body, or the error that cut it short.
  [[nodiscard]] std::expected<std::string, HttpError> text() const;
  // The body, or the empty text when it could not be read completely.
  [[nodiscard]] std::string text_or_empty() const { return body_error ? std::string{} : body; }
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// The extension map that travels with one send through the layers: at most one value per type.
class HttpExtensions {
 public:
  template <class T>
  void insert(T value) {
    values_.insert_or_assign(std::type_index(typeid(T)), std::any(std::move(value)));
  }
  template <class T>
  [[nodiscard]] const T* get() const {
    const auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <class T>
  [[nodiscard]] T* get() {
    const auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

 private:
  std::map<std::type_index, std::any> values_;
};

// ---------------------------------------------------------------------------------------------
// Layers

class HttpTransport;
class HttpLayer;

// The rest of the chain after a layer: the further layers, then the transport. A layer may call
// run() once per send (a retrying layer calls it several times, each with its own request).
class HttpNext {
 public:
  HttpNext(std::span<const std::shared_ptr<HttpLayer>> rest, const HttpTransport& transport)
      : rest_(rest), transport_(&transport) {}

  HttpResult run(HttpRequest request, HttpExtensions& extensions) const;

 private:
  std::span<const std::shared_ptr<HttpLayer>> rest_;
  const HttpTransport* transport_;
};

class HttpLayer {
 public:
  virtual ~HttpLayer() = default;
  // Handles one send: may wait, change or refuse the request, call `next`, look at the answer.
  // Blocks the calling thread; must be safe to call from many threads at once.
  virtual HttpResult handle(HttpRequest request, HttpExtensions& extensions, HttpNext next) = 0;
};

// ---------------------------------------------------------------------------------------------
// The client

struct HttpClientOptions {
  // Total time-out of each send, from its start until the response body has been read; none
  // when empty. A request's own time-out overrides it.
  std::optional<std::chrono::milliseconds> timeout;
};

class HttpClient {
 public:
  // A client without layers.
  explicit HttpClient(HttpClientOptions options = {});
  // A client whose sends pass `layers`, the first outermost.
  HttpClient(HttpClientOptions options, std::vector<std::shared_ptr<HttpLayer>> layers);

  // Sends through the layers and the transport. Blocks until done.
  HttpResult send(HttpRequest request) const;
  HttpResult send(HttpRequest request, HttpExtensions& extensions) const;

  // Shorthands for a send with no extra headers.
  HttpResult get(std::string url) const;
  HttpResult post(std::string url, std::string body, std::string content_type) const;

  [[nodiscard]] const HttpClientOptions& options() const;

 private:
  struct Shared;
  std::shared_ptr<const Shared> shared_;
};

// The process-wide pause that GlobalThrottleMiddleware sets on every HTTP 429 it sees; shared by
// every client of the process, never cleared (a past instant means no wait). The instant is on
// the monotonic scale of the Clock the layers were given.
[[nodiscard]] std::optional<Clock::MonotonicTime> global_throttle_until();
// Tests only: forget the process-wide pause.
void reset_global_throttle_for_tests();

// Reads a "Retry-After" value as whole seconds: an optional "+" and one or more ASCII digits,
// nothing else (no space, sign, fraction or date), within an unsigned 64-bit number.
[[nodiscard]] std::optional<std::uint64_t> parse_retry_after_seconds(std::string_view value);

// Makes every request of the process wait while the shared pause lies ahead, and answers a 429
// (at most five times per send) by moving the shared pause to now + Retry-After (5 s when absent
// or unreadable, at most 3600 s), waiting, and sending again. The sixth 429 is returned as an
// answer. A request whose body is a stream is refused before the first send. Logs at warn,
// target "engine".
class GlobalThrottleMiddleware final : public HttpLayer {
 public:
  static constexpr int max_429_retries = 5;
  static constexpr std::uint64_t default_retry_after_seconds = 5;
  static constexpr std::uint64_t max_retry_after_seconds = 3600;

  explicit GlobalThrottleMiddleware(std::shared_ptr<Clock> clock);
  HttpResult handle(HttpRequest request, HttpExtensions& extensions, HttpNext next) override;

 private:
  std::shared_ptr<Clock> clock_;
};

// Sends again, at most three times, when the answer is 500-599 or 408 or the transport failed in
// a transient way (time-out, connect, closed, reset), after a random wait below 1 s, 2 s and
// 4 s. Returns the last answer or failure as it came. A 429 is returned at once: the throttle
// layer outside honours its Retry-After. Logs nothing.
class RetryLayer final : public HttpLayer {
 public:
  static constexpr int max_retries = 3;

  explicit RetryLayer(std::shared_ptr<Clock> clock);
  HttpResult handle(HttpRequest request, HttpExtensions& extensions, HttpNext next) override;

  // Whether an answer with this status is sent again.
  [[nodiscard]] static bool is_retried_status(int status);
  // The longest wait before retry k (1-based): min(1800 s, 1 s * 2^(k-1)).
  [[nodiscard]] static std::chrono::milliseconds max_wait_before_retry(int k);

 private:
  std::shared_ptr<Clock> clock_;
};

// The engine's and connectors' client: a 3600-second time-out per send, GlobalThrottleMiddleware
// outside and RetryLayer inside, both waiting on `clock`.
[[nodiscard]] HttpClient build_http_client(std::shared_ptr<Clock> clock);

// A client without layers whose only setting is the total time-out of each send.
[[nodiscard]] HttpClient make_plain_http_client(std::chrono::milliseconds timeout);

}  // namespace plumeroute
