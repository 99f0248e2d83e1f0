// HttpClient's transport: libcurl easy handles kept in a pool that a client and its copies share.
// A send borrows an idle handle (its live connections included) and gives it back when done, so
// later sends reuse connections while no connection cache is ever used by two threads at once
// (libcurl does not support sharing one between concurrent threads). DNS and TLS session caches
// are shared between all handles through a curl share handle, which is safe with its locks.
//
// HTTP/1.1 (RFC 9112) and HTTP/2 as libcurl negotiates them; redirects as RFC 9110 section 15.4.

#include "core/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace plumeroute {

// ---------------------------------------------------------------------------------------------
// Plain values

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (header.name.size() == name.size() &&
        std::equal(name.begin(), name.end(), header.name.begin(), [](char a, char b) {
          const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
          return lower(a) == lower(b);
        })) {
      return std::string_view{header.value};
    }
  }
  return std::nullopt;
}

HttpBody::HttpBody(std::string bytes)
    : bytes_(bytes.empty() ? nullptr : std::make_shared<const std::string>(std::move(bytes))) {}

HttpBody::HttpBody(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}

const std::string& HttpBody::bytes() const {
  static const std::string empty;
  return bytes_ ? *bytes_ : empty;
}

HttpBody HttpBody::from_stream(std::unique_ptr<HttpBodyStream> stream) {
  HttpBody body;
  body.stream_ = std::move(stream);
  return body;
}

std::optional<HttpBody> HttpBody::try_clone() const {
  if (stream_) return std::nullopt;
  return HttpBody{bytes_};  // shares the bytes
}

std::optional<HttpRequest> HttpRequest::try_clone() const {
  auto cloned_body = body.try_clone();
  if (!cloned_body) return std::nullopt;
  return HttpRequest{method, url, headers, std::move(*cloned_body), options};
}

std::string_view http_error_kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::timeout: return "timeout";
    case HttpErrorKind::connect: return "connect";
    case HttpErrorKind::closed: return "closed";
    case HttpErrorKind::reset: return "reset";
    case HttpErrorKind::invalid_request: return "invalid_request";
    case HttpErrorKind::other: return "other";
  }
  return "other";
}

bool HttpError::is_transient() const {
  return kind == HttpErrorKind::timeout || kind == HttpErrorKind::connect || kind == HttpErrorKind::closed ||
         kind == HttpErrorKind::reset;
}

std::expected<std::string, HttpError> HttpResponse::text() const {
  if (body_error) return std::unexpected(*body_error);
  return body;
}

// ---------------------------------------------------------------------------------------------
// Checks made before anything is sent

namespace {

HttpError refused(std::string message) { return HttpError{HttpErrorKind::invalid_request, std::move(message)}; }

bool is_tchar(unsigned char c) {
  return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c != '\0' && is_tchar(static_cast<unsigned char>(c));
  });
}

// Only http and https leave the program. After the host, bytes that may not stand in a URL as
// they are get percent-encoded (a name with a space in a path works); control characters refuse
// the request, so nothing can end the request line early.
std::expected<std::string, HttpError> prepare_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return std::unexpected(refused("invalid URL: not an absolute http or https URL"));
  }
  std::string scheme(url.substr(0, scheme_end));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(refused("URL scheme not allowed (only http and https are sent)"));
  }
  const auto authority_start = scheme_end + 3;
  auto authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  if (authority_end == authority_start) return std::unexpected(refused("invalid URL: no host"));

  std::string out;
  out.reserve(url.size() + 16);
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7F) return std::unexpected(refused("invalid URL: control character"));
    if (i < authority_end) {
      if (c == ' ' || c >= 0x80) return std::unexpected(refused("invalid URL: bad character in host"));
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' || c >= 0x80) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::optional<HttpError> check_headers(const HttpHeaders& headers) {
  for (const auto& header : headers) {
    if (!is_token(header.name)) return refused("invalid HTTP header name");
    if (header.value.find_first_of(std::string_view{"\r\n\0", 3}) != std::string::npos) {
      return refused(fmt::format("invalid value of HTTP header \"{}\": CR, LF or NUL", header.name));
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// libcurl plumbing

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using MultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

// ---------------------------------------------------------------------------------------------
// A streamed response body: the queue between the transfer's thread and the reader

struct HttpResponseStream::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue;
  std::size_t queued_bytes = 0;
  // The final status and headers have arrived (or the transfer ended without them).
  bool headers_done = false;
  int status = 0;
  HttpHeaders headers;
  // The transfer waits for the reader (its write callback answered "pause").
  bool paused = false;
  bool cancelled = false;
  bool finished = false;
  // Why the transfer failed; set once `finished`.
  std::optional<HttpError> error;
  // The transfer's multi handle, woken to resume or cancel it; valid while not `finished`, and
  // only used under `mutex`.
  CURLM* multi = nullptr;
  std::thread worker;

  // Transfer thread: the final header block is complete.
  void headers_arrived(int code, const HttpHeaders& received) {
    {
      std::lock_guard lock(mutex);
      if (headers_done) return;
      headers_done = true;
      status = code;
      headers = received;
    }
    changed.notify_all();
  }

  // Transfer thread: a piece of the body. Returns what libcurl expects of a write callback.
  std::size_t accept(const char* data, std::size_t length) {
    {
      std::lock_guard lock(mutex);
      if (cancelled) return 0;             // fails the transfer at once
      if (!headers_done) return length;    // the body of an answer that is not handed out
      if (queued_bytes >= max_queued_bytes) {
        paused = true;                     // libcurl keeps these bytes and offers them again
        return CURL_WRITEFUNC_PAUSE;
      }
      queue.emplace_back(data, length);
      queued_bytes += length;
    }
    changed.notify_all();
    return length;
  }

  // A paused transfer resumes once the reader has taken half of the queue, not at every piece,
  // so that reader and transfer do not wake each other for each piece.
  static constexpr std::size_t resume_below = max_queued_bytes / 2;

  // Transfer thread, at the top of every turn: whether the reader made room after a pause.
  // Nullopt once the stream was dropped.
  std::optional<bool> should_resume() {
    std::lock_guard lock(mutex);
    if (cancelled) return std::nullopt;
    if (!paused || queued_bytes > resume_below) return false;
    paused = false;
    return true;
  }

  // Transfer thread, last: no callback follows, the handles go back to the pool.
  void finish(std::optional<HttpError> failure) {
    {
      std::lock_guard lock(mutex);
      finished = true;
      error = std::move(failure);
      multi = nullptr;
    }
    changed.notify_all();
  }

  Piece next() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !queue.empty() || finished; });
    if (!queue.empty()) {
      std::string piece = std::move(queue.front());
      queue.pop_front();
      queued_bytes -= piece.size();
      if (paused && multi && queued_bytes <= resume_below) curl_multi_wakeup(multi);
      return piece;
    }
    if (error) return std::unexpected(*error);
    return std::optional<std::string>{};
  }

  void cancel_and_join() {
    {
      std::lock_guard lock(mutex);
      cancelled = true;
      if (multi) curl_multi_wakeup(multi);
    }
    changed.notify_all();
    if (worker.joinable()) worker.join();
  }
};

HttpResponseStream::HttpResponseStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpResponseStream::~HttpResponseStream() { state_->cancel_and_join(); }

HttpResponseStream::Piece HttpResponseStream::next() { return state_->next(); }

namespace {

// What the callbacks of one transfer collect.
struct Transfer {
  HttpResponse response;
  // The status of the response whose header block is being read (0 before the first one).
  int current_status = 0;
  // A complete header block of a response that libcurl will not follow arrived: a status is known.
  bool final_headers_seen = false;
  HttpBodyStream* stream = nullptr;
  std::optional<std::string> stream_error;
  // Set when the body is streamed: the final headers are announced there and the body goes there.
  HttpResponseStream::State* streamed = nullptr;
};

// One send's request and everything its easy handle points at while the transfer runs; it must
// not move once the handle is configured.
struct Prepared {
  HttpRequest request;
  std::string url;
  Transfer transfer;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  HeaderList headers{nullptr, &curl_slist_free_all};
};

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool is_followed_redirect(int status, const HttpHeaders& headers) {
  const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return redirect && find_header(headers, "Location").has_value();
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim 1xx, a redirect, or the final one): start afresh.
    transfer.response.headers.clear();
    transfer.final_headers_seen = false;
    transfer.current_status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      int code = 0;
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
        if (code > 999) break;
      }
      transfer.current_status = code;
    }
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    const int status = transfer.current_status;
    if (status >= 200 && !is_followed_redirect(status, transfer.response.headers)) {
      transfer.final_headers_seen = true;
      transfer.response.status = status;
      if (transfer.streamed) transfer.streamed->headers_arrived(status, transfer.response.headers);
    }
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !transfer.response.headers.empty()) {
    // An obsolete folded continuation line.
    auto& value = transfer.response.headers.back().value;
    value += ' ';
    value += trim_ows(line);
    return length;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    transfer.response.headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.streamed) return transfer.streamed->accept(data, size * count);
  transfer.response.body.append(data, size * count);
  return size * count;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  auto produced = transfer.stream->read(std::span<char>(buffer, size * count));
  if (!produced) {
    transfer.stream_error = std::move(produced.error());
    return CURL_READFUNC_ABORT;
  }
  return std::min(*produced, size * count);
}

bool contains_ci(std::string_view text, std::string_view fragment) {
  return std::search(text.begin(), text.end(), fragment.begin(), fragment.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

HttpErrorKind classify(CURLcode code, std::string_view detail) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR: return HttpErrorKind::connect;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return HttpErrorKind::closed;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return contains_ci(detail, "reset") || contains_ci(detail, "abort") || contains_ci(detail, "broken pipe")
                 ? HttpErrorKind::reset
                 : HttpErrorKind::closed;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return HttpErrorKind::invalid_request;
    default: return HttpErrorKind::other;
  }
}

// Why a transfer that ended with `code` failed: before the final headers ("error sending
// request"), while reading the body ("error reading response body"), or in the request body's
// own stream.
HttpError transfer_failure(CURLcode code, const Prepared& prepared, bool headers_arrived) {
  const auto& error_buffer = prepared.error_buffer;
  std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer.data()) : curl_easy_strerror(code);
  if (code == CURLE_ABORTED_BY_CALLBACK && prepared.transfer.stream_error) {
    return HttpError{HttpErrorKind::other, "error reading request body: " + *prepared.transfer.stream_error};
  }
  const auto kind = classify(code, detail);
  return HttpError{kind, (headers_arrived ? "error reading response body: " : "error sending request: ") + detail};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The transport

class HttpTransport : public std::enable_shared_from_this<HttpTransport> {
 public:
  explicit HttpTransport(std::optional<std::chrono::milliseconds> timeout);
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Blocks until the response body has been read, the time-out passed or the transfer failed;
  // with options.stream_response, until the final headers have arrived.
  HttpResult send(HttpRequest request) const;

  // Idle handles kept for reuse; more than this many idle at once are cleaned up instead.
  static constexpr std::size_t max_idle_handles = 32;

 private:
  // The share handle's data (DNS, TLS sessions) is touched by libcurl from every sending thread;
  // each kind of data gets its own mutex, taken through the lock callbacks.
  struct Share {
    // Before the handle, so that they outlive it: curl_share_cleanup takes them one last time.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)> handle{nullptr, &curl_share_cleanup};
  };
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
  }

  // A streamed transfer runs on a multi handle (so that the reader can wake it), which keeps
  // its own connections; easy and multi handle are therefore pooled together.
  struct StreamHandles {
    EasyHandle easy{nullptr, &curl_easy_cleanup};
    MultiHandle multi{nullptr, &curl_multi_cleanup};
  };
  // What the transfer thread of a streamed body owns.
  struct StreamJob {
    std::shared_ptr<const HttpTransport> transport;  // the pool the handles go back to
    std::unique_ptr<Prepared> prepared;
    StreamHandles handles;
  };

  // An idle handle (set to its defaults, still holding its connections and the share), or a new
  // one; null only when libcurl cannot make one.
  EasyHandle acquire() const;
  // Puts a handle whose transfer has ended back into the pool.
  void release(EasyHandle handle) const;
  StreamHandles acquire_stream() const;
  void release_stream(StreamHandles handles) const;

  // Sets every option of one send on `h`; an error when the header list cannot be built.
  std::optional<HttpError> configure(CURL* h, Prepared& prepared) const;
  HttpResult send_whole(std::unique_ptr<Prepared> prepared) const;
  HttpResult send_streamed(std::unique_ptr<Prepared> prepared) const;
  // The transfer thread of a streamed body.
  static void run_stream(StreamJob job, HttpResponseStream::State& state);

  std::optional<std::chrono::milliseconds> timeout_;
  std::unique_ptr<Share> share_;
  // Declared after the share: idle handles use it, so they are cleaned up before it goes.
  mutable std::mutex idle_mutex_;
  mutable std::vector<EasyHandle> idle_;
  mutable std::vector<StreamHandles> idle_streams_;
};

HttpTransport::HttpTransport(std::optional<std::chrono::milliseconds> timeout)
    : timeout_(timeout), share_(std::make_unique<Share>()) {
  curl_global_once();
  share_->handle.reset(curl_share_init());
  if (!share_->handle) return;  // no sharing: every send opens its own connection
  CURLSH* sh = share_->handle.get();
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &HttpTransport::lock);
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &HttpTransport::unlock);
  curl_share_setopt(sh, CURLSHOPT_USERDATA, share_.get());
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

EasyHandle HttpTransport::acquire() const {
  {
    std::lock_guard lock(idle_mutex_);
    if (!idle_.empty()) {
      EasyHandle handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  EasyHandle handle(curl_easy_init(), &curl_easy_cleanup);
  // The share survives curl_easy_reset, so it is set once per handle.
  if (handle && share_->handle) curl_easy_setopt(handle.get(), CURLOPT_SHARE, share_->handle.get());
  return handle;
}

void HttpTransport::release(EasyHandle handle) const {
  // Drops every option (and with them the pointers into the finished send's locals); keeps the
  // live connections and the share.
  curl_easy_reset(handle.get());
  std::lock_guard lock(idle_mutex_);
  if (idle_.size() < max_idle_handles) idle_.push_back(std::move(handle));
}

HttpTransport::StreamHandles HttpTransport::acquire_stream() const {
  {
    std::lock_guard lock(idle_mutex_);
    if (!idle_streams_.empty()) {
      StreamHandles handles = std::move(idle_streams_.back());
      idle_streams_.pop_back();
      return handles;
    }
  }
  StreamHandles handles;
  handles.easy.reset(curl_easy_init());
  handles.multi.reset(curl_multi_init());
  if (handles.easy && share_->handle) curl_easy_setopt(handles.easy.get(), CURLOPT_SHARE, share_->handle.get());
  return handles;
}

void HttpTransport::release_stream(StreamHandles handles) const {
  curl_easy_reset(handles.easy.get());
  std::lock_guard lock(idle_mutex_);
  if (idle_streams_.size() < max_idle_handles) idle_streams_.push_back(std::move(handles));
}

std::optional<HttpError> HttpTransport::configure(CURL* h, Prepared& prepared) const {
  HttpRequest& request = prepared.request;
  Transfer& transfer = prepared.transfer;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, prepared.error_buffer.data());
  curl_easy_setopt(h, CURLOPT_URL, prepared.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // many threads send at once; no SIGALRM
  // A proxy's "200 Connection established" is not the answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Certificate checks stay on (libcurl's default); a test rig points the store at its own CA.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  if (const auto timeout = request.options.timeout ? request.options.timeout : timeout_) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(timeout->count(), 1)));
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (transfer.streamed) {
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(HttpResponseStream::max_piece_bytes));
  }

  // The method and the body. POST-style sends carry the body; other methods with a body use the
  // same path with the method name put in its place.
  const std::string& method = request.method;
  const bool has_body = request.body.is_stream() || !request.body.bytes().empty();
  const bool body_method = method == "POST" || method == "PUT" || method == "PATCH";
  bool sends_body = false;
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!has_body && !body_method) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    sends_body = true;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (auto* stream = request.body.stream()) {
      transfer.stream = stream;
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
      const auto size = stream->size();
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size ? static_cast<curl_off_t>(*size) : curl_off_t{-1});
    } else {
      const auto& bytes = request.body.bytes();
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, bytes.data());
    }
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  HeaderList& list = prepared.headers;
  const auto append = [&list](const std::string& line) {
    if (auto* grown = curl_slist_append(list.get(), line.c_str())) {
      (void)list.release();
      list.reset(grown);
      return true;
    }
    return false;
  };
  bool ok = true;
  for (const auto& header : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
    ok = ok && append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  if (sends_body) {
    // No "Expect: 100-continue" round trip, and no form Content-Type the caller did not ask for.
    if (!find_header(request.headers, "Expect")) ok = ok && append("Expect:");
    if (!find_header(request.headers, "Content-Type")) ok = ok && append("Content-Type:");
  }
  if (!ok) return HttpError{HttpErrorKind::other, "cannot build the request headers"};
  if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  return std::nullopt;
}

HttpResult HttpTransport::send(HttpRequest request) const {
  if (!is_token(request.method)) return std::unexpected(refused("invalid HTTP method"));
  auto url = prepare_url(request.url);
  if (!url) return std::unexpected(url.error());
  if (auto bad = check_headers(request.headers)) return std::unexpected(*bad);

  auto prepared = std::make_unique<Prepared>();
  const bool streamed = request.options.stream_response;
  prepared->request = std::move(request);
  prepared->url = std::move(*url);
  return streamed ? send_streamed(std::move(prepared)) : send_whole(std::move(prepared));
}

HttpResult HttpTransport::send_whole(std::unique_ptr<Prepared> prepared) const {
  // Borrowed for this send; given back (options reset) on every way out of it. Declared after
  // `prepared`, which it points into, so it is given back first.
  const auto give_back = [this](CURL* handle) { release(EasyHandle(handle, &curl_easy_cleanup)); };
  const std::unique_ptr<CURL, decltype(give_back)> easy(acquire().release(), give_back);
  if (!easy) return std::unexpected(HttpError{HttpErrorKind::other, "cannot create an HTTP transfer"});
  CURL* h = easy.get();
  if (auto bad = configure(h, *prepared)) return std::unexpected(*bad);

  const CURLcode code = curl_easy_perform(h);
  Transfer& transfer = prepared->transfer;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_OK) {
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
  }
  const bool body_cut = transfer.final_headers_seen && status == transfer.response.status;
  auto failure = transfer_failure(code, *prepared, body_cut);
  if (body_cut && !transfer.stream_error) {
    transfer.response.body_error = std::move(failure);
    return std::move(transfer.response);
  }
  return std::unexpected(std::move(failure));
}

HttpResult HttpTransport::send_streamed(std::unique_ptr<Prepared> prepared) const {
  StreamHandles handles = acquire_stream();
  if (!handles.easy || !handles.multi) {
    return std::unexpected(HttpError{HttpErrorKind::other, "cannot create an HTTP transfer"});
  }
  auto state = std::make_shared<HttpResponseStream::State>();
  // Owns the transfer thread from here on: on every way out of this function that does not hand
  // the stream to the caller, its destruction cancels the transfer and joins the thread.
  auto stream = std::make_shared<HttpResponseStream>(state);
  prepared->transfer.streamed = state.get();
  if (auto bad = configure(handles.easy.get(), *prepared)) {
    release_stream(std::move(handles));
    return std::unexpected(*bad);
  }

  state->multi = handles.multi.get();
  try {
    state->worker = std::thread(
        [job = StreamJob{shared_from_this(), std::move(prepared), std::move(handles)}, state]() mutable {
          run_stream(std::move(job), *state);
        });
  } catch (const std::system_error& e) {
    state->finish(HttpError{HttpErrorKind::other, std::string("cannot start an HTTP transfer: ") + e.what()});
  }

  HttpResponse response;
  {
    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [&] { return state->headers_done || state->finished; });
    if (!state->headers_done) {
      return std::unexpected(state->error.value_or(HttpError{HttpErrorKind::other, "no answer"}));
    }
    response.status = state->status;
    response.headers = state->headers;
  }
  if (response.is_success()) {
    response.body_stream = std::move(stream);
    return response;
  }
  // Any other answer is read whole, as without streaming.
  for (;;) {
    auto piece = stream->next();
    if (!piece) {
      response.body_error = std::move(piece.error());
      break;
    }
    if (!piece->has_value()) break;
    response.body += **piece;
  }
  return response;
}

void HttpTransport::run_stream(StreamJob job, HttpResponseStream::State& state) {
  CURL* h = job.handles.easy.get();
  CURLM* m = job.handles.multi.get();
  CURLcode code = CURLE_OK;
  bool cancelled = false;
  if (curl_multi_add_handle(m, h) != CURLM_OK) {
    code = CURLE_FAILED_INIT;
  } else {
    for (;;) {
      const auto resume = state.should_resume();
      if (!resume) {
        cancelled = true;
        break;
      }
      // May call the write callback at once with the bytes held back, and pause again.
      if (*resume) curl_easy_pause(h, CURLPAUSE_CONT);
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (const CURLMsg* message = curl_multi_info_read(m, &left)) {
          if (message->msg == CURLMSG_DONE) code = message->data.result;
        }
        break;
      }
      // Returns on socket activity, on the transfer's timers (its time-out included), or when
      // the reader wakes it (room after a pause, or the stream dropped).
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(m, h);
  }

  std::optional<HttpError> failure;
  const bool headers_arrived = job.prepared->transfer.final_headers_seen;
  if (cancelled) {
    failure = HttpError{HttpErrorKind::other, "transfer cancelled"};
  } else if (code != CURLE_OK) {
    failure = transfer_failure(code, *job.prepared, headers_arrived);
  } else if (!headers_arrived) {
    // Ended well without a header block libcurl showed us: take the status it reports.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    state.headers_arrived(static_cast<int>(status), job.prepared->transfer.response.headers);
  }
  state.finish(std::move(failure));
  job.transport->release_stream(std::move(job.handles));
}

// ---------------------------------------------------------------------------------------------
// Chain and client

HttpResult HttpNext::run(HttpRequest request, HttpExtensions& extensions) const {
  if (rest_.empty()) return transport_->send(std::move(request));
  return rest_.front()->handle(std::move(request), extensions, HttpNext(rest_.subspan(1), *transport_));
}

struct HttpClient::Shared {
  HttpClientOptions options;
  std::vector<std::shared_ptr<HttpLayer>> layers;
  // Shared with the transfer threads of streamed bodies, which may outlive the client.
  std::shared_ptr<const HttpTransport> transport;

  Shared(HttpClientOptions o, std::vector<std::shared_ptr<HttpLayer>> l)
      : options(o), layers(std::move(l)), transport(std::make_shared<HttpTransport>(o.timeout)) {}
};

HttpClient::HttpClient(HttpClientOptions options) : HttpClient(options, {}) {}

HttpClient::HttpClient(HttpClientOptions options, std::vector<std::shared_ptr<HttpLayer>> layers)
    : shared_(std::make_shared<const Shared>(options, std::move(layers))) {}

HttpResult HttpClient::send(HttpRequest request) const {
  HttpExtensions extensions;
  return send(std::move(request), extensions);
}

HttpResult HttpClient::send(HttpRequest request, HttpExtensions& extensions) const {
  return HttpNext(shared_->layers, *shared_->transport).run(std::move(request), extensions);
}

HttpResult HttpClient::get(std::string url) const {
  HttpRequest request;
  request.url = std::move(url);
  return send(std::move(request));
}

HttpResult HttpClient::post(std::string url, std::string body, std::string content_type) const {
  HttpRequest request{.method = "POST", .url = std::move(url), .headers = {}, .body = std::move(body), .options = {}};
  request.header("Content-Type", std::move(content_type));
  return send(std::move(request));
}

const HttpClientOptions& HttpClient::options() const { return shared_->options; }

HttpClient make_plain_http_client(std::chrono::milliseconds timeout) {
  return HttpClient(HttpClientOptions{.timeout = timeout});
}

}  // namespace plumeroute
