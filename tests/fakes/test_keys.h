#pragma once
// Keys made at test time for the service-account assertion, and the check a token endpoint makes
// of an RS256 token. Nothing here is a real credential.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace plumeroute::testing {

struct TestRsaKeyPair {
  std::string pkcs8_pem;      // "-----BEGIN PRIVATE KEY-----"
  std::string pkcs1_pem;      // "-----BEGIN RSA PRIVATE KEY-----"
  std::string encrypted_pem;  // PKCS#8, encrypted under the passphrase "secret"
  std::string public_pem;     // "-----BEGIN PUBLIC KEY-----"
};

// A fresh 2048-bit key pair.
[[nodiscard]] TestRsaKeyPair make_rsa_key_pair();
// A fresh P-256 private key, PKCS#8 PEM.
[[nodiscard]] std::string make_ec_private_key_pem();

// Checks an RS256 compact token against a public key: the header must be exactly
// {"typ":"JWT","alg":"RS256"} and the signature must verify. Returns the claims object parsed,
// and its raw JSON text, or why the token was refused.
struct VerifiedJwt {
  std::string header_json;
  std::string claims_json;
  nlohmann::json claims;
};
[[nodiscard]] std::expected<VerifiedJwt, std::string> verify_rs256_jwt(std::string_view token,
                                                                      std::string_view public_pem);

}  // namespace plumeroute::testing
