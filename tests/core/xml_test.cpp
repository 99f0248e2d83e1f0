/*
 * Checks the streaming XML reader and its text helpers. `events_of` turns every event of a
 * document into a compact string, so a whole reading can be compared to one expected list. It can
 * also feed the same document to an incremental reader in pieces and join continued pieces back
 * together, so one list checks both ways of reading. The cases cover tags, attributes, references,
 * CDATA, comments, skipped declarations, the nesting limit, and the first error with its byte
 * offset.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/xml_reader.h"

namespace plumeroute {
namespace {

// Every event of a document in a compact form: "<name a=[v] !error>" for a start tag (one entry
// per attribute, its value as text in brackets, a malformed attribute as "!" and its error),
// "<name/>" for an empty tag, "</name>", "T[text]", "C[cdata]", "#[comment]", and the reader's
// error last as "ERR message at byte n".
//
// With `piece_sizes`, the document is fed to an incremental reader in pieces of those sizes in
// turn (the last size repeated), every event read after each piece. Pieces of one run are joined
// into one entry, and every piece of text must decode on its own to its share of the run's text.
std::vector<std::string> events_of(std::string_view document, XmlReaderOptions options = {},
                                   std::vector<std::size_t> piece_sizes = {}) {
  // Entries are added in reading order; a continued piece is spliced into the last entry instead
  // of starting a new one.
  std::vector<std::string> out;
  std::string run_raw, run_decoded;  // the text run being joined: raw, and decoded piece by piece
  // Closes the text run being joined and checks that decoding each piece alone matched decoding
  // the joined raw text. A reference split across pieces would make the two differ.
  const auto end_text_run = [&]() {
    EXPECT_EQ(run_decoded, xml_decode_text(run_raw)) << "a piece of text split a reference in " << run_raw;
    run_raw.clear();
    run_decoded.clear();
  };
  // Reads every event at hand; false once the reading is over.
  const auto drain = [&](XmlReader& reader, bool finished) {
    // The guard caps one drain at 1000 events, so a reader that never reports an end fails the
    // test instead of hanging it.
    for (int guard = 0; guard < 1000; ++guard) {
      auto event = reader.next();
      // An error ends the reading: it becomes the last entry, and no further events are requested.
      if (!event) {
        end_text_run();
        out.push_back("ERR " + event.error().to_string());
        return false;
      }
      // An empty optional means no event is at hand. Before `finish` that means waiting for the
      // next piece, so drain returns true; after `finish` it means the document is over.
      if (!*event) {
        if (finished) end_text_run();
        return !finished;
      }
      const XmlEvent& e = **event;
      // Any event other than a text continuation ends the current text run, so each run is checked
      // exactly once.
      if (e.kind != XmlEventKind::text || !e.continued) end_text_run();
      if (e.kind == XmlEventKind::text) {
        run_raw += e.content;
        run_decoded += xml_decode_text(e.content);
      }
      if (e.continued) {
        EXPECT_FALSE(out.empty());
        // Inserts the piece just before the entry's closing bracket, so "T[ab]" followed by a
        // continued "c" becomes "T[abc]". CDATA continuations are joined the same way.
        if (!out.empty()) out.back().insert(out.back().size() - 1, e.content);
        continue;
      }
      std::string line;
      switch (e.kind) {
        case XmlEventKind::start_tag:
        case XmlEventKind::empty_tag: {
          line = "<" + std::string(e.name);
          // Attributes are read lazily through their own cursor; a malformed one yields an error,
          // and the loop still goes on to the next.
          auto attributes = e.attributes();
          while (auto attribute = attributes.next()) {
            if (*attribute) {
              // The value arrives already decoded: the attribute cases show "&amp;" coming out as
              // "&".
              line += " " + std::string((*attribute)->name) + "=[" + (*attribute)->value + "]";
            } else {
              line += " !" + attribute->error().to_string();
            }
          }
          line += e.kind == XmlEventKind::empty_tag ? "/>" : ">";
          break;
        }
        case XmlEventKind::end_tag: line = "</" + std::string(e.name) + ">"; break;
        case XmlEventKind::text: line = "T[" + std::string(e.content) + "]"; break;
        case XmlEventKind::cdata: line = "C[" + std::string(e.content) + "]"; break;
        case XmlEventKind::comment: line = "#[" + std::string(e.content) + "]"; break;
      }
      out.push_back(line);
    }
    ADD_FAILURE() << "the reader did not come to an end";
    return false;
  };

  // Without piece sizes, the whole document is given at once and drained as finished.
  if (piece_sizes.empty()) {
    XmlReader reader(document, options);
    drain(reader, true);
    return out;
  }
  auto reader = XmlReader::incremental(options);
  std::size_t at = 0;
  for (std::size_t n = 0; at < document.size(); ++n) {
    // Past the end of the list the last size is reused. For sizes {3, 10} and a 20-byte document,
    // the pieces are 3, 10 and 10 bytes, and `substr` trims the third piece to the 7 bytes left.
    const std::size_t size = piece_sizes[std::min(n, piece_sizes.size() - 1)];
    reader.feed(document.substr(at, size));
    at += size;
    // After an error no further pieces are fed, and `finish` is never called.
    if (!drain(reader, false)) return out;
  }
  // `finish` tells the reader no more bytes will come, so cut-off markup and unclosed elements can
  // only be reported in this final drain.
  reader.finish();
  drain(reader, true);
  return out;
}

using Events = std::vector<std::string>;

// Each document is read whole, fed byte by byte, and fed in two pieces split at every byte.
TEST(XmlReader, DocumentsGiveTheirTokensOrTheirFirstErrorHoweverTheyArriveInPieces) {
  // Each case lists the events of the whole document; the optional list is set only where
  // piecewise reading hands out more before the error.
  const struct {
    const char* name;
    std::string document;
    Events expected;
    std::optional<Events> fed_in_pieces;  // when it differs from `expected`
  } cases[] = {
      {"prefixes, declaration skipped, white space kept as text",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<s:Envelope xmlns:s=\"urn:s\"><s:Body>\n"
       "<t:ItemId Id=\"AAMk=\" ChangeKey='CQA'/></s:Body></s:Envelope>",
       {"T[\n]", "<s:Envelope xmlns:s=[urn:s]>", "<s:Body>", "T[\n]", "<t:ItemId Id=[AAMk=] ChangeKey=[CQA]/>",
        "</s:Body>", "</s:Envelope>"}},
      {"attribute quoting: single, double, the other quote inside, spaces around =, > in a value",
       "<a x='say \"hi\"' y = \"it's\"\tz=\"a>b\" e=\"\"/>",
       {"<a x=[say \"hi\"] y=[it's] z=[a>b] e=[]/>"}},
      {"malformed attributes are reported one by one and the next ones still read",
       "<a b c=1 d=\"ok\" \"x\" e=\"2\"f=\"3\" g=\"4\">",
       {"<a !attribute b has no value at byte 3 !value of attribute c is not quoted at byte 5 d=[ok] "
        "!attribute name expected at byte 16 !attribute e is not followed by white space at byte 25 "
        "g=[4]>",
        "ERR element <a> is not closed at the end of the document at byte 37"}},
      {"declared entities stay unexpanded: text is raw, an attribute holding one is skipped; a DOCTYPE "
       "declaring them is skipped",
       "<!DOCTYPE r [<!ENTITY big \"lots]>\"> <!ENTITY ext SYSTEM \"file:///etc/passwd\">]>"
       "<r a=\"&amp;&big;\" b=\"&lt;\">&big;&ext;&lt;&#65;</r>",
       {"<r !undefined entity &big; in the value of attribute a at byte 90 b=[<]>", "T[&big;&ext;&lt;&#65;]", "</r>"}},
      {"CDATA and comments keep markup-like content; a processing instruction inside is skipped",
       "<r><![CDATA[<a>&amp;]]]]><!-- <b> -- --><?pi x?>t</r>",
       {"<r>", "C[<a>&amp;]]]", "#[ <b> -- ]", "T[t]", "</r>"}},
      {"end tags may carry white space before >", "<a><b></b  ></a\n>", {"<a>", "<b>", "</b>", "</a>"}},
      {"a byte order mark is skipped; an empty document has no events", "\xEF\xBB\xBF", {}},
      {"a byte order mark before the root", "\xEF\xBB\xBF<a/>", {"<a/>"}},
      {"only the start of a byte order mark is text", "\xEF\xBB", {"T[\xEF\xBB]"}},
      {"references in text, runs of text, CDATA and comments as long as they come",
       "<r>a&amp;b&#x1F4E7;&lt&#65;&#66&bogus;<![CDATA[]]><![CDATA[x]y]]z]]]><!--- - -->tail</r>",
       {"<r>", "T[a&amp;b&#x1F4E7;&lt&#65;&#66&bogus;]", "C[]", "C[x]y]]z]]", "#[- - ]", "T[tail]", "</r>"}},
      {"a long tag, a processing instruction and a DOCTYPE cut anywhere",
       "<!DOCTYPE r [<!ENTITY e \"]>\">]><?pi a?b >?><r  xmlns:t='u>v'  t:a = \"1\"  ><t:e/></r >",
       {"<r xmlns:t=[u>v] t:a=[1]>", "<t:e/>", "</r>"}},
      {"the empty document", "", {}},
      {"non-ASCII names and text", "<\xC3\xA9l\xC3\xA9ment>caf\xC3\xA9</\xC3\xA9l\xC3\xA9ment>",
       {"<\xC3\xA9l\xC3\xA9ment>", "T[caf\xC3\xA9]", "</\xC3\xA9l\xC3\xA9ment>"}},

      {"a mismatched end tag", "<a><b></a>",
       {"<a>", "<b>", "ERR end tag </a> does not match the open element <b> at byte 6"}},
      {"an end tag compares the whole name, prefix included", "<t:a></m:a>",
       {"<t:a>", "ERR end tag </m:a> does not match the open element <t:a> at byte 5"}},
      {"an end tag with nothing open", "<a/></a>", {"<a/>", "ERR end tag </a> without an open element at byte 4"}},
      {"elements still open at the end", "<a><b>text",
       {"<a>", "<b>", "T[text]", "ERR element <b> is not closed at the end of the document at byte 10"}},
      {"a tag cut inside an attribute value", "<a><t:ItemId Id=\"AAM",
       {"<a>", "ERR tag of element <t:ItemId> cut off by the end of the document at byte 3"}},
      {"a tag cut after its name", "<a><b", {"<a>", "ERR tag of element <b> cut off by the end of the document at byte 3"}},
      {"a lone <", "<a><", {"<a>", "ERR markup cut off by the end of the document at byte 3"}},
      {"a cut end tag", "<a></a", {"<a>", "ERR end tag </a> cut off by the end of the document at byte 3"}},
      {"a cut end tag with no name yet", "<a></", {"<a>", "ERR end tag cut off by the end of the document at byte 3"}},
      {"a cut comment", "<a><!-- x", {"<a>", "ERR comment cut off by the end of the document at byte 3"}},
      {"a comment opener cut short", "<a><!-", {"<a>", "ERR markup cut off by the end of the document at byte 3"}},
      {"a cut CDATA section; fed in pieces, what came of it before the end is handed out",
       "<a><![CDATA[x]]",
       {"<a>", "ERR CDATA section cut off by the end of the document at byte 3"},
       Events{"<a>", "C[x]", "ERR CDATA section cut off by the end of the document at byte 3"}},
      {"a cut DOCTYPE", "<!DOCTYPE a [ <!ENTITY x \"]>\"", {"ERR DOCTYPE cut off by the end of the document at byte 0"}},
      {"a cut processing instruction", "<?xml version", {"ERR processing instruction cut off by the end of the document at byte 0"}},
      {"a tag whose end is missing before the next markup", "<a b=\"1\" <c/>",
       {"ERR \"<\" inside the tag of element <a> at byte 9"}},
      {"< inside an attribute value", "<a b=\"<\"/>", {"ERR \"<\" inside the tag of element <a> at byte 6"}},
      {"a name cannot start with a digit or white space", "<1a/>", {"ERR element name expected after \"<\" at byte 1"}},
      {"< followed by white space", "< a/>", {"ERR element name expected after \"<\" at byte 1"}},
      {"junk glued to a name", "<a\"b\"/>", {"ERR invalid character in the name of element <a> at byte 2"}},
      {"junk in an end tag", "<a></a b>", {"<a>", "ERR malformed end tag </a> at byte 7"}},
      {"an unknown declaration", "<!ELEMENT a ANY>", {"ERR unknown markup declaration at byte 0"}},
  };
  // Each case is read whole, byte by byte, and in two pieces split at every offset from 0 to its
  // size. Split 0 feeds an empty first piece.
  for (const auto& c : cases) {
    EXPECT_EQ(events_of(c.document), c.expected) << c.name;
    const Events& fed = c.fed_in_pieces ? *c.fed_in_pieces : c.expected;
    EXPECT_EQ(events_of(c.document, {}, {1}), fed) << c.name << ", byte by byte";
    for (std::size_t split = 0; split <= c.document.size(); ++split) {
      // The second size is the whole document length, so after the first `split` bytes everything
      // left arrives in one piece.
      EXPECT_EQ(events_of(c.document, {}, {split, c.document.size()}), fed) << c.name << ", split at " << split;
    }
  }
}

TEST(XmlReader, NestingIsLimitedAndErrorsRepeat) {
  std::string deep;
  // Four nested opens against a limit of 3: the first three are reported, and the error is at byte
  // 9, where the fourth three-byte tag starts.
  for (int i = 0; i < 4; ++i) deep += "<a>";
  EXPECT_EQ(events_of(deep, {.max_depth = 3}),
            (Events{"<a>", "<a>", "<a>", "ERR elements nested deeper than 3 at byte 9"}));

  // Empty tags open nothing, so they do not count.
  EXPECT_EQ(events_of("<a><b/><b/></a>", {.max_depth = 1}), (Events{"<a>", "<b/>", "<b/>", "</a>"}));

  // A million open elements fail at the default limit, with the reader's memory bounded by it.
  std::string hostile;
  for (int i = 0; i < 1'000'000; ++i) hostile += "<a>";
  XmlReader reader(hostile);
  std::expected<std::optional<XmlEvent>, XmlError> event;
  // Each `next` gives an event, an empty optional at the end, or an error; the loop stops on
  // either of the last two.
  while ((event = reader.next()) && *event) {
  }
  ASSERT_FALSE(event.has_value());
  EXPECT_EQ(event.error().message, "elements nested deeper than 256");
  EXPECT_EQ(reader.depth(), 256u);
  // Once the reader has failed, later calls keep returning the same error.
  auto again = reader.next();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), event.error());
}

TEST(XmlReader, AttributeValuesComeAsTextOrAreSkippedWhenAReferenceCannotBeResolved) {
  // In the expected events, an attribute error's offset points at the offending reference. In the
  // third case, byte 13 is the "&" that starts "&nbsp;", and in the "A&B" case, byte 7 is the bare
  // "&".
  const struct {
    const char* document;
    const char* event;
  } cases[] = {
      {R"(<t:ItemId Id="A&amp;B" ChangeKey='&lt;&gt;&quot;&apos;'/>)", R"(<t:ItemId Id=[A&B] ChangeKey=[<>"']/>)"},
      {R"(<a v="&#65;&#x42;&#x1F4E7;&#233;" w="&amp;amp;" x=""/>)", "<a v=[AB\xF0\x9F\x93\xA7\xC3\xA9] w=[&amp;] x=[]/>"},
      // Only the value holding the reference is skipped: the attributes around it are read.
      {R"(<a b="1" v="x&nbsp;y" c="2"/>)", "<a b=[1] !undefined entity &nbsp; in the value of attribute v at byte 13 c=[2]/>"},
      {R"(<a v="A&B"/>)", "<a !malformed reference in the value of attribute v at byte 7/>"},
      {R"(<a v="&amp"/>)", "<a !malformed reference in the value of attribute v at byte 6/>"},
      {R"(<a v="&#0;" w="&#xD800;" x="&#x110000;" y="&#X41;" z="&;"/>)",
       "<a !malformed reference in the value of attribute v at byte 6 !malformed reference in the value of attribute w "
       "at byte 15 !malformed reference in the value of attribute x at byte 28 !malformed reference in the value of "
       "attribute y at byte 43 !malformed reference in the value of attribute z at byte 54/>"},
      {R"(<a v="&averyveryverylongname;"/>)", "<a !undefined entity &averyveryverylongname; in the value of attribute v at byte 6/>"},
  };
  // Each case is also fed byte by byte, so a reference cut across pieces must still yield the same
  // value or the same error.
  for (const auto& c : cases) {
    EXPECT_EQ(events_of(c.document), Events{c.event}) << c.document;
    EXPECT_EQ(events_of(c.document, {}, {1}), Events{c.event}) << c.document << ", byte by byte";
  }
}

TEST(XmlText, DecodesPredefinedEntitiesAndCharacterReferencesOnlyAndLocalNames) {
  const struct {
    const char* raw;
    const char* text;
  } cases[] = {
      {"a &amp; b &lt;c&gt; &quot;&apos;", "a & b <c> \"'"},
      {"&#65;&#x42;&#x1F4E7;&#233;", "AB\xF0\x9F\x93\xA7\xC3\xA9"},
      {"&big; &#0; &#xD800; &#x110000; &#X41; &#; &", "&big; &#0; &#xD800; &#x110000; &#X41; &#; &"},
      {"&amp;amp;", "&amp;"},
      {"& then far away ;", "& then far away ;"},
  };
  // Only the five predefined entities and well-formed character references are decoded. Unknown
  // entities, out-of-range or malformed references and a bare "&" are kept as written.
  for (const auto& c : cases) EXPECT_EQ(xml_decode_text(c.raw), c.text) << c.raw;

  // Both quote kinds are escaped, as well as "<", ">" and "&".
  EXPECT_EQ(xml_escape("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;");
  // `xml_local_name` keeps what follows the last colon, so "a:b:c" gives "c", and a name without a
  // prefix comes back unchanged.
  EXPECT_EQ(xml_local_name("t:ItemId"), "ItemId");
  EXPECT_EQ(xml_local_name("ItemId"), "ItemId");
  EXPECT_EQ(xml_local_name("a:b:c"), "c");
}

}  // namespace
}  // namespace plumeroute
