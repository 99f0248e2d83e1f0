#include <gtest/gtest.h>

#include "auth/auth_fixture.h"
#include "auth/validation.h"
#include "imap/dovecot_rig.h"

namespace plumeroute {
namespace {

TEST(ValidateImap, AgainstDovecot) {
  const auto rig = testing::DovecotRig::load();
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
    ASSERT_TRUE(got);
    EXPECT_EQ(got->success, c.success) << got->message;
    EXPECT_TRUE(got->message.starts_with(c.message_start)) << got->message;
    EXPECT_EQ(got->session_token, c.success ? std::optional<std::string>("imap_handshake_verified") : std::nullopt);
  }
}

}  // namespace
}  // namespace plumeroute
