// The base64 decoders on arbitrary text, and both codecs on arbitrary bytes. The decoders are
// strict (canonical padding, zero spare bits), so whatever they accept must encode back to the
// very same text, and every encoding must decode back to its bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto decoded = plumeroute::base64_decode(input)) {
    if (plumeroute::base64_encode(*decoded) != input) std::abort();
  } else if (decoded.error().empty()) {
    std::abort();
  }
  if (const auto decoded = plumeroute::base64url_decode(input)) {
    if (plumeroute::base64url_encode(*decoded) != input) std::abort();
  } else if (decoded.error().empty()) {
    std::abort();
  }

  const auto standard = plumeroute::base64_decode(plumeroute::base64_encode(input));
  if (!standard || *standard != input) std::abort();
  const auto url = plumeroute::base64url_decode(plumeroute::base64url_encode(input));
  if (!url || *url != input) std::abort();
  return 0;
}
