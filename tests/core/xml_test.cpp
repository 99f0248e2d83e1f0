#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/xml_reader.h"

namespace plumeroute {
namespace {

// Every event of a document in a compact form: "<name a=[v] !error>" for a start tag (one entry
// per attribute, raw value in brackets, a malformed attribute as "!" and its error), "<name/>" for
// an empty tag, "</name>", "T[text]", "C[cdata]", "#[comment]", and the reader's error last as
// "ERR message at byte n".
std::vector<std::string> events_of(std::string_view document, XmlReaderOptions options = {}) {
  std::vector<std::string> out;
  XmlReader reader(document, options);
  for (int guard = 0; guard < 1000; ++guard) {
    auto event = reader.next();
    if (!event) {
      out.push_back("ERR " + event.error().to_string());
      return out;
    }
    if (!*event) return out;
    const XmlEvent& e = **event;
    std::string line;
    switch (e.kind) {
      case XmlEventKind::start_tag:
      case XmlEventKind::empty_tag: {
        line = "<" + std::string(e.name);
        auto attributes = e.attributes();
        while (auto attribute = attributes.next()) {
          if (*attribute) {
            line += " " + std::string((*attribute)->name) + "=[" + std::string((*attribute)->value) + "]";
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
  return out;
}

using Events = std::vector<std::string>;

TEST(XmlReader, DocumentsGiveTheirTokensOrTheirFirstError) {
  const struct {
    const char* name;
    std::string document;
    Events expected;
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
      {"entities stay unexpanded in text and attributes; a DOCTYPE with an entity is skipped",
       "<!DOCTYPE r [<!ENTITY big \"lots]>\"> <!ENTITY ext SYSTEM \"file:///etc/passwd\">]>"
       "<r a=\"&amp;&big;\">&big;&ext;&lt;&#65;</r>",
       {"<r a=[&amp;&big;]>", "T[&big;&ext;&lt;&#65;]", "</r>"}},
      {"CDATA and comments keep markup-like content; a processing instruction inside is skipped",
       "<r><![CDATA[<a>&amp;]]]]><!-- <b> -- --><?pi x?>t</r>",
       {"<r>", "C[<a>&amp;]]]", "#[ <b> -- ]", "T[t]", "</r>"}},
      {"end tags may carry white space before >", "<a><b></b  ></a\n>", {"<a>", "<b>", "</b>", "</a>"}},
      {"a byte order mark is skipped; an empty document has no events", "\xEF\xBB\xBF", {}},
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
      {"a cut CDATA section", "<a><![CDATA[x]]", {"<a>", "ERR CDATA section cut off by the end of the document at byte 3"}},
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
  for (const auto& c : cases) EXPECT_EQ(events_of(c.document), c.expected) << c.name;
}

TEST(XmlReader, NestingIsLimitedAndErrorsRepeat) {
  std::string deep;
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
  while ((event = reader.next()) && *event) {
  }
  ASSERT_FALSE(event.has_value());
  EXPECT_EQ(event.error().message, "elements nested deeper than 256");
  EXPECT_EQ(reader.depth(), 256u);
  auto again = reader.next();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), event.error());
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
  for (const auto& c : cases) EXPECT_EQ(xml_decode_text(c.raw), c.text) << c.raw;

  EXPECT_EQ(xml_escape("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;");
  EXPECT_EQ(xml_local_name("t:ItemId"), "ItemId");
  EXPECT_EQ(xml_local_name("ItemId"), "ItemId");
  EXPECT_EQ(xml_local_name("a:b:c"), "c");
}

}  // namespace
}  // namespace plumeroute
