#pragma once
// The application handle that commands and tasks receive: the managed state and the seams that
// touch the world (events, files, settings, time). Made once at start-up (or by a test) and
// shared by reference-counted pointer; it outlives every task that holds it.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.h"
#include "core/paths.h"
#include "core/settings.h"

namespace plumeroute {

// Sends an event to every window. The shell delivers them in the order emitted; tests capture
// them. Safe to call from any thread.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

// The flags a run consults between items. Nothing ever sets a flag back to false: a cancel
// holds for every later run of the process.
struct MigrationControl {
  bool paused = false;
  bool cancelled = false;
};

struct AppState {
  // Taken once per item by each user task, and by the pause and cancel commands; never held
  // across anything that blocks.
  std::mutex migration_control_mutex;
  MigrationControl migration_control;

  // Browser sign-ins in progress: platform name -> PKCE code verifier. Memory only; the lock
  // is never held across a request.
  std::mutex pending_oauth_flows_mutex;
  std::map<std::string, std::string> pending_oauth_flows;
};

struct AppContext {
  std::shared_ptr<AppState> state;
  std::shared_ptr<Emitter> emitter;
  Paths paths;
  Settings settings;
  std::shared_ptr<Clock> clock;
};

}  // namespace plumeroute
