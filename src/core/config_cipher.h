#pragma once
// The stored-configuration cipher: each credential value of a stored schedule is encrypted on
// its own under a key bound to this machine, so a copied schedule file is useless elsewhere.
//
// Stored form (EncryptedConfigValue): base64 (standard alphabet, padded) of
//   nonce (12 random bytes) || AES-256-GCM ciphertext (as long as the value) || tag (16 bytes),
// with no associated data; a value of n bytes becomes 28 + n bytes. The empty text is stored as
// the empty text.
//
// Key: SHA-256 of the machine identifier's bytes followed directly by the salt (setting
// "cipher.salt"). The identifier is the trimmed machine-id file; when that cannot be read the
// setting "machine.id_fallback" stands in, silently. All three values are part of the stored
// format: changing any of them makes earlier values undecryptable ("aead::Error").
//
// Stateless: every call derives the key anew, so any thread may call at any time. Nothing is
// logged; failures come back as text.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/settings.h"

namespace plumeroute {

using ConfigKey = std::array<uint8_t, 32>;

[[nodiscard]] ConfigKey derive_config_key(const Settings& settings);

// Fails with "aead::Error" for a text beyond the GCM limit, and with "Random source failed" when
// no nonce can be drawn (a value is never stored unencrypted).
[[nodiscard]] std::expected<std::string, std::string> encrypt_config(const Settings& settings, std::string_view text);

// Fails with the base64 decoder's text, "Invalid payload length" (fewer than 12 bytes),
// "aead::Error" (too short for a tag, or the tag does not verify: another machine, another salt,
// an altered value) or the UTF-8 check's text.
[[nodiscard]] std::expected<std::string, std::string> decrypt_config(const Settings& settings, std::string_view stored);

}  // namespace plumeroute
