#pragma once
// The migrations running in this process, by run id. A run registers when its start goes ahead
// and leaves when its run task and all its user tasks have ended, so one id runs at most once
// at a time (a second run of the same id would transfer every item again beside the first and
// splice its rows into the same report).
//
// Each run has its own control: cancel and pause reach the runs registered when they are asked,
// never a run started later. Quitting the program stops every run from taking further items and
// waits, a bounded time, for the items already admitted to finish their bookkeeping.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace plumeroute {

class RunRegistry;

// One item admitted into a run; the run counts it as in flight until the ticket is dropped.
class ItemTicket {
 public:
  ItemTicket() = default;
  ~ItemTicket();
  ItemTicket(ItemTicket&& other) noexcept;
  ItemTicket& operator=(ItemTicket&& other) noexcept;
  ItemTicket(const ItemTicket&) = delete;
  ItemTicket& operator=(const ItemTicket&) = delete;
  [[nodiscard]] explicit operator bool() const { return registry_ != nullptr; }

 private:
  friend class RunControl;
  explicit ItemTicket(std::shared_ptr<RunRegistry> registry) : registry_(std::move(registry)) {}
  std::shared_ptr<RunRegistry> registry_;
};

// The flags of one run. Set once, never cleared: a run cancelled stays cancelled.
class RunControl {
 public:
  [[nodiscard]] bool cancelled() const;
  [[nodiscard]] bool paused() const;
  // Admits the run's next item: an empty ticket when the run was cancelled or the program is
  // quitting, and the item must not start.
  [[nodiscard]] ItemTicket admit_item();

 private:
  friend class RunRegistry;
  friend class RunRegistration;
  explicit RunControl(std::shared_ptr<RunRegistry> registry) : registry_(std::move(registry)) {}
  std::shared_ptr<RunRegistry> registry_;
  bool cancelled_ = false;  // under the registry's mutex
  bool paused_ = false;
};

// A run's place in the registry; leaving it (destruction) frees the id.
class RunRegistration {
 public:
  RunRegistration() = default;
  ~RunRegistration();
  RunRegistration(RunRegistration&& other) noexcept;
  RunRegistration& operator=(RunRegistration&& other) noexcept;
  RunRegistration(const RunRegistration&) = delete;
  RunRegistration& operator=(const RunRegistration&) = delete;

  [[nodiscard]] const std::shared_ptr<RunControl>& control() const { return control_; }

 private:
  friend class RunRegistry;
  RunRegistration(std::string run_id, std::shared_ptr<RunControl> control)
      : run_id_(std::move(run_id)), control_(std::move(control)) {}
  std::string run_id_;
  std::shared_ptr<RunControl> control_;
};

class RunRegistry : public std::enable_shared_from_this<RunRegistry> {
 public:
  [[nodiscard]] static std::shared_ptr<RunRegistry> make();

  // Registers a run under its id; none when a run of that id is registered already.
  [[nodiscard]] std::optional<RunRegistration> enter(const std::string& run_id);

  // Cancel or pause every registered run; runs registered later start with fresh flags.
  void cancel_all();
  void pause_all();

  // Stops every run from admitting items (for good) and waits until no admitted item is left,
  // at most `limit`. True when none is left.
  bool stop_and_wait(std::chrono::steady_clock::duration limit);

  [[nodiscard]] bool is_running(const std::string& run_id) const;
  [[nodiscard]] std::size_t items_in_flight() const;

 private:
  friend class RunControl;
  friend class ItemTicket;
  friend class RunRegistration;
  RunRegistry() = default;
  void leave(const std::string& run_id, const RunControl* control);
  void item_done();

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::string, RunControl*, std::less<>> runs_;  // each removed by its registration
  std::size_t in_flight_ = 0;
  bool stopping_ = false;
};

}  // namespace plumeroute
