#pragma once
// A Microsoft 365 connector wired to the fake Microsoft services: one tenant "contoso", one
// application "app", the user "u1" (ada@contoso.test) signed in, a FakeClock for every wait.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "connectors/connector.h"
#include "connectors/m365_stream.h"
#include "core/clock.h"
#include "fakes/fake_microsoft.h"

namespace plumeroute {

class M365Fixture : public ::testing::Test {
 protected:
  M365Fixture() {
    ms.add_application({.client_id = "app", .client_secret = "s3cret"});
    ms.add_user({.id = "u1", .display_name = "Ada", .mail = "ada@contoso.test", .user_principal_name = "ada@contoso.test"});
    const auto [access, refresh] = ms.sign_in("app", "u1");
    auth = make_m365_auth_state({access, refresh, "app", "s3cret", "contoso", "m365"});
  }

  // The connector as the engine builds it (throttle and retry layers on the FakeClock).
  std::unique_ptr<M365Stream> stream(const std::string& user = "u1") {
    return std::make_unique<M365Stream>(auth, user, deadline, ms.settings(), clock);
  }
  // The same over a client without layers: every 401 and 429 reaches the connector itself.
  std::unique_ptr<M365Stream> bare_stream(const std::string& user = "u1") {
    return std::make_unique<M365Stream>(auth, user, deadline, ms.settings(), clock, HttpClient{});
  }
  [[nodiscard]] std::string access_token() const { return auth->snapshot().access_token; }

  fakes::FakeMicrosoft ms;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  M365AuthHandle auth;
  ThrottleDeadlineHandle deadline = make_throttle_deadline();
};

}  // namespace plumeroute
