// The engine's IMAP sessions through the real client against scripted servers: a source whose
// FETCH answers break off, and a destination whose sign-in fails in different ways. Each run's
// other side is the fake server.

#include <gtest/gtest.h>

#include "connectors/imap/imap_client.h"
#include "engine/imap_destination.h"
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

// Answers one command line with `reply` (after the tag).
void answer(ScriptedPeer& p, std::string_view reply) {
  const std::string line = p.read_line().value_or("");
  p.send(ScriptedPeer::tag_of(line) + " " + std::string(reply) + "\r\n");
}
void signed_in(ScriptedPeer& p) {
  p.send(kGreeting);
  answer(p, "OK Logged in");
}
void select_answer(ScriptedPeer& p, std::size_t exists) {
  const std::string line = p.read_line().value_or("");
  p.send("* " + std::to_string(exists) + " EXISTS\r\n" + ScriptedPeer::tag_of(line) + " OK [READ-WRITE] Selected\r\n");
}
// One message's FETCH response.
std::string fetched(std::uint32_t sequence, const std::string& message) {
  return "* " + std::to_string(sequence) + " FETCH (BODY[] {" + std::to_string(message.size()) + "}\r\n" + message +
         ")\r\n";
}
// Takes an APPEND line, gives the "+", reads the literal and its CRLF, then answers `reply`;
// returns the literal.
std::string take_append(ScriptedPeer& p, std::string_view reply) {
  const std::string line = p.read_line().value_or("");
  const auto open = line.rfind('{');
  if (open == std::string::npos) return {};
  const std::size_t size = std::stoul(line.substr(open + 1));
  p.send("+ Ready for literal data\r\n");
  std::string literal = p.read_bytes(size + 2).value_or("");
  p.send(ScriptedPeer::tag_of(line) + " " + std::string(reply) + "\r\n");
  return literal.substr(0, size);
}
// Takes the FETCH line; returns its tag.
std::string fetch_line(ScriptedPeer& p) { return ScriptedPeer::tag_of(p.read_line().value_or("")); }

std::string message(const std::string& folder, int n) {
  return "Subject: " + folder + " " + std::to_string(n) + "\r\n\r\nBody\r\n";
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// From the scripted source u@x.org to the fake destination d@y.org; the user's own password
// serves both sides.
StartRequest source_request(EngineSandbox& box, std::uint16_t port) {
  box.factory->imap.add("d@y.org", "pw");
  StartRequest r;
  r.migration_id = "s1";
  r.source = "imap";
  r.destination = "imap";
  r.source_creds = {{"host", "127.0.0.1"}, {"port", std::to_string(port)}, {"use_ssl", "false"}};
  r.dest_creds = {{"host", "dst.example"}, {"use_ssl", "false"}};
  r.workloads = json::object();
  r.advanced_options = json::object();
  r.mapped_users = {user("u@x.org", "d@y.org", CredentialMap{{"password", "pw"}})};
  return r;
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

std::string connecting_line(const ScriptedImapServer& server) {
  return "Connecting to IMAP 127.0.0.1:" + std::to_string(server.port()) + " for u@x.org...";
}

// The server reads Sent and Drafts (one message each) and takes the LOGOUT.
void rest_of_the_folders(ScriptedPeer& p) {
  select_answer(p, 1);
  p.send(fetched(1, message("Sent", 1)) + fetch_line(p) + " OK Fetch completed\r\n");
  select_answer(p, 1);
  p.send(fetched(1, message("Drafts", 1)) + fetch_line(p) + " OK Fetch completed\r\n");
  answer(p, "OK Logout completed");
}

TEST(ScriptedSource, FetchCutShortKeepsWhatCameAndReadsTheOtherFoldersOverANewConnection) {
  struct Case {
    const char* name;
    // The server's answer to the FETCH of INBOX's three messages, after it sent the first whole.
    std::function<void(ScriptedPeer&, const std::string& tag)> rest_of_fetch;
    bool reconnects;
  };
  const Case cases[] = {
      {"the connection closes", [](ScriptedPeer&, const std::string&) {}, true},
      {"a large literal is announced and never sent (time-out)",
       [](ScriptedPeer& p, const std::string&) {
         p.send("* 2 FETCH (BODY[] {100000}\r\nSubject: INBOX 2\r\n");
         p.drain();  // until the client gives up and closes
       },
       true},
      {"a malformed answer",
       [](ScriptedPeer& p, const std::string& tag) {
         p.send("* 2 FETCH (BODY[] \"unclosed\"\r\n" + tag + " OK Fetch completed\r\n");
         p.drain();
       },
       true},
      {"the server answers NO: the session still serves",
       [](ScriptedPeer& p, const std::string& tag) {
         p.send(tag + " NO [SERVERBUG] Internal error\r\n");
         rest_of_the_folders(p);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSandbox box;
    LogCapture capture;
    std::vector<Script> scripts = {[&](ScriptedPeer& p) {
      signed_in(p);
      select_answer(p, 3);
      const std::string tag = fetch_line(p);
      p.send(fetched(1, message("INBOX", 1)));
      c.rest_of_fetch(p, tag);
    }};
    if (c.reconnects) {
      scripts.push_back([](ScriptedPeer& p) {
        signed_in(p);
        rest_of_the_folders(p);
      });
    }
    ScriptedImapServer server(scripts);
    run(box, source_request(box, server.port()));

    const std::string connecting = connecting_line(server);
    std::vector<std::string> lines = {connecting, "IMAP INBOX for u@x.org: 3 items...",
                                      "IMAP Fetch Failed for u@x.org"};
    if (c.reconnects) lines.push_back(connecting);
    lines.insert(lines.end(), {"IMAP Sent for u@x.org: 1 items...", "IMAP Drafts for u@x.org: 1 items..."});
    EXPECT_EQ(box.emitter->log_lines(), lines);
    EXPECT_TRUE(capture.contains("IMAP Fetch Failed for u@x.org"));

    EXPECT_EQ(box.factory->imap.folder("d@y.org", "INBOX"), std::vector<std::string>{message("INBOX", 1)});
    EXPECT_EQ(box.factory->imap.folder("d@y.org", "Sent"), std::vector<std::string>{message("Sent", 1)});
    EXPECT_EQ(box.factory->imap.folder("d@y.org", "Drafts"), std::vector<std::string>{message("Drafts", 1)});
    EXPECT_EQ(rows(box, "s1"), (std::vector<std::string>{kHeader, "INBOX_Email_1.eml,Success,0,",
                                                          "Sent_Email_1.eml,Success,0,",
                                                          "Drafts_Email_1.eml,Success,0,"}));
    const std::string transcript = server.transcript();
    EXPECT_EQ(count_of(transcript, " LOGIN \"u@x.org\" \"pw\"\r\n"), c.reconnects ? 2u : 1u) << transcript;
  }
}

// A SELECT that gets no answer is no missing folder: the window hears that mail may be left
// unread, and the next folder is read over a new connection instead of failing on the dead one.
TEST(ScriptedSource, ASelectThatTimesOutIsAFailureAndTheNextFolderGetsANewConnection) {
  EngineSandbox box;
  ScriptedImapServer server({[](ScriptedPeer& p) {
                               signed_in(p);
                               select_answer(p, 1);
                               p.send(fetched(1, message("INBOX", 1)) + fetch_line(p) + " OK Fetch completed\r\n");
                               (void)p.read_line();  // SELECT "Sent", never answered
                               p.drain();
                             },
                             [](ScriptedPeer& p) {
                               signed_in(p);
                               select_answer(p, 1);
                               p.send(fetched(1, message("Drafts", 1)) + fetch_line(p) + " OK Fetch completed\r\n");
                               answer(p, "OK Logout completed");
                             }});
  run(box, source_request(box, server.port()));

  const std::string connecting = connecting_line(server);
  EXPECT_EQ(box.emitter->log_lines(),
            (std::vector<std::string>{connecting, "IMAP INBOX for u@x.org: 1 items...", "IMAP Select Sent failed for u@x.org",
                                      "IMAP Fetch Failed for u@x.org", connecting,
                                      "IMAP Drafts for u@x.org: 1 items..."}));
  EXPECT_EQ(box.factory->imap.folder("d@y.org", "Drafts"), std::vector<std::string>{message("Drafts", 1)});
}

TEST(ScriptedSource, ANewConnectionThatCannotSignInEndsTheReading) {
  EngineSandbox box;
  ScriptedImapServer server(std::vector<Script>{
      [](ScriptedPeer& p) {
        signed_in(p);
        select_answer(p, 2);
        (void)fetch_line(p);
        p.send(fetched(1, message("INBOX", 1)));
      },
      [](ScriptedPeer& p) {
        p.send(kGreeting);
        answer(p, "NO [AUTHENTICATIONFAILED] Authentication failed.");
      },
  });
  LogCapture log;
  run(box, source_request(box, server.port()));
  const std::string connecting = connecting_line(server);
  EXPECT_EQ(box.emitter->log_lines(),
            (std::vector<std::string>{
                connecting, "IMAP INBOX for u@x.org: 2 items...", "IMAP Fetch Failed for u@x.org", connecting,
                "IMAP Login failed for u@x.org: IMAP LOGIN failed: NO [AUTHENTICATIONFAILED] Authentication failed."}));
  // The log file names the server that refused the sign-in as well.
  EXPECT_EQ(log.messages("imap"), (std::vector<std::string>{"IMAP server 127.0.0.1:" + std::to_string(server.port()) +
                                                            " answered LOGIN for u@x.org: NO [AUTHENTICATIONFAILED] "
                                                            "Authentication failed."}));
  EXPECT_EQ(rows(box, "s1"), (std::vector<std::string>{kHeader, "INBOX_Email_1.eml,Success,0,"}));
  const std::string transcript = server.transcript();
  EXPECT_EQ(transcript.find("SELECT \"Sent\""), std::string::npos) << transcript;
}

// From the fake source u@x.org to the scripted destination d@y.org, signed in with `password`.
StartRequest destination_request(std::string id, std::uint16_t port, std::string password) {
  StartRequest r;
  r.migration_id = std::move(id);
  r.source = "imap";
  r.destination = "imap";
  r.source_creds = {{"host", "src.example"}, {"password", "src-pw"}};
  r.dest_creds = {{"host", "127.0.0.1"}, {"port", std::to_string(port)}, {"use_ssl", "false"},
                  {"password", std::move(password)}};
  r.workloads = json::object();
  r.advanced_options = json::object();
  r.mapped_users = {user("u@x.org", "d@y.org")};
  return r;
}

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
  const StartRequest r = destination_request("d1", server.port(), "wrong");
  run(box, r);

  EXPECT_EQ(rows(box, "d1"), (std::vector<std::string>{kHeader, "INBOX_Email_1.eml,Failed,3,IMAP Login Failed",
                                                       "INBOX_Email_2.eml,Failed,1,IMAP Login Failed",
                                                       "INBOX_Email_3.eml,Failed,1,IMAP Login Failed"}));
  EXPECT_EQ(count_of(server.transcript(), " LOGIN \"d@y.org\" \"wrong\"\r\n"), 4u);
  EXPECT_EQ(box.clock->sleeps(), (std::vector<Clock::Duration>{2s, 2s}));
}

// A busy mailbox (RFC 5530's INUSE) is a passing condition, not a refusal: the item's next
// attempt signs in again, and every message arrives.
TEST(ScriptedDestination, ABusyMailboxIsSignedInToAgain) {
  EngineSandbox box;
  const std::vector<std::string> inbox = {message("INBOX", 1), message("INBOX", 2), message("INBOX", 3)};
  box.factory->imap.add("u@x.org", "src-pw", {{"INBOX", inbox}});
  std::vector<std::string> stored;
  ScriptedImapServer server(std::vector<Script>{
      [](ScriptedPeer& p) {
        p.send(kGreeting);
        answer(p, "NO [INUSE] Mailbox is busy, try again later");
      },
      [&stored](ScriptedPeer& p) {
        signed_in(p);
        answer(p, "NO [ALREADYEXISTS] Mailbox exists");
        for (int i = 0; i < 3; ++i) stored.push_back(take_append(p, "OK Append completed"));
        answer(p, "OK Logout completed");
      },
  });
  const StartRequest r = destination_request("d2", server.port(), "pw");
  LogCapture log;
  run(box, r);

  EXPECT_EQ(rows(box, "d2"), (std::vector<std::string>{kHeader, "INBOX_Email_1.eml,Success,1,IMAP Login Failed",
                                                       "INBOX_Email_2.eml,Success,0,", "INBOX_Email_3.eml,Success,0,"}));
  (void)server.transcript();  // the script has ended
  EXPECT_EQ(stored, inbox);
  EXPECT_EQ(box.clock->sleeps(), (std::vector<Clock::Duration>{2s}));
  // The busy answer is in the log; the folder that exists already is not.
  EXPECT_EQ(log.messages("imap"), (std::vector<std::string>{"IMAP server 127.0.0.1:" + std::to_string(server.port()) +
                                                            " answered LOGIN for d@y.org: NO [INUSE] Mailbox is "
                                                            "busy, try again later"}));
}

// What a server answers to CREATE and APPEND reaches the log with the account, the server, the
// folder and the item; the item's result stays the failing step's text.
TEST(ScriptedDestination, TheServersAnswersAreLogged) {
  EngineSandbox box;
  ScriptedImapServer server([](ScriptedPeer& p) {
    signed_in(p);
    answer(p, "NO [NOPERM] Permission denied");
    take_append(p, "NO Message contains bare newlines");
  });
  ImapDestination destination(make_connector_factory(box.app),
                              ImapSettings{"127.0.0.1", server.port(), "d@y.org", "s3cret-pw", false});
  bool look_up = false;
  LogCapture log;
  auto result = destination.transfer("Sent", "Subject: loose\n\nBody\n", "Sent_Email_4.eml", look_up);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "IMAP Append Failed");
  (void)server.transcript();
  const std::string server_at = "IMAP server 127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(log.messages("imap"),
            (std::vector<std::string>{server_at + " answered CREATE for d@y.org, folder \"Sent\": NO [NOPERM] Permission denied",
                                      server_at + " answered APPEND for d@y.org, folder \"Sent\", item Sent_Email_4.eml: "
                                                  "NO Message contains bare newlines"}));
  for (const auto& record : log.records()) {
    EXPECT_EQ(record.level, LogLevel::error);
    EXPECT_EQ(record.message.find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(record.message.find("Body"), std::string::npos);
  }
}

}  // namespace
}  // namespace plumeroute
