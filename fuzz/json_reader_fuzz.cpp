// The strict JSON reader on arbitrary text: the pull reader building the value, and the same text
// read over with skip_value. Neither may crash, loop or read out of bounds; an error's position
// must lie inside the text; both must agree on whether the text is one JSON value; and what the
// strict reader accepts, nlohmann's parser must accept as the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_reader.h"

namespace {

void check_position(const plumeroute::JsonReadError& error, std::string_view text) {
  std::size_t lines = 1;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  if (error.line < 1 || error.line > lines || error.column > text.size() || error.message.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  plumeroute::JsonReader reader(text);
  auto value = reader.read_value();
  bool walked = false;
  if (value) {
    if (auto end = reader.end_of_input(); end) {
      walked = true;
    } else {
      check_position(end.error(), text);
    }
  } else {
    check_position(value.error(), text);
  }
  if (walked) {
    const auto reference = nlohmann::json::parse(text, nullptr, false);
    if (reference.is_discarded() || reference != *value) std::abort();
  }

  // The skipping path checks the same syntax without building values.
  plumeroute::JsonReader skipper(text);
  auto skipped = skipper.skip_value();
  const bool skipped_whole = skipped && skipper.end_of_input().has_value();
  if (skipped_whole != walked) std::abort();

  if (walked) (void)plumeroute::describe_json_value(*value);
  (void)plumeroute::quote_for_message(text);
  return 0;
}
