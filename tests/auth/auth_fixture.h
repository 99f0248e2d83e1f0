#pragma once
// An application handle for the auth commands: fresh state, a fake clock at the real present
// (Google checks assertion times against its own clock) and every base address on one fake.

#include <chrono>
#include <memory>
#include <string>

#include "core/app_context.h"
#include "core/clock.h"
#include "support/temp_dir.h"

namespace plumeroute::testing {

struct AuthContext {
  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(std::chrono::system_clock::now());
  AppContext ctx{std::make_shared<AppState>(), nullptr, Paths::under(dir.path()), Settings(), clock};

  // Points the Microsoft and Google base addresses at `base`.
  void point_at(const std::string& base) {
    ctx.settings = ctx.settings.with(setting::microsoft_login_base, base)
                       .with(setting::microsoft_graph_base, base)
                       .with(setting::google_token_base, base)
                       .with(setting::google_directory_base, base);
  }
};

}  // namespace plumeroute::testing
