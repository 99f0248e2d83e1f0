/*
 * Loads an RSA private key from PEM text and signs JWT claims with RS256 through OpenSSL's EVP
 * interface. Each entry point first clears this thread's OpenSSL error queue, so openssl_error
 * reports an error raised by that call. Every OpenSSL object is held by a smart pointer, so early
 * returns free it.
 */
#include "auth/jwt.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <climits>

#include "core/base64.h"

namespace plumeroute {
namespace {

// The last OpenSSL error of this thread as text, or the fallback; clears the error queue.
std::string openssl_error(std::string_view fallback) {
  // The last queued error is the most specific one. A code that has no reason text still gets the
  // fallback.
  const unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    if (const char* reason = ERR_reason_error_string(code)) text = reason;
  }
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : text;
}

// OpenSSL asks for a passphrase only for an encrypted key. Without this callback it would use
// its default one, which prompts on the controlling terminal.
int refuse_passphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* asked) {
  *static_cast<bool*>(asked) = true;
  // Returning -1 makes the read fail. The flag lets from_pem tell an encrypted key apart from text
  // that holds no key.
  return -1;
}

}  // namespace

void RsaPrivateKey::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

std::expected<RsaPrivateKey, std::string> RsaPrivateKey::from_pem(std::string_view pem) {
  // BIO_new_mem_buf takes an int length, so longer text could not be passed to it whole.
  if (pem.size() > INT_MAX) return std::unexpected(std::string("the key text is too large"));
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return std::unexpected(openssl_error("out of memory"));
  bool passphrase_asked = false;
  EVP_PKEY* raw = PEM_read_bio_PrivateKey(bio.get(), nullptr, &refuse_passphrase, &passphrase_asked);
  if (raw == nullptr) {
    if (passphrase_asked) {
      ERR_clear_error();
      return std::unexpected(std::string("the private key is encrypted; passphrase-protected keys are not supported"));
    }
    return std::unexpected(openssl_error("no PEM private key found"));
  }
  // The key is wrapped before the type check so that it is freed on the non-RSA return.
  RsaPrivateKey key(raw);
  if (EVP_PKEY_is_a(raw, "RSA") != 1) {
    return std::unexpected(std::string("the private key is not an RSA key (") + EVP_PKEY_get0_type_name(raw) + ")");
  }
  return key;
}

std::expected<std::string, std::string> sign_jwt_rs256(const RsaPrivateKey& key, std::string_view claims_json) {
  const std::string signing_input =
      base64url_encode(R"({"typ":"JWT","alg":"RS256"})") + "." + base64url_encode(claims_json);

  ERR_clear_error();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) return std::unexpected(openssl_error("out of memory"));
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  // RS256 means SHA-256 with PKCS#1 v1.5 padding. pctx is filled in by the init call and is freed
  // together with ctx.
  if (EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return std::unexpected(openssl_error("signing could not start"));
  }
  const auto* data = reinterpret_cast<const unsigned char*>(signing_input.data());
  size_t size = 0;
  // The first call, made without a buffer, only reports the largest signature size. The second
  // call writes the signature and may report a smaller size, hence the resize.
  if (EVP_DigestSign(ctx.get(), nullptr, &size, data, signing_input.size()) != 1) {
    return std::unexpected(openssl_error("signing failed"));
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, data,
                     signing_input.size()) != 1) {
    return std::unexpected(openssl_error("signing failed"));
  }
  signature.resize(size);
  return signing_input + "." + base64url_encode(signature);
}

}  // namespace plumeroute
