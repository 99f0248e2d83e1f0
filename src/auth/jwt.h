#pragma once
// RS256 JSON Web Tokens (RFC 7515, 7518, 7519) for the Google service-account assertion.
//
// Keys come from the service account's key file: an RSA private key in PEM form, PKCS#8
// ("PRIVATE KEY") or PKCS#1 ("RSA PRIVATE KEY"). Loading never prompts: an encrypted key is
// refused instead of asking for a passphrase on a terminal, and keys of other types (EC, DSA,
// Ed25519) are refused, since RS256 needs RSA.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace plumeroute {

class RsaPrivateKey {
 public:
  // Fails with a description of why the text is not a usable RSA private key.
  [[nodiscard]] static std::expected<RsaPrivateKey, std::string> from_pem(std::string_view pem);

  [[nodiscard]] EVP_PKEY* get() const { return key_.get(); }

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  explicit RsaPrivateKey(EVP_PKEY* key) : key_(key) {}
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// The compact token: base64url(header) "." base64url(claims) "." base64url(signature), no padding,
// with the header {"typ":"JWT","alg":"RS256"}. The claims are signed exactly as given. Fails
// with the signer's description.
[[nodiscard]] std::expected<std::string, std::string> sign_jwt_rs256(const RsaPrivateKey& key,
                                                                     std::string_view claims_json);

}  // namespace plumeroute
