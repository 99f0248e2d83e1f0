// The engine with the real Microsoft 365 connector against the fake Microsoft Graph: IMAP
// messages written as mail, and a Microsoft 365 source whose items cannot be read.

#include <gtest/gtest.h>

#include "engine_fakes.h"
#include "fakes/fake_microsoft.h"

namespace plumeroute {
namespace {

using nlohmann::json;
using testing::EngineSandbox;
using testing::fields;
using testing::user;

// The real connectors, with the fake IMAP server standing in for the IMAP source.
class MixedFactory final : public ConnectorFactory {
 public:
  // Keeps both factories: the real one builds every source and destination connector, and the fake
  // one answers only the IMAP session requests.
  MixedFactory(std::shared_ptr<ConnectorFactory> real, std::shared_ptr<testing::FakeFactory> fake)
      : real_(std::move(real)), fake_(std::move(fake)) {}
  // Goes straight to the real factory, so a source named "m365" is the real connector, reaching
  // the Graph fake through the settings installed in SetUp.
  std::unique_ptr<SourceConnector> make_source(const ConnectorSettings& s, const WorkloadFilter& f) override {
    return real_->make_source(s, f);
  }
  std::unique_ptr<DestinationConnector> make_destination(const ConnectorSettings& s, const WorkloadFilter& f) override {
    return real_->make_destination(s, f);
  }
  // IMAP sessions come from the fake IMAP server, so the real connectors run without any network
  // IMAP server.
  std::expected<std::unique_ptr<ImapSession>, ImapOpenError> open_imap(const std::string& host, std::uint16_t port,
                                                                       bool tls) override {
    return fake_->open_imap(host, port, tls);
  }

 private:
  std::shared_ptr<ConnectorFactory> real_;
  std::shared_ptr<testing::FakeFactory> fake_;
};

// The order in SetUp matters: the application and user must be registered before sign_in, and the
// connector factory is built only after box.app.settings has been replaced.
struct M365Run : ::testing::Test {
  fakes::FakeMicrosoft graph;
  EngineSandbox box;
  std::shared_ptr<ConnectorFactory> factory;
  std::string token;

  void SetUp() override {
    graph.add_application({"client-1", "secret-1", {}});
    graph.add_user({"u-1", "Dee", "dee@y.org", "dee@y.org"});
    // sign_in returns a pair whose first member is the token that both tests pass as browser_token
    // or access_token.
    token = graph.sign_in("client-1", "u-1").first;
    box.app.settings = graph.settings(box.app.settings);
    // Built after the settings line, so whatever make_connector_factory reads from box.app already
    // holds the fake's settings.
    factory = std::make_shared<MixedFactory>(make_connector_factory(box.app), box.factory);
  }

  // A failed ASSERT here returns only from run, so the test body keeps going and fails on its own
  // checks.
  void run(StartRequest r) {
    auto launched = launch_engine(box.app, factory, std::move(r));
    ASSERT_TRUE(launched.has_value()) << launched.error();
    ASSERT_EQ(launched->wait_for(std::chrono::seconds{60}), std::future_status::ready);
  }
};

// One message in the source INBOX must arrive at the fake Graph as exactly the same MIME text,
// with one Success row.
TEST_F(M365Run, ImapMessagesBecomeMail) {
  const std::string message = "From: a@x.org\r\nSubject: hello\r\n\r\nBody\r\n";
  box.factory->imap.add("a@x.org", "pw", {{"INBOX", {message}}});
  StartRequest r;
  r.migration_id = "m365";
  r.source = "imap";
  r.destination = "onedrive";
  r.source_creds = {{"host", "imap.example"}, {"password", "pw"}};
  // The client_id matches the application registered in SetUp, and the token is the one signed in
  // there.
  r.dest_creds = {{"browser_token", token}, {"platform", "onedrive"}, {"client_id", "client-1"}, {"tenant_id", "contoso"}};
  r.workloads = json{{"email", {{"enabled", true}}}};
  r.advanced_options = json::object();
  r.mapped_users = {user("a@x.org", "dee@y.org")};
  run(r);

  const auto rows = box.report_rows("m365");
  // Two rows are the header plus the single item.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(fields(rows[1])[4], "Success");
  const auto posted = graph.posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].mime, message);
}

// The Graph fake lists one message, but reading it fails. The row still carries the listed id and
// a name made from the subject.
TEST_F(M365Run, Microsoft365SourceListsButCannotRead) {
  graph.add("users/dee@y.org/messages", {{"id", "m-1"}, {"subject", "Quarterly"}});
  StartRequest r;
  r.migration_id = "m365src";
  r.source = "m365";
  r.destination = "imap";
  r.source_creds = {{"access_token", token}};
  r.dest_creds = {{"host", "imap.example"}};
  r.workloads = json{{"email", {{"enabled", true}}}};
  r.advanced_options = json::object();
  r.mapped_users = {user("dee@y.org")};
  run(r);
  EXPECT_TRUE(box.emitter->has_log("Found 1 real items in Microsoft Graph for dee@y.org"));
  const auto rows = box.report_rows("m365src");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(fields(rows[1])[2], "email::m-1");
  EXPECT_EQ(fields(rows[1])[3], "Quarterly.eml");
  // Fields 4 to 6 are status, count and error, joined so one check shows all three.
  EXPECT_EQ(fields(rows[1])[4] + "," + fields(rows[1])[5] + "," + fields(rows[1])[6], "Failed,3,Handlers not initialized");
}

}  // namespace
}  // namespace plumeroute
