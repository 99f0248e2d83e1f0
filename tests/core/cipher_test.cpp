/*
 * Pins the Base64 codecs, the UTF-8 checks and the config cipher that binds stored secrets to a
 * machine identifier and a salt. Each Base64 table input runs through the one-shot decoder and
 * through a streaming decoder fed byte by byte and at every two-piece split, and all of them must
 * agree on the bytes or the error text. The UTF-8 cases fix the exact error wording and byte
 * index, including inputs past long ASCII runs. CipherTest gives each Settings its own identifier
 * file, and encrypt_config and decrypt_config are checked for round trips, output size, values of
 * the stored format and refusal of values from another identifier, another salt or damaged text.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.h"
#include "core/config_cipher.h"
#include "core/settings.h"
#include "core/utf8.h"
#include "support/temp_dir.h"

namespace plumeroute {
namespace {

// One row of the Base64 table: ok says whether result holds the decoded bytes or the exact error
// text.
struct DecodeCase {
  std::string input;
  std::string result;  // the decoded bytes, or the error text
  bool ok;
};

// Each text decoded whole, and fed to the streaming decoder byte by byte and in two pieces split
// at every byte: the same bytes or the same error.
TEST(Base64, StandardDecoderTableWholeOrInPieces) {
  // Offsets count from the start of the input, and symbols are given as ASCII codes, so 61 is '='.
  // A length with remainder 1 modulo 4 reports the length, while remainders 2 and 3 report
  // padding. A '=' before the end is an invalid symbol. A last symbol with nonzero unused bits, as
  // in Zh== or Zm9=, is an invalid last symbol. A bad symbol is reported before the length, so
  // Zm9v\n gives offset 4 rather than length 5.
  const DecodeCase cases[] = {
      {"Zg==", "f", true},
      {"Zm8=", "fo", true},
      {"Zm9v", "foo", true},
      {"Zm9vYmFy", "foobar", true},
      {"+/+/", "\xfb\xff\xbf", true},
      {"Zg", "Invalid padding", false},
      {"Zg=", "Invalid padding", false},
      {"Zm8", "Invalid padding", false},
      {"Zg===", "Invalid symbol 61, offset 2.", false},
      {"Z=g=", "Invalid symbol 61, offset 1.", false},
      {"=Zg=", "Invalid symbol 61, offset 0.", false},
      {"Zg=gZm9v", "Invalid symbol 61, offset 2.", false},
      {"Zg=g", "Invalid symbol 61, offset 2.", false},
      {"Zh==", "Invalid last symbol 104, offset 1.", false},
      {"Zm9=", "Invalid last symbol 57, offset 2.", false},
      {"Zm9vZ", "Invalid input length: 5", false},
      {"Z", "Invalid input length: 1", false},
      {"Zm9v\n", "Invalid symbol 10, offset 4.", false},
      {"!m9v\n", "Invalid symbol 10, offset 4.", false},  // a stray last byte is named first
      {"Zm!v", "Invalid symbol 33, offset 2.", false},
      {"Zm9vZm!vZg==", "Invalid symbol 33, offset 6.", false},
      {"-_8=", "Invalid symbol 45, offset 0.", false},
      {"Zm9v Zg==", "Invalid symbol 32, offset 4.", false},
  };
  // Feeds the pieces in order to one streaming decoder and returns what finish reports. Errors met
  // while feeding must therefore surface from finish.
  const auto in_pieces = [](const std::vector<std::string_view>& pieces) {
    Base64Decoder decoder;
    for (const auto piece : pieces) decoder.feed(piece);
    return decoder.finish();
  };
  for (const auto& c : cases) {
    const std::string_view input = c.input;
    // The results to compare are the one-shot decode, then the byte-by-byte feed, then every
    // two-piece split, including an empty first or last piece.
    std::vector<std::expected<std::string, std::string>> results{base64_decode(input)};
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < input.size(); ++i) bytes.push_back(input.substr(i, 1));
    results.push_back(in_pieces(bytes));
    for (std::size_t split = 0; split <= input.size(); ++split) {
      results.push_back(in_pieces({input.substr(0, split), input.substr(split)}));
    }
    for (const auto& got : results) {
      if (c.ok) {
        ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error();
        EXPECT_EQ(*got, c.result) << c.input;
      } else {
        ASSERT_FALSE(got.has_value()) << c.input;
        EXPECT_EQ(got.error(), c.result) << c.input;
      }
    }
  }
}

TEST(Base64, EncodersRoundTripEveryLength) {
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    const std::string standard = base64_encode(bytes);
    // Padded standard output has 4 symbols per 3 bytes, rounded up, so 4 bytes give (4 + 2) / 3 *
    // 4 = 8.
    EXPECT_EQ(standard.size(), (bytes.size() + 2) / 3 * 4);
    EXPECT_EQ(base64_decode(standard).value_or("<error>"), bytes);
    const std::string url = base64url_encode(bytes);
    // The URL-safe form uses - and _ and drops padding, so none of +, / or = may appear.
    EXPECT_EQ(url.find_first_of("+/="), std::string::npos) << url;
    EXPECT_EQ(base64url_decode(url).value_or("<error>"), bytes);
    // Each step appends a different byte, wrapping through high values, so lengths 0 to 69 cover
    // every remainder modulo 3.
    bytes += static_cast<char>(n * 37 + 250);
  }
  // Four bytes encode to six symbols with no padding. The same symbols padded with == are refused,
  // as is the standard alphabet's + at offset 4.
  EXPECT_EQ(base64url_encode("\xfb\xff\xbf\xfb"), "-_-_-w");
  EXPECT_EQ(base64url_decode("-_-_-w==").error(), "Invalid padding");
  EXPECT_EQ(base64url_decode("-_-_+w").error(), "Invalid symbol 43, offset 4.");
}

TEST(Utf8, ErrorTextsNameTheFirstBadSequence) {
  // The count in an invalid-sequence error is the number of bytes that started a sequence before
  // it broke. It is 2 for E2 82 followed by ASCII, and 1 where the second byte already rules the
  // lead out, as with overlong forms, surrogates or values above U+10FFFF. Input that ends inside
  // a sequence is reported as incomplete instead.
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii", ""},
      {"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", ""},
      {"a\xff", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},           // overlong lead
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},       // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},       // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // above U+10FFFF
      {"ab\xe2\x82" "A", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xf0\x9f\x98" "A", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"a\xc3", "incomplete utf-8 byte sequence from index 1"},
      {"\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"xy\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 2"},
      // Past runs of ASCII long enough to be read a word at a time.
      {std::string(8, 'a') + "\xff", "invalid utf-8 sequence of 1 bytes from index 8"},
      {std::string(15, 'a') + "\xff" + std::string(20, 'b'), "invalid utf-8 sequence of 1 bytes from index 15"},
      {std::string(7, 'a') + "\xc3\xa9" + std::string(7, 'b') + "\xe2\x82\xac" + std::string(16, 'c'), ""},
      {std::string(6, 'a') + "\xf0\x9f\x98\x80" + std::string(9, 'b') + "\xed\xa0\x80",
       "invalid utf-8 sequence of 1 bytes from index 19"},
      {std::string(17, 'a') + "\xe2\x82", "incomplete utf-8 byte sequence from index 17"},
  };
  // Indices are byte offsets: in the emoji row the surrogate starts at 6 + 4 + 9 = 19.
  for (const auto& [input, error] : cases) {
    const auto got = check_utf8(input);
    // A valid input maps to an empty string, matching the empty expected text of the good rows.
    EXPECT_EQ(got ? std::string() : got.error(), error) << input;
  }
}

TEST(Utf8, LossyReadingAndCharacterPrefix) {
  EXPECT_EQ(utf8_lossy("ok"), "ok");
  // Each broken or truncated sequence becomes a single U+FFFD, however many bytes it spans, and
  // the ASCII around it is kept.
  EXPECT_EQ(utf8_lossy("a\xff" "b\xe2\x82" "c\xf0\x9f\x98"), "a\ufffd" "b\ufffd" "c\ufffd");
  EXPECT_EQ(utf8_prefix("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(utf8_prefix("\U0001F600\U0001F600", 1), "\U0001F600");
  EXPECT_EQ(utf8_prefix("abc", 80), "abc");
  EXPECT_EQ(utf8_prefix("", 3), "");
}

// A machine whose identifier file the test controls.
class CipherTest : public ::testing::Test {
 protected:
  // Names each file after a running counter, so every Settings made in a test points at its own
  // file and earlier files keep their content.
  Settings machine(const std::string& id_file_content) {
    const auto file = dir_.path() / ("machine-id-" + std::to_string(files_++));
    // Binary mode writes the given bytes, \r\n included, exactly as they are.
    std::ofstream(file, std::ios::binary) << id_file_content;
    return Settings().with(setting::machine_id_file, file.string());
  }
  // Points at a file that is never created, so reading the identifier fails.
  Settings unreadable_machine() {
    return Settings().with(setting::machine_id_file, (dir_.path() / "missing").string());
  }

  TempDir dir_;
  int files_ = 0;
};

TEST_F(CipherTest, RoundTripsWithAFreshNonceAndTheDocumentedSize) {
  const Settings settings = machine("0123abcd\n");
  // Texts of 1 and 6 bytes, multi-byte UTF-8 and 1000 bytes must all round-trip.
  for (const std::string& text : std::vector<std::string>{"x", "secret", "pässwörd 🔐", std::string(1000, 'k')}) {
    const auto first = encrypt_config(settings, text);
    const auto second = encrypt_config(settings, text);
    ASSERT_TRUE(first && second);
    // Two encryptions of the same text differ, since each draws a new nonce.
    EXPECT_NE(*first, *second) << "nonce reused";
    // The output is Base64 of the text plus 28 bytes, a 12-byte nonce and a 16-byte GCM tag. For
    // "x" that is 29 bytes, so (29 + 2) / 3 * 4 = 40 symbols, with one '=' because 29 leaves 2
    // over a multiple of 3.
    EXPECT_EQ(first->size(), (28 + text.size() + 2) / 3 * 4);
    EXPECT_EQ(decrypt_config(settings, *first).value_or("<error>"), text);
    EXPECT_EQ(decrypt_config(settings, *second).value_or("<error>"), text);
  }
  // Empty text maps to an empty stored value and back, with no nonce or tag.
  EXPECT_EQ(encrypt_config(settings, "").value_or("<error>"), "");
  EXPECT_EQ(decrypt_config(settings, "").value_or("<error>"), "");

  const auto one = encrypt_config(settings, "x");
  EXPECT_EQ(one->size(), 40u);
  EXPECT_EQ(one->back(), '=');
  // Dropping the last symbol leaves 39, a remainder of 3 modulo 4, which the decoder reports as
  // bad padding before any decryption.
  EXPECT_EQ(decrypt_config(settings, one->substr(0, 39)).error(), "Invalid padding");
}

// Values made independently (AES-256-GCM, nonce 00..0b, key SHA-256(id || salt)) pin the format.
TEST_F(CipherTest, DecryptsValuesOfTheStoredFormat) {
  const std::string password = "AADWPxRXMuqDBSqFAPGrsiuQUIw3+YW8HfW05ZTtp0NV796n5Bj=";
  // The key comes from the identifier file's content and the default salt, so a constant value
  // decrypting here pins both the key derivation and the layout.
  EXPECT_EQ(decrypt_config(machine("0123abcd"), password).value_or("<error>"), "pässwörd");
  // White space around the identifier does not count.
  EXPECT_EQ(decrypt_config(machine(" \t0123abcd \r\n"), password).value_or("<error>"), "pässwörd");
  // An empty identifier is an identifier: the key is the salt's alone, not the fallback's.
  EXPECT_EQ(decrypt_config(machine(""), "AAECAwQFBgcICQoLlFtzB/9wWCvdu8JkyjP4kxU=").value_or("<error>"), "x");
  // This value does not open under the empty identifier but does open when the file cannot be
  // read, so the fallback yields a different key.
  EXPECT_EQ(decrypt_config(machine(""), "AAECAwQFBgcICQoLp9qmCp+ijktabgrUIi1yiNA=").error(), "aead::Error");
  EXPECT_EQ(decrypt_config(unreadable_machine(), "AAECAwQFBgcICQoLp9qmCp+ijktabgrUIi1yiNA=").value_or("<error>"),
            "x");
}

TEST_F(CipherTest, RefusesValuesFromElsewhereOrDamaged) {
  // "host-a" is the identifier this value was made under.
  const Settings here = machine("host-a");
  const auto stored = encrypt_config(here, "client-secret-value");
  ASSERT_TRUE(stored);

  // Another identifier, another salt or the unreadable-file fallback each derive another key, so
  // authentication fails with the same aead::Error.
  EXPECT_EQ(decrypt_config(machine("host-b"), *stored).error(), "aead::Error");
  EXPECT_EQ(decrypt_config(here.with(setting::cipher_salt, "other-salt"), *stored).error(), "aead::Error");
  EXPECT_EQ(decrypt_config(unreadable_machine(), *stored).error(), "aead::Error");

  // Flipping any one symbol of the body breaks the tag (or, for the last symbol, the encoding).
  for (size_t i = 0; i < stored->size(); ++i) {
    if ((*stored)[i] == '=') continue;
    std::string altered = *stored;
    // 'A' becomes 'B' and anything else becomes 'A', so every position really changes.
    altered[i] = altered[i] == 'A' ? 'B' : 'A';
    const auto got = decrypt_config(here, altered);
    ASSERT_FALSE(got.has_value()) << i;
    // Changing the symbol before the padding can set unused low bits, which the decoder refuses
    // before decryption.
    EXPECT_TRUE(got.error() == "aead::Error" || got.error().starts_with("Invalid last symbol")) << got.error();
  }

  // A payload of 11 bytes cannot hold a 12-byte nonce and is refused by length. Payloads of 12 and
  // 27 bytes pass that check and fail authentication.
  EXPECT_EQ(decrypt_config(here, base64_encode(std::string(11, 'n'))).error(), "Invalid payload length");
  EXPECT_EQ(decrypt_config(here, base64_encode(std::string(12, 'n'))).error(), "aead::Error");
  EXPECT_EQ(decrypt_config(here, base64_encode(std::string(27, 'n'))).error(), "aead::Error");
  // The space at offset 3, ASCII 32, is the first bad symbol.
  EXPECT_EQ(decrypt_config(here, "not base64!").error(), "Invalid symbol 32, offset 3.");
}

TEST_F(CipherTest, DecryptedBytesMustBeUtf8) {
  const Settings settings = machine("host");
  // Encryption accepts arbitrary bytes; only decryption insists on UTF-8.
  const auto stored = encrypt_config(settings, "ok\xff");
  ASSERT_TRUE(stored);
  // The UTF-8 check's own error text comes back, naming the 0xff byte at index 2.
  EXPECT_EQ(decrypt_config(settings, *stored).error(), "invalid utf-8 sequence of 1 bytes from index 2");
}

}  // namespace
}  // namespace plumeroute
