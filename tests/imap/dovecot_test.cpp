// The IMAP client and the IMAP destination against a real server: the Dovecot that the CTest
// fixture starts (tests/rigs/dovecot-rig), over plain IMAP and implicit TLS.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "connectors/imap/imap_client.h"
#include "connectors/imap/imap_stream.h"
#include "imap/dovecot_rig.h"

namespace plumeroute {
namespace {

using imap::ImapClient;
using imap::ImapErrorKind;
using imap::ImapStep;
using testing::DovecotRig;

using namespace std::chrono_literals;

// A folder of its own for each test (and transport), so tests that run at once never meet.
std::string unique_folder(std::string_view what) {
  // current_test_info() names the running test; for these parameterized tests the name carries a
  // '/' before the Plain or Tls suffix, and the pid keeps separate test processes apart. Worked:
  // what "reader", test "SelectSearchAndFetchServeTheSourceReader/Tls", pid 4242 gives
  // "reader-SelectSearchAndFetchServeTheSourceReader-Tls-4242".
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(what) + "-" + info->name() + "-" + std::to_string(::getpid());
  // Every '/' in the whole name, whether it comes from `what` or from the test name, becomes '-'.
  for (char& c : name)
    if (c == '/') c = '-';
  return name;
}

// RFC 5322 lines, CRLF-terminated, as a server keeps them byte for byte.
std::string message_with_body(std::string_view subject, std::string_view body) {
  // The subject goes into both the Subject header and the Message-ID, so messages with different
  // subjects differ in their headers too. The fixed Date keeps each message's bytes the same on
  // every run, which the byte-for-byte comparisons rely on.
  return "From: Alice <alice@example.test>\r\nTo: Bob <bob@example.test>\r\nSubject: " + std::string(subject) +
         "\r\nDate: Mon, 02 Mar 2026 10:00:00 +0000\r\nMessage-ID: <" + std::string(subject) +
         "@example.test>\r\nMIME-Version: 1.0\r\n\r\n" + std::string(body);
}

// Bytes 1-255 except CR and LF (a literal may carry them; NUL needs a literal8), cut into
// CRLF lines as a raw 8-bit attachment would be.
std::string binary_body(std::size_t lines) {
  std::mt19937 random(42);
  std::string body;
  for (std::size_t i = 0; i < lines; ++i) {
    for (int j = 0; j < 76; ++j) {
      char c;
      // The fixed seed gives the same body on every run. random() % 255 + 1 lies in 1..255, so NUL
      // never appears, and a CR or LF is drawn again. Each line is 76 such bytes plus CRLF, so
      // 2000 lines make 156000 bytes.
      do c = static_cast<char>(random() % 255 + 1);
      while (c == '\r' || c == '\n');
      body.push_back(c);
    }
    body += "\r\n";
  }
  return body;
}

std::string large_body(std::size_t bytes) {
  std::string body;
  // Whole numbered lines are appended until the size reaches `bytes`, so the result can exceed it
  // by up to one line. The numbers make each line distinct, so a shifted or repeated block shows
  // up in the comparison.
  std::size_t n = 0;
  while (body.size() < bytes) body += "Line " + std::to_string(n++) + " of a long message, plain ASCII text.\r\n";
  return body;
}

// Parameterized on the transport: false means plain IMAP on imap_port and true means implicit TLS
// on imaps_port; port() picks the port and account() passes the same flag as use_tls.
class DovecotTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Outside CTest the variable is unset and the test is skipped, not failed; under CTest, a
    // rig.env that cannot be loaded fails it.
    if (!std::getenv("PLUMEROUTE_DOVECOT_RIG")) GTEST_SKIP() << "runs under CTest, which starts the Dovecot rig";
    auto loaded = DovecotRig::load();
    ASSERT_TRUE(loaded) << "the Dovecot rig's rig.env is unreadable";
    rig_ = *loaded;
  }

  [[nodiscard]] bool tls() const { return GetParam(); }
  [[nodiscard]] std::uint16_t port() const { return tls() ? rig_.imaps_port : rig_.imap_port; }
  [[nodiscard]] ImapAccount account(std::string_view user) const {
    const std::string key(user);
    // The user key picks the rig's credentials by name, so "ALICE" reads ALICE_LOGIN and
    // ALICE_PASSWORD. The host is always the loopback address.
    return {"127.0.0.1", port(), rig_.value(key + "_LOGIN"), rig_.value(key + "_PASSWORD"), tls()};
  }
  [[nodiscard]] imap::ImapOptions options() const {
    imap::ImapOptions o;
    o.connect_timeout = 10s;
    o.read_timeout = 20s;
    return o;
  }

  // Every message of the folder, in sequence order, as the server hands them out.
  std::vector<std::string> read_back(const ImapAccount& who, const std::string& folder) {
    std::vector<std::string> messages;
    // The read-back opens a session of its own after the uploads, so what is checked is what the
    // server stored.
    auto client = ImapClient::connect({who.host, who.port, who.use_tls}, options());
    EXPECT_TRUE(client) << client.error().message();
    if (!client) return messages;
    EXPECT_TRUE((*client)->login(who.login, who.password));
    auto count = (*client)->select(folder);
    EXPECT_TRUE(count) << count.error().message();
    // FETCH runs only for a folder that holds messages. With a count of 0, or a failed SELECT, the
    // result stays empty and only LOGOUT follows.
    if (count && *count > 0) {
      auto fetched = (*client)->fetch_rfc822("1:*", [&](std::uint32_t sequence, std::string message) {
        // Sequence numbers must arrive as 1, 2, 3 and so on in callback order, so a message's
        // index in the result is its sequence number minus one.
        EXPECT_EQ(sequence, messages.size() + 1);
        messages.push_back(std::move(message));
      });
      EXPECT_TRUE(fetched) << fetched.error().message();
    }
    EXPECT_TRUE((*client)->logout());
    return messages;
  }

  DovecotRig rig_;
};

TEST_P(DovecotTest, UploadsReadBackByteForByte) {
  const std::string folder = unique_folder(tls() ? "Archive/tls" : "Archive/plain");  // created on the way
  const std::vector<std::string> messages = {
      // 8-bit bytes that are not UTF-8 (ISO-8859-1 "café", a stray 0xFF)
      message_with_body("latin1", "Caf\xE9 cr\xE8me \xFF\xFE end\r\n"),
      message_with_body("large", large_body(6 * 1024 * 1024)),
      message_with_body("binary", binary_body(2000)),
  };
  ImapStream stream("127.0.0.1", port(), rig_.value("ALICE_LOGIN"), rig_.value("ALICE_PASSWORD"), tls());
  stream.options = options();
  for (const auto& message : messages) {
    // Three chunks, to show they are joined in order.
    const std::size_t third = message.size() / 3;
    // The three chunks are size/3, size/3 and the rest, so a 10-byte message is cut into 3, 3 and
    // 4 bytes. The cuts fall wherever size/3 lands, even mid-line.
    std::vector<Chunk> chunks = {make_chunk(message.substr(0, third)), make_chunk(message.substr(third, third)),
                                 make_chunk(message.substr(2 * third))};
    const MigrationItem item{"x.eml", "id", {{"folder", folder}}};
    auto result = stream.upload_item(item, std::make_unique<MemoryByteStream>(std::move(chunks)), "overwrite");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "Success");
  }
  const auto stored = read_back(account("ALICE"), folder);
  ASSERT_EQ(stored.size(), messages.size());
  // The comparison uses == inside EXPECT_TRUE, so a mismatch reports the message index and does
  // not print megabytes of both values.
  for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_TRUE(stored[i] == messages[i]) << "message " << i << " differs";
}

TEST_P(DovecotTest, ItemWithoutFolderGoesToInboxAndEveryCallStoresACopy) {
  // Here unique_folder only makes a unique subject. The message goes to INBOX, which every test of
  // this account shares, and the subject also makes its Message-ID unique, so the count below
  // finds only this test's copies.
  const std::string message = message_with_body(unique_folder("inbox"), "hello\r\n");
  ImapStream stream("localhost", port(), rig_.value("INBOX_LOGIN"), rig_.value("INBOX_PASSWORD"), tls());
  stream.options = options();
  // Neither "skip" nor "keepBoth" stops the second call from storing: the count of 2 below
  // requires each call to append its own copy.
  for (const char* mode : {"skip", "keepBoth"}) {
    auto result = stream.upload_item({"x.eml", "id", {}}, make_memory_stream(message), mode);
    ASSERT_TRUE(result) << result.error();
  }
  const auto stored = read_back(account("INBOX"), "INBOX");
  EXPECT_EQ(std::count(stored.begin(), stored.end(), message), 2);
}

TEST_P(DovecotTest, PasswordWithQuoteAndBackslashSignsIn) {
  // Precondition: the rig's password must hold a quote or a backslash, or the test would not
  // exercise LOGIN's quoting.
  ASSERT_NE(rig_.value("QUOTE_PASSWORD").find_first_of("\"\\"), std::string::npos);
  const std::string folder = unique_folder("quoted");
  const std::string message = message_with_body("quoted", "body\r\n");
  // append_message signs in and stores the message in the folder in one call, and returns an
  // ImapError on failure.
  auto appended = append_message(account("QUOTE"), folder, message, options());
  ASSERT_TRUE(appended) << appended.error().message();
  EXPECT_EQ(read_back(account("QUOTE"), folder), std::vector<std::string>{message});
}

TEST_P(DovecotTest, WrongPasswordFailsAtLoginWithTheServersAnswer) {
  ImapAccount who = account("ALICE");
  who.password = "not-the-password-4711";
  auto appended = append_message(who, unique_folder("never"), "x", options());
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().step, ImapStep::login);
  EXPECT_EQ(appended.error().kind, ImapErrorKind::no);
  // The server's own response code is kept in detail, so the reason reaches the caller.
  EXPECT_NE(appended.error().detail.find("AUTHENTICATIONFAILED"), std::string::npos) << appended.error().detail;
  const std::string text = appended.error().message();
  EXPECT_TRUE(text.starts_with("IMAP LOGIN failed: NO")) << text;
  EXPECT_EQ(text.find(who.password), std::string::npos);
}

TEST_P(DovecotTest, SelectSearchAndFetchServeTheSourceReader) {
  const std::string folder = unique_folder("reader");
  for (int i = 1; i <= 3; ++i) {
    auto appended = append_message(account("ALICE"), folder, message_with_body("m" + std::to_string(i), "b\r\n"), options());
    ASSERT_TRUE(appended) << appended.error().message();
  }
  auto client = ImapClient::connect({"127.0.0.1", port(), tls()}, options());
  ASSERT_TRUE(client) << client.error().message();
  ImapClient& c = **client;
  ASSERT_TRUE(c.login(rig_.value("ALICE_LOGIN"), rig_.value("ALICE_PASSWORD")));
  // SELECT of a folder that does not exist gets a NO answer, not a broken session: the client
  // stays authenticated and the next SELECT works on the same connection.
  auto missing = c.select("No-Such-Folder-" + folder);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ImapErrorKind::no);
  EXPECT_EQ(c.state(), ImapClient::State::authenticated);

  auto count = c.select(folder);
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 3u);

  auto found = c.search_since_before("01-Jan-2000", "01-Jan-2100");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, (std::vector<std::uint32_t>{1, 2, 3}));
  auto none = c.search_since_before("01-Jan-1990", "01-Jan-1991");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  // An impossible date goes out quoted, so the server rejects it; it cannot add search keys.
  auto rejected = c.search_since_before("2020-02-30 OR ALL", "01-Jan-2100");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind, ImapErrorKind::bad);

  std::vector<std::pair<std::uint32_t, std::string>> fetched;
  // Only sequence numbers 1 and 2 are asked for, so the third message must not reach the callback.
  auto done = c.fetch_rfc822("1:2", [&](std::uint32_t n, std::string m) { fetched.emplace_back(n, std::move(m)); });
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(fetched[0].first, 1u);
  EXPECT_EQ(fetched[1].second, message_with_body("m2", "b\r\n"));
  EXPECT_TRUE(c.logout());
  EXPECT_EQ(c.state(), ImapClient::State::logged_out);
}

// The untagged answer of one command that the client has no call for, over a plain connection
// of its own: sign in as `who`, select `folder`, send `command`, log out.
std::vector<std::string> untagged_answer(const ImapAccount& who, std::uint16_t plain_port, const std::string& folder,
                                         const std::string& command) {
  std::vector<std::string> lines;
  // A raw TCP connection below ImapClient, so any command line can be sent. Because it has no TLS,
  // callers pass imap_port even in Tls runs.
  auto transport = imap::connect_tcp(who.host, plain_port, 10s);
  EXPECT_TRUE(transport) << transport.error();
  if (!transport) return lines;
  imap::ResponseReader reader(imap::ResponseLimits{});
  // Sends one tagged command, or nothing for the greeting, and collects the untagged lines up to
  // the tagged completion, which must be OK. Each exchange gets a fresh 20 s deadline.
  const auto exchange = [&](const std::string& tag, const std::string& line) {
    std::vector<std::string> untagged;
    imap::Deadline deadline(20s);
    if (!line.empty()) {
      EXPECT_TRUE((*transport)->write_all(tag + " " + line + "\r\n", 10s));
    }
    for (;;) {
      auto response = reader.read(**transport, deadline);
      if (!response) {
        ADD_FAILURE() << response.error().text;
        return untagged;
      }
      // The first response that does not start with "* " is taken as this command's tagged
      // completion.
      if (!response->head().starts_with("* ")) {
        EXPECT_TRUE(response->head().starts_with(tag + " OK")) << response->head();
        return untagged;
      }
      untagged.push_back(response->head());
      // When no command was sent, only the greeting is read. It is one untagged line with no
      // tagged answer after it, so reading on would wait until the deadline.
      if (line.empty()) return untagged;  // the greeting
    }
  };
  (void)exchange("", "");
  (void)exchange("a1", "LOGIN " + imap::quote(who.login) + " " + imap::quote(who.password));
  (void)exchange("a2", "SELECT " + imap::quote(folder));
  // Only the answer to the a3 command is returned; the greeting's, LOGIN's, SELECT's and LOGOUT's
  // answers are dropped.
  for (auto& l : exchange("a3", command)) lines.push_back(std::move(l));
  (void)exchange("a4", "LOGOUT");
  return lines;
}

// read_back fetches with BODY.PEEK[] (the scripted FETCH transcript shows this), which does not
// set \Seen. SEARCH UNSEEN before and after the read shows that both messages are still unseen.
TEST_P(DovecotTest, ReadingMessagesLeavesThemUnseen) {
  const std::string folder = unique_folder("unseen");
  for (int i = 1; i <= 2; ++i) {
    auto appended = append_message(account("ALICE"), folder, message_with_body("u" + std::to_string(i), "b\r\n"), options());
    ASSERT_TRUE(appended) << appended.error().message();
  }
  EXPECT_EQ(untagged_answer(account("ALICE"), rig_.imap_port, folder, "SEARCH UNSEEN"),
            std::vector<std::string>{"* SEARCH 1 2"});
  EXPECT_EQ(read_back(account("ALICE"), folder).size(), 2u);
  // Another session still finds both unseen: reading them changed nothing at the source.
  EXPECT_EQ(untagged_answer(account("ALICE"), rig_.imap_port, folder, "SEARCH UNSEEN"),
            std::vector<std::string>{"* SEARCH 1 2"});
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, DovecotTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// A port that nothing listens on, and one whose listener accepts but never says a word.
class Listener {
 public:
  // Binds a TCP socket to loopback with port 0, so the kernel picks a free port, which getsockname
  // reads back. When bound but not listening, a connect is refused. When listening with a backlog
  // of 4, the kernel completes connections that nobody ever accepts or answers.
  explicit Listener(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (listen) ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
};

// Connection failures at each stage, none of which needs the rig: a refused port, an unresolvable
// host, and a peer that accepts but stays silent.
TEST(ImapConnectFailures, ClosedPortAndSilentServer) {
  imap::ImapOptions quick;
  quick.connect_timeout = 5s;
  quick.read_timeout = 300ms;

  Listener closed(false);  // bound, not listening: connections are refused
  auto refused = append_message({"127.0.0.1", closed.port(), "u", "p", false}, "INBOX", "x", quick);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, ImapStep::connect);
  EXPECT_NE(refused.error().detail.find("Connection refused"), std::string::npos) << refused.error().detail;

  // An empty host cannot be resolved, so the failure comes at the connect step and port 993 is
  // never reached.
  auto unresolvable = append_message({"", 993, "u", "p", true}, "INBOX", "x", quick);
  ASSERT_FALSE(unresolvable);
  EXPECT_EQ(unresolvable.error().step, ImapStep::connect);

  Listener silent(true);  // the kernel accepts; nobody ever answers
  struct Case {
    bool tls;
    ImapStep step;
  };
  // Plain: the connection opens and the greeting never comes, which counts as a LOGIN failure by
  // time-out. TLS: the handshake gets no answer and fails at the tls step with the kind
  // connection. Both error texts must name the 300 ms read time-out.
  for (const Case c : {Case{false, ImapStep::login}, Case{true, ImapStep::tls}}) {
    auto hung = append_message({"127.0.0.1", silent.port(), "u", "secret-pw", c.tls}, "INBOX", "x", quick);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().step, c.step) << hung.error().message();
    EXPECT_EQ(hung.error().kind, c.tls ? ImapErrorKind::connection : ImapErrorKind::timed_out);
    EXPECT_NE(hung.error().message().find("300 ms"), std::string::npos) << hung.error().message();
  }
}

// Checks certificate verification: the rig's certificate is accepted by address and by name,
// refused for another name, and refused when the test CA is not trusted.
TEST(ImapTlsVerification, CertificateForAnotherNameOrUntrustedIsRefused) {
  if (!std::getenv("PLUMEROUTE_DOVECOT_RIG")) GTEST_SKIP() << "runs under CTest, which starts the Dovecot rig";
  auto rig = DovecotRig::load();
  ASSERT_TRUE(rig);
  imap::ImapOptions o;
  o.read_timeout = 20s;

  // The same server over its good certificate, by address and by name (SNI).
  for (const char* host : {"127.0.0.1", "localhost"}) {
    // Only connect is called, because the TLS handshake and certificate check happen there, before
    // any sign-in.
    auto ok = ImapClient::connect({host, rig->imaps_port, true}, o);
    ASSERT_TRUE(ok) << host << ": " << ok.error().message();
  }

  // On 127.0.0.2 the server presents a certificate (from the trusted CA) for another name.
  auto mismatch = append_message({"127.0.0.2", rig->imaps_port, rig->value("ALICE_LOGIN"), rig->value("ALICE_PASSWORD"), true},
                                 "INBOX", "x", o);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().step, ImapStep::tls);
  EXPECT_NE(mismatch.error().detail.find("mismatch"), std::string::npos) << mismatch.error().detail;

  // Without the test CA in the trust store, the good certificate fails as well.
  std::string leaf = rig->value("CA_FILE");
  // Keeps the directory of CA_FILE and swaps the file name, so a path such as "/tmp/rig/ca.pem"
  // becomes "/tmp/rig/server.pem".
  leaf.replace(leaf.rfind('/') + 1, std::string::npos, "server.pem");  // a certificate, but no CA
  ::setenv("SSL_CERT_FILE", leaf.c_str(), 1);
  // With SSL_CERT_FILE naming only the leaf, the same server that passed above must now fail
  // verification at the tls step.
  auto untrusted = ImapClient::connect({"127.0.0.1", rig->imaps_port, true}, o);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().step, ImapStep::tls);
  EXPECT_NE(untrusted.error().detail.find("certificate verify failed"), std::string::npos) << untrusted.error().detail;
}

}  // namespace
}  // namespace plumeroute
