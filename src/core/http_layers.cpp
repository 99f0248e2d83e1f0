// The engine's HTTP layers: the process-wide 429 throttle and the transient-failure retry, and
// the factory that stacks them.

#include <fmt/format.h>

#include <mutex>
#include <random>
#include <shared_mutex>

#include "core/http_client.h"
#include "core/log.h"

namespace plumeroute {

using namespace std::chrono_literals;

namespace {

// The process-wide pause. Readers share the lock, a 429 takes it alone; it is held only while
// the instant is read or stored, never across a sleep or a send.
std::shared_mutex global_throttle_mutex;
std::optional<Clock::MonotonicTime> global_throttle_deadline;

HttpError unclonable_body() {
  return HttpError{HttpErrorKind::invalid_request, "Request body cannot be cloned for retry"};
}

}  // namespace

std::optional<Clock::MonotonicTime> global_throttle_until() {
  std::shared_lock lock(global_throttle_mutex);
  return global_throttle_deadline;
}

void reset_global_throttle_for_tests() {
  std::unique_lock lock(global_throttle_mutex);
  global_throttle_deadline.reset();
}

std::optional<std::uint64_t> parse_retry_after_seconds(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (seconds > (UINT64_MAX - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

// ---------------------------------------------------------------------------------------------

GlobalThrottleMiddleware::GlobalThrottleMiddleware(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

HttpResult GlobalThrottleMiddleware::handle(HttpRequest request, HttpExtensions& extensions, HttpNext next) {
  int count = 0;
  for (;;) {
    Clock::Duration left{0};
    {
      std::shared_lock lock(global_throttle_mutex);
      if (global_throttle_deadline) left = *global_throttle_deadline - clock_->monotonic_now();
    }
    if (left > Clock::Duration::zero()) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      log_warn("engine", fmt::format("Global throttle active. Sleeping for {}ms...", ms));
      clock_->sleep_for(left);
    }

    // Copied before the first send, so a streamed body is refused whether or not a 429 comes.
    auto copy = request.try_clone();
    if (!copy) return std::unexpected(unclonable_body());
    auto result = next.run(std::move(*copy), extensions);
    if (!result || result->status != 429 || count >= max_429_retries) return result;

    ++count;
    std::uint64_t seconds = default_retry_after_seconds;
    if (const auto header = result->header("Retry-After")) {
      if (const auto parsed = parse_retry_after_seconds(*header)) seconds = *parsed;
    }
    // One service must not stall every request of the process for days; this also keeps
    // now + seconds within the clock's range.
    seconds = std::min(seconds, max_retry_after_seconds);
    {
      std::unique_lock lock(global_throttle_mutex);
      global_throttle_deadline = clock_->monotonic_now() + std::chrono::seconds{seconds};
    }
    log_warn("engine", fmt::format("Received 429 Too Many Requests. Throttling globally for {}s (retry {}/{})", seconds,
                                   count, max_429_retries));
    clock_->sleep_for(std::chrono::seconds{seconds});
  }
}

// ---------------------------------------------------------------------------------------------

RetryLayer::RetryLayer(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

// 429 is not among them: a throttled service asked for a pause, and the throttle layer outside
// waits it out (Retry-After) before the next send. Resending at once would only add load.
bool RetryLayer::is_retried_status(int status) { return (status >= 500 && status <= 599) || status == 408; }

std::chrono::milliseconds RetryLayer::max_wait_before_retry(int k) {
  if (k < 1) return 0ms;
  if (k > 12) return 1800s;  // 2^11 s already exceeds the cap
  return std::min<std::chrono::milliseconds>(1800s, std::chrono::seconds{1LL << (k - 1)});
}

HttpResult RetryLayer::handle(HttpRequest request, HttpExtensions& extensions, HttpNext next) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int retry = 0;; ++retry) {
    auto copy = request.try_clone();
    if (!copy) return std::unexpected(unclonable_body());
    auto result = next.run(std::move(*copy), extensions);
    const bool again = result ? is_retried_status(result->status) : result.error().is_transient();
    if (!again || retry >= max_retries) return result;
    const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(max_wait_before_retry(retry + 1));
    std::uniform_int_distribution<std::int64_t> draw(0, limit.count() - 1);
    clock_->sleep_for(std::chrono::microseconds{draw(random)});
  }
}

// ---------------------------------------------------------------------------------------------

HttpClient build_http_client(std::shared_ptr<Clock> clock) {
  std::vector<std::shared_ptr<HttpLayer>> layers{std::make_shared<GlobalThrottleMiddleware>(clock),
                                                 std::make_shared<RetryLayer>(clock)};
  return HttpClient(HttpClientOptions{.timeout = 3600s}, std::move(layers));
}

}  // namespace plumeroute
