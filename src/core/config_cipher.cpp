/*
 * Encrypts and decrypts single configuration values with AES-256-GCM through OpenSSL's EVP
 * interface, under a key derived from the machine identifier and the salt. Both directions build
 * the same layout in one buffer, nonce then ciphertext then tag, and base64 the whole. Each call
 * derives the key, creates its own cipher context and frees it through CipherCtx on every return.
 * Decryption returns plaintext only after the tag has verified and the bytes are valid UTF-8.
 */
#include "core/config_cipher.h"

#include <algorithm>
#include <climits>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "core/base64.h"
#include "core/machine_id.h"
#include "core/utf8.h"

namespace plumeroute {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// GCM encrypts at most 2^39 - 256 bits under one nonce.
constexpr uint64_t kMaxPlaintext = (uint64_t{1} << 36) - 32;
// EVP takes int lengths; larger values go through in pieces.
constexpr size_t kPiece = size_t{1} << 30;

// Every cipher-level failure, in either direction, is reported with this one text.
const std::string kAeadError = "aead::Error";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx make_ctx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

// Runs EVP_{En,De}cryptUpdate over the whole input; out must hold input.size() bytes (GCM is a
// stream mode, so output length equals input length).
template <typename Update>
bool update_all(EVP_CIPHER_CTX* ctx, Update update, const uint8_t* in, size_t size, uint8_t* out) {
  size_t done = 0;
  while (done < size) {
    // Pieces of at most 2^30 bytes keep each length within EVP's int parameter.
    const size_t n = std::min(kPiece, size - done);
    int written = 0;
    if (update(ctx, out + done, &written, in + done, static_cast<int>(n)) != 1) return false;
    // GCM output must match its input byte for byte; any shortfall counts as a failure.
    if (static_cast<size_t>(written) != n) return false;
    done += n;
  }
  return true;
}

}  // namespace

ConfigKey derive_config_key(const Settings& settings) {
  // The fallback setting is used whenever the identifier cannot be read, with no error raised.
  const std::string id = read_machine_id(settings).value_or(settings.get(setting::machine_id_fallback));
  const std::string material = id + settings.get(setting::cipher_salt);
  ConfigKey key{};
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), key.data());
  return key;
}

std::expected<std::string, std::string> encrypt_config(const Settings& settings, std::string_view text) {
  // The empty text skips the cipher entirely, so no nonce or tag is stored for it.
  if (text.empty()) return std::string();
  if (text.size() > kMaxPlaintext) return std::unexpected(kAeadError);
  const ConfigKey key = derive_config_key(settings);

  // One buffer holds 12 nonce bytes, n ciphertext bytes and 16 tag bytes; a 5-byte value gives 33
  // bytes before base64.
  std::string out(kNonceSize + text.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(out.data());
  // The nonce is drawn straight into the buffer's head and used as the IV below.
  if (RAND_bytes(bytes, static_cast<int>(kNonceSize)) != 1) return std::unexpected(std::string("Random source failed"));

  CipherCtx ctx = make_ctx();
  // The cipher is chosen first and the IV length set to 12 before the key and IV are given,
  // because EVP needs the IV length fixed before the IV is loaded.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes) != 1 ||
      !update_all(ctx.get(), EVP_EncryptUpdate, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                  bytes + kNonceSize)) {
    return std::unexpected(kAeadError);
  }
  int final_len = 0;
  // GCM final writes no bytes; a non-zero length is treated as a failure. The tag is then written
  // after the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), bytes + kNonceSize + text.size(), &final_len) != 1 || final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          bytes + kNonceSize + text.size()) != 1) {
    return std::unexpected(kAeadError);
  }
  return base64_encode(out);
}

std::expected<std::string, std::string> decrypt_config(const Settings& settings, std::string_view stored) {
  if (stored.empty()) return std::string();
  auto decoded = base64_decode(stored);
  if (!decoded) return std::unexpected(decoded.error());
  const std::string& payload = *decoded;
  // A payload shorter than a nonce has its own error text, distinct from the cipher error.
  if (payload.size() < kNonceSize) return std::unexpected(std::string("Invalid payload length"));
  const ConfigKey key = derive_config_key(settings);
  // 12 to 27 bytes hold a nonce but no full tag.
  if (payload.size() - kNonceSize < kTagSize) return std::unexpected(kAeadError);

  const auto* in = reinterpret_cast<const uint8_t*>(payload.data());
  // For a 33-byte payload the ciphertext is 33 - 12 - 16 = 5 bytes.
  const size_t cipher_size = payload.size() - kNonceSize - kTagSize;
  std::string plain(cipher_size, '\0');
  auto* out = reinterpret_cast<uint8_t*>(plain.data());
  // The tag is copied because EVP's setter takes a non-const pointer.
  std::array<uint8_t, kTagSize> tag{};
  std::copy_n(in + kNonceSize + cipher_size, kTagSize, tag.begin());

  CipherCtx ctx = make_ctx();
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), in) != 1 ||
      !update_all(ctx.get(), EVP_DecryptUpdate, in + kNonceSize, cipher_size, out) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return std::unexpected(kAeadError);
  }
  // Verifies the tag (in constant time); no plaintext leaves this function unless it passes.
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out + cipher_size, &final_len) != 1) return std::unexpected(kAeadError);

  // Runs only on authenticated plaintext, so a UTF-8 error comes from a value that was stored that
  // way.
  if (auto ok = check_utf8(plain); !ok) return std::unexpected(ok.error());
  return plain;
}

}  // namespace plumeroute
