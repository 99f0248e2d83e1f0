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
#include "core/run_registry.h"
#include "core/settings.h"

namespace plumeroute {

// Sends an event to every window. The shell delivers them in the order emitted; tests capture
// them. Safe to call from any thread.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

struct AppState {
  // The migrations running in this process: one run per id, each with its own cancel and pause
  // flags, and the items in flight that quitting waits for.
  std::shared_ptr<RunRegistry> runs = RunRegistry::make();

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
