// The IMAP response reader and value parser on arbitrary server bytes, delivered in pieces of
// varying size as a socket would deliver them. Every response read is parsed from the start of
// its line and from after its tag; nothing may crash, loop or grow past the reader's limits.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "connectors/imap/protocol.h"

namespace {

using namespace plumeroute::imap;

// Hands out the input in pieces whose sizes come from the input's first byte, then reports the
// connection closed.
class ScriptedTransport final : public Transport {
 public:
  ScriptedTransport(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}

  std::expected<std::size_t, IoError> read_some(std::span<char> buffer, std::chrono::milliseconds) override {
    if (bytes_.empty()) return std::unexpected(IoError{IoFailure::closed, "closed"});
    const std::size_t n = std::min({buffer.size(), bytes_.size(), piece_});
    std::memcpy(buffer.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }
  std::expected<void, IoError> write_all(std::string_view, std::chrono::milliseconds) override { return {}; }

 private:
  std::string_view bytes_;
  std::size_t piece_;
};

std::size_t count_values(const std::vector<Value>& values, int depth = 0) {
  if (depth > 64) std::abort();  // the parser bounds nesting well below this
  std::size_t n = values.size();
  for (const auto& v : values) n += count_values(v.items, depth + 1);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  ScriptedTransport transport(bytes, piece);

  const ResponseLimits limits{.max_line = 4096, .max_literal = 4096, .max_literals = 8};
  ResponseReader reader(limits);
  for (int responses = 0; responses < 1000; ++responses) {
    Deadline deadline(std::chrono::milliseconds{1000});
    auto response = reader.read(transport, deadline);
    if (!response) break;
    if (response->parts.size() != response->literals.size() + 1) std::abort();
    if (response->literals.size() > limits.max_literals) std::abort();
    for (const auto& literal : response->literals) {
      if (literal.size() > limits.max_literal) std::abort();
    }
    RawResponse copy = *response;
    if (auto values = parse_values(copy, 0)) (void)count_values(*values);
    const std::size_t after_tag = response->head().find(' ');
    if (after_tag != std::string::npos) {
      RawResponse rest = *response;
      if (auto values = parse_values(rest, after_tag + 1)) (void)count_values(*values);
    }
  }
  return 0;
}
