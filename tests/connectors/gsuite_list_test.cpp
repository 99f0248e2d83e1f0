// Listing a Google Workspace user: one table over workload switches, versions and deleted
// items and date bounds, checked by the exact request targets the fake receives and by the
// items made; then failed requests, which lose only their own items and say so in the log.
#include <gtest/gtest.h>

#include <functional>

#include "connectors/gsuite_fixture.h"
#include "core/log.h"

namespace plumeroute {
namespace {

using fakes::FakeGoogleWorkspace;
using fakes::FakeResponse;
using Meta = std::map<std::string, std::string>;

// Starts from the default filter and lets the lambda switch on only what a case needs; an empty
// lambda leaves the default, which the "all off" case expects to send no request and make no item.
WorkloadFilter with(const std::function<void(WorkloadFilter&)>& set) {
  WorkloadFilter f = WorkloadFilter::make_default();
  set(f);
  return f;
}

// Seeds the fake before each test with items on both sides of the 2024 bounds and with missing or
// odd fields, so each workload's fallbacks and date filters show up.
class GsuiteListing : public GsuiteFixture {
 protected:
  void SetUp() override {
    // The base SetUp runs first so the global throttle is reset before any seeding or request.
    GsuiteFixture::SetUp();
    // F1 carries two revisions, which the versions case turns into "_rev1" and "_rev2" items; F2
    // is dated 2023, outside the 2024 bounds.
    google.add_file({.id = "F1",
                     .name = "Budget.xlsx",
                     .mime_type = "application/vnd.ms-excel",
                     .modified_time = "2024-06-01T10:00:00.000Z",
                     .revisions = {{"1", "v1"}, {"2", "v2"}}});
    google.add_file({.id = "F2", .name = "old.txt", .mime_type = "text/plain", .modified_time = "2023-03-01T10:00:00.000Z"});
    // m1 and m2 straddle 2024-01-01, and t1 is in the trash, so only the deleted-items switch
    // reaches it.
    google.add_message("m1", "Subject: a\r\n\r\nx", "2024-03-01");
    google.add_message("m2", "Subject: b\r\n\r\ny", "2023-05-01");
    google.add_message("t1", "Subject: c\r\n\r\nz", "2024-02-02", /*trash=*/true);
    google.add_event({{"id", "e1"}, {"summary", "Standup"}, {"start", {{"dateTime", "2024-03-01T09:00:00Z"}}},
                      {"end", {{"dateTime", "2024-03-01T09:30:00Z"}}}});
    // e2 has no summary and an all-day date, listed as "Event: No Title"; e3 from 2023 falls
    // outside the 2024 bounds.
    google.add_event({{"id", "e2"}, {"start", {{"date", "2024-07-01"}}}, {"end", {{"date", "2024-07-02"}}}});
    google.add_event({{"id", "e3"}, {"summary", "Old"}, {"start", {{"dateTime", "2023-07-01T09:00:00Z"}}},
                      {"end", {{"dateTime", "2023-07-01T10:00:00Z"}}}});
    // c43 has no name and is listed as "Contact: Unknown"; the third contact has no resourceName
    // and yields no item at all.
    google.add_contact({{"resourceName", "people/c42"}, {"names", {{{"displayName", "Bob"}}}}});
    google.add_contact({{"resourceName", "people/c43"}, {"emailAddresses", {{{"value", "x@y"}}}}});
    google.add_contact({{"names", {{{"displayName", "no resource name"}}}}});
    google.add_task_list("L1", "Tasks");
    google.add_task_list("L2", "Other");
    // k2 has no title and k3's title is a number, not a string; both come out as "Task: Untitled".
    google.add_task("L1", {{"id", "k1"}, {"title", "Buy milk"}});
    google.add_task("L1", {{"id", "k2"}});
    google.add_task("L2", {{"id", "k3"}, {"title", 7}});
  }
};

// Each case builds a fresh stream on the same seeded fake and clears the request log first, so
// targets() holds only that case's requests, in order.
TEST_F(GsuiteListing, WorkloadsDatesAndSwitches) {
  // Shared base targets; date bounds are appended to them as one percent-encoded q parameter.
  const std::string files = "/drive/v3/files?pageSize=100&fields=files(id,name,mimeType)";
  const std::string messages = "/gmail/v1/users/me/messages?maxResults=100";
  const Meta budget{{"item_type", "file"}, {"mimeType", "application/vnd.ms-excel"}};
  const Meta old{{"item_type", "file"}, {"mimeType", "text/plain"}};
  const Meta email{{"item_type", "email"}};
  const Meta trash{{"item_type", "email"}, {"folder", "Trash"}};
  struct Case {
    std::string name;
    WorkloadFilter filter;
    std::vector<std::string> targets;
    std::vector<MigrationItem> items;
  };
  // A Drive from-date of 2024-01-01 becomes modifiedTime > '2024-01-01T00:00:00Z' with spaces,
  // quotes and colons encoded, and a to-date gets T23:59:59Z so the whole last day counts.
  const Case cases[] = {
      {"all off", with([](auto&) {}), {}, {}},
      {"documents without dates",
       with([](auto& f) { f.document_enabled = true; }),
       {files},
       {{"Budget.xlsx", "file::F1", budget}, {"old.txt", "file::F2", old}}},
      {"documents in 2024 with versions",
       with([](auto& f) {
         f.document_enabled = true;
         f.document_from = "2024-01-01";
         f.document_to = "2024-12-31";
         // Versions add one revisions request per listed file; only F1 passes the 2024 bound, so
         // each of its revisions becomes name plus "_revN" with id file_version::F1::N and the
         // parent's metadata.
         f.migrate_versions = true;
       }),
       {files + "&q=modifiedTime%20%3E%20%272024-01-01T00%3A00%3A00Z%27%20and%20modifiedTime%20%3C%20%272024-12-31T23%3A59%3A59Z%27",
        "/drive/v3/files/F1/revisions"},
       {{"Budget.xlsx", "file::F1", budget},
        {"Budget.xlsx_rev1", "file_version::F1::1", budget},
        {"Budget.xlsx_rev2", "file_version::F1::2", budget}}},
      {"documents from a date only",
       with([](auto& f) {
         f.document_enabled = true;
         // With only a lower bound the q holds a single comparison, and 2023-01-01 keeps both
         // files.
         f.document_from = "2023-01-01";
       }),
       {files + "&q=modifiedTime%20%3E%20%272023-01-01T00%3A00%3A00Z%27"},
       {{"Budget.xlsx", "file::F1", budget}, {"old.txt", "file::F2", old}}},
      {"mail in 2024 with the trash",
       with([](auto& f) {
         f.email_enabled = true;
         f.email_from = "2024-01-01";
         f.email_to = "2024-12-31";
         // Deleted items cost a second Gmail listing with in:trash before the same date terms; t1
         // gets a "[Deleted] " prefix and folder Trash, while m2 from 2023 is dropped.
         f.migrate_deleted = true;
       }),
       {messages + "&q=after%3A2024-01-01%20before%3A2024-12-31",
        messages + "&q=in:trash%20after%3A2024-01-01%20before%3A2024-12-31"},
       {{"m1.eml", "email::m1", email}, {"[Deleted] t1.eml", "email::t1", trash}}},
      {"mail up to a date",
       with([](auto& f) {
         f.email_enabled = true;
         // An upper bound alone sends only before:, keeping m2 and dropping m1.
         f.email_to = "2024-01-01";
       }),
       {messages + "&q=before%3A2024-01-01"},
       {{"m2.eml", "email::m2", email}}},
      {"all mail and the trash",
       with([](auto& f) {
         f.email_enabled = true;
         // Without dates the first listing carries no q at all and the trash listing carries only
         // in:trash.
         f.migrate_deleted = true;
       }),
       {messages, messages + "&q=in:trash"},
       {{"m1.eml", "email::m1", email}, {"m2.eml", "email::m2", email}, {"[Deleted] t1.eml", "email::t1", trash}}},
      {"calendar in 2024",
       with([](auto& f) {
         f.calendar_enabled = true;
         f.calendar_from = "2024-01-01";
         // Calendar bounds go into timeMin and timeMax with the same start-of-day and end-of-day
         // times as Drive, and e2's all-day date still falls inside.
         f.calendar_to = "2024-12-31";
       }),
       {"/calendar/v3/calendars/primary/events?maxResults=100&timeMin=2024-01-01T00:00:00Z&timeMax=2024-12-31T23:59:59Z"},
       {{"Event: Standup", "calendar::e1", {{"item_type", "calendar"}}},
        {"Event: No Title", "calendar::e2", {{"item_type", "calendar"}}}}},
      {"contacts",
       with([](auto& f) { f.contact_enabled = true; }),
       {"/v1/people/me/connections?pageSize=100&personFields=names,emailAddresses"},
       {{"Contact: Bob", "contact::c42", {{"item_type", "contact"}}},
        {"Contact: Unknown", "contact::c43", {{"item_type", "contact"}}}}},
      {"tasks of every list",
       with([](auto& f) { f.task_enabled = true; }),
       {"/tasks/v1/users/@me/lists", "/tasks/v1/lists/L1/tasks?maxResults=100", "/tasks/v1/lists/L2/tasks?maxResults=100"},
       {{"Task: Buy milk", "task::L1::k1", {{"item_type", "task"}, {"list_id", "L1"}}},
        {"Task: Untitled", "task::L1::k2", {{"item_type", "task"}, {"list_id", "L1"}}},
        {"Task: Untitled", "task::L2::k3", {{"item_type", "task"}, {"list_id", "L2"}}}}},
      // Dates are placed as texts: a quote cannot end the Drive value, "&" cannot add a parameter.
      {"a quote inside a Drive date",
       with([](auto& f) {
         f.document_enabled = true;
         // The quotes are backslash-escaped before encoding (%5C%27), so the injected text stays
         // inside the date literal and no file matches.
         f.document_from = "2024' or name contains '";
       }),
       {files + "&q=modifiedTime%20%3E%20%272024%5C%27%20or%20name%20contains%20%5C%27T00%3A00%3A00Z%27"},
       {}},
      {"an ampersand in calendar and mail dates",
       with([](auto& f) {
         // The "&" is encoded as %26 in both the Gmail q and the calendar timeMin, so maxResults
         // stays at 100 and neither listing yields items.
         f.calendar_enabled = true;
         f.calendar_from = "2024-01-01&maxResults=1";
         f.email_enabled = true;
         f.email_from = "x&maxResults=1";
       }),
       {messages + "&q=after%3Ax%26maxResults%3D1",
        "/calendar/v3/calendars/primary/events?maxResults=100&timeMin=2024-01-01%26maxResults%3D1T00:00:00Z"},
       {}},
  };
  for (const auto& c : cases) {
    google.server().clear_requests();
    const auto items = stream(c.filter)->list_items({"Inbox"});
    // ASSERT stops at the first case whose listing fails outright, naming that case.
    ASSERT_TRUE(items) << c.name;
    EXPECT_EQ(items->items, c.items) << c.name;
    EXPECT_EQ(targets(), c.targets) << c.name;
    // Every request of every workload must carry the fixture's token as a bearer header.
    for (const auto& r : google.server().requests()) {
      EXPECT_EQ(r.header("Authorization"), "Bearer " + google.token()) << c.name;
    }
  }
}

TEST_F(GsuiteListing, AFailedRequestLosesOnlyItsOwnItemsAndIsLogged) {
  const WorkloadFilter everything = with([](auto& f) {
    // The chained assignment turns on all five workloads; versions add the per-file revisions
    // requests that the fault injection below targets.
    f.document_enabled = f.email_enabled = f.calendar_enabled = f.contact_enabled = f.task_enabled = true;
    f.migrate_versions = true;
  });
  // An expired token: every request is refused, the listing is empty, and every API says so.
  {
    LogCapture log;
    // list_items still succeeds with no items, while each API logs its own 401 after the opening
    // line.
    const auto items = stream_with_token("expired", everything)->list_items({});
    ASSERT_TRUE(items);
    EXPECT_TRUE(items->items.empty());
    const auto warnings = log.messages("gsuite_stream");
    ASSERT_EQ(warnings.size(), 1u + 5u);  // the "Fetching" line, then Drive, Gmail, Calendar, People, Tasks
    EXPECT_EQ(warnings[1], "Drive list request failed for ada@example.test: 401 Unauthorized");
    EXPECT_EQ(warnings[5], "Tasks list request failed for ada@example.test: 401 Unauthorized");
    // The token's own text must not reach any log message.
    EXPECT_FALSE(log.contains("expired"));
  }

  // One request of each kind fails in its own way; the others still give their items.
  google.server().on("GET", "/drive/v3/files/F1/revisions", FakeResponse::text(200, "<html>not json</html>"));
  google.server().on("GET", "/gmail/v1/users/me/messages",
                     FakeGoogleWorkspace::api_error(403, "Insufficient Permission", "insufficientPermissions"));
  google.server().on("GET", "/calendar/v3/calendars/primary/events", FakeResponse::json(200, R"({"items": {"id": "e1"}})"));
  google.server().on("GET", "/v1/people/me/connections",
                     FakeResponse::json(200, R"({"connections": [{"resourceName": 42}, {"resourceName": "people/c9"}]})"));
  google.server().on("GET", "/tasks/v1/lists/L1/tasks", FakeResponse::text(503, "down"));
  LogCapture log;
  const auto items = stream(everything)->list_items({});
  ASSERT_TRUE(items);
  std::vector<std::string> ids;
  for (const auto& item : items->items) ids.push_back(item.id);
  // F1's revision failure keeps F1 and F2 themselves, the numeric contact is skipped while c9
  // stays, and L2's task survives L1's outage.
  EXPECT_EQ(ids, (std::vector<std::string>{"file::F1", "file::F2", "contact::c9", "task::L2::k3"}));
  // Only Drive, Gmail and Tasks warn; the malformed calendar and people answers produce no
  // warning.
  EXPECT_EQ(log.messages("gsuite_stream"),
            (std::vector<std::string>{"Fetching real item list from Google Workspace for user: ada@example.test",
                                      "Drive list request failed for ada@example.test: the answer is not a JSON object",
                                      "Gmail list request failed for ada@example.test: 403 Forbidden",
                                      "Tasks list request failed for ada@example.test: 503 Service Unavailable"}));
  // F2's revisions were still asked for after F1's failed; the 503 was sent four times.
  EXPECT_EQ(google.server().requests("GET", "/drive/v3/files/F2/revisions").size(), 1u);
  // Those attempts run through the retry layer on the FakeClock, so no real time passes between
  // them.
  EXPECT_EQ(google.server().requests("GET", "/tasks/v1/lists/L1/tasks").size(), 4u);
}

TEST_F(GsuiteListing, OneHundredPerListAndIdsEncodedAsOneSegment) {
  // 130 messages exceed the 100 asked for per list, and only the first 100 become email items.
  for (int i = 0; i < 130; ++i) google.add_message("n" + std::to_string(i), "x", "2024-01-01");
  // A list id with "/" and "?" must stay one path segment: "/" becomes %2F and "?" %3F while "="
  // is left as is, and the item id and metadata keep the raw list id.
  google.add_task_list("a/b?c=d", "odd");
  google.add_task("a/b?c=d", {{"id", "z"}, {"title", "odd one"}});
  const auto items = stream(with([](auto& f) {
                       f.email_enabled = true;
                       f.task_enabled = true;
                     }))->list_items({});
  ASSERT_TRUE(items);
  std::size_t mail = 0;
  for (const auto& item : items->items) mail += item.id.starts_with("email::") ? 1 : 0;
  EXPECT_EQ(mail, 100u);
  // The odd list was added last, so its task ends the listing.
  EXPECT_EQ(items->items.back(), (MigrationItem{"Task: odd one", "task::a/b?c=d::z", {{"item_type", "task"}, {"list_id", "a/b?c=d"}}}));
  EXPECT_EQ(targets().back(), "/tasks/v1/lists/a%2Fb%3Fc=d/tasks?maxResults=100");
}

}  // namespace
}  // namespace plumeroute
