/*
 * Tests IMAP credential checks: validate_credentials against a real Dovecot fixture for TLS,
 * plain, wrong-password, refused and missing-field cases, and verify_imap_credentials against
 * scripted servers that stall. A stalling server must not keep the check past its time-out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "auth/auth_fixture.h"
#include "auth/imap_probe.h"
#include "auth/validation.h"
#include "imap/dovecot_rig.h"
#include "imap/scripted_imap_server.h"

namespace plumeroute {
namespace {

TEST(ValidateImap, AgainstDovecot) {
  const auto rig = testing::DovecotRig::load();
  // The Dovecot fixture exists only under CTest, so elsewhere the test is skipped rather than
  // failed.
  if (!rig) GTEST_SKIP() << "runs under CTest with the Dovecot fixture";
  testing::AuthContext env;
  const std::string tls_port = std::to_string(rig->imaps_port);
  const std::string plain_port = std::to_string(rig->imap_port);
  const std::string alice = rig->value("ALICE_LOGIN");
  const std::string alice_pw = rig->value("ALICE_PASSWORD");

  struct Case {
    CredentialMap creds;
    std::string message_start;
    bool success;
  };
  // Without use_ssl the check uses TLS. A "+"-prefixed port and a use_ssl of "TRUE" are both
  // accepted. A password holding a newline fails like a wrong one.
  const Case cases[] = {
      {{{"host", "127.0.0.1"}, {"port", tls_port}, {"username", alice}, {"password", alice_pw}},
       "REAL CONNECTION ACTIVE: Secure handshake successful with IMAP host 127.0.0.1.", true},
      {{{"host", "127.0.0.1"}, {"port", "+" + plain_port}, {"username", alice}, {"password", alice_pw}, {"use_ssl", "false"}},
       "REAL CONNECTION ACTIVE: Handshake successful with IMAP host 127.0.0.1.", true},
      {{{"host", "127.0.0.1"}, {"port", tls_port}, {"username", rig->value("QUOTE_LOGIN")},
        {"password", rig->value("QUOTE_PASSWORD")}, {"use_ssl", "TRUE"}},
       "REAL CONNECTION ACTIVE: Secure handshake successful", true},
      {{{"host", "127.0.0.1"}, {"port", plain_port}, {"username", alice}, {"password", "wrong"}, {"use_ssl", "false"}},
       "REAL AUTH FAILURE: IMAP Server rejected credentials: ", false},
      {{{"host", "127.0.0.1"}, {"port", plain_port}, {"username", alice}, {"password", "a\nb"}, {"use_ssl", "false"}},
       "REAL AUTH FAILURE: IMAP Server rejected credentials: ", false},
      {{{"host", "127.0.0.2"}, {"port", tls_port}, {"username", alice}, {"password", alice_pw}},
       "TLS Negotiation Error: ", false},
      {{{"host", "127.0.0.1"}, {"port", "1"}, {"username", alice}, {"password", alice_pw}},
       "REAL NETWORK FAILURE: Connection refused by 127.0.0.1. Error: ", false},
      {{{"host", "127.0.0.1"}, {"port", ""}, {"username", alice}}, "IMAP Host, Port, and Username are required.", false},
  };
  for (const auto& c : cases) {
    const auto got = validate_credentials(env.ctx, "imap", c.creds);
    // Failed checks still come back as a value with success false, never as an error of the call
    // itself.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->success, c.success) << got->message;
    EXPECT_TRUE(got->message.starts_with(c.message_start)) << got->message;
    // Only a successful check carries the fixed session token.
    EXPECT_EQ(got->session_token, c.success ? std::optional<std::string>("imap_handshake_verified") : std::nullopt);
  }
}

// A server that keeps talking without ever finishing the exchange cannot hold the check: it
// answers, with the message of the step that was running, within its time-out. The server gives
// up after a few seconds of its own (the watchdog): a client still waiting by then has hung.
TEST(ValidateImap, ServerThatNeverFinishesCannotHoldTheCheck) {
  using namespace std::chrono_literals;
  using testing::ScriptedPeer;
  // Sends the greeting and reads one command line, the LOGIN, without answering it.
  const auto greet_and_take_login = [](ScriptedPeer& p) {
    p.send("* OK ready\r\n");
    (void)p.read_line();
  };
  struct Case {
    const char* name;
    bool tls;
    std::function<void(ScriptedPeer&)> until_the_stall;
    std::string stall_prefix;  // sent once, then...
    std::string stall_piece;   // ...sent every 100 ms
    std::string message_start;
    bool success;
  };
  // Each case runs the script up to the stall, sends the prefix once, then repeats the piece every
  // 100 ms until the client leaves or the server's watchdog fires.
  const std::vector<Case> cases = {
      {"a greeting that trickles in", false, [](ScriptedPeer&) {}, "* OK ", "x",
       "REAL AUTH FAILURE: IMAP Server rejected credentials: ", false},
      {"status lines instead of LOGIN's answer", false, greet_and_take_login, "", "* OK still working\r\n",
       "REAL AUTH FAILURE: IMAP Server rejected credentials: ", false},
      // Each byte of a literal moves an exchange on; only the check's own limit ends this one.
      {"LOGIN answered by a literal that never ends", false, greet_and_take_login, "* OK {1000000}\r\n", "x",
       "REAL AUTH FAILURE: IMAP Server rejected credentials: ", false},
      {"a TLS handshake that trickles in", true, [](ScriptedPeer& p) { (void)p.read_bytes(5); },
       std::string("\x16\x03\x03\x40\x00", 5), "x", "TLS Negotiation Error: ", false},
      {"LOGOUT never answered: the login stands", false,
       [](ScriptedPeer& p) {
         p.send("* OK ready\r\n");
         const std::string login = p.read_line().value_or("");
         p.send(ScriptedPeer::tag_of(login) + " OK Logged in\r\n");
         (void)p.read_line();
       },
       "", "* OK still working\r\n", "REAL CONNECTION ACTIVE: Handshake successful with IMAP host 127.0.0.1.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set from the server thread, so it is atomic. keep_sending reports whether the client left
    // before the watchdog fired.
    std::atomic<bool> client_gave_up{false};
    testing::ScriptedImapServer server([&](ScriptedPeer& p) {
      c.until_the_stall(p);
      p.send(c.stall_prefix);
      client_gave_up = p.keep_sending(c.stall_piece, 100ms);
    });
    CredentialMap creds{{"host", "127.0.0.1"}, {"port", std::to_string(server.port())}, {"username", "u"}, {"password", "p"}};
    if (!c.tls) creds["use_ssl"] = "false";
    // A 500 ms limit, well inside the server's few-second watchdog, so a hung check shows as
    // client_gave_up staying false.
    const auto got = verify_imap_credentials(creds, 500ms);
    (void)server.transcript();
    EXPECT_TRUE(client_gave_up) << "the check was still waiting when the server gave up";
    EXPECT_EQ(got.success, c.success) << got.message;
    EXPECT_TRUE(got.message.starts_with(c.message_start)) << got.message;
  }
}

}  // namespace
}  // namespace plumeroute
