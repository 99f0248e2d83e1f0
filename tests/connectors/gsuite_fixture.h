#pragma once
// A Google Workspace connector wired to the fake Google APIs: one user (ada@example.test)
// holding the fake's access token, a FakeClock for every wait of the HTTP layers.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connectors/connector.h"
#include "connectors/gsuite_stream.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "fakes/fake_google_workspace.h"

namespace plumeroute {

class GsuiteFixture : public ::testing::Test {
 protected:
  void SetUp() override { reset_global_throttle_for_tests(); }
  void TearDown() override { reset_global_throttle_for_tests(); }

  // The connector as the engine builds it (throttle and retry layers on the FakeClock).
  std::unique_ptr<GsuiteStream> stream(const WorkloadFilter& filter = WorkloadFilter::make_default()) {
    return stream_with_token(google.token(), filter);
  }
  std::unique_ptr<GsuiteStream> stream_with_token(const std::string& token,
                                                  const WorkloadFilter& filter = WorkloadFilter::make_default()) {
    auto s = std::make_unique<GsuiteStream>(token, "ada@example.test", google.settings(), clock);
    s->filter = filter;
    return s;
  }

  // Every request's raw target ("{path}?{query}"), in arrival order.
  [[nodiscard]] std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : google.server().requests()) out.push_back(r.query.empty() ? r.path : r.path + "?" + r.query);
    return out;
  }

  fakes::FakeGoogleWorkspace google;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

}  // namespace plumeroute
