/*
 * Tracks live runs by id and counts items in flight, all under the registry's single mutex. enter
 * creates a RunControl owned by the returned RunRegistration, while the map keeps only its raw
 * pointer, so the registration's destruction must call leave before the control goes away.
 * admit_item raises in_flight_ and hands out an ItemTicket whose destruction lowers it again,
 * waking stop_and_wait at zero. Controls and tickets each hold a shared_ptr to the registry,
 * keeping it alive while any of them exists.
 */
#include "core/run_registry.h"

namespace plumeroute {

ItemTicket::~ItemTicket() {
  // Default-built and moved-from tickets hold no registry, so only an admitted item is counted
  // down.
  if (registry_) registry_->item_done();
}

ItemTicket::ItemTicket(ItemTicket&& other) noexcept : registry_(std::move(other.registry_)) {}

ItemTicket& ItemTicket::operator=(ItemTicket&& other) noexcept {
  if (this != &other) {
    // Releases the overwritten item first; otherwise its count would never return to zero.
    if (registry_) registry_->item_done();
    registry_ = std::move(other.registry_);
  }
  return *this;
}

bool RunControl::cancelled() const {
  std::lock_guard lock(registry_->mutex_);
  return cancelled_;
}

bool RunControl::paused() const {
  std::lock_guard lock(registry_->mutex_);
  return paused_;
}

ItemTicket RunControl::admit_item() {
  std::lock_guard lock(registry_->mutex_);
  // stopping_ is read under the same mutex that stop_and_wait sets it under, so once that call
  // begins no ticket is issued and in_flight_ can only fall.
  if (cancelled_ || registry_->stopping_) return {};
  ++registry_->in_flight_;
  return ItemTicket(registry_);
}

RunRegistration::~RunRegistration() {
  if (control_) control_->registry_->leave(run_id_, control_.get());
}

RunRegistration::RunRegistration(RunRegistration&& other) noexcept
    : run_id_(std::move(other.run_id_)), control_(std::move(other.control_)) {}

RunRegistration& RunRegistration::operator=(RunRegistration&& other) noexcept {
  if (this != &other) {
    if (control_) control_->registry_->leave(run_id_, control_.get());
    run_id_ = std::move(other.run_id_);
    control_ = std::move(other.control_);
  }
  return *this;
}

std::shared_ptr<RunRegistry> RunRegistry::make() { return std::shared_ptr<RunRegistry>(new RunRegistry()); }

std::optional<RunRegistration> RunRegistry::enter(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  if (runs_.contains(run_id)) return std::nullopt;
  std::shared_ptr<RunControl> control(new RunControl(shared_from_this()));
  runs_.emplace(run_id, control.get());
  return RunRegistration(run_id, std::move(control));
}

void RunRegistry::leave(const std::string& run_id, const RunControl* control) {
  std::lock_guard lock(mutex_);
  if (const auto it = runs_.find(run_id); it != runs_.end() && it->second == control) runs_.erase(it);
}

void RunRegistry::cancel_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, control] : runs_) control->cancelled_ = true;
}

void RunRegistry::pause_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, control] : runs_) control->paused_ = true;
}

bool RunRegistry::stop_and_wait(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  return idle_.wait_for(lock, limit, [this] { return in_flight_ == 0; });
}

bool RunRegistry::is_running(const std::string& run_id) const {
  std::lock_guard lock(mutex_);
  return runs_.contains(run_id);
}

std::size_t RunRegistry::items_in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

void RunRegistry::item_done() {
  std::lock_guard lock(mutex_);
  if (--in_flight_ == 0) idle_.notify_all();
}

}  // namespace plumeroute
