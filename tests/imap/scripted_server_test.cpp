// Sequences a real server will not produce on demand, played by a scripted server: refusals,
// failures at each step, and literals cut at awkward places.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "connectors/imap/imap_client.h"
#include "connectors/imap/imap_stream.h"
#include "core/log.h"
#include "imap/scripted_imap_server.h"

namespace plumeroute {
namespace {

using imap::ImapClient;
using imap::ImapError;
using imap::ImapErrorKind;
using imap::ImapStep;
using testing::ScriptedImapServer;
using testing::ScriptedPeer;

using namespace std::chrono_literals;

// The greeting each script sends first; the client reads it before it sends LOGIN.
constexpr std::string_view kGreeting = "* OK scripted server ready\r\n";

// Five-second time-outs, so a client that waits in vain fails the test quickly.
imap::ImapOptions quick() {
  imap::ImapOptions o;
  o.connect_timeout = 5s;
  o.read_timeout = 5s;
  return o;
}

// Answers one command line with `reply` (after the tag); returns the line.
std::string answer(ScriptedPeer& peer, std::string_view reply) {
  // If the client sends no line, the reply goes out with an empty tag, and the test then fails on
  // its transcript.
  const std::string line = peer.read_line().value_or("");
  peer.send(ScriptedPeer::tag_of(line) + " " + std::string(reply) + "\r\n");
  return line;
}

// Takes an APPEND line, gives the "+", reads the literal and its CRLF, then answers `reply`.
void take_append(ScriptedPeer& peer, std::string_view reply) {
  const std::string line = peer.read_line().value_or("");
  const auto open = line.rfind('{');
  // The literal size is taken from the last '{' of the APPEND line: "A0003 APPEND \"INBOX\"
  // {21}\r\n" gives 21, with stoul stopping at the '}'.
  const std::size_t size = std::stoul(line.substr(open + 1));
  // The "+" continuation lets the client send the literal. The script then reads size + 2 bytes,
  // which are the message and the CRLF that ends the command, so the tagged answer follows the
  // whole message.
  peer.send("+ Ready for literal data\r\n");
  (void)peer.read_bytes(size + 2);
  peer.send(ScriptedPeer::tag_of(line) + " " + std::string(reply) + "\r\n");
}

ImapStream stream_to(const ScriptedImapServer& server, std::string password = "pw") {
  ImapStream stream("127.0.0.1", server.port(), "user@example.test", std::move(password), false);
  stream.options = quick();
  return stream;
}

// The folder attribute makes each upload of kItem CREATE and APPEND to Archive/2020.
const MigrationItem kItem{"m.eml", "id", {{"folder", "Archive/2020"}}};

TEST(ImapDestinationScripted, FullSequenceOnTheWire) {
  ScriptedImapServer server([](ScriptedPeer& peer) {
    peer.send(kGreeting);
    answer(peer, "OK Logged in");
    // A NO with ALREADYEXISTS on CREATE does not stop the upload, and the APPEND still follows.
    answer(peer, "NO [ALREADYEXISTS] Mailbox exists");  // CREATE of an existing folder
    take_append(peer, "OK [APPENDUID 1 7] Append completed");
    // An untagged BYE arrives before LOGOUT's tagged answer, and the upload still reports success.
    peer.send("* BYE Logging out\r\n");
    answer(peer, "OK Logout completed");
  });
  // The password holds a quote and a backslash, which LOGIN must send escaped.
  ImapStream stream = stream_to(server, "p\"w\\1");
  auto result = stream.upload_item(kItem, make_memory_stream("Subject: hi\r\n\r\nbody\r\n"), "skip");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Success");
  // The literal is 21 bytes: 13 for "Subject: hi" and its CRLF, 2 for the blank line, and 6 for
  // "body" and its CRLF. The CRLF after it ends the APPEND command.
  EXPECT_EQ(server.transcript(),
            "A0001 LOGIN \"user@example.test\" \"p\\\"w\\\\1\"\r\n"
            "A0002 CREATE \"Archive/2020\"\r\n"
            "A0003 APPEND \"Archive/2020\" {21}\r\n"
            "Subject: hi\r\n\r\nbody\r\n\r\n"
            "A0004 LOGOUT\r\n");
}

// Each case runs a fresh scripted server and one upload. It then checks the whole transcript and
// the imap log lines, checks that no log line or error text holds the password, and checks that
// the error text does not hold the password's escaped form either.
TEST(ImapDestinationScripted, FailingStepsAndWhatIsSentAfterThem) {
  struct Case {
    const char* name;
    std::function<void(ScriptedPeer&)> script;
    std::string password;
    std::string folder;
    bool succeeds;
    ImapStep step;           // of the failure
    std::string transcript;  // every byte the client sent
    std::string logged = {};  // the log line after "IMAP server {host}:{port} answered ", if any
  };
  const std::string login = "A0001 LOGIN \"user@example.test\" \"pw\"\r\n";
  const std::vector<Case> cases = {
      {"login answered NO: nothing more, no LOGOUT",
       [](ScriptedPeer& p) {
         p.send(kGreeting);
         answer(p, "NO [AUTHENTICATIONFAILED] Authentication failed.");
       },
       "pw", "INBOX", false, ImapStep::login, login,
       "LOGIN for user@example.test: NO [AUTHENTICATIONFAILED] Authentication failed."},
      {"a server that echoes the password: the error text does not carry it",
       [](ScriptedPeer& p) {
         p.send(kGreeting);
         // The reply repeats the password, and the logged text must show *** in its place.
         answer(p, "NO LOGIN \"user@example.test\" \"s3cret-pw\" rejected");
       },
       "s3cret-pw", "INBOX", false, ImapStep::login, "A0001 LOGIN \"user@example.test\" \"s3cret-pw\"\r\n",
       "LOGIN for user@example.test: NO LOGIN \"user@example.test\" \"***\" rejected"},
      {"a server that echoes the command line: the password's quoted form is not carried either",
       [](ScriptedPeer& p) {
         p.send(kGreeting);
         const std::string line = p.read_line().value_or("");
         // The echoed line keeps its CRLF, so it ends the BAD response. The escaped password
         // inside it must be masked too.
         p.send(ScriptedPeer::tag_of(line) + " BAD Unknown: " + line.substr(line.find(' ') + 1));
       },
       "s3c\"ret\\pw", "INBOX", false, ImapStep::login,
       "A0001 LOGIN \"user@example.test\" \"s3c\\\"ret\\\\pw\"\r\n",
       "LOGIN for user@example.test: BAD Unknown: LOGIN \"user@example.test\" \"***\""},
      {"CREATE answered BAD: the message is appended all the same",
       [](ScriptedPeer& p) {
         p.send(kGreeting);
         answer(p, "OK");
         // A BAD answer to CREATE is logged, but the APPEND follows. For succeeding cases the step
         // field is not checked.
         answer(p, "BAD no");
         take_append(p, "OK");
         answer(p, "OK");
       },
       "pw", "INBOX", true, ImapStep::login,
       login + "A0002 CREATE \"INBOX\"\r\nA0003 APPEND \"INBOX\" {1}\r\nx\r\nA0004 LOGOUT\r\n",
       "CREATE for user@example.test, folder \"INBOX\": BAD no"},
      {"LOGOUT answered BAD after the APPEND: still a success",
       [](ScriptedPeer& p) {
         p.send(kGreeting);
         answer(p, "OK");
         answer(p, "OK");
         take_append(p, "OK");
         answer(p, "BAD logout refused");
       },
       "pw", "INBOX", true, ImapStep::login,
       login + "A0002 CREATE \"INBOX\"\r\nA0003 APPEND \"INBOX\" {1}\r\nx\r\nA0004 LOGOUT\r\n"},
      {"connection dropped instead of the LOGOUT answer: still a success",
       [](ScriptedPeer& p) {
         p.send(kGreeting);
         answer(p, "OK");
         answer(p, "OK");
         // After the APPEND's OK the script reads LOGOUT and closes without answering. The message
         // is already stored, so the upload succeeds.
         take_append(p, "OK");
         (void)p.read_line();
       },
       "pw", "INBOX", true, ImapStep::login,
       login + "A0002 CREATE \"INBOX\"\r\nA0003 APPEND \"INBOX\" {1}\r\nx\r\nA0004 LOGOUT\r\n"},
      {"APPEND refused before the continuation: the literal is never sent, no LOGOUT",
       [](ScriptedPeer& p) {
         p.send(kGreeting);
         answer(p, "OK");
         answer(p, "OK");
         answer(p, "NO [OVERQUOTA] Quota exceeded");
       },
       "pw", "INBOX", false, ImapStep::append,
       login + "A0002 CREATE \"INBOX\"\r\nA0003 APPEND \"INBOX\" {1}\r\n",
       "APPEND for user@example.test, folder \"INBOX\", item m.eml: NO [OVERQUOTA] Quota exceeded"},
      {"a line feed in the folder: neither CREATE nor APPEND is sent",
       [](ScriptedPeer& p) {
         // The folder holds a CRLF plus a second command: after LOGIN the client sends nothing
         // more, and the failure is reported at the append step.
         p.send(kGreeting);
         answer(p, "OK");
       },
       "pw", "Evil\r\nA9 DELETE INBOX", false, ImapStep::append, login},
      {"a line feed in the password: LOGIN is not sent",
       [](ScriptedPeer& p) { p.send(kGreeting); }, "pw\nA9 DELETE INBOX", "INBOX", false, ImapStep::login, ""},
      {"greeting BYE: LOGIN fails, nothing sent",
       [](ScriptedPeer& p) { p.send("* BYE Too many connections\r\n"); }, "pw", "INBOX", false, ImapStep::login, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedImapServer server(c.script);
    ImapStream stream = stream_to(server, c.password);
    const MigrationItem item{"m.eml", "id", {{"folder", c.folder}}};
    // Captures log lines for as long as it lives, which covers the whole upload.
    LogCapture log;
    auto result = stream.upload_item(item, make_memory_stream("x"), "skip");
    EXPECT_EQ(server.transcript(), c.transcript);
    // Cases with no logged text expect no imap log line at all. Otherwise exactly one is expected,
    // prefixed with the server's address and port.
    EXPECT_EQ(log.messages("imap"), c.logged.empty() ? std::vector<std::string>{}
                                                     : std::vector<std::string>{"IMAP server 127.0.0.1:" +
                                                                                std::to_string(server.port()) +
                                                                                " answered " + c.logged});
    // Every captured line, of any category, is checked for the plain password.
    for (const auto& line : log.messages()) EXPECT_EQ(line.find(c.password), std::string::npos) << line;
    if (c.succeeds) {
      EXPECT_TRUE(result) << result.error();
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("IMAP " + std::string(imap::step_name(c.step)) + " failed: ")) << result.error();
    EXPECT_EQ(result.error().find(c.password), std::string::npos) << result.error();
    // The escaped form without its outer quotes is checked as well: s3c"ret\pw becomes
    // s3c\"ret\\pw, which is what the echoing server sent back.
    const std::string quoted = imap::quote(c.password);
    EXPECT_EQ(result.error().find(quoted.substr(1, quoted.size() - 2)), std::string::npos) << result.error();
  }
}

// The byte stream fails on its first chunk. The error text must pass through unchanged, and the
// server must see no connection.
TEST(ImapDestinationScripted, StreamErrorEndsTheCallBeforeAnyConnection) {
  ScriptedImapServer server([](ScriptedPeer& p) { p.send(kGreeting); });
  struct Broken final : ByteStream {
    Next next_chunk() override { return std::unexpected(std::string("Zimbra REST Fetch failed: timeout")); }
    std::pair<std::size_t, std::optional<std::size_t>> size_hint() const override { return {0, {}}; }
  };
  ImapStream stream = stream_to(server);
  auto result = stream.upload_item(kItem, std::make_unique<Broken>(), "skip");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Zimbra REST Fetch failed: timeout");
  // connected() joins the server thread. With stop_ set, its wait for a client ends within one 20
  // ms slice.
  EXPECT_FALSE(server.connected());
}

// Two scripted connections in turn: the first serves two uploads and then closes, and the second
// serves the third upload and the LOGOUT sent when the stream is destroyed.
TEST(ImapDestinationScripted, KeptSessionServesEveryUploadAndIsReplacedWhenTheServerClosedIt) {
  const auto signed_in = [](ScriptedPeer& p) {
    p.send(kGreeting);
    answer(p, "OK Logged in");
  };
  ScriptedImapServer server(std::vector<ScriptedImapServer::Script>{
      [&](ScriptedPeer& p) {
        signed_in(p);
        answer(p, "OK");  // CREATE, once for both uploads to the folder
        take_append(p, "OK");
        take_append(p, "OK");
        // An idle time-out: the server says BYE and closes; the client's next APPEND finds it
        // gone before its message could go out.
        p.send("* BYE Disconnected for inactivity.\r\n");
      },
      [&](ScriptedPeer& p) {
        signed_in(p);
        answer(p, "OK");
        take_append(p, "OK");
        answer(p, "OK Logout completed");
      }});
  {
    ImapStream stream = stream_to(server);
    // With keep_session, the signed-in session stays open between upload_item calls, as the single
    // LOGIN for the first two uploads shows.
    stream.keep_session = true;
    for (const char* body : {"a", "b", "c"}) {
      auto result = stream.upload_item(kItem, make_memory_stream(body), "skip");
      ASSERT_TRUE(result) << result.error();
    }
  }  // the kept session is logged out with the connector
  const std::string login = "A0001 LOGIN \"user@example.test\" \"pw\"\r\n";
  const std::string create = "A0002 CREATE \"Archive/2020\"\r\n";
  // The third APPEND line reached the first connection before the client found it closed. With no
  // "+" received, body c went out only in the new session, whose tags start again at A0001 and
  // which creates the folder again.
  EXPECT_EQ(server.transcript(), login + create +
                                     "A0003 APPEND \"Archive/2020\" {1}\r\na\r\n"
                                     "A0004 APPEND \"Archive/2020\" {1}\r\nb\r\n"
                                     "A0005 APPEND \"Archive/2020\" {1}\r\n" +
                                     login + create + "A0003 APPEND \"Archive/2020\" {1}\r\nc\r\nA0004 LOGOUT\r\n");
}

// Here the second message was sent in full before the connection dropped, so the upload fails
// instead of being sent again on a new session.
TEST(ImapDestinationScripted, KeptSessionLostAfterTheMessageWentOutFailsTheUpload) {
  ScriptedImapServer server(std::vector<ScriptedImapServer::Script>{
      [&](ScriptedPeer& p) {
        p.send(kGreeting);
        answer(p, "OK");
        answer(p, "OK");
        take_append(p, "OK");
        // The second message is taken, then the connection drops before its answer.
        const std::string line = p.read_line().value_or("");
        // The continuation is given and the 3 bytes of "b" plus CRLF are read. The script then
        // ends, and the connection closes with no tagged answer.
        p.send("+ OK\r\n");
        (void)p.read_bytes(3);
      },
      [&](ScriptedPeer& p) {
        p.send(kGreeting);
        answer(p, "OK");
        answer(p, "OK");
        take_append(p, "OK");
        answer(p, "OK");
      }});
  {
    ImapStream stream = stream_to(server);
    stream.keep_session = true;
    ASSERT_TRUE(stream.upload_item(kItem, make_memory_stream("a"), "skip"));
    auto lost = stream.upload_item(kItem, make_memory_stream("b"), "skip");
    ASSERT_FALSE(lost);
    EXPECT_TRUE(lost.error().starts_with("IMAP APPEND failed: ")) << lost.error();
    // The failed upload dropped its session; the next one starts a fresh one.
    ASSERT_TRUE(stream.upload_item(kItem, make_memory_stream("c"), "skip"));
  }
  const std::string transcript = server.transcript();
  std::size_t logins = 0;
  // Counts " LOGIN " across both connections' bytes, which is one per session.
  for (auto at = transcript.find(" LOGIN "); at != std::string::npos; at = transcript.find(" LOGIN ", at + 1)) ++logins;
  EXPECT_EQ(logins, 2u);
  // The bytes right after b's literal are the second session's LOGIN, so b was not sent again on
  // the first connection.
  EXPECT_NE(transcript.find("b\r\nA0001 LOGIN"), std::string::npos) << transcript;
}

// A kept session's sign-in that the server refuses is not asked again: the later uploads fail
// at once with the same text. A sign-in that failed for a passing reason is asked again.
TEST(ImapDestinationScripted, KeptSessionSignsInAgainOnlyAfterAPassingFailure) {
  // Each case sets the first LOGIN answer and the number of sign-ins expected over three uploads.
  struct Case {
    const char* name;
    std::string first_login_reply;  // after the tag
    std::size_t logins;
  };
  // AUTHENTICATIONFAILED, AUTHORIZATIONFAILED, EXPIRED, PRIVACYREQUIRED, contactadmin, or a NO
  // without a code, stop further sign-ins. UNAVAILABLE, INUSE, SERVERBUG, LIMIT, an unknown code,
  // or BAD allow one more. Worked: with UNAVAILABLE the second upload signs in again, the second
  // script refuses it, and the third upload fails at once, for 2 LOGINs.
  const Case cases[] = {
      {"refused", "NO [AUTHENTICATIONFAILED] Authentication failed.", 1},
      {"lower-case NO is still a refusal", "no invalid credentials", 1},
      {"no response code", "NO Login failed", 1},
      {"not authorised", "NO [AUTHORIZATIONFAILED] No such authorization-ID", 1},
      {"expired", "NO [EXPIRED] Password expired", 1},
      {"privacy required", "NO [PRIVACYREQUIRED] Connection is not secure", 1},
      {"contact the administrator, code in lower case", "NO [contactadmin] Account locked", 1},
      {"unavailable (RFC 5530)", "NO [UNAVAILABLE] Temporary authentication failure", 2},
      {"in use", "NO [INUSE] Mailbox is busy, try again later", 2},
      {"server bug", "NO [SERVERBUG] Internal error", 2},
      {"limit", "NO [LIMIT] Too many sessions", 2},
      {"a code we do not know", "NO [X-THROTTLED] Slow down", 2},
      {"BAD", "BAD [PRIVACYREQUIRED] Plaintext authentication disallowed", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedImapServer server(std::vector<ScriptedImapServer::Script>{
        [&](ScriptedPeer& p) {
          p.send(kGreeting);
          answer(p, c.first_login_reply);
        },
        [&](ScriptedPeer& p) {
          p.send(kGreeting);
          answer(p, "NO [AUTHENTICATIONFAILED] Authentication failed.");
        }});
    std::vector<std::string> errors;
    LogCapture log;
    {
      ImapStream stream = stream_to(server);
      stream.keep_session = true;
      for (const char* body : {"a", "b", "c"}) {
        auto result = stream.upload_item(kItem, make_memory_stream(body), "skip");
        ASSERT_FALSE(result);
        errors.push_back(result.error());
      }
    }
    EXPECT_TRUE(errors[0].starts_with("IMAP LOGIN failed: ")) << errors[0];
    if (c.logins == 1) {
      EXPECT_EQ(errors, std::vector<std::string>(3, errors[0]));
    }
    const std::string transcript = server.transcript();
    std::size_t logins = 0;
    for (auto at = transcript.find(" LOGIN "); at != std::string::npos; at = transcript.find(" LOGIN ", at + 1)) ++logins;
    EXPECT_EQ(logins, c.logins) << transcript;
    // No upload ever gets as far as APPEND.
    EXPECT_EQ(transcript.find("APPEND"), std::string::npos) << transcript;
    // One line for each answer, not one for each upload that the refusal failed.
    const std::string server_at = "IMAP server 127.0.0.1:" + std::to_string(server.port());
    std::vector<std::string> expected = {server_at + " answered LOGIN for user@example.test: " + c.first_login_reply};
    if (c.logins == 2)
      expected.push_back(server_at + " answered LOGIN for user@example.test: NO [AUTHENTICATIONFAILED] Authentication failed.");
    EXPECT_EQ(log.messages("imap"), expected);
  }
}

// A 7-bit header value goes out as a quoted string and an 8-bit one as a literal. Values with a
// CRLF, and an empty header name, are refused without sending anything.
TEST(ImapClientScripted, SearchHeaderQuotesTheValueOrSendsItAsALiteral) {
  ScriptedImapServer server([](ScriptedPeer& p) {
    p.send(kGreeting);
    answer(p, "OK");
    answer(p, "OK");
    (void)p.read_line();
    // The answer to the quoted SEARCH: messages 3 and 7.
    p.send("* SEARCH 3 7\r\nA0003 OK Search completed\r\n");
    // The 8-bit value: its literal after the "+".
    (void)p.read_line();
    // The continuation for the literal. Then its 9 bytes (< c a f, the two UTF-8 bytes of é, @ x
    // >) and the CRLF that ends the command are read.
    p.send("+ OK\r\n");
    (void)p.read_bytes(std::string("<caf\xC3\xA9@x>").size() + 2);
    p.send("* SEARCH\r\nA0004 OK Search completed\r\n");
  });
  auto client = ImapClient::connect({"127.0.0.1", server.port(), false}, quick());
  ASSERT_TRUE(client);
  ImapClient& c = **client;
  ASSERT_TRUE(c.login("u", "p"));
  ASSERT_TRUE(c.select("INBOX"));
  // Inside the quotes, " ALL" is part of the value and cannot add a search key; the quote and the
  // backslash are escaped.
  EXPECT_EQ(c.search_header("Message-ID", "<a\"b\\c@x> ALL").value(), (std::vector<std::uint32_t>{3, 7}));
  EXPECT_TRUE(c.search_header("Message-ID", "<caf\xC3\xA9@x>").value().empty());
  EXPECT_EQ(c.search_header("Message-ID", "<a@x>\r\nA9 DELETE INBOX").error().kind, ImapErrorKind::refused);
  EXPECT_EQ(c.search_header("", "x").error().kind, ImapErrorKind::refused);
  // Drops the client without LOGOUT, so the transcript ends after the second SEARCH.
  client->reset();
  EXPECT_EQ(server.transcript(),
            "A0001 LOGIN \"u\" \"p\"\r\nA0002 SELECT \"INBOX\"\r\n"
            "A0003 SEARCH HEADER \"Message-ID\" \"<a\\\"b\\\\c@x> ALL\"\r\n"
            "A0004 SEARCH HEADER \"Message-ID\" {9}\r\n<caf\xC3\xA9@x>\r\n");
}

TEST(ImapClientScripted, FetchStreamsEachMessageAndSkipsOtherData) {
  const std::string first = "Subject: one\r\n\r\nfirst {5}\r\n";  // a brace inside a literal is data
  const std::string second(70000, 'b');
  ScriptedImapServer server([&](ScriptedPeer& p) {
    p.send(kGreeting);
    answer(p, "OK");
    (void)p.read_line();
    // SELECT's answer carries 2 EXISTS, which select returns as the message count.
    p.send("* 2 EXISTS\r\n* 0 RECENT\r\nA0002 OK [READ-WRITE] Select completed\r\n");
    (void)p.read_line();
    // A literal cut inside its announcement, its bytes and its closing parenthesis; a FLAGS
    // update with no message data; a message as RFC822 (as some servers answer) and one given
    // as a quoted string.
    p.send("* 1 FETCH (FLAGS (\\Seen) BODY[] {" + std::to_string(first.size()));
    p.send("}\r\n" + first.substr(0, 7));
    p.send(first.substr(7) + ")\r\n");
    p.send("* 1 FETCH (FLAGS (\\Seen \\Answered))\r\n");
    // The RFC822 item is followed by UID 9 inside the same parentheses, and only the message text
    // is delivered.
    p.send("* 2 FETCH (RFC822 {" + std::to_string(second.size()) + "}\r\n" + second + " UID 9)\r\n");
    // Sequence 3 is delivered, with its escapes removed, although SELECT reported only 2 messages;
    // it lies within the requested 1:10 set.
    p.send("* 3 FETCH (BODY[] \"short \\\"quoted\\\"\")\r\n");
    p.send("A0003 OK Fetch completed\r\n");
    answer(p, "OK");
  });
  auto client = ImapClient::connect({"127.0.0.1", server.port(), false}, quick());
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->login("u", "p"));
  EXPECT_EQ((*client)->select("INBOX").value_or(0), 2u);
  std::vector<std::pair<std::uint32_t, std::string>> got;
  auto done = (*client)->fetch_rfc822("1:10", [&](std::uint32_t n, std::string m) { got.emplace_back(n, std::move(m)); });
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (std::pair<std::uint32_t, std::string>{1, first}));
  EXPECT_EQ(got[1].first, 2u);
  EXPECT_TRUE(got[1].second == second);
  EXPECT_EQ(got[2].second, "short \"quoted\"");
  EXPECT_TRUE((*client)->logout());
  // FETCH asks for BODY.PEEK[], which leaves the messages' \Seen flag as it was.
  EXPECT_EQ(server.transcript(), "A0001 LOGIN \"u\" \"p\"\r\nA0002 SELECT \"INBOX\"\r\nA0003 FETCH 1:10 BODY.PEEK[]\r\nA0004 LOGOUT\r\n");
}

// Each failure must come at the fetch step, with the listed kind and after the listed number of
// deliveries. Any kind other than no must also close the session.
TEST(ImapClientScripted, BrokenAndOversizedAnswersFailTheStepAndCloseTheSession) {
  struct Case {
    const char* name;
    std::string fetch_reply;  // what the server sends after the FETCH line, then it closes
    ImapErrorKind kind;
    std::size_t delivered;  // messages handed over before the failure
  };
  // The first case delivers message 1 and then breaks inside message 2's 100-byte literal. In the
  // unclosed-list case, the line ends without ")" before the tagged OK.
  const Case cases[] = {
      {"connection lost inside the second literal",
       "* 1 FETCH (RFC822 {3}\r\nabc)\r\n* 2 FETCH (RFC822 {100}\r\nonly part", ImapErrorKind::connection, 1},
      {"a literal above the limit", "* 1 FETCH (RFC822 {4096}\r\n", ImapErrorKind::protocol, 0},
      {"an unclosed list", "* 1 FETCH (RFC822 \"x\"\r\nA0003 OK\r\n", ImapErrorKind::protocol, 0},
      {"an unknown tag", "B0003 OK\r\n", ImapErrorKind::protocol, 0},
      {"the server says NO", "A0003 NO [SERVERBUG] Internal error\r\n", ImapErrorKind::no, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedImapServer server([&](ScriptedPeer& p) {
      p.send(kGreeting);
      answer(p, "OK");
      answer(p, "OK");
      (void)p.read_line();
      p.send(c.fetch_reply);
    });
    imap::ImapOptions o = quick();
    // The limit is 1024 bytes, so the {4096} announcement exceeds it before any literal byte
    // arrives.
    o.limits.max_literal = 1024;
    auto client = ImapClient::connect({"127.0.0.1", server.port(), false}, o);
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->login("u", "p"));
    ASSERT_TRUE((*client)->select("INBOX"));
    std::size_t delivered = 0;
    auto done = (*client)->fetch_rfc822("1:2", [&](std::uint32_t, std::string) { ++delivered; });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().step, ImapStep::fetch);
    EXPECT_EQ(done.error().kind, c.kind) << done.error().message();
    EXPECT_EQ(delivered, c.delivered);
    // A NO answer leaves the session usable, so only the other failures are checked for the closed
    // state.
    if (c.kind != ImapErrorKind::no) {
      EXPECT_EQ((*client)->state(), ImapClient::State::closed);
      auto after = (*client)->logout();  // nothing more goes out on a broken session
      ASSERT_FALSE(after);
      EXPECT_EQ(after.error().kind, ImapErrorKind::connection);
    }
  }
}

// Each refusal is decided in the client: the transcript shows only LOGIN and SELECT, so no refused
// command was sent.
TEST(ImapClientScripted, RefusesBadArgumentsWithoutSending) {
  ScriptedImapServer server([](ScriptedPeer& p) {
    p.send(kGreeting);
    answer(p, "OK");
    answer(p, "OK");
  });
  auto client = ImapClient::connect({"127.0.0.1", server.port(), false}, quick());
  ASSERT_TRUE(client);
  ImapClient& c = **client;
  EXPECT_EQ(c.select("INBOX").error().kind, ImapErrorKind::refused);  // not signed in yet
  ASSERT_TRUE(c.login("u", "p"));
  EXPECT_EQ(c.fetch_rfc822("1:3", {}).error().kind, ImapErrorKind::refused);  // no folder selected
  ASSERT_TRUE(c.select("INBOX"));
  for (const char* set : {"", "0", "1:", "1 2", "1,2 RFC822 BODY[]", "1:3\r\n"})
    EXPECT_EQ(c.fetch_rfc822(set, {}).error().kind, ImapErrorKind::refused) << set;
  // A NUL inside a date is refused just like a CR or an LF.
  EXPECT_EQ(c.search_since_before("01-Jan-2020", std::string("x\0y", 3)).error().kind, ImapErrorKind::refused);
  EXPECT_EQ(c.create("a\rb").error().kind, ImapErrorKind::refused);
  client->reset();
  EXPECT_EQ(server.transcript(), "A0001 LOGIN \"u\" \"p\"\r\nA0002 SELECT \"INBOX\"\r\n");
}

// A TLS record header announcing 16 KiB of handshake that then comes a byte at a time.
constexpr std::string_view kTlsRecordHeader("\x16\x03\x03\x40\x00", 5);

// In each case the server sends something every 100 ms, below the 300 ms read time-out, without
// ever giving the awaited answer, and the step must still fail.
// MessageThatKeepsFlowingOutlastsTheTimeOut below shows that message bytes that keep coming do not
// fail it.
TEST(ImapClientScripted, ServerThatTalksWithoutAnsweringTimesOut) {
  struct Case {
    const char* name;
    bool tls;
    std::function<void(ScriptedPeer&)> until_the_stall;  // what goes well before the server stalls
    std::string stall_prefix;  // sent once, then...
    std::string stall_piece;   // ...sent every 100 ms and never the answer
    ImapStep step;
    ImapErrorKind kind;
  };
  // Gets through LOGIN and SELECT (1 EXISTS) and takes the FETCH line, so the stall hits the fetch
  // step.
  const auto signed_in_and_fetching = [](ScriptedPeer& p) {
    p.send(kGreeting);
    answer(p, "OK");
    (void)p.read_line();
    p.send("* 1 EXISTS\r\nA0002 OK Select completed\r\n");
    (void)p.read_line();  // the FETCH
  };
  // In the TLS case the script reads five of the client's bytes, then sends the record header
  // followed by single bytes. It must fail at the tls step with the kind connection, not
  // timed_out.
  const std::vector<Case> cases = {
      {"a greeting that trickles in a byte at a time", false, [](ScriptedPeer&) {}, "* OK ", "x", ImapStep::login,
       ImapErrorKind::timed_out},
      {"status lines instead of LOGIN's answer", false,
       [](ScriptedPeer& p) {
         p.send(kGreeting);
         (void)p.read_line();
       },
       "", "* OK still working\r\n", ImapStep::login, ImapErrorKind::timed_out},
      {"LOGIN's answer that trickles in a byte at a time", false,
       [](ScriptedPeer& p) {
         p.send(kGreeting);
         (void)p.read_line();
       },
       "A0001 OK ", "x", ImapStep::login, ImapErrorKind::timed_out},
      {"status lines instead of the FETCH data", false, signed_in_and_fetching, "", "* OK still working\r\n",
       ImapStep::fetch, ImapErrorKind::timed_out},
      {"flag updates that carry no message", false, signed_in_and_fetching, "", "* 1 FETCH (FLAGS (\\Seen))\r\n",
       ImapStep::fetch, ImapErrorKind::timed_out},
      {"a TLS handshake that trickles in a byte at a time", true, [](ScriptedPeer& p) { (void)p.read_bytes(5); },
       std::string(kTlsRecordHeader), "x", ImapStep::tls, ImapErrorKind::connection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Atomic because the server thread sets it and the test thread reads it.
    std::atomic<bool> client_gave_up{false};
    ScriptedImapServer server([&](ScriptedPeer& p) {
      c.until_the_stall(p);
      p.send(c.stall_prefix);
      // True only if the client hung up within keep_sending's 10 s limit.
      client_gave_up = p.keep_sending(c.stall_piece, 100ms);
    });
    imap::ImapOptions o = quick();
    o.read_timeout = 300ms;
    std::optional<ImapError> failure;
    {
      // The client lives in this block, so leaving it closes the connection that keep_sending is
      // waiting on.
      auto client = ImapClient::connect({"127.0.0.1", server.port(), c.tls}, o);
      if (!client) {
        failure = client.error();
      } else if (auto login = (*client)->login("u", "p"); !login) {
        failure = login.error();
      } else {
        EXPECT_TRUE((*client)->select("INBOX"));
        auto fetched = (*client)->fetch_rfc822("1", [](std::uint32_t, std::string) {});
        if (!fetched) failure = fetched.error();
      }
    }  // the client hangs up
    (void)server.transcript();
    // transcript() just above joined the server thread, so client_gave_up holds its final value
    // here.
    EXPECT_TRUE(client_gave_up) << "the client was still waiting when the server gave up";
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, c.step) << failure->message();
    EXPECT_EQ(failure->kind, c.kind) << failure->message();
  }
}

TEST(ImapClientScripted, MessageThatKeepsFlowingOutlastsTheTimeOut) {
  // Ten pieces 100 ms apart: a second in all, three times the time-out, each gap well below it.
  std::string message;
  for (int i = 0; i < 10; ++i) message += "Line " + std::to_string(i) + " of a slow message\r\n";
  ScriptedImapServer server([&](ScriptedPeer& p) {
    p.send(kGreeting);
    answer(p, "OK");
    answer(p, "OK");
    (void)p.read_line();
    p.send("* 1 FETCH (BODY[] {" + std::to_string(message.size()) + "}\r\n");
    // One tenth of the length plus one keeps the pieces to ten. The message is 260 bytes (ten
    // lines of 26), so 27-byte pieces start at 0, 27, and so on up to 243, and the last piece is
    // 17 bytes.
    const std::size_t piece = message.size() / 10 + 1;
    for (std::size_t at = 0; at < message.size(); at += piece) {
      std::this_thread::sleep_for(100ms);
      p.send(message.substr(at, piece));
    }
    p.send(")\r\nA0003 OK Fetch completed\r\n");
  });
  imap::ImapOptions o = quick();
  o.read_timeout = 300ms;
  auto client = ImapClient::connect({"127.0.0.1", server.port(), false}, o);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->login("u", "p"));
  ASSERT_TRUE((*client)->select("INBOX"));
  std::vector<std::string> got;
  auto done = (*client)->fetch_rfc822("1", [&](std::uint32_t, std::string m) { got.push_back(std::move(m)); });
  ASSERT_TRUE(done) << done.error().message();
  // The pieces are joined into one message, which is delivered once.
  EXPECT_EQ(got, std::vector<std::string>{message});
}

}  // namespace
}  // namespace plumeroute
