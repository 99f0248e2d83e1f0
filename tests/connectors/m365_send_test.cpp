// The Graph request sender: the shared deadline, the bearer token, one automatic refresh per
// call on 401, and the 429 back-off shared by every connector of a migration.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "connectors/m365_fixture.h"
#include "core/helpers.h"
#include "core/log.h"

namespace plumeroute {
namespace {

using namespace std::chrono_literals;
using fakes::FakeMicrosoft;

// Builds a request for a Graph path under the connector's own graph_root, so it reaches the fake;
// every other field keeps HttpRequest's defaults.
HttpRequest get(const M365Stream& s, const std::string& path) {
  HttpRequest r;
  r.url = s.graph_root() + path;
  return r;
}

// A clock whose sleeps are recorded but let no time pass: a deadline set once stays ahead.
class FrozenClock final : public Clock {
 public:
  // The monotonic time stands still at 1000h past its epoch. A deadline set ahead of it is never
  // reached, so every wait is recorded at its full length.
  SystemTime utc_now() const override { return {}; }
  LocalTime local_now() const override { return {}; }
  MonotonicTime monotonic_now() const override { return MonotonicTime{} + 1000h; }
  void sleep_for(Duration d) override {
    // Guarded because several connectors may sleep at once.
    std::lock_guard lock(mutex);
    sleeps.push_back(d);
  }
  std::mutex mutex;
  std::vector<Duration> sleeps;
};

using SendTest = M365Fixture;

// Six threads each build their own connector over the one shared auth state and send a request
// carrying the same expired token.
TEST_F(SendTest, ThreadsMeetingOneExpiredTokenTogetherEachRefreshAndAllSucceed) {
  constexpr int kThreads = 6;
  const std::string old_token = access_token();
  ms.expire_access_tokens();
  ms.hold_until_all_arrive("/v1.0/me", kThreads);  // every thread's first send carries the old token
  LogCapture logs;
  std::vector<int> statuses(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto s = stream();
      auto answer = s->send_request(get(*s, "me"));
      statuses[i] = answer ? answer->status : -1;
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(statuses, std::vector<int>(kThreads, 200));
  EXPECT_NE(access_token(), old_token);
  const auto lines = logs.messages("m365_stream");
  const auto count = [&](std::string_view line) { return std::count(lines.begin(), lines.end(), line); };
  // Every thread got its own 401, so each one logs the refresh attempt once.
  EXPECT_EQ(count("HTTP 401 Unauthorized. Attempting automatic token refresh..."), kThreads);
  // Each thread either refreshed or found another thread's token; the token requests are the
  // refreshes, and the side ends with one valid token.
  EXPECT_EQ(count("Token refreshed successfully. Resuming operation...") +
                count("Token was already refreshed by another thread. Retrying..."),
            kThreads);
  // Only the threads that really refreshed sent a refresh_token grant; the others retried with the
  // token another thread had already stored.
  EXPECT_EQ(ms.token_requests("refresh_token"), count("Token refreshed successfully. Resuming operation..."));
}

// The fake answers /me with 401 more times than the connector retries. The refresh runs once, the
// repeated request gets 401 again, and that 401 comes back as an answer rather than an error.
TEST_F(SendTest, A401AfterTheRefreshIsReturnedAsTheAnswer) {
  ms.script({.method = "GET", .path_prefix = "/v1.0/me", .status = 401, .body = R"({"error":{"code":"InvalidAuthenticationToken"}})", .times = 100});
  auto s = stream();
  auto answer = s->send_request(get(*s, "me"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(ms.token_requests("refresh_token"), 1);
  EXPECT_EQ(ms.requests_to("/v1.0/me").size(), 2u);
}

TEST_F(SendTest, RefreshFormScopeAndFailures) {
  struct Case {
    std::string platform;
    std::optional<FakeMicrosoft::ScriptedAnswer> token_answer;
    bool issue_refresh_tokens;
    std::string error;  // empty: the call succeeds
    std::string scope;
  };
  // Every refresh asks for this scope. Only the platform spelled exactly "sharepoint" adds
  // Sites.ReadWrite.All, so "SharePoint" gets the base scope.
  const std::string base = "openid profile email offline_access User.Read Files.ReadWrite.All";
  // The failing rows are a 200 without an access token, a 400 invalid_grant and a body that is not
  // JSON. Each becomes an error whose text starts with the given prefix.
  const std::vector<Case> cases = {
      {"sharepoint", std::nullopt, true, "", base + " Sites.ReadWrite.All"},
      {"SharePoint", std::nullopt, true, "", base},
      {"onedrive", std::nullopt, false, "", base},  // no new refresh token: the old one stays
      {"m365", FakeMicrosoft::ScriptedAnswer{.path_prefix = "/contoso/oauth2", .status = 200, .body = R"({"token_type":"Bearer"})"},
       true, "Automatic token refresh failed: HTTP 200 OK", base},
      {"m365", FakeMicrosoft::ScriptedAnswer{.path_prefix = "/contoso/oauth2", .status = 400, .body = R"({"error":"invalid_grant"})"},
       true, "Automatic token refresh failed: HTTP 400 Bad Request", base},
      {"m365", FakeMicrosoft::ScriptedAnswer{.path_prefix = "/contoso/oauth2", .status = 200, .body = "<html>"},
       true, "error decoding response body: ", base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " " + c.error);
    // Each row writes freshly signed-in tokens straight into the shared state under its lock, then
    // expires them. The first /me then gets 401 and forces exactly one token request.
    const auto [access, refresh] = ms.sign_in("app", "u1");
    {
      std::unique_lock lock(auth->mutex);
      auth->state.access_token = access;
      auth->state.refresh_token = refresh;
      auth->state.platform = c.platform;
    }
    ms.expire_access_tokens();
    ms.set_issue_refresh_tokens(c.issue_refresh_tokens);
    if (c.token_answer) ms.script(*c.token_answer);
    ms.clear_requests();
    // A failed refresh must leave this whole state unchanged. A successful one replaces the access
    // token, and replaces the refresh token only when the fake issues a new one.
    const M365AuthState before = auth->snapshot();

    auto s = stream();
    auto answer = s->send_request(get(*s, "me"));
    const auto token_calls = ms.requests_to("/contoso/oauth2/v2.0/token");
    ASSERT_EQ(token_calls.size(), 1u);
    EXPECT_EQ(token_calls[0].body, "client_id=app&client_secret=s3cret&scope=" + url_encode(c.scope) +
                                       "&refresh_token=" + refresh + "&grant_type=refresh_token");
    EXPECT_EQ(token_calls[0].header("content-type"), "application/x-www-form-urlencoded");
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->status, 200);
      EXPECT_NE(auth->snapshot().access_token, before.access_token);
      EXPECT_EQ(auth->snapshot().refresh_token != before.refresh_token, c.issue_refresh_tokens);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
      EXPECT_EQ(auth->snapshot(), before);  // a failed refresh changes nothing
    }
  }
}

// Through the bare client every 429 reaches the connector: five waits doubling from 1 s, and the
// sixth 429 is an error. The fifth wait sets the shared deadline 16 s ahead and the thread sleeps
// that long, logged in milliseconds.
TEST_F(SendTest, SixThrottledAnswersWaitOneTwoFourEightSixteenThenFail) {
  ms.script({.method = "GET", .path_prefix = "/v1.0/me", .status = 429, .times = 6});
  LogCapture logs;
  auto s = bare_stream();
  auto answer = s->send_request(get(*s, "me"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Max retries exceeded for HTTP 429");
  EXPECT_EQ(clock->sleeps(), (std::vector<Clock::Duration>{1s, 2s, 4s, 8s, 16s}));
  EXPECT_EQ(ms.requests_to("/v1.0/me").size(), 6u);
  EXPECT_TRUE(logs.contains("Throttled by Microsoft Graph (429). Setting global wait for 16 seconds..."));
  EXPECT_TRUE(logs.contains("Thread globally throttled. Sleeping for 16000ms..."));
}

TEST_F(SendTest, RetryAfterFormsAndTheSharedDeadline) {
  struct Case {
    std::optional<std::string> retry_after;
    Clock::Duration wait;
  };
  // (Spaces around a header value are not part of it on the wire, so they are not cases here.)
  const std::vector<Case> cases = {{"120", 120s}, {"+5", 5s},         {"5.0", 1s},
                                   {"-1", 1s},    {"", 1s},           {std::nullopt, 1s},
                                   {"Wed, 21 Oct 2015 07:28:00 GMT", 1s}, {"999999999", 3600s}};
  // Only a whole, non-negative number of seconds is used, with a leading + allowed. Fractions,
  // negatives, an empty value, a missing header and an HTTP date all wait 1 s, and a huge value is
  // held to 3600 s. Each row gets a fresh clock and deadline, and the retry after its single 429
  // gets 200.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry_after.value_or("(none)"));
    auto fresh_clock = std::make_shared<FakeClock>();
    auto shared_deadline = make_throttle_deadline();
    FakeMicrosoft::ScriptedAnswer throttled{.method = "GET", .path_prefix = "/v1.0/me", .status = 429};
    if (c.retry_after) throttled.headers.emplace("Retry-After", *c.retry_after);
    ms.script(throttled);
    M365Stream s(auth, "u1", shared_deadline, ms.settings(), fresh_clock, HttpClient{});
    auto answer = s.send_request(get(s, "me"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(fresh_clock->sleeps(), std::vector<Clock::Duration>{c.wait});
  }

  // "0" sets a deadline that has passed: no sleep, but the 429 still counts.
  ms.script({.method = "GET", .path_prefix = "/v1.0/me", .status = 429, .headers = {{"Retry-After", "0"}}, .times = 6});
  // The fixture clock has not slept in this test, so an empty record shows that the deadline set
  // by "0" was already past each time. The six 429s still use up the retries.
  auto s = bare_stream();
  auto answer = s->send_request(get(*s, "me"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Max retries exceeded for HTTP 429");
  EXPECT_TRUE(clock->sleeps().empty());
}

// The shared deadline already lies 60 s ahead when a 429 asks for only 5 s, and it stays where it
// is. The frozen clock never reaches it, so both sends of the first connector, the 429 and its
// retry, wait the full 60 s.
TEST_F(SendTest, AShorterRetryAfterNeverMovesTheSharedDeadlineBack) {
  auto frozen = std::make_shared<FrozenClock>();
  const auto ahead = frozen->monotonic_now() + 60s;
  deadline->extend_to(ahead);
  ms.script({.method = "GET", .path_prefix = "/v1.0/me", .status = 429, .headers = {{"Retry-After", "5"}}});
  M365Stream s(auth, "u1", deadline, ms.settings(), frozen, HttpClient{});
  // A second connector of the migration sees the same deadline.
  M365Stream other(auth, "u1", deadline, ms.settings(), frozen, HttpClient{});
  ASSERT_TRUE(s.send_request(get(s, "me")));
  EXPECT_EQ(deadline->read(), ahead);
  EXPECT_EQ(frozen->sleeps, (std::vector<Clock::Duration>{60s, 60s}));
  // The second connector shares the deadline object, so its one successful send still waits once
  // more.
  ASSERT_TRUE(other.send_request(get(other, "me")));
  EXPECT_EQ(frozen->sleeps.size(), 3u);
}

TEST_F(SendTest, TransportFailuresAndUnclonableBodiesAreErrors) {
  auto s = bare_stream();
  HttpRequest nowhere;
  // Nothing listens on port 1 of the loopback address, so the send fails in transport and returns
  // a non-empty error.
  nowhere.url = "http://127.0.0.1:1/v1.0/me";
  auto failed = s->send_request(nowhere);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());

  // A body that can only be read as a stream cannot be copied for a retry. The connector refuses
  // such a request before anything reaches the fake.
  struct OneShot final : HttpBodyStream {
    std::expected<std::size_t, std::string> read(std::span<char>) override { return 0; }
  };
  HttpRequest streamed = get(*s, "me");
  streamed.method = "PUT";
  streamed.body = HttpBody::from_stream(std::make_unique<OneShot>());
  auto refused = s->send_request(streamed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot clone request for retry");
  EXPECT_TRUE(ms.requests().empty());
}

// With Authorization::none the request carries no bearer header, its 401 is returned as it is, and
// no refresh is attempted.
TEST_F(SendTest, UnauthorisedRequestsCarryNoTokenAndAreNotRefreshed) {
  ms.expire_access_tokens();
  auto s = stream();
  auto answer = s->send_request(get(*s, "me"), M365Stream::Authorization::none);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  EXPECT_FALSE(ms.requests_to("/v1.0/me").at(0).has_header("authorization"));
  EXPECT_EQ(ms.token_requests(), 0);
}

}  // namespace
}  // namespace plumeroute
