// Listing a Microsoft 365 user, group, team or site: one table over resource types and workload
// switches, checked by the exact request targets Graph receives and by the items made.
#include <gtest/gtest.h>

#include "connectors/m365_fixture.h"
#include "core/log.h"

namespace plumeroute {
namespace {

using fakes::FakeMicrosoft;

// Tenant data for the fake, keyed by the Graph path that each collection answers. The items sit
// inside and outside the date windows of the cases and lack subjects, titles, names or ids. The
// third contact has no id and a non-string name, and the cases expect it as "contact::id-1" with
// the name "Unknown Contact". One case answers the L2 task list with 404, so k3 never appears.
constexpr const char* kTenant = R"({
  "groups": ["g1"], "teams": ["t1"], "sites": [{"id": "s1", "drives": ["D1", "D2"]}],
  "drive_items": {
    "users/u1": [
      {"id": "F1", "name": "report.docx", "lastModifiedDateTime": "2024-06-01T10:00:00Z", "versions": ["3.0", "2.0"]},
      {"id": "F2", "name": "old.txt", "lastModifiedDateTime": "2023-03-01T10:00:00Z"},
      {"id": "DF", "name": "Docs", "folder": true, "lastModifiedDateTime": "2024-02-01T10:00:00Z"}],
    "groups/g1": [
      {"id": "G1", "name": "plan.xlsx", "lastModifiedDateTime": "2024-05-01T10:00:00Z"},
      {"id": "G2", "name": "older.xlsx", "lastModifiedDateTime": "2022-05-01T10:00:00Z"}],
    "drives/D1": [{"id": "S1", "name": "a.txt"}],
    "drives/D2": [{"id": "S2", "name": "b.txt"}, {"id": "SF", "name": "Sub", "folder": true}]
  },
  "collections": {
    "users/u1/messages": [
      {"id": "m1", "subject": "Hello", "receivedDateTime": "2024-02-01T08:00:00Z"},
      {"id": "m2", "receivedDateTime": "2023-01-01T08:00:00Z"}],
    "users/u1/mailFolders/deleteditems/messages": [{"id": "d1", "receivedDateTime": "2020-01-01T00:00:00Z"}],
    "users/u1/events": [
      {"id": "e1", "subject": "Standup", "start": {"dateTime": "2024-03-01T09:00:00.0000000", "timeZone": "UTC"}},
      {"id": "e2", "subject": "", "start": {"dateTime": "2024-07-01T09:00:00.0000000", "timeZone": "UTC"}},
      {"id": "e3", "subject": "Old", "start": {"dateTime": "2023-07-01T09:00:00.0000000", "timeZone": "UTC"}}],
    "users/u1/contacts": [{"id": "c1", "displayName": "Bob"}, {"id": "c2"}, {"displayName": 5}],
    "users/u1/todo/lists": [{"id": "L1", "displayName": "Tasks"}, {"id": "L2", "displayName": "Broken"}],
    "users/u1/todo/lists/L1/tasks": [{"id": "k1", "title": "Buy milk"}, {"id": "k2"}],
    "users/u1/todo/lists/L2/tasks": [{"id": "k3", "title": "never listed"}],
    "groups/g1/threads": [{"id": "th1", "topic": "t"}],
    "teams/t1/channels": [{"id": "19:C1@thread.tacv2"}, {"id": "C2"}],
    "teams/t1/channels/19:C1@thread.tacv2/messages": [{"id": "M1", "lastModifiedDateTime": "2024-04-01T00:00:00Z"}],
    "teams/t1/channels/C2/messages": [{"id": "M2", "lastModifiedDateTime": "2022-04-01T00:00:00Z"}]
  }
})";

using Meta = std::map<std::string, std::string>;

// One row of the table. name goes to SCOPED_TRACE and user is the resource the connector is built
// for. script is an optional scripted answer installed before listing. targets are the Graph
// request targets in the order they are sent, and items is the exact list expected.
struct Case {
  std::string name;
  std::string user;
  WorkloadFilter filter;
  std::optional<FakeMicrosoft::ScriptedAnswer> script;
  std::vector<std::string> targets;
  std::vector<MigrationItem> items;
};

// Starts from the default filter, so each row sets only the switches it is about and everything
// else keeps its default.
WorkloadFilter with(const std::function<void(WorkloadFilter&)>& set) {
  WorkloadFilter f = WorkloadFilter::make_default();
  set(f);
  return f;
}

class ListTest : public M365Fixture {
 protected:
  // Runs after the M365Fixture constructor, so the application and the user u1 already exist when
  // the tenant is loaded.
  ListTest() { ms.load_fixture(nlohmann::ordered_json::parse(kTenant)); }
};

// A from date becomes T00:00:00Z and a to date T23:59:59Z, so 2024-12-31 gives
// 2024-12-31T23:59:59Z. Calendar dates are also quoted (%27). Team messages use the mail dates,
// and group files use the document dates even with documents off. Deleted mail comes only with
// mail enabled. resource_type is matched by exact case, so "Team" lists as a user with nothing
// enabled.
TEST_F(ListTest, ResourceTypesAndWorkloadSwitches) {
  const Meta file{{"item_type", "file"}};
  const Meta email{{"item_type", "email"}};
  // A failed request costs only its own items. The 403 on mail still lets deleted mail through,
  // the 404 on L2 keeps L1's tasks, and a 403 on a site's drives ends that site's listing with no
  // items.
  const std::vector<Case> cases = {
      {"user, every workload off", "u1", WorkloadFilter::make_default(), {}, {}, {}},
      {"documents in 2024 with versions", "u1",
       with([](auto& f) { f.document_enabled = true, f.document_from = "2024-01-01", f.document_to = "2024-12-31", f.migrate_versions = true; }),
       {},
       {"users/u1/drive/root/children?$top=100&$filter=lastModifiedDateTime%20ge%202024-01-01T00:00:00Z%20and%20lastModifiedDateTime%20le%202024-12-31T23:59:59Z",
        "users/u1/drive/items/F1/versions"},
       {{"report.docx", "file::F1", file},
        {"report.docx_v3.0", "file_version::F1::3.0", file},
        {"report.docx_v2.0", "file_version::F1::2.0", file}}},
      {"documents up to a date, by principal name", "ada@contoso.test",
       with([](auto& f) { f.document_enabled = true, f.document_to = "2023-12-31"; }),
       {},
       {"users/ada@contoso.test/drive/root/children?$top=100&$filter=lastModifiedDateTime%20le%202023-12-31T23:59:59Z"},
       {{"old.txt", "file::F2", file}}},
      {"mail from a date, and deleted mail", "u1",
       with([](auto& f) { f.email_enabled = true, f.email_from = "2024-01-01", f.migrate_deleted = true; }),
       {},
       {"users/u1/messages?$top=100&$select=id,subject&$filter=receivedDateTime%20ge%202024-01-01T00:00:00Z",
        "users/u1/mailFolders/deleteditems/messages?$top=100&$select=id,subject"},
       {{"Hello.eml", "email::m1", email},
        {"[Deleted] No Subject.eml", "email::d1", {{"item_type", "email"}, {"folder", "Deleted Items"}}}}},
      {"deleted mail alone lists nothing", "u1", with([](auto& f) { f.migrate_deleted = true; }), {}, {}, {}},
      {"mail without a subject", "u1", with([](auto& f) { f.email_enabled = true; }), {},
       {"users/u1/messages?$top=100&$select=id,subject"},
       {{"Hello.eml", "email::m1", email}, {"No Subject.eml", "email::m2", email}}},
      {"the mail request fails, deleted mail still comes", "u1",
       with([](auto& f) { f.email_enabled = true, f.migrate_deleted = true; }),
       FakeMicrosoft::ScriptedAnswer{.path_prefix = "/v1.0/users/u1/messages", .status = 403, .body = "{}"},
       {"users/u1/messages?$top=100&$select=id,subject", "users/u1/mailFolders/deleteditems/messages?$top=100&$select=id,subject"},
       {{"[Deleted] No Subject.eml", "email::d1", {{"item_type", "email"}, {"folder", "Deleted Items"}}}}},
      {"calendar in 2024", "u1",
       with([](auto& f) { f.calendar_enabled = true, f.calendar_from = "2024-01-01", f.calendar_to = "2024-12-31"; }),
       {},
       {"users/u1/events?$top=100&$select=id,subject&$filter=start/dateTime%20ge%20%272024-01-01T00:00:00Z%27%20and%20start/dateTime%20le%20%272024-12-31T23:59:59Z%27"},
       {{"Event: Standup", "calendar::e1", {{"item_type", "calendar"}}}, {"Event: ", "calendar::e2", {{"item_type", "calendar"}}}}},
      {"contacts and tasks; one task list fails", "u1",
       with([](auto& f) { f.contact_enabled = true, f.task_enabled = true; }),
       FakeMicrosoft::ScriptedAnswer{.path_prefix = "/v1.0/users/u1/todo/lists/L2/tasks", .status = 404,
                                     .body = R"({"error":{"code":"ErrorItemNotFound"}})"},
       {"users/u1/contacts?$top=100&$select=id,displayName", "users/u1/todo/lists",
        "users/u1/todo/lists/L1/tasks?$top=100", "users/u1/todo/lists/L2/tasks?$top=100"},
       {{"Contact: Bob", "contact::c1", {{"item_type", "contact"}}},
        {"Contact: Unknown Contact", "contact::c2", {{"item_type", "contact"}}},
        {"Contact: Unknown Contact", "contact::id-1", {{"item_type", "contact"}}},
        {"Task: Buy milk", "task::L1::k1", {{"item_type", "task"}, {"list_id", "L1"}}},
        {"Task: Untitled Task", "task::L1::k2", {{"item_type", "task"}, {"list_id", "L1"}}}}},
      {"\"Team\" in another case takes the user path", "t1", with([](auto& f) { f.resource_type = "Team"; }), {}, {}, {}},
      {"team messages filtered by the mail dates", "t1",
       with([](auto& f) { f.resource_type = "team", f.email_from = "2024-01-01", f.document_from = "1999-01-01"; }),
       {},
       {"teams/t1/channels",
        "teams/t1/channels/19:C1@thread.tacv2/messages?$filter=lastModifiedDateTime%20ge%202024-01-01T00:00:00Z",
        "teams/t1/channels/C2/messages?$filter=lastModifiedDateTime%20ge%202024-01-01T00:00:00Z"},
       {{"19:C1@thread.tacv2_M1.json", "team_msg::19:C1@thread.tacv2::M1", {{"item_type", "team_message"}}}}},
      {"group files by the document dates though documents are off", "g1",
       with([](auto& f) { f.resource_type = "group", f.document_from = "2024-01-01"; }),
       {},
       {"groups/g1/drive/root/children?$filter=lastModifiedDateTime%20ge%202024-01-01T00:00:00Z", "groups/g1/threads"},
       {{"plan.xlsx", "group_file::G1", {{"item_type", "group_file"}}}, {"th1.json", "group_thread::th1", {{"item_type", "group_thread"}}}}},
      {"site over its two libraries", "s1", with([](auto& f) { f.resource_type = "site"; }), {},
       {"sites/s1/drives", "drives/D1/root/children", "drives/D2/root/children"},
       {{"a.txt", "site_file::D1::S1", {{"item_type", "site_file"}}}, {"b.txt", "site_file::D2::S2", {{"item_type", "site_file"}}}}},
      {"a site whose drives request fails", "s1", with([](auto& f) { f.resource_type = "site"; }),
       FakeMicrosoft::ScriptedAnswer{.path_prefix = "/v1.0/sites/", .status = 403, .body = "{}"}, {"sites/s1/drives"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests are cleared for each row, so graph_targets shows only this row's traffic; the row's
    // script goes in before listing starts.
    ms.clear_requests();
    if (c.script) ms.script(*c.script);
    auto s = stream(c.user);
    s->filter = clone_workload_filter(c.filter);
    LogCapture logs;
    EXPECT_EQ(s->list_items({"Inbox"}), c.items);
    // The order counts: contacts come before task lists, and a site's drives are fetched before
    // their children.
    EXPECT_EQ(ms.graph_targets(), c.targets);
    EXPECT_EQ(logs.messages("m365_stream").at(0),
              "Fetching real item list from Microsoft Graph for " + c.filter.resource_type + ": " + c.user);
  }
}

// An expired access token leads to exactly one refresh_token grant, and then the listing
// completes. With no mail dates set, both m1 and m2 come back.
TEST_F(ListTest, AnExpiredTokenIsRefreshedAndTheListingGoesOn) {
  ms.expire_access_tokens();
  auto s = stream();
  s->filter.email_enabled = true;
  EXPECT_EQ(s->list_items({}).size(), 2u);
  EXPECT_EQ(ms.token_requests("refresh_token"), 1);
}

}  // namespace
}  // namespace plumeroute
