/*
 * Lets tests drive code that uses the application handle and then inspect what it asked for.
 * Window requests, emits and spawns share one mutex, so tasks running on spawned threads can
 * record safely; listeners, exit codes and loop_ended_error are plain members set or read by the
 * test thread. The destructor joins every spawned thread, so tasks that use the fake finish before
 * its members go away. Answers sits beside it, collecting Responder results from any thread and
 * letting a test wait until enough have arrived.
 */
#pragma once
// A recording application handle: window requests, events, exits and listeners are kept for
// the test to read; spawned tasks run on real threads and can be awaited.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "app/commands.h"

namespace plumeroute {

class FakeApp final : public AppHandle {
 public:
  // Each fake gets its own AppState and a FakeClock, so no state carries over between tests.
  FakeApp() {
    context_.state = std::make_shared<AppState>();
    context_.clock = std::make_shared<FakeClock>();
  }
  ~FakeApp() override { join(); }

  // Labels of open windows; requests to other labels fail, and a close removes its label.
  std::set<std::string> windows = {"main", "splashscreen"};
  std::vector<std::pair<std::string, WindowOp>> requests;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<int> exit_requests, exits_now;
  std::optional<std::string> loop_ended_error;  // window requests fail with it when set

  AppContext& context() override { return context_; }

  // Returns the stored error when loop_ended_error is set, false for an unknown label, and
  // otherwise records the request and returns true; after a close, further requests to that window
  // return false.
  WindowResult window_request(std::string_view label, WindowOp op) override {
    std::lock_guard lock(mutex_);
    if (loop_ended_error) return std::unexpected(*loop_ended_error);
    if (!windows.contains(std::string(label))) return false;
    requests.emplace_back(std::string(label), op);
    if (op == WindowOp::close) windows.erase(std::string(label));
    return true;
  }
  void spawn(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(task));
  }
  // Kept in separate lists so a test can tell which of the two exit calls was made.
  void request_exit(int code) override { exit_requests.push_back(code); }
  void exit_now(int code) override { exits_now.push_back(code); }
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(event), payload);
  }
  // Runs each listener registered for the event at once, in registration order, on the caller's
  // thread; an event with no listener does nothing.
  void trigger(std::string_view event, const std::string& payload) override {
    for (auto& [name, listener] : listeners_) {
      if (name == event) listener(payload);
    }
  }
  void listen(std::string_view event, std::function<void(const std::string&)> listener) override {
    listeners_.emplace_back(std::string(event), std::move(listener));
  }

  [[nodiscard]] std::size_t listener_count() const { return listeners_.size(); }
  [[nodiscard]] std::size_t spawned() {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }
  // Swaps the threads out under the lock and joins outside it, so a task still calling spawn or
  // emit cannot block on mutex_; threads spawned during the join are not waited for by this call.
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
  }

 private:
  std::mutex mutex_;
  AppContext context_;
  std::vector<std::thread> threads_;
  std::vector<std::pair<std::string, std::function<void(const std::string&)>>> listeners_;
};

// Collects the answers of calls, from any thread; waits with a deadline.
class Answers {
 public:
  // Each responder captures this, so Answers must outlive every call it is given; the tag tells
  // the answers apart.
  Responder responder(std::string tag = {}) {
    return [this, tag](CallResult result) {
      std::lock_guard lock(mutex_);
      answers_.emplace_back(tag, std::move(result));
      changed_.notify_all();
    };
  }
  // Returns false if fewer than count answers arrived before the deadline; the predicate also
  // covers spurious wakeups.
  bool wait_for(std::size_t count, std::chrono::seconds deadline = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return answers_.size() >= count; });
  }
  std::vector<std::pair<std::string, CallResult>> all() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, CallResult>> answers_;
};

}  // namespace plumeroute
