// The XML pull reader on arbitrary documents: every event and every attribute read, raw text
// decoded. Nothing may crash, loop or read out of bounds; views stay inside the document; an
// error repeats once met; decoding never grows a text; escaping then decoding gives back any text
// unchanged. Fed in pieces (cut where the input's first byte says), the reader gives the same
// events, runs of text, CDATA and comments joined, and the same error; only a CDATA section or
// comment cut off by the end may have been handed out in part before the error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/xml_reader.h"

namespace {

void check_inside(std::string_view view, std::string_view document) {
  if (view.empty()) return;
  if (view.data() < document.data() || view.data() + view.size() > document.data() + document.size()) std::abort();
}

// One event in a comparable form: kind, name, content and offset, every attribute read.
std::string describe(const plumeroute::XmlEvent& e) {
  std::string out = std::to_string(static_cast<int>(e.kind)) + "|" + std::string(e.name) + "|" + std::string(e.content) +
                    "|" + std::to_string(e.offset);
  auto attributes = e.attributes();
  while (auto attribute = attributes.next()) {
    out += *attribute ? "|" + std::string((*attribute)->name) + "=" + (*attribute)->value
                      : "|!" + attribute->error().to_string();
  }
  return out;
}

struct Reading {
  std::vector<std::string> events;
  std::string error;  // empty: none
};

Reading read_whole(std::string_view document) {
  Reading out;
  plumeroute::XmlReader reader(document, {.max_depth = 64});
  // Every event consumes at least one byte, so a document has at most as many events as bytes.
  for (std::size_t events = 0;; ++events) {
    if (events > document.size() + 1) std::abort();
    auto event = reader.next();
    if (!event) {
      if (event.error().offset > document.size()) std::abort();
      const auto again = reader.next();
      if (again || again.error() != event.error()) std::abort();
      out.error = event.error().to_string();
      return out;
    }
    if (!event->has_value()) return out;
    const plumeroute::XmlEvent& e = **event;
    if (e.offset > document.size() || reader.depth() > 64) std::abort();
    check_inside(e.name, document);
    check_inside(e.content, document);
    (void)plumeroute::xml_local_name(e.name);
    if (e.continued) std::abort();
    if (plumeroute::xml_decode_text(e.content).size() > e.content.size()) std::abort();

    auto attributes = e.attributes();
    for (std::size_t count = 0;; ++count) {
      if (count > e.content.size() + 1) std::abort();
      auto attribute = attributes.next();
      if (!attribute) break;
      if (!*attribute) continue;
      check_inside((*attribute)->name, document);
      if ((*attribute)->value.size() > e.content.size()) std::abort();
    }
    out.events.push_back(describe(e));
  }
}

Reading read_in_pieces(std::string_view document, std::size_t piece) {
  Reading out;
  auto reader = plumeroute::XmlReader::incremental({.max_depth = 64});
  std::size_t fed = 0;
  // Reads what the input at hand holds; false once the reading is over.
  const auto drain = [&](bool finished) {
    for (std::size_t events = 0;; ++events) {
      if (events > document.size() + 1) std::abort();
      auto event = reader.next();
      if (!event) {
        out.error = event.error().to_string();
        return false;
      }
      if (!event->has_value()) return !finished;
      const plumeroute::XmlEvent& e = **event;
      if (e.offset > fed) std::abort();
      if (!e.continued) {
        out.events.push_back(describe(e));
        continue;
      }
      // A piece of the run before: joined into it, so the offset stays the run's.
      if (out.events.empty()) std::abort();
      std::string& last = out.events.back();
      const std::size_t offset_bar = last.rfind('|');
      last.insert(offset_bar, e.content);
    }
  };
  while (fed < document.size()) {
    const std::size_t size = std::min(piece, document.size() - fed);
    reader.feed(document.substr(fed, size));
    fed += size;
    if (!drain(false)) return out;
  }
  reader.finish();
  drain(true);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);

  const Reading whole = read_whole(document);
  const std::size_t piece = size == 0 ? 1 : data[0] % 16 + 1;
  Reading pieces = read_in_pieces(document, piece);
  if (pieces.error != whole.error) std::abort();
  if (pieces.events != whole.events) {
    // Allowed only: one extra, partial CDATA section or comment right before that error.
    const bool cut_run = whole.error.starts_with("CDATA section cut off") || whole.error.starts_with("comment cut off");
    if (!cut_run || pieces.events.size() != whole.events.size() + 1) std::abort();
    pieces.events.pop_back();
    if (pieces.events != whole.events) std::abort();
  }

  if (plumeroute::xml_decode_text(plumeroute::xml_escape(document)) != document) std::abort();
  return 0;
}
