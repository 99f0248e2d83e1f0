#pragma once
// A small XML 1.0 pull reader for service answers (SOAP envelopes, REST listings), read event by
// event: either one document held in memory, or a document fed in pieces as it arrives.
//
// What it reads:
// - Start, end and empty-element tags, with their names as written, prefix included ("t:ItemId");
//   namespaces are not resolved.
// - Attributes, read lazily from their tag, each with its value as text: the predefined entities
//   and character references resolved. A malformed attribute, or a value holding any other
//   reference or a lone "&", is reported on its own and the next one is read; the tag itself
//   stays valid.
// - Text and CDATA content, raw (xml_decode_text gives text as text), and comments.
// - Processing instructions (the XML declaration included) and the document type declaration are
//   read over and not reported.
//
// What it never does: expand any entity but the five predefined ones and character references,
// or fetch anything. A DOCTYPE, internal subset included, is skipped unread, so no declared
// entity can grow the input or reach outside.
//
// Fed in pieces, the reader gives every event once the input at hand holds it whole, except that
// text, CDATA and comments come as soon as they arrive: one run may then come as several events
// of its kind in a row, each after the first marked `continued` (a piece of text never splits a
// reference). The reader keeps only the input it has not yet read past: the markup it is in the
// middle of, or the few bytes that may begin a reference or the end of a CDATA section or comment.
//
// Errors: markup cut off by the end of the input, a malformed tag, an end tag that does not match
// the open element or has none, elements still open at the end, nesting deeper than max_depth.
// The first error ends the reading and every later call returns it again. The reader does not
// recurse; its state is the stack of open element names, bounded by max_depth, and the input not
// yet read. Every byte is looked at a bounded number of times however the input is cut into
// pieces, so hostile input costs linear time.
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
  std::string_view name;  // as written, prefix included
  std::string value;      // as text: the bytes between the quotes, references resolved

  friend bool operator==(const XmlAttribute&, const XmlAttribute&) = default;
};

// The attributes of one tag, read one at a time.
class XmlAttributes {
 public:
  // `raw` is the part of the tag after its name (without the closing "/>" or ">"); `offset` its
  // position in the document, for error offsets.
  XmlAttributes(std::string_view raw, std::size_t offset) : raw_(raw), offset_(offset) {}

  // The next attribute, or the error of a malformed one (reading then resumes after the next
  // white space) or of a value with an undefined or malformed reference, or nothing after the
  // last one.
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
  bool continued = false;    // text, CDATA, comment: more of the run of the event before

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
  // A reader of a whole document, which must outlive the reader and every view it hands out.
  explicit XmlReader(std::string_view document, XmlReaderOptions options = {});
  // A reader of a document fed in pieces with feed() and ended with finish().
  [[nodiscard]] static XmlReader incremental(XmlReaderOptions options = {});

  // The views of events point into the reader's input: it is neither copied nor moved.
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

  // The next piece of the document (incremental reader, before finish()). Every view handed out
  // before is invalid afterwards. After an error the input is dropped.
  void feed(std::string_view piece);
  // No more input comes.
  void finish();

  // The next event; or the first error; or nothing: at the end of a well-formed document, or
  // when the input fed so far holds no further event (feed more, or finish). A UTF-8 byte order
  // mark at the start of the document is skipped.
  [[nodiscard]] std::expected<std::optional<XmlEvent>, XmlError> next();

  // How many elements are open after the last event (an empty tag opens none).
  [[nodiscard]] std::size_t depth() const { return open_starts_.size(); }

 private:
  using Step = std::expected<std::optional<XmlEvent>, XmlError>;
  enum class Run { none, text, cdata, comment };

  XmlReader(std::string_view document, XmlReaderOptions options, bool finished);

  Step read_text();
  Step read_run();
  Step read_markup();
  Step read_tag();
  Step read_end_tag();
  // Skip "<?...?>" and "<!DOCTYPE ...>": nothing when done or waiting for input, or the error.
  Step skip_processing_instruction();
  Step skip_doctype();
  // The construct at pos_ goes on past the input at hand: keep how far it was scanned (relative
  // to pos_) and wait for more.
  Step wait(std::size_t scanned);
  // The error at `at` in doc_, or at `offset` in the document.
  std::unexpected<XmlError> fail(std::string message, std::size_t at);
  std::unexpected<XmlError> fail_at(std::string message, std::size_t offset);
  [[nodiscard]] std::string_view open_name() const;

  std::string buffer_;     // incremental: the input not yet read (and some already read)
  std::string_view doc_;   // the input at hand: the document, or buffer_
  std::size_t base_ = 0;   // position in the document of doc_'s first byte
  std::size_t pos_ = 0;    // in doc_: the first byte not yet read
  bool finished_ = true;   // no input follows doc_
  bool started_ = false;   // the byte order mark has been looked for
  XmlReaderOptions options_;
  // What is known of the construct at pos_ that the input at hand cut short: how far it was
  // scanned, where its name ends (0: not yet known), the quote it is inside, its "[" depth.
  struct Scan {
    std::size_t at = 0;
    std::size_t name_end = 0;
    char quote = 0;
    std::size_t brackets = 0;
  } scan_;
  bool waiting_ = false;        // the last step ended for want of input
  Run run_ = Run::none;         // the text, CDATA or comment run that the input at hand cut short
  bool run_continued_ = false;  // CDATA, comment: a piece of it has been handed out
  std::size_t run_start_ = 0;   // CDATA, comment: position in the document of its "<"
  std::string open_names_;                // the names of the open elements, one after the other
  std::vector<std::size_t> open_starts_;  // where each begins in open_names_
  std::optional<XmlError> error_;
};

// The local part of a name: what follows its last ":" (the whole name without one).
[[nodiscard]] std::string_view xml_local_name(std::string_view name);

// Raw text as text: the five predefined entities (&amp; &lt; &gt; &quot; &apos;) and character
// references (&#NN; &#xHH; of a character XML allows) are resolved; any other "&" sequence is
// kept as written. The result is never longer than the input. (Attribute values are resolved the
// same way, except that there any other "&" sequence makes the value unreadable.)
[[nodiscard]] std::string xml_decode_text(std::string_view raw);

// The text as XML character data or as an attribute value: "&", "<", ">", the double quote and
// the apostrophe become their predefined entities; nothing else changes.
[[nodiscard]] std::string xml_escape(std::string_view text);

}  // namespace plumeroute
