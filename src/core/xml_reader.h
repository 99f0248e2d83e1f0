#pragma once
// A small XML 1.0 pull reader for service answers (SOAP envelopes, REST listings): one document
// held in memory, read event by event. Everything it hands out is a view into that document.
//
// What it reads:
// - Start, end and empty-element tags, with their names as written, prefix included ("t:ItemId");
//   namespaces are not resolved.
// - Attributes, read lazily from their tag, each with its raw value: the bytes between the quotes,
//   references left as they stand. A malformed attribute is reported on its own and the next one
//   is read; the tag itself stays valid.
// - Text and CDATA content, raw as well, and comments.
// - Processing instructions (the XML declaration included) and the document type declaration are
//   read over and not reported.
//
// What it never does: expand an entity or fetch anything. "&amp;" stays "&amp;" (xml_decode_text
// resolves the predefined entities and character references on request), and a DOCTYPE, internal
// subset included, is skipped unread, so no declared entity can grow the input or reach outside.
//
// Errors: markup cut off by the end of the input, a malformed tag, an end tag that does not match
// the open element or has none, elements still open at the end, nesting deeper than max_depth.
// The first error ends the reading and every later call returns it again. The reader does not
// recurse; its only state is the stack of open element names, bounded by max_depth, and every byte
// of the document is looked at a bounded number of times, so hostile input costs linear time.
//
// Not checked (the answers it reads do not need it): that there is exactly one root element, that
// attribute names are unique, that text outside the root is white space, that references in text
// are well formed.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plumeroute {

struct XmlError {
  std::string message;
  std::size_t offset = 0;  // byte offset in the document where the problem was found

  // "{message} at byte {offset}".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const XmlError&, const XmlError&) = default;
};

struct XmlAttribute {
  std::string_view name;   // as written, prefix included
  std::string_view value;  // raw: the bytes between the quotes, references unexpanded

  friend bool operator==(const XmlAttribute&, const XmlAttribute&) = default;
};

// The attributes of one tag, read one at a time.
class XmlAttributes {
 public:
  // `raw` is the part of the tag after its name (without the closing "/>" or ">"); `offset` its
  // position in the document, for error offsets.
  XmlAttributes(std::string_view raw, std::size_t offset) : raw_(raw), offset_(offset) {}

  // The next attribute, or the error of a malformed one (reading then resumes after the next
  // white space), or nothing after the last one.
  [[nodiscard]] std::optional<std::expected<XmlAttribute, XmlError>> next();

 private:
  std::string_view raw_;
  std::size_t offset_;
  std::size_t pos_ = 0;
};

enum class XmlEventKind {
  start_tag,  // <name ...>
  empty_tag,  // <name .../>
  end_tag,    // </name>
  text,       // character data between tags, raw (white space included)
  cdata,      // the content of <![CDATA[...]]>
  comment,    // the content of <!--...-->
};

struct XmlEvent {
  XmlEventKind kind = XmlEventKind::text;
  std::string_view name;     // tags: the element name as written; empty otherwise
  std::string_view content;  // text, CDATA, comment: the raw content; start and empty tags: the
                             // raw attribute part; end tags: empty
  std::size_t offset = 0;    // position of the event's first byte in the document

  // The attributes of a start or empty tag (none for other kinds).
  [[nodiscard]] XmlAttributes attributes() const;
  // Whether this is a start or empty tag.
  [[nodiscard]] bool is_open_tag() const {
    return kind == XmlEventKind::start_tag || kind == XmlEventKind::empty_tag;
  }
};

struct XmlReaderOptions {
  // Most elements open at once; one more is an error. Bounds the reader's memory.
  std::size_t max_depth = 256;
};

class XmlReader {
 public:
  // The document must outlive the reader and every view it hands out. A UTF-8 byte order mark at
  // its start is skipped.
  explicit XmlReader(std::string_view document, XmlReaderOptions options = {});

  // The next event; nothing at the end of a well-formed document; or the first error.
  [[nodiscard]] std::expected<std::optional<XmlEvent>, XmlError> next();

  // How many elements are open after the last event (an empty tag opens none).
  [[nodiscard]] std::size_t depth() const { return open_.size(); }

 private:
  std::expected<std::optional<XmlEvent>, XmlError> read_markup();
  std::expected<std::optional<XmlEvent>, XmlError> read_tag();
  std::expected<std::optional<XmlEvent>, XmlError> read_end_tag();
  // Skips "<?...?>" or "<!DOCTYPE ...>"; an error when it is cut off.
  std::expected<void, XmlError> skip_processing_instruction();
  std::expected<void, XmlError> skip_doctype();
  std::unexpected<XmlError> fail(std::string message, std::size_t offset);

  std::string_view doc_;
  XmlReaderOptions options_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
  std::optional<XmlError> error_;
};

// The local part of a name: what follows its last ":" (the whole name without one).
[[nodiscard]] std::string_view xml_local_name(std::string_view name);

// Raw text or attribute value as text: the five predefined entities (&amp; &lt; &gt; &quot;
// &apos;) and character references (&#NN; &#xHH; of a valid scalar value) are resolved; any other
// "&" sequence is kept as written. The result is never longer than the input.
[[nodiscard]] std::string xml_decode_text(std::string_view raw);

// The text as XML character data or as an attribute value: "&", "<", ">", the double quote and
// the apostrophe become their predefined entities; nothing else changes.
[[nodiscard]] std::string xml_escape(std::string_view text);

}  // namespace plumeroute
