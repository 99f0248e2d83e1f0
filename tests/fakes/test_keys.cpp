#include "fakes/test_keys.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "core/base64.h"

namespace plumeroute::testing {
namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Bio memory_bio() { return Bio(BIO_new(BIO_s_mem()), &BIO_free); }

std::string drain(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

TestRsaKeyPair make_rsa_key_pair() {
  Pkey key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  TestRsaKeyPair pair;
  {
    auto bio = memory_bio();
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    pair.pkcs8_pem = drain(bio.get());
  }
  {
    auto bio = memory_bio();
    PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    pair.pkcs1_pem = drain(bio.get());
  }
  {
    auto bio = memory_bio();
    static char passphrase[] = "secret";
    PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), EVP_aes_256_cbc(), passphrase, 6, nullptr, nullptr);
    pair.encrypted_pem = drain(bio.get());
  }
  {
    auto bio = memory_bio();
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    pair.public_pem = drain(bio.get());
  }
  return pair;
}

std::string make_ec_private_key_pem() {
  Pkey key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  auto bio = memory_bio();
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return drain(bio.get());
}

std::expected<VerifiedJwt, std::string> verify_rs256_jwt(std::string_view token, std::string_view public_pem) {
  const size_t dot1 = token.find('.');
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return std::unexpected(std::string("not a compact JWS"));
  }
  const auto header = base64url_decode(token.substr(0, dot1));
  const auto claims = base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  const auto signature = base64url_decode(token.substr(dot2 + 1));
  if (!header || !claims || !signature) return std::unexpected(std::string("bad base64url"));
  if (*header != R"({"typ":"JWT","alg":"RS256"})") return std::unexpected("unexpected header " + *header);

  Bio bio(BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size())), &BIO_free);
  Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return std::unexpected(std::string("bad public key"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  const std::string_view signed_part = token.substr(0, dot2);
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) != 1) {
    return std::unexpected(std::string("signature does not verify"));
  }
  auto parsed = nlohmann::json::parse(*claims, nullptr, false);
  if (!parsed.is_object()) return std::unexpected(std::string("claims are not a JSON object"));
  return VerifiedJwt{*header, *claims, std::move(parsed)};
}

}  // namespace plumeroute::testing
