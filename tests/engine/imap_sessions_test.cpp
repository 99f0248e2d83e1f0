// The engine's IMAP sessions through the real client against scripted servers: a destination
// whose sign-in fails in different ways. Each run's other side is the fake server.

#include <gtest/gtest.h>

#include "connectors/imap/imap_client.h"
#include "engine_fakes.h"
#include "imap/scripted_imap_server.h"

namespace plumeroute {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EngineSandbox;
using testing::fields;
using testing::ScriptedImapServer;
using testing::ScriptedPeer;
using testing::user;
using Script = ScriptedImapServer::Script;

constexpr std::string_view kGreeting = "* OK scripted server ready\r\n";

// Sessions with 127.0.0.1, where the scripted server listens, come from the real factory with
// short time-outs; every other host and every connector from the fakes.
class ScriptedImapFactory final : public ConnectorFactory {
 public:
  ScriptedImapFactory(std::shared_ptr<testing::FakeFactory> fake, const AppContext& app)
      : fake_(std::move(fake)), real_(make_connector_factory(app, quick())) {}

  std::unique_ptr<SourceConnector> make_source(const ConnectorSettings& s, const WorkloadFilter& f) override {
    return fake_->make_source(s, f);
  }
  std::unique_ptr<DestinationConnector> make_destination(const ConnectorSettings& s, const WorkloadFilter& f) override {
    return fake_->make_destination(s, f);
  }
  std::expected<std::unique_ptr<ImapSession>, ImapOpenError> open_imap(const std::string& host, std::uint16_t port,
                                                                       bool use_tls) override {
    return host == "127.0.0.1" ? real_->open_imap(host, port, use_tls) : fake_->open_imap(host, port, use_tls);
  }

 private:
  static imap::ImapOptions quick() {
    imap::ImapOptions o;
    o.connect_timeout = 5s;
    o.read_timeout = 500ms;
    return o;
  }
  std::shared_ptr<testing::FakeFactory> fake_;
  std::shared_ptr<ConnectorFactory> real_;
};

void run(EngineSandbox& box, StartRequest request) {
  auto factory = std::make_shared<ScriptedImapFactory>(box.factory, box.app);
  auto launched = launch_engine(box.app, std::move(factory), std::move(request));
  ASSERT_TRUE(launched.has_value()) << launched.error();
  ASSERT_EQ(launched->wait_for(60s), std::future_status::ready);
}

std::string message(const std::string& folder, int n) {
  return "Subject: " + folder + " " + std::to_string(n) + "\r\n\r\nBody\r\n";
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// "{file name},{status},{retry count},{error}" of each row, the header's included.
std::vector<std::string> rows(const EngineSandbox& box, const std::string& run_id) {
  std::vector<std::string> out;
  for (const auto& row : box.report_rows(run_id)) {
    const auto f = fields(row);
    out.push_back(f[3] + "," + f[4] + "," + f[5] + "," + f[6]);
  }
  return out;
}
const std::string kHeader = "FileName,Status,RetryCount,ErrorMessage";

// A destination whose sign-in times out, breaks off with BYE and answers NO [UNAVAILABLE] gets
// every attempt; once it answers NO it is not asked again.
TEST(ScriptedDestination, OnlyARefusedSignInStopsTheAttempts) {
  EngineSandbox box;
  box.factory->imap.add("u@x.org", "src-pw",
                        {{"INBOX", {message("INBOX", 1), message("INBOX", 2), message("INBOX", 3)}}});
  const auto login_then = [](std::string reply) -> Script {
    return [reply](ScriptedPeer& p) {
      p.send(kGreeting);
      (void)p.read_line();
      p.send(reply);
    };
  };
  ScriptedImapServer server(std::vector<Script>{
      [](ScriptedPeer& p) {
        p.send(kGreeting);
        (void)p.read_line();
        p.drain();  // no answer, until the client times out and closes
      },
      login_then("* BYE Server shutting down\r\n"),  // and the connection closes
      login_then("A0001 NO [UNAVAILABLE] Temporary authentication failure\r\n"),
      login_then("A0001 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"),
  });
  StartRequest r;
  r.migration_id = "d1";
  r.source = "imap";
  r.destination = "imap";
  r.source_creds = {{"host", "src.example"}, {"password", "src-pw"}};
  r.dest_creds = {{"host", "127.0.0.1"}, {"port", std::to_string(server.port())}, {"use_ssl", "false"},
                  {"password", "wrong"}};
  r.workloads = json::object();
  r.advanced_options = json::object();
  r.mapped_users = {user("u@x.org", "d@y.org")};
  run(box, r);

  EXPECT_EQ(rows(box, "d1"), (std::vector<std::string>{kHeader, "INBOX_Email_1.eml,Failed,3,IMAP Login Failed",
                                                       "INBOX_Email_2.eml,Failed,1,IMAP Login Failed",
                                                       "INBOX_Email_3.eml,Failed,1,IMAP Login Failed"}));
  EXPECT_EQ(count_of(server.transcript(), " LOGIN \"d@y.org\" \"wrong\"\r\n"), 4u);
  EXPECT_EQ(box.clock->sleeps(), (std::vector<Clock::Duration>{2s, 2s}));
}

}  // namespace
}  // namespace plumeroute
