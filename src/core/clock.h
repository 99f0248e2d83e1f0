#pragma once
// Time as the program sees it. Every wait and every reading of the time goes through a Clock
// handed in by the caller, so tests run schedule checks, retries and Retry-After waits on a
// FakeClock without spending real time.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace plumeroute {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using SystemTime = std::chrono::system_clock::time_point;
  using LocalTime = std::chrono::local_time<std::chrono::nanoseconds>;
  using MonotonicTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  [[nodiscard]] virtual SystemTime utc_now() const = 0;
  // The wall-clock time in the machine's time zone, as a calendar reading.
  [[nodiscard]] virtual LocalTime local_now() const = 0;
  [[nodiscard]] virtual MonotonicTime monotonic_now() const = 0;
  // Blocks the calling thread for the duration (returns at once for zero or less).
  virtual void sleep_for(Duration duration) = 0;
};

// The machine's clocks; local time from the C library's time-zone rules.
class SystemClock final : public Clock {
 public:
  [[nodiscard]] SystemTime utc_now() const override;
  [[nodiscard]] LocalTime local_now() const override;
  [[nodiscard]] MonotonicTime monotonic_now() const override;
  void sleep_for(Duration duration) override;
};

// A clock for tests. Time stands still until a sleep or advance() moves it: sleep_for returns at
// once and moves all three readings forward by the duration, so a thread that sleeps 120 s sees
// 120 s pass. Every sleep is recorded. Thread-safe.
class FakeClock final : public Clock {
 public:
  // Starts at 2026-03-02 10:00:00 UTC with local time equal to UTC unless told otherwise.
  FakeClock();
  explicit FakeClock(SystemTime start, std::chrono::minutes local_offset = std::chrono::minutes{0});

  [[nodiscard]] SystemTime utc_now() const override;
  [[nodiscard]] LocalTime local_now() const override;
  [[nodiscard]] MonotonicTime monotonic_now() const override;
  void sleep_for(Duration duration) override;

  void advance(Duration duration);
  [[nodiscard]] std::vector<Duration> sleeps() const;
  // Called (outside the clock's lock) after each sleep has moved the time; lets a test act
  // "during" a wait, e.g. cancel a run.
  void on_sleep(std::function<void(Duration)> hook);

 private:
  mutable std::mutex mutex_;
  Duration elapsed_{0};
  SystemTime start_;
  std::chrono::minutes local_offset_;
  MonotonicTime monotonic_start_;
  std::vector<Duration> sleeps_;
  std::function<void(Duration)> hook_;
};

}  // namespace plumeroute
