// The engine with the real Google Workspace connector against the fake Google APIs: Gmail to a
// real IMAP server (the Dovecot rig) byte for byte, and a whole Google user (Drive files, mail,
// events, contacts, tasks) to Microsoft 365 (the fake Graph) and to Google itself. A second run
// of the same migration copies nothing (from Google into the same Google account it would find
// the copies as new items, so that case runs once).

#include <gtest/gtest.h>

#include "connectors/imap/imap_client.h"
#include "connectors/imap/imap_stream.h"
#include "engine_fakes.h"
#include "fakes/fake_google_workspace.h"
#include "fakes/fake_microsoft.h"
#include "imap/dovecot_rig.h"

namespace plumeroute {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EngineSandbox;
using testing::fields;

// A message with 8-bit text, long lines and a base64 attachment; `size` pads the attachment.
std::string mail(int n, std::size_t size) {
  // Headers, a UTF-8 text part and a base64 part; whole copies of one fixed base64 line are
  // appended until the text reaches size, then the closing boundary is added. Everything before
  // the padding is over 300 bytes, so mail(3, 300) has an empty attachment, while mail(2, 700'000)
  // grows past 700,000 bytes.
  std::string m = "From: ada@example.test\r\nTo: gus@dst.test\r\nSubject: Caf\xC3\xA9 " + std::to_string(n) +
                  "\r\nMessage-ID: <g" + std::to_string(n) +
                  "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                  "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\r\n--b\r\nContent-Type: application/octet-stream\r\n"
                  "Content-Transfer-Encoding: base64\r\n\r\n";
  while (m.size() < size) m += "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7\r\n";
  return m + "--b--\r\n";
}

class GsuiteRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the shared throttle state so that waits from earlier tests do not slow or change this
    // one.
    reset_global_throttle_for_tests();
    // Points the app's settings at the fake Google endpoints; later tests chain more fakes onto
    // the result.
    box.app.settings = google.settings(box.app.settings);
  }

  StartRequest request(std::string id, std::string destination, CredentialMap dest_creds, json workloads,
                       std::string dest_user) const {
    StartRequest r;
    r.migration_id = std::move(id);
    r.source = "gsuite";
    r.destination = std::move(destination);
    r.source_creds = {{"access_token", google.token()}};
    r.dest_creds = std::move(dest_creds);
    r.workloads = std::move(workloads);
    r.advanced_options = json::object();
    r.mapped_users = {UserMap{"1", "ada@example.test", std::move(dest_user), "user", "ready", std::nullopt}};
    return r;
  }

  void run(StartRequest r) {
    auto launched = launch_engine(box.app, make_connector_factory(box.app), std::move(r));
    ASSERT_TRUE(launched.has_value()) << launched.error();
    ASSERT_EQ(launched->wait_for(120s), std::future_status::ready);
  }

  // Every row's ItemID and Status/RetryCount/ErrorMessage.
  std::vector<std::pair<std::string, std::string>> outcomes(const std::string& id) const {
    // Row 0 is the header and is skipped; each pair holds the ItemID field and the last three
    // fields joined with commas.
    std::vector<std::pair<std::string, std::string>> out;
    const auto rows = box.report_rows(id);
    for (std::size_t i = 1; i < rows.size(); ++i) {
      const auto f = fields(rows[i]);
      out.emplace_back(f[2], f[4] + "," + f[5] + "," + f[6]);
    }
    return out;
  }

  // One item of each of the five kinds, so a run with every workload enabled reports five rows.
  void add_user_content() {
    google.add_file({.id = "F1", .name = "report.pdf", .mime_type = "application/pdf", .content = "%PDF-1.7\n\xE2\x82\xAC"});
    google.add_message("m1", mail(1, 2000));
    // The event has an attendee, an id and an etag; both destinations are checked to leave those
    // out.
    google.add_event({{"id", "e1"},
                      {"etag", "\"7\""},
                      {"summary", "Standup"},
                      {"attendees", {{{"email", "x@example.test"}}}},
                      {"start", {{"dateTime", "2024-03-01T09:00:00Z"}}},
                      {"end", {{"dateTime", "2024-03-01T09:30:00Z"}}}});
    google.add_contact({{"resourceName", "people/c42"}, {"etag", "e"}, {"names", {{{"displayName", "Bob"}}}}});
    google.add_task_list("L1", "Tasks");
    google.add_task("L1", {{"id", "T1"}, {"etag", "e"}, {"title", "Buy milk"}});
  }

  // Enables all five workloads that add_user_content fills.
  static json everything() {
    return json{{"email", {{"enabled", true}}},
                {"document", {{"enabled", true}}},
                {"calendar", {{"enabled", true}}},
                {"contact", {{"enabled", true}}},
                {"task", {{"enabled", true}}}};
  }

  fakes::FakeGoogleWorkspace google;
  EngineSandbox box;
};

TEST_F(GsuiteRun, GmailToImapArrivesByteForByte) {
  auto loaded = testing::DovecotRig::load();
  if (!loaded) GTEST_SKIP() << "runs under CTest, which starts the Dovecot rig";
  const auto rig = *loaded;
  // Sizes are chosen so that one message needs padding, one is large at about 700 kB, and one has
  // no padding at all.
  const std::vector<std::string> messages{mail(1, 1500), mail(2, 700'000), mail(3, 300)};
  for (std::size_t i = 0; i < messages.size(); ++i) google.add_message("g" + std::to_string(i + 1), messages[i]);

  const CredentialMap dest{{"host", "127.0.0.1"}, {"port", std::to_string(rig.imap_port)}, {"use_ssl", "false"}};
  auto r = request("g2imap", "imap", dest, json{{"email", {{"enabled", true}}}}, "gus@dst.test");
  // The IMAP destination takes the password from the mapped user.
  r.mapped_users[0].credentials = CredentialMap{{"password", "gus-pw"}};
  run(r);
  EXPECT_TRUE(box.emitter->has_log("Found 3 real items in Google Drive for ada@example.test"));
  // Item ids are the workload name, "::", and the Gmail message id.
  EXPECT_EQ(outcomes("g2imap"), (std::vector<std::pair<std::string, std::string>>{
                                    {"email::g1", "Success,0,"}, {"email::g2", "Success,0,"}, {"email::g3", "Success,0,"}}));

  const auto read_back = [&] {
    std::vector<std::string> out;
    auto client = imap::ImapClient::connect({"127.0.0.1", rig.imap_port, false});
    EXPECT_TRUE(client);
    if (!client) return out;
    EXPECT_TRUE((*client)->login("gus@dst.test", "gus-pw"));
    if (auto count = (*client)->select("INBOX"); count && *count > 0) {
      EXPECT_TRUE((*client)->fetch_rfc822("1:*", [&](std::uint32_t, std::string m) { out.push_back(std::move(m)); }));
    }
    (void)(*client)->logout();
    return out;
  };
  const auto arrived = read_back();
  ASSERT_EQ(arrived.size(), messages.size());
  // The comparison is made with == inside EXPECT_TRUE, so a mismatch prints only the message
  // number and not both large texts.
  for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_TRUE(arrived[i] == messages[i]) << "message " << i + 1;

  // The same migration again: everything is recorded, nothing is read or copied.
  google.server().clear_requests();
  run(r);
  EXPECT_EQ(read_back().size(), messages.size());
  EXPECT_EQ(outcomes("g2imap").size(), 3u);
  // The wildcard pattern matches any single-message GET, so an empty result means no message body
  // was fetched again.
  EXPECT_TRUE(google.server().requests("GET", "/gmail/v1/users/me/messages/*").empty());
}

TEST_F(GsuiteRun, AGoogleUserToMicrosoft365) {
  fakes::FakeMicrosoft graph;
  graph.add_application({"client-1", "secret-1", {}});
  graph.add_user({"u-dee", "Dee", "dee@y.org", "dee@y.org"});
  // A To Do list named "Tasks" with id L1 already exists at the destination.
  graph.add("users/dee@y.org/todo/lists", {{"id", "L1"}, {"displayName", "Tasks"}});
  const auto token = graph.sign_in("client-1", "u-dee").first;
  // The Graph settings are layered over the Google settings that SetUp applied, so both fakes are
  // reachable.
  box.app.settings = graph.settings(box.app.settings);
  add_user_content();

  const CredentialMap dest{{"browser_token", token}, {"platform", "onedrive"}, {"client_id", "client-1"},
                           {"tenant_id", "contoso"}, {"client_secret", "secret-1"}};
  const auto r = request("g2m", "onedrive", dest, everything(), "dee@y.org");
  run(r);
  const auto results = outcomes("g2m");
  ASSERT_EQ(results.size(), 5u);
  // All five items succeed with no retries.
  for (const auto& [id, outcome] : results) EXPECT_EQ(outcome, "Success,0,") << id;

  // The Drive file arrives in a "Migration" folder with its bytes unchanged.
  const auto file = graph.file("users/dee@y.org", "Migration/report.pdf");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->content, "%PDF-1.7\n\xE2\x82\xAC");
  // Mail is posted under the user's id u-dee, not under the address.
  const auto mail_posts = graph.posted("users/u-dee/messages");
  ASSERT_EQ(mail_posts.size(), 1u);
  EXPECT_TRUE(mail_posts[0].mime == mail(1, 2000));
  const auto events = graph.posted("users/u-dee/events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value["summary"], "Standup");
  EXPECT_FALSE(events[0].value.contains("attendees"));
  ASSERT_EQ(graph.posted("users/u-dee/contacts").size(), 1u);
  EXPECT_EQ(graph.posted("users/u-dee/contacts")[0].value["names"][0]["displayName"], "Bob");
  // Four posts across all paths in total, so the second run can be checked with the same count.
  ASSERT_EQ(graph.posted().size(), 4u);

  run(r);
  EXPECT_EQ(outcomes("g2m").size(), 5u);
  // The second run adds neither rows nor posts.
  EXPECT_EQ(graph.posted().size(), 4u);
}

TEST_F(GsuiteRun, AGoogleUserIntoGoogle) {
  add_user_content();
  // The destination is the same account as the source, using the same token.
  const auto r = request("g2g", "gsuite", {{"access_token", google.token()}}, everything(), "ada@example.test");
  run(r);
  const auto results = outcomes("g2g");
  ASSERT_EQ(results.size(), 5u);
  for (const auto& [id, outcome] : results) EXPECT_EQ(outcome, "Success,0,") << id;

  // The Drive file went through a resumable upload into "Migration"; the rest as the APIs take it.
  const auto root = google.files_in("root");
  // The copied Drive file is looked for inside a "Migration" folder at the root.
  const auto folder = std::ranges::find_if(root, [](const auto& f) { return f.name == "Migration"; });
  ASSERT_NE(folder, root.end());
  const auto copied = google.files_in(folder->id);
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].name, "report.pdf");
  EXPECT_EQ(copied[0].content, "%PDF-1.7\n\xE2\x82\xAC");
  ASSERT_EQ(google.imported_messages().size(), 1u);
  EXPECT_TRUE(google.imported_messages()[0] == mail(1, 2000));
  ASSERT_EQ(google.inserted_events().size(), 1u);
  // The inserted event keeps only summary, start and end; id, etag and attendees are not sent.
  EXPECT_EQ(google.inserted_events()[0],
            fakes::FakeGoogleWorkspace::json::parse(R"({"summary":"Standup","start":{"dateTime":"2024-03-01T09:00:00Z"},"end":{"dateTime":"2024-03-01T09:30:00Z"}})"));
  ASSERT_EQ(google.created_contacts().size(), 1u);
  // The created contact keeps resourceName and names, and the etag is left out.
  EXPECT_EQ(google.created_contacts()[0], fakes::FakeGoogleWorkspace::json::parse(R"({"resourceName":"people/c42","names":[{"displayName":"Bob"}]})"));
  ASSERT_EQ(google.inserted_tasks().size(), 1u);
  // The second element is the inserted task body, which keeps only the title.
  EXPECT_EQ(google.inserted_tasks()[0].second, fakes::FakeGoogleWorkspace::json::parse(R"({"title":"Buy milk"})"));
}

}  // namespace
}  // namespace plumeroute
