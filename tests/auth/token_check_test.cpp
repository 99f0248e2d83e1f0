/*
 * Tests the session token check by running each platform and token pair against a fake HTTP server
 * whose every GET answers with the case's status. The AuthContext fixture points the code's
 * endpoints at that server, and its clock records any waits. Each case checks the returned label
 * or rejection text, the sleeps taken, and that exactly one probe, or none, went out carrying the
 * token as a bearer header. A second test aims at a port with no listener and expects a non-empty
 * rejection.
 */
#include <gtest/gtest.h>

#include "auth/auth_fixture.h"
#include "auth/token_check.h"
#include "fakes/http_fake.h"

namespace plumeroute {
namespace {

using namespace std::chrono_literals;
using fakes::FakeHttpServer;
using fakes::FakeResponse;

TEST(CheckToken, ProbesLabelsAndWaits) {
  struct Case {
    std::string platform;
    std::string token;
    int status;             // the probe's answer (0: no probe expected)
    std::string expected;   // "true" or the rejection text
    std::vector<Clock::Duration> sleeps;
  };
  // For Microsoft platforms 401 and 599 reject and name the status, while 403 and 200 pass; vault
  // passes on 400 and gsuite rejects on 401. The imap and exchange markers and the unknown
  // platform pass without a probe after a fixed wait.
  const Case cases[] = {
      {"m365", "none", 0, "No active session token for platform", {}},
      {"whatever", "", 0, "No active session token for platform", {}},
      {"m365", "None", 401, "Microsoft token invalid: HTTP 401 Unauthorized", {}},
      {"m365", "m365_real_token_generated", 401, "Microsoft token invalid: HTTP 401 Unauthorized", {}},
      {"onedrive", " tok", 403, "true", {}},  // sent with its space
      {"sharepoint", "tok", 200, "true", {}},
      {"archive", "tok", 599, "Microsoft token invalid: HTTP 599 <unknown status code>", {}},
      {"vault", "tok", 400, "true", {}},
      {"gsuite", "tok", 401, "Google token invalid: HTTP 401 Unauthorized", {}},
      {"imap", "imap_handshake_verified", 0, "true", {600ms}},
      {"exchange", "zimbra_real_verified", 0, "true", {600ms}},
      {"notes", "google_real_token", 0, "Invalid session connection id", {}},
      {"zimbra", "mwze_wpop_nxjvfzzub_zac", 0, "Invalid session connection id", {}},
      {"other", "anything", 0, "true", {400ms}},
  };
  for (const auto& c : cases) {
    testing::AuthContext env;
    FakeHttpServer server;
    env.point_at(server.base_url());
    // A status of 0 still registers a 500 answer, so a probe that should not happen is answered
    // and then caught by the request count check below.
    server.on("GET", "*", FakeResponse::json(c.status ? c.status : 500, "{}"));
    const auto got = check_token_validity(env.ctx, c.platform, c.token);
    // A success is rendered as "true" or "false" and a rejection as its text, so both outcomes
    // compare against the single expected column.
    EXPECT_EQ(got ? std::string(*got ? "true" : "false") : got.error(), c.expected) << c.platform << " " << c.token;
    EXPECT_EQ(env.clock->sleeps(), c.sleeps) << c.platform;
    const auto sent = server.requests();
    // ASSERT stops the case here, so sent[0] is never read from an empty list.
    ASSERT_EQ(sent.size(), c.status ? 1u : 0u) << c.platform;
    if (c.status) {
      EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + c.token);
      // Only vault and gsuite are probed at the Google directory path with maxResults=1; every
      // other probed platform goes to the Graph /v1.0/users path with $top=1.
      const bool google = c.platform == "vault" || c.platform == "gsuite";
      EXPECT_EQ(sent[0].path, google ? "/admin/directory/v1/users" : "/v1.0/users");
      EXPECT_EQ(sent[0].query, google ? "maxResults=1" : "$top=1");
    }
  }
}

TEST(CheckToken, SendFailureRejectsWithTheClientsText) {
  testing::AuthContext env;
  env.point_at("http://127.0.0.1:1");
  const auto got = check_token_validity(env.ctx, "m365", "tok");
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().empty());
}

}  // namespace
}  // namespace plumeroute
