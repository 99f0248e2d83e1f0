/*
 * Implements the two clocks. SystemClock reads the system and steady clocks and really sleeps.
 * FakeClock derives all three readings from one shared `elapsed_` under a mutex, so sleeps and
 * advance() move them together.
 */
#include "core/clock.h"

#include <ctime>
#include <thread>

namespace plumeroute {

Clock::SystemTime SystemClock::utc_now() const { return std::chrono::system_clock::now(); }

Clock::LocalTime SystemClock::local_now() const {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // POSIX localtime_r is used; it fills a caller-owned tm instead of shared static storage.
  localtime_r(&t, &local);
  // tm_gmtoff is the zone's offset (daylight saving included) at this instant.
  return LocalTime{now.time_since_epoch() + std::chrono::seconds{local.tm_gmtoff}};
}

Clock::MonotonicTime SystemClock::monotonic_now() const { return std::chrono::steady_clock::now(); }

void SystemClock::sleep_for(Duration duration) {
  if (duration > Duration::zero()) std::this_thread::sleep_for(duration);
}

FakeClock::FakeClock()
    : FakeClock(std::chrono::sys_days{std::chrono::year{2026} / 3 / 2} + std::chrono::hours{10}) {}

FakeClock::FakeClock(SystemTime start, std::chrono::minutes local_offset)
    : start_(start), local_offset_(local_offset), monotonic_start_(std::chrono::steady_clock::now()) {}

Clock::SystemTime FakeClock::utc_now() const {
  std::lock_guard lock(mutex_);
  // `elapsed_` is in nanoseconds; the cast fits it to the system clock's tick, truncating if that
  // tick is coarser.
  return start_ + std::chrono::duration_cast<SystemTime::duration>(elapsed_);
}

Clock::LocalTime FakeClock::local_now() const {
  std::lock_guard lock(mutex_);
  return LocalTime{(start_ + elapsed_).time_since_epoch() + local_offset_};
}

Clock::MonotonicTime FakeClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return monotonic_start_ + elapsed_;
}

void FakeClock::sleep_for(Duration duration) {
  // The hook is copied under the lock and run after releasing it, so a hook may call this clock
  // again without deadlocking.
  std::function<void(Duration)> hook;
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    // Zero and negative sleeps are recorded but leave the time unchanged.
    if (duration > Duration::zero()) elapsed_ += duration;
    hook = hook_;
  }
  if (hook) hook(duration);
}

void FakeClock::advance(Duration duration) {
  std::lock_guard lock(mutex_);
  // Unlike sleep_for, a negative duration moves every reading backwards.
  elapsed_ += duration;
}

std::vector<Clock::Duration> FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void FakeClock::on_sleep(std::function<void(Duration)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

}  // namespace plumeroute
