// The Exchange Web Services connector against the fake EWS, which takes only the exact envelopes
// (and Basic credentials) a real server would: listing, download, upload, and every error text.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/exchange_stream.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/log.h"
#include "fakes/fake_soap.h"

namespace plumeroute {
namespace {

using fakes::FakeEws;
using fakes::FakeEwsItem;
using fakes::FakeResponse;

// The colon and space in the password show that the Basic pair is built as typed, with nothing
// escaped.
constexpr const char* kAdmin = "admin@corp.example";
constexpr const char* kPassword = "pa:ss word";

// A message with CRLF line ends, 8-bit bytes and a NUL, as it must arrive: byte for byte.
const std::string kMime = std::string("From: a@corp.example\r\nSubject: =?utf-8?q?caf=C3=A9?=\r\n\r\nBody \xC3\xA9\xFF") +
                          '\0' + "end\r\n";

// Each test gets a fresh fake EWS and fake clock; stream() and plain_stream() build connectors
// against it, and sent() returns every request the fake has recorded so far.
class ExchangeTest : public ::testing::Test {
 protected:
  // The connector as the engine builds it: throttle and retry layers on a FakeClock.
  std::unique_ptr<ExchangeStream> stream(std::optional<std::string> password = kPassword) {
    // A nullopt password is passed on as is; a later test shows it signs in with an empty
    // password.
    return std::make_unique<ExchangeStream>(build_http_client(clock), ews.url(), kAdmin, std::move(password));
  }
  // The same without layers, so that a 5xx answer reaches the connector at the first send.
  std::unique_ptr<ExchangeStream> plain_stream() {
    return std::make_unique<ExchangeStream>(HttpClient{}, ews.url(), kAdmin, kPassword);
  }
  std::vector<fakes::RecordedRequest> sent() { return ews.server().requests(); }

  FakeEws ews{kAdmin, kPassword};
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

// Wraps bytes as a one-shot content stream for upload_item.
std::unique_ptr<ByteStream> stream_of(std::string bytes) { return make_memory_stream(std::move(bytes)); }

// A 200 GetItem answer whose response message holds `inside`.
FakeResponse get_item_answer(const std::string& inside) {
  // Not a full EWS answer: just enough structure for the reader to find the response message and
  // the MimeContent inside it.
  return FakeResponse::text(200, "<s:Envelope><s:Body><m:GetItemResponseMessage ResponseClass=\"Success\">" + inside +
                                     "</m:GetItemResponseMessage></s:Body></s:Envelope>");
}

// The suffix is kept only on an exact, case-sensitive match at the very end, so lowercase or a
// trailing slash after it gets a second suffix. Otherwise all trailing slashes are stripped before
// /EWS/Exchange.asmx is added, and an empty URL yields the suffix alone.
TEST(ExchangeEndpoint, SuffixIsKeptOrAppendedAfterTrailingSlashes) {
  const struct {
    const char* typed;
    const char* endpoint;
  } cases[] = {
      {"https://mail.corp.example/EWS/Exchange.asmx", "https://mail.corp.example/EWS/Exchange.asmx"},
      {"https://mail.corp.example", "https://mail.corp.example/EWS/Exchange.asmx"},
      {"https://mail.corp.example/", "https://mail.corp.example/EWS/Exchange.asmx"},
      {"https://mail.corp.example///", "https://mail.corp.example/EWS/Exchange.asmx"},
      {"https://mail.corp.example/ews/exchange.asmx", "https://mail.corp.example/ews/exchange.asmx/EWS/Exchange.asmx"},
      {"https://mail.corp.example/EWS/Exchange.asmx/", "https://mail.corp.example/EWS/Exchange.asmx/EWS/Exchange.asmx"},
      {"", "/EWS/Exchange.asmx"},
  };
  for (const auto& c : cases) EXPECT_EQ(ews_endpoint(c.typed), c.endpoint) << c.typed;
}

TEST(ExchangeEnvelopes, ExactTextsWithTheIdEscapedAsAnAttributeValue) {
  // The envelopes are compared character for character, indentation and the newline after the XML
  // declaration included, so these texts must change with the templates.
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
      "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\" "
      "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
      "  <soap:Header>\n"
      "    <t:RequestServerVersion Version=\"Exchange2013\"/>\n"
      "  </soap:Header>\n"
      "  <soap:Body>\n";
  const std::string tail =
      "  </soap:Body>\n"
      "</soap:Envelope>";
  EXPECT_EQ(ews_find_item_envelope(), head +
                                          "    <m:FindItem Traversal=\"Shallow\">\n"
                                          "      <m:ItemShape>\n"
                                          "        <t:BaseShape>IdOnly</t:BaseShape>\n"
                                          "        <t:AdditionalProperties>\n"
                                          "          <t:FieldURI FieldURI=\"item:Subject\"/>\n"
                                          "        </t:AdditionalProperties>\n"
                                          "      </m:ItemShape>\n"
                                          "      <m:ParentFolderIds>\n"
                                          "        <t:DistinguishedFolderId Id=\"inbox\"/>\n"
                                          "      </m:ParentFolderIds>\n"
                                          "    </m:FindItem>\n" +
                                          tail);
  // The id is escaped for a double-quoted attribute: all five markup characters become entities,
  // while + / = stay as they are.
  EXPECT_EQ(ews_get_item_envelope("AA+/=\"<&'>"), head +
                                                      "    <m:GetItem>\n"
                                                      "      <m:ItemShape>\n"
                                                      "        <t:BaseShape>IdOnly</t:BaseShape>\n"
                                                      "        <t:IncludeMimeContent>true</t:IncludeMimeContent>\n"
                                                      "      </m:ItemShape>\n"
                                                      "      <m:ItemIds>\n"
                                                      "        <t:ItemId Id=\"AA+/=&quot;&lt;&amp;&apos;&gt;\"/>\n"
                                                      "      </m:ItemIds>\n"
                                                      "    </m:GetItem>\n" +
                                                      tail);
  // CreateItem places the already base64-encoded MIME text unchanged inside MimeContent.
  EXPECT_EQ(ews_create_item_envelope("SGk="), head +
                                                  "    <m:CreateItem MessageDisposition=\"SaveOnly\">\n"
                                                  "      <m:SavedItemFolderId>\n"
                                                  "        <t:DistinguishedFolderId Id=\"inbox\"/>\n"
                                                  "      </m:SavedItemFolderId>\n"
                                                  "      <m:Items>\n"
                                                  "        <t:Message>\n"
                                                  "          <t:MimeContent CharacterSet=\"UTF-8\">SGk=</t:MimeContent>\n"
                                                  "        </t:Message>\n"
                                                  "      </m:Items>\n"
                                                  "    </m:CreateItem>\n" +
                                                  tail);
}

// Only a response message with ResponseClass Error counts, so Success and Warning give none. The
// first error wins; its MessageText is trimmed with references and CDATA resolved, MessageXml is
// ignored, a missing code or text is empty, and a cut answer is read up to the cut. Text with no
// markup gives none.
TEST(ExchangeResponseError, FirstErrorMessageWithCodeAndTextAsText) {
  const struct {
    const char* answer;
    std::optional<std::pair<const char*, const char*>> error;
  } cases[] = {
      {R"(<s:Envelope><s:Body><m:GetItemResponse><m:ResponseMessages>
            <m:GetItemResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode>
            </m:GetItemResponseMessage></m:ResponseMessages></m:GetItemResponse></s:Body></s:Envelope>)",
       std::nullopt},
      {R"(<m:FindItemResponseMessage ResponseClass="Warning"><m:MessageText>partial</m:MessageText>
            <m:ResponseCode>ErrorBatchProcessingStopped</m:ResponseCode></m:FindItemResponseMessage>)",
       std::nullopt},
      {R"(<r><m:CreateItemResponseMessage ResponseClass="Error">
            <m:MessageText> Can&apos;t &lt;save&gt; <![CDATA[<now>]]> </m:MessageText>
            <m:ResponseCode>ErrorQuotaExceeded</m:ResponseCode>
            <m:MessageXml><t:Value Name="x">ignored</t:Value></m:MessageXml>
          </m:CreateItemResponseMessage>
          <m:CreateItemResponseMessage ResponseClass="Error"><m:ResponseCode>Second</m:ResponseCode>
          </m:CreateItemResponseMessage></r>)",
       std::pair{"ErrorQuotaExceeded", "Can't <save> <now>"}},
      {R"(<ResponseMessage ResponseClass="Error"/>)", std::pair{"", ""}},
      // Read up to the fault of a cut answer.
      {R"(<m:GetItemResponseMessage ResponseClass="Error"><m:ResponseCode>ErrorItemNotFound</m:ResponseCode><m:Mess)",
       std::pair{"ErrorItemNotFound", ""}},
      {"not xml at all", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = find_ews_response_error(c.answer);
    // Presence is asserted first, so the error fields are read only when both sides have one.
    ASSERT_EQ(found.has_value(), c.error.has_value()) << c.answer;
    if (found) {
      EXPECT_EQ(found->code, c.error->first);
      EXPECT_EQ(found->message, c.error->second);
    }
  }
}

TEST_F(ExchangeTest, ListsTheInboxInAnswerOrderWithTheIdsAsTextAndFreshNumbering) {
  ews.add_item({"AAMkAD+/1=", "x"});
  ews.add_item({"AAMkAD&2", "y"});
  ews.add_item({"AAMkAD3", "z"});
  LogCapture logs;
  auto connector = stream();
  for (int call = 0; call < 2; ++call) {
    // The folder names passed do not reach the request: its body is the fixed inbox FindItem
    // envelope checked below.
    const auto listed = connector->list_items({"Inbox", "Sent"});
    ASSERT_TRUE(listed) << listed.error();
    // Items keep the answer's order and are named Exchange_Item_N.eml by position, numbering from
    // 0 again on each call; the ids come back as plain text, & and + included.
    EXPECT_EQ(*listed, (Listing{.items = {{"Exchange_Item_0.eml", "AAMkAD+/1=", {}},
                                          {"Exchange_Item_1.eml", "AAMkAD&2", {}},
                                          {"Exchange_Item_2.eml", "AAMkAD3", {}}}}));
  }
  const auto requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/EWS/Exchange.asmx");
  EXPECT_EQ(requests[0].header("Content-Type"), "text/xml; charset=utf-8");
  // The Basic value encodes user:password exactly as typed, the password's own colon and space
  // included.
  EXPECT_EQ(requests[0].header("Authorization"), "Basic " + base64_encode("admin@corp.example:pa:ss word"));
  EXPECT_FALSE(requests[0].header("SOAPAction"));
  EXPECT_EQ(requests[0].body, ews_find_item_envelope());
  // One log line per list call, under the target exchange_stream.
  EXPECT_EQ(logs.messages("exchange_stream"),
            std::vector<std::string>(2, "Fetching real EWS item list via SOAP FindItem for: admin@corp.example"));
}

TEST_F(ExchangeTest, ListingAnswersOfEveryShape) {
  // Lists with a fresh connector and returns only the ids, also checking that no listing was cut
  // short.
  const auto list = [&]() {
    auto listed = stream()->list_items({});
    EXPECT_TRUE(listed) << listed.error();
    std::vector<std::string> ids;
    if (listed) {
      EXPECT_EQ(listed->cut_short, std::nullopt);
      for (const auto& item : listed->items) ids.push_back(item.id);
    }
    return ids;
  };
  EXPECT_TRUE(list().empty());  // an empty inbox is no error

  for (const char* id : {"a1", "a2", "a3"}) ews.add_item({id, "m"});
  // The fake now writes the element as ItemId with no prefix, which is read the same way.
  ews.set_answer_style({.item_id_element = "ItemId"});
  EXPECT_EQ(list(), (std::vector<std::string>{"a1", "a2", "a3"}));

  // Only ItemId behind a colon or alone counts; only an attribute named exactly Id whose value
  // is UTF-8; malformed attributes are passed over.
  ews.script("FindItem", {FakeResponse::text(200, "<r><t:ItemId Id=\"p1\" ChangeKey=\"c\"/><MyItemId Id=\"no1\"/>"
                                                  "<t:ParentItemId Id=\"no2\"/><x:y:ItemId Id=\"p2\"/>"
                                                  "<t:ItemId id=\"no3\" Id=\"p3\"/><ItemId Id=\"\xFF\"/>"
                                                  "<ItemId broken Id=\"p4\" Id=\"p5\"></ItemId><ItemId/></r>")});
  // Skipped: MyItemId, ParentItemId, a lowercase id attribute and a value that is not UTF-8.
  // x:y:ItemId counts, the malformed element still gives both of its Id values, and an ItemId with
  // no Id adds nothing.
  EXPECT_EQ(list(), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5"}));
}

// An answer that breaks off keeps the items before the fault, and says that the list is
// incomplete and why; the fault is logged as well.
TEST_F(ExchangeTest, AListingAnswerThatBreaksOffKeepsItsItemsAndIsCutShort) {
  using Fault = fakes::FakeListingFault;
  for (const char* id : {"a1", "a2", "a3"}) ews.add_item({id, "m"});
  const struct {
    Fault fault;
    std::vector<std::string> ids;
    const char* reason;
  } cases[] = {
      {{Fault::Kind::cut, 2}, {"a1", "a2"}, "XML parsing error: tag of element <t:ItemI> cut off"},
      {{Fault::Kind::cut, 0}, {}, "XML parsing error: tag of element <t:ItemI> cut off"},
      {{Fault::Kind::deep, 1}, {"a1"}, "XML parsing error: elements nested deeper than"},
  };
  // The fault's number is how many items precede it, and exactly those items are kept: cut stops
  // inside a tag, while deep nests elements past the reader's limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids.size());
    ews.set_answer_style({.listing_fault = c.fault});
    LogCapture logs;
    const auto listed = stream()->list_items({});
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> ids;
    for (const auto& item : listed->items) ids.push_back(item.id);
    EXPECT_EQ(ids, c.ids);
    ASSERT_TRUE(listed->cut_short);
    EXPECT_TRUE(listed->cut_short->starts_with(c.reason)) << *listed->cut_short;
    const auto records = logs.records();
    // The first record is the listing line; the second is the error, whose text equals cut_short.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].level, LogLevel::error);
    EXPECT_EQ(records[1].target, "exchange_stream");
    EXPECT_EQ(records[1].message, *listed->cut_short);
  }
}

TEST_F(ExchangeTest, ListingFailures) {
  ews.add_item({"a1", "m"});
  const std::string fault = FakeEws::soap_fault("The request failed schema validation.").body;
  ews.script("FindItem", {FakeEws::error_answer("FindItem", "ErrorAccessDenied", "Access is denied. Check credentials.")});
  // An EWS error inside a 200 answer is reported as its code, then its message.
  EXPECT_EQ(stream()->list_items({}).error(), "EWS FindItem failed: ErrorAccessDenied: Access is denied. Check credentials.");
  // A 401 names its status, and the empty body follows the colon.
  EXPECT_EQ(stream("wrong")->list_items({}).error(), "EWS FindItem failed (HTTP 401 Unauthorized): ");
  ews.script("FindItem", {FakeEws::soap_fault("The request failed schema validation.")});
  // plain_stream has no retry layer, so the scripted 500 reaches the connector at the first send
  // and its body is quoted whole.
  EXPECT_EQ(plain_stream()->list_items({}).error(), "EWS FindItem failed (HTTP 500 Internal Server Error): " + fault);
  ews.script("FindItem", {FakeResponse{.status = 200, .body = "<r><t:ItemId Id=\"a\"/></r>", .truncate_body = true}});
  // Unlike XML that breaks off, a transfer that breaks fails the whole listing.
  EXPECT_FALSE(plain_stream()->list_items({}).error().empty());
  const auto down = ExchangeStream(HttpClient{}, "http://127.0.0.1:1", kAdmin, kPassword).list_items({});
  ASSERT_FALSE(down);
  EXPECT_FALSE(down.error().empty());
}

TEST_F(ExchangeTest, EndpointAndCredentialsAsTheRequestCarriesThem) {
  ews.add_item({"a1", "m"});
  // Trailing slashes on the typed URL are stripped before the suffix, so the request still lands
  // on /EWS/Exchange.asmx.
  ASSERT_TRUE(ExchangeStream(HttpClient{}, ews.server().base_url() + "//", kAdmin, kPassword).list_items({}));
  // A missing password signs in as the user name with an empty password: the server refuses it.
  EXPECT_EQ(stream(std::nullopt)->list_items({}).error(), "EWS FindItem failed (HTTP 401 Unauthorized): ");
  const auto requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/EWS/Exchange.asmx");
  // The empty password still leaves a colon after the user name.
  EXPECT_EQ(requests[1].header("Authorization"), "Basic " + base64_encode("admin@corp.example:"));
}

TEST_F(ExchangeTest, OpensAnItemAsItsExactBytesInOneChunk) {
  ews.add_item({"AAMk+/=", kMime});
  ews.add_item({"q\"<&'>", "odd id"});
  LogCapture logs;
  auto connector = stream();
  auto opened = connector->open_item("AAMk+/=");
  ASSERT_TRUE(opened) << opened.error();
  auto& content = **opened;
  // Before reading, the opened item promises exactly one chunk; after it, none.
  EXPECT_EQ(content.size_hint(), (std::pair<std::size_t, std::optional<std::size_t>>{1, 1}));
  auto chunk = content.next_chunk();
  ASSERT_TRUE(chunk && *chunk && **chunk);
  // The bytes arrive unchanged: CRLF, the 8-bit bytes and the NUL in kMime.
  EXPECT_EQ(***chunk, kMime);
  EXPECT_EQ(content.size_hint(), (std::pair<std::size_t, std::optional<std::size_t>>{0, 0}));
  // After the single chunk the stream ends with an empty optional, not an error.
  EXPECT_EQ(content.next_chunk(), ByteStream::Next{std::nullopt});
  EXPECT_EQ(sent().back().body, ews_get_item_envelope("AAMk+/="));
  EXPECT_EQ(logs.messages("exchange_stream"),
            std::vector<std::string>{"Streaming Exchange Item AAMk+/= via EWS GetItem (IncludeMimeContent)"});

  // An id with markup characters travels escaped and is found.
  auto odd = connector->open_item("q\"<&'>");
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(read_all(**odd), "odd id");
  EXPECT_NE(sent().back().body.find("Id=\"q&quot;&lt;&amp;&apos;&gt;\""), std::string::npos);

  // A message larger than what the streamed answer holds back at once arrives whole.
  std::string big;
  // Builds at least 3 << 20 bytes (3 MiB) of numbered CRLF lines, each with a two-byte character,
  // so the base64 answer spans many read pieces.
  for (int line = 0; big.size() < (3u << 20); ++line) big += "Line " + std::to_string(line) + " \xC3\xA9\r\n";
  ews.add_item({"big", big});
  auto large = connector->open_item("big");
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ(read_all(**large), big);

  // The bare start tag serves when the charset one is absent.
  ews.set_answer_style({.mime_start_tag = "<t:MimeContent>"});
  auto bare = connector->open_item("AAMk+/=");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(read_all(**bare), kMime);
}

TEST_F(ExchangeTest, ListedIdsOpenTheirItems) {
  // Ids with markup characters are listed as plain text and must open their items again.
  ews.add_item({"A&B", "first"});
  ews.add_item({"x<y>\"z'", "second"});
  auto connector = stream();
  const auto listed = connector->list_items({});
  ASSERT_TRUE(listed) << listed.error();
  const auto& items = listed->items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, "A&B");
  EXPECT_EQ(items[1].id, "x<y>\"z'");
  // The fake looks the id up as the GetItem request's markup says it, references resolved.
  for (const auto& [item, mime] : {std::pair{items[0], "first"}, std::pair{items[1], "second"}}) {
    auto opened = connector->open_item(item.id);
    ASSERT_TRUE(opened) << item.id << ": " << opened.error();
    EXPECT_EQ(read_all(**opened), mime);
  }
  // The first GetItem request carries the listed A&B as A&amp;B in the attribute.
  EXPECT_NE(sent()[1].body.find("<t:ItemId Id=\"A&amp;B\"/>"), std::string::npos) << sent()[1].body;
}

// The fake places each decoy before the real element. The reader must pass over comments and CDATA
// holding the exact start tag, for both start-tag forms.
TEST_F(ExchangeTest, OpenTakesTheMimeContentElementNotMarkupThatLooksLikeIt) {
  ews.add_item({"a1", kMime});
  const char* decoys[] = {
      R"(<!-- <t:MimeContent CharacterSet="UTF-8">Zm9v</t:MimeContent> -->)",
      "<!-- <t:MimeContent>Zm9v</t:MimeContent> -->",
      R"(<t:Subject><![CDATA[<t:MimeContent CharacterSet="UTF-8">Zm9v</t:MimeContent>]]></t:Subject>)",
      "<t:Subject><![CDATA[<t:MimeContent>Zm9v</t:MimeContent>]]></t:Subject>",
  };
  for (const char* start_tag : {R"(<t:MimeContent CharacterSet="UTF-8">)", "<t:MimeContent>"}) {
    for (const char* decoy : decoys) {
      ews.set_answer_style({.mime_start_tag = start_tag, .before_mime = decoy});
      auto opened = stream()->open_item("a1");
      ASSERT_TRUE(opened) << decoy << start_tag << ": " << opened.error();
      EXPECT_EQ(read_all(**opened), kMime) << decoy << start_tag;
    }
  }
}

TEST_F(ExchangeTest, OpenDecodesContentThatArrivesInSmallPieces) {
  // The base64 text split by a CDATA section and a character reference, the answer sent 3 bytes
  // at a time.
  const std::string base64 = base64_encode(kMime);
  // The base64 text is split three ways: the first 10 characters plain, the next 20 inside CDATA,
  // the 31st as a decimal character reference, and the rest plain. The reader must join them
  // before decoding.
  const std::string content = base64.substr(0, 10) + "<![CDATA[" + base64.substr(10, 20) + "]]>&#" +
                              std::to_string(static_cast<int>(base64[30])) + ";" + base64.substr(31);
  // in_pieces sends the answer 3 bytes at a time, so tags, CDATA markers and the reference are
  // split across reads.
  ews.script("GetItem", {FakeEws::in_pieces(get_item_answer("<t:MimeContent>" + content + "</t:MimeContent>"), 3)});
  // The item exists under its id, but the scripted answer supplies the content returned.
  ews.add_item({"a1", "unused"});
  auto opened = stream()->open_item("a1");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(read_all(**opened), kMime);
}

TEST_F(ExchangeTest, OpenFailures) {
  ews.add_item({"a1", kMime});
  // Uses plain_stream, so error answers are not retried and reach the connector as sent.
  const auto open_error = [&](const std::string& id) {
    auto opened = plain_stream()->open_item(id);
    return opened ? std::string("(opened)") : opened.error();
  };
  EXPECT_EQ(open_error("missing"),
            "EWS GetItem failed: ErrorItemNotFound: The specified object was not found in the store.");

  // A charset other than UTF-8 in the start tag is not recognized, so the content counts as
  // absent.
  ews.set_answer_style({.mime_start_tag = R"(<t:MimeContent CharacterSet="ISO-8859-1">)"});
  EXPECT_EQ(open_error("a1"), "MimeContent not found in EWS response");

  // Base64 broken into 76-character lines is rejected at the first line break, offset 76.
  ews.set_answer_style({.mime_line_length = 76});
  EXPECT_EQ(open_error("a1"), "Base64 decode error: Invalid symbol 13, offset 76.");

  ews.set_answer_style({});
  const struct {
    std::string mime;
    std::string error;
  } cases[] = {
      {R"(<t:MimeContent CharacterSet="UTF-8">SGk</t:MimeContent>)", "Base64 decode error: Invalid padding"},
      // An answer that is not well-formed says where it breaks.
      {R"(<t:MimeContent CharacterSet="UTF-8">SGk=<t:MimeContent>SGk=</t:MimeContent>)",
       "EWS GetItem failed: unreadable answer: end tag </m:GetItemResponseMessage> does not match the open element "
       "<t:MimeContent> at byte 145"},
      {R"(<t:MimeContent CharacterSet="UTF-8">SGk=)",
       "EWS GetItem failed: unreadable answer: end tag </m:GetItemResponseMessage> does not match the open element "
       "<t:MimeContent> at byte 110"},
      {"<t:Message/>", "MimeContent not found in EWS response"},
  };
  // The byte in each unreadable-answer error is where the mismatched end tag starts. The answer
  // prefix is 70 bytes, and the open element with its text adds 40, giving 110; the second case
  // adds 35 more for 145.
  for (const auto& c : cases) {
    ews.script("GetItem", {get_item_answer(c.mime)});
    EXPECT_EQ(open_error("a1"), c.error) << c.mime;
  }

  // An error answer too deeply nested to be read before its text comes says so.
  std::string nested;
  // 10,000 nested elements pass the reader's depth limit of 256 well before the MessageText.
  for (int i = 0; i < 10'000; ++i) nested += "<t:Value>";
  ews.script("GetItem", {FakeResponse::text(200, "<s:Envelope><s:Body><m:GetItemResponseMessage ResponseClass=\"Error\">" +
                                                     nested + "<m:MessageText>deep</m:MessageText>")});
  // The 68-byte prefix holds three open elements and each <t:Value> is 9 bytes, so the 254th,
  // which would open element 257, starts at 68 + 253 × 9 = 2345.
  EXPECT_EQ(open_error("a1"), "EWS GetItem failed: unreadable answer: elements nested deeper than 256 at byte 2345");

  // An answer cut off while it streams in fails with the transfer's error.
  FakeResponse cut = get_item_answer(R"(<t:MimeContent CharacterSet="UTF-8">)" + base64_encode(kMime) + "</t:MimeContent>");
  cut.truncate_body = true;
  ews.script("GetItem", {cut});
  const std::string cut_error = open_error("a1");
  EXPECT_NE(cut_error, "(opened)");
  EXPECT_FALSE(cut_error.starts_with("MimeContent") || cut_error.starts_with("Base64")) << cut_error;

  EXPECT_EQ(stream("wrong")->open_item("a1").error(), "EWS GetItem failed (HTTP 401 Unauthorized): ");
  ews.script("GetItem", {FakeEws::soap_fault("The request failed schema validation.")});
  // A 500 SOAP fault is reported with its status and its whole body.
  EXPECT_EQ(open_error("a1"), "EWS GetItem failed (HTTP 500 Internal Server Error): " +
                                  FakeEws::soap_fault("The request failed schema validation.").body);
}

// Each answer read whole, byte by byte, and in two pieces split at every byte.
TEST(GetItemReader, TakesTheElementsCharacterDataHoweverTheAnswerArrives) {
  std::string deep;
  // With r and the response message open, the 255th <x> would be element 257; it starts at 51 +
  // 254 × 3 = 813, the byte in the error below.
  for (int i = 0; i < 300; ++i) deep += "<x>";
  // The first MimeContent with CharacterSet exactly UTF-8, in either quote style, wins over bare
  // ones anywhere; otherwise the first bare t:MimeContent is used. An error response message seen
  // before or around the element fails the read, and one after it does not.
  const struct {
    const char* what;
    std::string answer;
    std::string result;  // the message, or "error: " and the error text
  } cases[] = {
      {"the charset element", R"(<r><t:MimeContent CharacterSet="UTF-8">QUJD</t:MimeContent></r>)", "ABC"},
      {"the bare element", "<r><t:MimeContent>QUJD</t:MimeContent></r>", "ABC"},
      {"the first charset element wins wherever a bare one is",
       R"(<r><t:MimeContent>YmFyZQ==</t:MimeContent><t:MimeContent CharacterSet='UTF-8'>c2V0</t:MimeContent>)"
       R"(<t:MimeContent>YmFyZQ==</t:MimeContent><t:MimeContent CharacterSet="UTF-8">Zm9v</t:MimeContent></r>)",
       "set"},
      {"markup in a comment or a CDATA section is not the element",
       R"(<r><!-- <t:MimeContent CharacterSet="UTF-8">Zm9v</t:MimeContent> -->)"
       R"(<x><![CDATA[<t:MimeContent CharacterSet="UTF-8">Zm9v</t:MimeContent>]]></x><t:MimeContent>QUJD</t:MimeContent></r>)",
       "ABC"},
      {"text, CDATA and references make the content; comments and child elements do not",
       "<r><t:MimeContent>QU<![CDATA[JD]]>&#x51;<!-- Zm9v -->UJ&#68;<x>Zm9v</x></t:MimeContent></r>", "ABCABC"},
      {"an empty element is an empty message", R"(<r><t:MimeContent CharacterSet="UTF-8"/><t:MimeContent>QUJD</t:MimeContent></r>)",
       ""},
      {"another character set, prefix or attribute is not the element",
       R"(<r><t:MimeContent CharacterSet="utf-8">QUJD</t:MimeContent><m:MimeContent>QUJD</m:MimeContent>)"
       R"(<t:MimeContent CharacterSet="UTF-8" Extra="1">QUJD</t:MimeContent><t:MimeContent bad>QUJD</t:MimeContent></r>)",
       "error: MimeContent not found in EWS response"},
      {"no answer at all", "", "error: MimeContent not found in EWS response"},
      {"content that is not base64", "<r><t:MimeContent>SGk</t:MimeContent></r>",
       "error: Base64 decode error: Invalid padding"},
      {"an error reported before the element",
       R"(<r><m:GetItemResponseMessage ResponseClass="Error"><m:MessageText> Not &amp; found </m:MessageText>)"
       R"(<m:ResponseCode>ErrorItemNotFound</m:ResponseCode></m:GetItemResponseMessage><t:MimeContent>QUJD</t:MimeContent></r>)",
       "error: EWS GetItem failed: ErrorItemNotFound: Not & found"},
      {"an error around the element",
       R"(<r><m:GetItemResponseMessage ResponseClass="Error"><m:ResponseCode>ErrorCorruptData</m:ResponseCode>)"
       R"(<t:MimeContent>QUJD</t:MimeContent><m:MessageText>late</m:MessageText></m:GetItemResponseMessage></r>)",
       "error: EWS GetItem failed: ErrorCorruptData: "},
      {"an error after the element does not count",
       R"(<r><t:MimeContent>QUJD</t:MimeContent><m:GetItemResponseMessage ResponseClass="Error"/></r>)", "ABC"},
      {"an error too deeply nested to be read",
       R"(<r><m:GetItemResponseMessage ResponseClass="Error">)" + deep + "<m:MessageText>gone",
       "error: EWS GetItem failed: unreadable answer: elements nested deeper than 256 at byte 813"},
      {"an answer that breaks after the element",
       "<r><t:MimeContent>QUJD</t:MimeContent></x>",
       "error: EWS GetItem failed: unreadable answer: end tag </x> does not match the open element <r> at byte 38"},
      {"an answer cut inside the element", R"(<r><t:MimeContent CharacterSet="UTF-8">QUJD)",
       "error: EWS GetItem failed: unreadable answer: element <t:MimeContent> is not closed at the end of the document at "
           "byte 43"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Uses a fresh reader per call: feed takes the pieces in order and finish gives the decoded
    // message or the error text.
    const auto read = [&](std::vector<std::string_view> pieces) {
      GetItemReader reader;
      for (const auto piece : pieces) reader.feed(piece);
      auto message = reader.finish();
      return message ? *message : "error: " + message.error();
    };
    const std::string_view answer = c.answer;
    EXPECT_EQ(read({answer}), c.result);
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < answer.size(); ++i) bytes.push_back(answer.substr(i, 1));
    EXPECT_EQ(read(bytes), c.result) << "byte by byte";
    // Splits at every position, including 0 and the full length where one piece is empty; equal
    // results show the reader's state carries across feed calls.
    for (std::size_t split = 0; split <= answer.size(); ++split) {
      EXPECT_EQ(read({answer.substr(0, split), answer.substr(split)}), c.result) << "split at " << split;
    }
  }
}

// Each conflict mode sends the same CreateItem, and the fake keeps all three copies.
TEST_F(ExchangeTest, UploadsTheWholeMessageIntoTheInboxWhateverTheConflictMode) {
  LogCapture logs;
  auto connector = stream();
  for (const char* mode : {"skip", "overwrite", "keepBoth"}) {
    const auto uploaded = connector->upload_item({"Mail 1.eml", "id-1", {}}, stream_of(kMime), mode);
    ASSERT_TRUE(uploaded) << uploaded.error();
    EXPECT_EQ(*uploaded, "Exchange_Success");
  }
  const auto inbox = ews.inbox();
  ASSERT_EQ(inbox.size(), 3u);
  for (const auto& item : inbox) EXPECT_EQ(item.mime, kMime);
  // Every body is the envelope holding the whole message base64-encoded, byte for byte including
  // the NUL.
  for (const auto& request : sent()) EXPECT_EQ(request.body, ews_create_item_envelope(base64_encode(kMime)));
  EXPECT_EQ(logs.messages("exchange_stream"),
            std::vector<std::string>(3, "Uploading to Exchange via EWS CreateItem for Mail 1.eml"));

  // Content in many chunks is joined; empty content sends an empty MimeContent.
  ASSERT_TRUE(connector->upload_item({"n", "i", {}},
                                     std::make_unique<MemoryByteStream>(std::vector<Chunk>{
                                         make_chunk("ab"), make_chunk(""), make_chunk("c")}),
                                     "skip"));
  ASSERT_TRUE(connector->upload_item({"n", "i", {}}, stream_of(""), "skip"));
  EXPECT_NE(sent().back().body.find("<t:MimeContent CharacterSet=\"UTF-8\"></t:MimeContent>"), std::string::npos);
  // inbox()[3] and [4] are the two uploads after the three above.
  EXPECT_EQ(ews.inbox()[3].mime, "abc");
  EXPECT_EQ(ews.inbox()[4].mime, "");
}

// Fails with its error at the second chunk.
class FailingStream final : public ByteStream {
 public:
  Next next_chunk() override {
    if (calls_++ == 0) return std::optional<Chunk>{make_chunk("part")};
    return std::unexpected(std::string("source connection lost"));
  }
  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const override { return {0, std::nullopt}; }

 private:
  int calls_ = 0;
};

TEST_F(ExchangeTest, UploadFailures) {
  const MigrationItem item{"m.eml", "id", {}};
  // The source is read to its end before the request is built, and its error text is returned
  // unchanged.
  EXPECT_EQ(stream()->upload_item(item, std::make_unique<FailingStream>(), "skip").error(), "source connection lost");
  EXPECT_TRUE(sent().empty());  // nothing was sent

  EXPECT_EQ(stream("wrong")->upload_item(item, stream_of(kMime), "skip").error(),
            "EWS CreateItem failed (HTTP 401 Unauthorized): ");
  // A CreateItem error answer is reported as its code and message.
  ews.script("CreateItem", {FakeEws::error_answer("CreateItem", "ErrorQuotaExceeded", "The mailbox is full.")});
  EXPECT_EQ(stream()->upload_item(item, stream_of(kMime), "skip").error(),
            "EWS CreateItem failed: ErrorQuotaExceeded: The mailbox is full.");
  ews.script("CreateItem", {FakeResponse::text(404, "<html>gone</html>")});
  EXPECT_EQ(stream()->upload_item(item, stream_of(kMime), "skip").error(),
            "EWS CreateItem failed (HTTP 404 Not Found): <html>gone</html>");
  // None of the failed uploads left an item in the fake inbox.
  EXPECT_TRUE(ews.inbox().empty());
}

}  // namespace
}  // namespace plumeroute
