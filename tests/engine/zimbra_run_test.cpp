// The engine with the real Zimbra connector as the source, against the fake Zimbra server: to
// Microsoft 365 (fake Graph), and to another Zimbra mailbox, where a second run of the same
// migration copies nothing.

#include <gtest/gtest.h>

#include "engine_fakes.h"
#include "fakes/fake_microsoft.h"
#include "fakes/fake_soap.h"

namespace plumeroute {
namespace {

using nlohmann::json;
using testing::EngineSandbox;
using testing::fields;
using testing::user;

const std::string kHello = "From: ann@z.example\r\nSubject: hello\r\n\r\nBody\r\n";
const std::string kAgain = "From: ann@z.example\r\nSubject: again\r\n\r\nMore\r\n";

// Zimbra's ids carry no kind, and the Microsoft 365 connector writes an item by the kind of its
// id: each message is read from Zimbra and refused by the destination.
TEST(ZimbraRun, ToMicrosoft365EachMessageIsReadAndRefusedForItsKind) {
  fakes::FakeZimbra zimbra;
  zimbra.add_mailbox("ann-token", {{"257", kHello}, {"258", kAgain}});
  fakes::FakeMicrosoft graph;
  graph.add_application({"client-1", "secret-1", {}});
  graph.add_user({"u-1", "Dee", "dee@y.org", "dee@y.org"});
  const std::string token = graph.sign_in("client-1", "u-1").first;

  EngineSandbox box;
  box.app.settings = graph.settings(box.app.settings);
  StartRequest r;
  r.migration_id = "z2m";
  r.source = "zimbra";
  r.destination = "m365";
  // The source as the window's Zimbra form sends it: the endpoint it validated.
  r.source_creds = {{"api_url", zimbra.url()}, {"username", "ann@z.example"}, {"password", "ann-token"}};
  r.dest_creds = {{"access_token", token}};
  r.workloads = json{{"email", {{"enabled", true}}}};
  r.advanced_options = json::object();
  r.mapped_users = {user("ann@z.example", "dee@y.org")};
  box.run_real(r);

  EXPECT_TRUE(box.emitter->has_log("Connecting to real Zimbra SOAP API for ann@z.example..."));
  EXPECT_TRUE(box.emitter->has_log("Found 2 real items in Zimbra for ann@z.example"));
  const auto rows = box.report_rows("z2m");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(fields(rows[1])[2], "257");
  EXPECT_EQ(fields(rows[1])[3], "Zimbra_Item_257.eml");
  EXPECT_EQ(fields(rows[1])[4] + "," + fields(rows[1])[5] + "," + fields(rows[1])[6],
            "Failed,3,Upload Error: Unknown item type");
  // Every attempt read the message afresh, with the token as the cookie.
  const auto reads = zimbra.server().requests("GET", "/home/~/INBOX/257");
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].header("Cookie"), "ZM_AUTH_TOKEN=ann-token");
  EXPECT_TRUE(graph.posted().empty());
}

TEST(ZimbraRun, ToZimbraCopiesTheInboxOnceAcrossRuns) {
  fakes::FakeZimbra source;
  fakes::FakeZimbra destination;
  source.add_mailbox("ann-token", {{"257", kHello}, {"258", kAgain}});
  destination.add_mailbox("dee-token");

  EngineSandbox box;
  StartRequest r;
  r.migration_id = "z2z";
  r.source = "zimbra";
  r.destination = "zimbra";
  r.source_creds = {{"host", source.server().base_url() + "/"}, {"password", "ann-token"}};
  r.dest_creds = {{"host", destination.server().base_url()}, {"password", "dee-token"}};
  r.workloads = json::object();
  r.advanced_options = json::object();
  r.mapped_users = {user("ann@z.example", "dee@z.example")};
  box.run_real(r);

  const auto rows = box.report_rows("z2z");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(fields(rows[1])[4], "Success");
  EXPECT_EQ(fields(rows[2])[4], "Success");
  const auto copied = destination.inbox("dee-token");
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_EQ(copied[0].mime, kHello);
  EXPECT_EQ(copied[1].mime, kAgain);

  source.server().clear_requests();
  destination.server().clear_requests();
  box.run_real(r);
  EXPECT_EQ(source.server().requests("GET", "/home/*").size(), 0u);
  EXPECT_EQ(destination.server().request_count(), 0u);
  EXPECT_EQ(destination.inbox("dee-token").size(), 2u);
}

}  // namespace
}  // namespace plumeroute
