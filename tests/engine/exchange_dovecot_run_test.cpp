// An Exchange inbox (the fake EWS) copied to a real IMAP server (the Dovecot rig) through the
// real connectors: every message arrives byte for byte, and a second run of the same migration
// copies nothing.

#include <gtest/gtest.h>

#include "connectors/imap/imap_client.h"
#include "engine/connector_factory.h"
#include "engine_fakes.h"
#include "fakes/fake_soap.h"
#include "imap/dovecot_rig.h"

namespace plumeroute {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EngineSandbox;
using testing::fields;

// Builds a latin-1 message whose Subject, Message-ID and body all carry n, so message(1) to
// message(3) differ. Its one 8-bit byte, the CRLF line ends and the tab that starts a body line
// make the byte-for-byte comparison fail if any of them is recoded on the way.
std::string message(int n) {
  return "From: boss@corp.example\r\nTo: gil@corp.example\r\nSubject: memo " + std::to_string(n) +
         "\r\nMessage-ID: <memo." + std::to_string(n) + "@corp.example>\r\nContent-Type: text/plain; charset=latin1"
         "\r\nContent-Transfer-Encoding: 8bit\r\n\r\nCaf\xE9 " + std::to_string(n) + ".\r\n\tTabbed line.\r\n";
}

class ExchangeToDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = testing::DovecotRig::load();
    // GTEST_SKIP inside SetUp skips the test body as well, so no test here runs without a rig
    // port.
    if (!loaded) GTEST_SKIP() << "runs under CTest, which starts the Dovecot rig";
    rig_ = *loaded;
  }

  // Opens a plain connection to the rig, signs in, selects INBOX and fetches every message with
  // the sequence set 1:*, so the vector is in mailbox order. An empty or zero count from select
  // skips the fetch and returns an empty vector.
  std::vector<std::string> read_back(const std::string& login, const std::string& password) const {
    std::vector<std::string> out;
    auto client = imap::ImapClient::connect({"127.0.0.1", rig_.imap_port, false});
    EXPECT_TRUE(client);
    if (!client) return out;
    EXPECT_TRUE((*client)->login(login, password));
    auto count = (*client)->select("INBOX");
    if (count && *count > 0) {
      EXPECT_TRUE((*client)->fetch_rfc822("1:*", [&](std::uint32_t, std::string m) { out.push_back(std::move(m)); }));
    }
    (void)(*client)->logout();
    return out;
  }


  // Three messages in the fake Exchange inbox, to be copied to `login` on the rig.
  StartRequest request_for(fakes::FakeEws& ews, const std::string& login, const std::string& password) const {
    StartRequest request;
    request.migration_id = "ews-to-imap";
    request.source = "exchange";
    request.destination = "imap";
    // The EWS URL is the fake server's base URL with a trailing "/", and the credentials match the
    // ones the fake is built with in each test.
    request.source_creds = {{"ews_url", ews.server().base_url() + "/"}, {"admin_email", "admin@corp.example"},
                            {"password", "ews-pw"}};
    request.dest_creds = {{"host", "127.0.0.1"}, {"port", std::to_string(rig_.imap_port)}, {"use_ssl", "false"}};
    request.workloads = json{{"email", {{"enabled", true}}}};
    request.advanced_options = json::object();
    request.mapped_users = {
        UserMap{"1", "gil@corp.example", login, "user", "ready", CredentialMap{{"password", password}}}};
    return request;
  }

  // Counts recorded requests whose body contains a GetItem element, that is, how many items were
  // opened at the source. Requests that only list the inbox do not add to the count.
  static std::size_t get_items(fakes::FakeEws& ews) {
    std::size_t n = 0;
    for (const auto& r : ews.server().requests()) n += r.body.find("<m:GetItem>") != std::string::npos ? 1 : 0;
    return n;
  }

  static void run(EngineSandbox& box, const StartRequest& request) {
    auto launched = launch_engine(box.app, make_connector_factory(box.app), request);
    // A fatal assertion in this helper returns only from the helper, so the test body goes on
    // after a failed launch or a time-out.
    ASSERT_TRUE(launched.has_value()) << launched.error();
    ASSERT_EQ(launched->wait_for(120s), std::future_status::ready);
  }

  // The ids contain '+', '/' and '=', and the report rows must show them unchanged.
  const std::vector<std::string> ids = {"AAMkADk+/1=", "AAMkADk+/2=", "AAMkADk+/3="};
  testing::DovecotRig rig_;
};

TEST_F(ExchangeToDovecot, CopiesTheInboxByteForByteThenNothingOnTheSecondRun) {
  fakes::FakeEws ews("admin@corp.example", "ews-pw");
  for (int i = 0; i < 3; ++i) ews.add_item({ids[i], message(i + 1)});
  const StartRequest request = request_for(ews, "gil@dst.test", "gil-pw");
  EngineSandbox box;

  run(box, request);
  EXPECT_EQ(read_back("gil@dst.test", "gil-pw"), (std::vector<std::string>{message(1), message(2), message(3)}));
  EXPECT_TRUE(box.emitter->has_log("Found 3 real items in Exchange EWS for gil@corp.example"));
  const auto rows = box.report_rows("ews-to-imap");
  // One header row plus one row per item.
  ASSERT_EQ(rows.size(), 1u + 3u);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto f = fields(rows[i]);
    ASSERT_EQ(f.size(), 7u);
    EXPECT_EQ(f[1] + "," + f[2] + "," + f[3], "gil@corp.example," + ids[i - 1] + ",Exchange_Item_" +
                                                  std::to_string(i - 1) + ".eml");
    // Status, retry count and an empty error message.
    EXPECT_EQ(f[4] + "," + f[5] + "," + f[6], "Success,0,");
  }
  EXPECT_EQ(get_items(ews), 3u);

  // The same request in the same sandbox is the same migration, so its recorded state applies.
  run(box, request);
  EXPECT_EQ(read_back("gil@dst.test", "gil-pw").size(), 3u);
  EXPECT_EQ(box.report_rows("ews-to-imap").size(), 1u + 3u);
  EXPECT_EQ(get_items(ews), 3u);  // listed again, nothing opened
}

// A destination that refuses the sign-in is asked once per user, not once per attempt of every
// item (repeated refusals lock accounts): the first item fails for good, the others at once and
// without being read from the source.
TEST_F(ExchangeToDovecot, ARefusedSignInIsNotOfferedAgain) {
  fakes::FakeEws ews("admin@corp.example", "ews-pw");
  for (int i = 0; i < 3; ++i) ews.add_item({ids[i], message(i + 1)});
  EngineSandbox box;
  // The rig's refusal count is read first, and only the difference is checked, so refusals it
  // recorded earlier for this account do not matter.
  const std::size_t refused_before = rig_.refused_logins_of("kim@dst.test");

  run(box, request_for(ews, "kim@dst.test", "wrong-pw"));
  const auto rows = box.report_rows("ews-to-imap");
  ASSERT_EQ(rows.size(), 1u + 3u);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto f = fields(rows[i]);
    ASSERT_EQ(f.size(), 7u);
    // Every row fails with retry count 1, including the items whose upload was never tried.
    EXPECT_EQ(f[4] + "," + f[5], "Failed,1") << rows[i];
    EXPECT_TRUE(f[6].starts_with("Upload Error: IMAP LOGIN failed: NO")) << rows[i];
    EXPECT_EQ(f[6], fields(rows[1])[6]);
  }
  // No sleeps means no waiting between attempts after a refusal.
  EXPECT_TRUE(box.clock->sleeps().empty());
  // Only the first item was read from the source; the others failed without a GetItem.
  EXPECT_EQ(get_items(ews), 1u);
  // Polls until the rig records the refusal, then the next line checks that exactly one was added.
  EXPECT_TRUE(testing::wait_for([&] { return rig_.refused_logins_of("kim@dst.test") > refused_before; }));
  EXPECT_EQ(rig_.refused_logins_of("kim@dst.test") - refused_before, 1u);
}

}  // namespace
}  // namespace plumeroute
