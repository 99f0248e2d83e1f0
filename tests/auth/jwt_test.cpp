/*
 * Tests RS256 JWT signing: both PKCS#8 and PKCS#1 keys sign tokens that verify with the public
 * key, and keys that cannot be used without a prompt are refused with an error.
 */
#include <gtest/gtest.h>

#include "auth/jwt.h"
#include "fakes/test_keys.h"

namespace plumeroute {
namespace {

// Built once and shared by both tests, so RSA key generation runs a single time.
const testing::TestRsaKeyPair& keys() {
  static const testing::TestRsaKeyPair pair = testing::make_rsa_key_pair();
  return pair;
}

TEST(Jwt, SignsWithPkcs8AndPkcs1KeysVerifiableWithThePublicKey) {
  const std::string claims = R"({"iss":"sa@example.org","scope":"s","aud":"a","exp":3700,"iat":100})";
  for (const auto* pem : {&keys().pkcs8_pem, &keys().pkcs1_pem}) {
    const auto key = RsaPrivateKey::from_pem(*pem);
    ASSERT_TRUE(key) << key.error();
    const auto token = sign_jwt_rs256(*key, claims);
    ASSERT_TRUE(token) << token.error();
    // A token with no '=' shows the base64url parts are unpadded.
    EXPECT_EQ(token->find('='), std::string::npos);
    const auto verified = testing::verify_rs256_jwt(*token, keys().public_pem);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->claims_json, claims);  // signed byte for byte as given
  }
  // A token signed by another key does not verify.
  const auto other = testing::make_rsa_key_pair();
  const auto token = sign_jwt_rs256(*RsaPrivateKey::from_pem(other.pkcs8_pem), "{}");
  EXPECT_FALSE(testing::verify_rs256_jwt(*token, keys().public_pem));
}

// Every bad input is refused with a non-empty error. An empty error_part matches any text, because
// find("") returns 0.
TEST(Jwt, RefusesKeysItCannotUseWithoutPrompting) {
  struct Case {
    std::string pem;
    std::string error_part;
  };
  const Case cases[] = {
      {keys().encrypted_pem, "encrypted"},
      {testing::make_ec_private_key_pem(), "not an RSA key"},
      {keys().public_pem, ""},
      {"not a key at all", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto key = RsaPrivateKey::from_pem(c.pem);
    ASSERT_FALSE(key) << c.pem;
    EXPECT_FALSE(key.error().empty());
    EXPECT_NE(key.error().find(c.error_part), std::string::npos) << key.error();
  }
}

}  // namespace
}  // namespace plumeroute
