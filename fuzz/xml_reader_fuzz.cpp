// The XML pull reader on arbitrary documents: every event and every attribute read, raw text
// decoded. Nothing may crash, loop or read out of bounds; views stay inside the document; an
// error repeats once met; decoding never grows a text; and escaping then decoding gives back
// any text unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/xml_reader.h"

namespace {

void check_inside(std::string_view view, std::string_view document) {
  if (view.empty()) return;
  if (view.data() < document.data() || view.data() + view.size() > document.data() + document.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);

  plumeroute::XmlReader reader(document, {.max_depth = 64});
  // Every event consumes at least one byte, so a document has at most as many events as bytes.
  for (std::size_t events = 0;; ++events) {
    if (events > size + 1) std::abort();
    auto event = reader.next();
    if (!event) {
      if (event.error().offset > size) std::abort();
      const auto again = reader.next();
      if (again || again.error() != event.error()) std::abort();
      break;
    }
    if (!event->has_value()) break;
    const plumeroute::XmlEvent& e = **event;
    if (e.offset > size || reader.depth() > 64) std::abort();
    check_inside(e.name, document);
    check_inside(e.content, document);
    (void)plumeroute::xml_local_name(e.name);
    if (plumeroute::xml_decode_text(e.content).size() > e.content.size()) std::abort();

    auto attributes = e.attributes();
    for (std::size_t count = 0;; ++count) {
      if (count > e.content.size() + 1) std::abort();
      auto attribute = attributes.next();
      if (!attribute) break;
      if (!*attribute) continue;
      check_inside((*attribute)->name, document);
      check_inside((*attribute)->value, document);
      if (plumeroute::xml_decode_text((*attribute)->value).size() > (*attribute)->value.size()) std::abort();
    }
  }

  if (plumeroute::xml_decode_text(plumeroute::xml_escape(document)) != document) std::abort();
  return 0;
}
