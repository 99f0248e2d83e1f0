// The Zimbra connector against the fake Zimbra server: the exact SearchRequest envelope and REST
// requests it sends, the listing's reading of message elements, streamed and posted raw
// messages, the token's escaping and refusal, and every error text.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <fmt/format.h>

#include "connectors/zimbra_stream.h"
#include "core/log.h"
#include "fakes/fake_soap.h"

namespace plumeroute {
namespace {

using fakes::FakeResponse;
using fakes::FakeZimbra;

// This is item 257 of the fixture mailbox. Later tests compare downloaded bytes with it, so its
// CRLF line ends must come back unchanged.
const std::string kMessage = "From: ann@z.example\r\nSubject: hello\r\n\r\nBody\r\n";

// The envelope the server must receive for `escaped_token`, byte for byte.
std::string search_envelope(const std::string& escaped_token) {
  // This envelope is compared with the request body as one whole string, so every newline and
  // indentation space is part of what the connector must send. The token sits in the SOAP header,
  // and the query is always the inbox.
  return "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\">\n"
         "  <soap:Header>\n"
         "    <context xmlns=\"urn:zimbra\">\n"
         "      <authToken>" + escaped_token + "</authToken>\n"
         "    </context>\n"
         "  </soap:Header>\n"
         "  <soap:Body>\n"
         "    <SearchRequest xmlns=\"urn:zimbraMail\" types=\"message\">\n"
         "      <query>in:inbox</query>\n"
         "    </SearchRequest>\n"
         "  </soap:Body>\n"
         "</soap:Envelope>";
}

// Wraps a text answer in the SOAP 1.2 content type the connector sends, so scripted listing
// answers look like the real server's.
FakeResponse soap(int status, std::string body) {
  auto response = FakeResponse::text(status, std::move(body));
  response.content_type = "application/soap+xml; charset=utf-8";
  return response;
}

// Returns the ids of a listing in the order the connector returned them.
std::vector<std::string> ids_of(const std::vector<MigrationItem>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id);
  return ids;
}

// Mailboxes in the fake are keyed by auth token, so choosing a token chooses the mailbox the
// connector sees.
class ZimbraStreamTest : public ::testing::Test {
 protected:
  // The "tok" mailbox holds two messages, 257 and 258, which most tests list, open or count.
  ZimbraStreamTest() { zimbra.add_mailbox("tok", {{"257", kMessage}, {"258", "Subject: two\r\n\r\n2\r\n"}}); }

  // A client without layers: every answer reaches the connector as the server sent it.
  ZimbraStream stream(std::string token = "tok") { return ZimbraStream(HttpClient{}, zimbra.url(), std::move(token)); }

  // List requests reach the fake at /service/soap; downloads and uploads reach it at /home/~/INBOX
  // on the same server.
  FakeZimbra zimbra;
};

TEST_F(ZimbraStreamTest, ListsTheInboxWithOneSearchRequest) {
  LogCapture log;
  // Trash is excluded, yet the envelope below is unchanged: the search query stays in:inbox.
  auto listed = stream().list_items({"Trash"});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // Each message becomes Zimbra_Item_<id>.eml, with the message id as its item id, in the order
  // the server returned them.
  EXPECT_EQ(*listed, (Listing{.items = {{"Zimbra_Item_257.eml", "257", {}}, {"Zimbra_Item_258.eml", "258", {}}}}));

  const auto requests = zimbra.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/service/soap");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/soap+xml; charset=utf-8");
  // For the search, the token travels only inside the envelope: there is no Authorization header
  // and no cookie.
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(requests[0].body, search_envelope("tok"));
  EXPECT_EQ(log.messages("zimbra_stream"), std::vector<std::string>{"Fetching real Zimbra items via SearchRequest SOAP API"});
}

TEST_F(ZimbraStreamTest, OnlyTheFirstPageTheServerReturnsIsListed) {
  std::vector<fakes::FakeZimbraMessage> many;
  // Twelve messages are more than the fake returns in one answer.
  for (int i = 0; i < 12; ++i) many.push_back({"", "Subject: " + std::to_string(i) + "\r\n\r\n"});
  zimbra.add_mailbox("big", many);
  auto listed = stream("big").list_items({});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // Ten messages come back and only one request was made, so the connector does not ask for
  // further pages.
  EXPECT_EQ(listed->items.size(), 10u);
  EXPECT_EQ(zimbra.server().request_count(), 1u);
}

TEST_F(ZimbraStreamTest, ListingAnswers) {
  struct Case {
    const char* what;
    FakeResponse answer;
    std::vector<std::string> ids;
  };
  // A SOAP fault inside a 2xx answer is read like any other body. It holds no m elements, so the
  // listing succeeds and is empty instead of failing.
  const Case cases[] = {
      {"m and z:m count, mp does not; every id attribute is an item",
       soap(200, R"(<r xmlns:z="urn:zimbraMail"><m id="1"/><z:m id="2" l="2"></z:m><mp id="3"/><m x="y" id="4" id="5"/><c id="6"/></r>)"),
       {"1", "2", "4", "5"}},
      {"the id is taken as text, references resolved", soap(200, R"(<r><m id="a&amp;b"/><m id='q&#x21;'/></r>)"),
       {"a&b", "q!"}},
      {"an id that is not UTF-8 is skipped", soap(200, "<r><m id=\"\xFF\xFE\"/><m id=\"ok\"/></r>"), {"ok"}},
      {"a malformed attribute is skipped, the next one read", soap(200, R"(<r><m id=1 id="7"/></r>)"), {"7"}},
      {"a fault with a 2xx status lists nothing",
       soap(200, R"(<soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope"><soap:Body><soap:Fault/></soap:Body></soap:Envelope>)"),
       {}},
      {"an answer without messages lists nothing", soap(200, R"(<SearchResponse more="0"/>)"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The search request in this case gets the scripted answer instead of the fake's own result.
    zimbra.script("POST", "/service/soap", {c.answer});
    auto listed = stream().list_items({});
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(ids_of(listed->items), c.ids);
    // None of these answers is malformed, so each listing is complete and carries no cut_short
    // reason.
    EXPECT_EQ(listed->cut_short, std::nullopt);
    // The name is built from the id as read, with entities resolved, so "a&b" gives
    // Zimbra_Item_a&b.eml.
    for (const auto& item : listed->items) EXPECT_EQ(item.name, "Zimbra_Item_" + item.id + ".eml");
  }
}

// A malformed answer keeps the messages before the fault, and says that the list is incomplete
// and why; the fault is logged as well.
TEST_F(ZimbraStreamTest, AMalformedAnswerKeepsWhatCameBeforeTheFaultAndIsCutShort) {
  using Fault = fakes::FakeListingFault;
  // Three messages, so a fault placed after the first shows which messages survive.
  zimbra.add_mailbox("three", {{"1", kMessage}, {"2", kMessage}, {"3", kMessage}});
  const struct {
    const char* what;
    std::optional<Fault> fault;
    std::optional<FakeResponse> answer;
    std::vector<std::string> ids;
    const char* reason;
  } cases[] = {
      {"cut off", Fault{Fault::Kind::cut, 1}, {}, {"1"}, "XML parsing error: tag of element <m> cut off"},
      {"10,000 deep", Fault{Fault::Kind::deep, 1}, {}, {"1"}, "XML parsing error: elements nested deeper than"},
      {"a stray end tag", {}, soap(200, R"(<r><m id="1"/><m id="2"></m><m id="3"></x></r>)"), {"1", "2", "3"},
       "XML parsing error: end tag </x> does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty fault clears the previous case's fault, so the stray-end-tag case gets only its
    // scripted answer.
    zimbra.set_search_fault(c.fault);
    // The stray </x> closes <m id="3">. All three ids come before the mismatch, so all three are
    // kept.
    if (c.answer) zimbra.script("POST", "/service/soap", {*c.answer});
    LogCapture log;
    auto listed = stream("three").list_items({});
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(ids_of(listed->items), c.ids);
    ASSERT_TRUE(listed->cut_short);
    // Only the start of the reason is checked; the rest, such as the depth limit's number, is not.
    EXPECT_TRUE(listed->cut_short->starts_with(c.reason)) << *listed->cut_short;
    const auto records = log.records();
    // The second record is the error line, and its message is exactly the cut_short reason.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].level, LogLevel::error);
    EXPECT_EQ(records[1].target, "zimbra_stream");
    EXPECT_EQ(records[1].message, *listed->cut_short);
  }
}

TEST_F(ZimbraStreamTest, SearchErrors) {
  // A failing status fails the listing, with the status, the reason phrase and the body verbatim.
  zimbra.script("POST", "/service/soap", {FakeResponse::text(503, "maintenance")});
  auto unavailable = stream().list_items({});
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error(), "Zimbra SearchRequest failed (HTTP 503 Service Unavailable): maintenance");

  // An unknown token: the server's fault, status and whole body.
  auto unknown = stream("stale").list_items({});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().starts_with("Zimbra SearchRequest failed (HTTP 500 Internal Server Error): <soap:Envelope"))
      << unknown.error();
  EXPECT_NE(unknown.error().find("service.AUTH_REQUIRED"), std::string::npos);

  // Port 1 on loopback refuses the connection. Only a non-empty error is required, since its text
  // comes from the transport.
  auto refused = ZimbraStream(HttpClient{}, "http://127.0.0.1:1/service/soap", "tok").list_items({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().empty());
}

// The token is XML-escaped in the envelope and sent as it is in the cookie, which it can be
// whenever every byte is a cookie-octet (RFC 6265).
TEST_F(ZimbraStreamTest, TheTokenIsEscapedInTheEnvelopeAndSentAsItIsInTheCookie) {
  // Every byte here is a cookie-octet, but <, >, & and ' are special in XML. The envelope must
  // escape them while the cookie carries them raw.
  const std::string odd = "0_a<b>&c'!#$%()*+-./:=?@[]^`{|}~";
  zimbra.add_mailbox(odd, {{"9", kMessage}});
  auto listed = stream(odd).list_items({});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(ids_of(listed->items), std::vector<std::string>{"9"});
  // The escaped form uses &lt;, &gt;, &amp; and &apos;; every other byte stays as it is.
  EXPECT_EQ(zimbra.server().requests().back().body, search_envelope("0_a&lt;b&gt;&amp;c&apos;!#$%()*+-./:=?@[]^`{|}~"));
  auto opened = stream(odd).open_item("9");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // The download sends the token unescaped in a ZM_AUTH_TOKEN cookie.
  EXPECT_EQ(zimbra.server().requests().back().header("Cookie"), "ZM_AUTH_TOKEN=" + odd);
}

// A token holding a byte that a cookie value cannot carry would end the cookie header, add a
// cookie or be read otherwise: every operation refuses it, naming the kind of byte, before any
// request.
TEST_F(ZimbraStreamTest, ATokenThatNoCookieCanCarryIsRefusedBeforeAnyRequest) {
  // A line break is named the same way whether it is \r\n, \n or \r alone. DEL (0x7F) counts as a
  // control character, and any byte above 0x7F counts as non-ASCII.
  const struct {
    std::string token;
    const char* what;
  } cases[] = {
      {"tok;ZM_ADMIN_AUTH_TOKEN=x", "a semicolon"},
      {"tok\r\nX-Injected: 1", "a line break"},
      {"tok\n", "a line break"},
      {"tok\r", "a line break"},
      {std::string("t\0k", 3), "a NUL"},
      {"t\tk", "a control character"},
      {"tok\x7F", "a control character"},
      {"t k", "a space"},
      {"\"tok\"", "a double quote"},
      {"tok,ZM_ADMIN_AUTH_TOKEN=x", "a comma"},
      {"to\\k", "a backslash"},
      {"t\xC3\xA9k", "a non-ASCII byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    // A mailbox exists for each token, so a refusal cannot come from the server not knowing the
    // token.
    zimbra.add_mailbox(c.token, {{"257", kMessage}});
    zimbra.server().clear_requests();
    const std::string refusal =
        fmt::format("Zimbra auth token refused: it holds {}, which cannot be sent in a cookie", c.what);
    // One connector serves all three calls, so the refusal must hold for each operation, not only
    // the first.
    auto s = stream(c.token);
    const auto listed_with = s.list_items({});
    const auto opened_with = s.open_item("257");
    const auto uploaded_with = s.upload_item({"a.eml", "1", {}}, make_memory_stream(kMessage), "skip");
    // The fake saw no request at all, so the check runs before anything is sent.
    EXPECT_EQ(zimbra.server().request_count(), 0u);
    // A success is mapped to a word that can never equal the refusal, so it fails the comparison.
    EXPECT_EQ(listed_with ? "listed" : listed_with.error(), refusal);
    EXPECT_EQ(opened_with ? "opened" : opened_with.error(), refusal);
    EXPECT_EQ(uploaded_with ? *uploaded_with : uploaded_with.error(), refusal);
  }
}

TEST(ZimbraRestBase, FromTheSoapEndpoint) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://z.example/service/soap", "https://z.example"},
      {"https://z.example/service/admin/soap", "https://z.example"},
      {"https://z.example/service/soap/", "https://z.example"},
      {"https://z.example//service/soap//", "https://z.example"},
      {"https://z.example/zimbra/service/soap", "https://z.example/zimbra"},
      {"https://z.example/service/soap/service/soap", "https://z.example"},
      {"https://z.example", "https://z.example"},
      {"/service/soap", ""},
  };
  // The REST base is the endpoint with a trailing /service/soap or /service/admin/soap removed,
  // stray slashes included, and any path before it kept, as with /zimbra. A repeated suffix is
  // removed entirely, an endpoint without the suffix is kept whole, and a bare path leaves an
  // empty base.
  for (const auto& [endpoint, base] : cases) EXPECT_EQ(zimbra_rest_base(endpoint), base) << endpoint;
}

TEST_F(ZimbraStreamTest, OpensARawMessage) {
  LogCapture log;
  auto opened = stream().open_item("257");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // The raw message comes back byte for byte, CRLF line ends included.
  EXPECT_EQ(read_all(**opened), kMessage);
  const auto requests = zimbra.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/home/~/INBOX/257");
  EXPECT_EQ(requests[0].query, "fmt=raw");
  EXPECT_EQ(requests[0].header("Cookie"), "ZM_AUTH_TOKEN=tok");
  // Downloads authenticate by cookie alone.
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  // The log line names the REST path that was requested.
  EXPECT_EQ(log.messages("zimbra_stream"),
            std::vector<std::string>{"Streaming Zimbra item 257 via REST API (/home/~/INBOX/257)"});
}

// The message is handed on as it arrives: its first piece is there while the server still
// holds back the rest.
TEST_F(ZimbraStreamTest, TheDownloadStreams) {
  // The server's producer waits on this promise after its first piece, so the rest cannot arrive
  // until the test releases it.
  std::promise<void> release;
  auto released = release.get_future().share();
  FakeResponse answer;
  answer.content_type = "message/rfc822";
  // The producer stops if a write fails. It waits at most ten seconds, so a connector that buffers
  // the whole body fails the first-piece check below instead of hanging the test.
  answer.produce_body = [released](const FakeResponse::BodyWriter& write) {
    if (!write("Subject: first piece\r\n")) return false;
    (void)released.wait_for(std::chrono::seconds{10});
    return write("\r\nthe rest\r\n");
  };
  // The next GET under /home/ gets this slow answer instead of the stored message.
  zimbra.script("GET", "/home/", {answer});
  auto opened = stream().open_item("257");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // This read must return while the producer is still waiting, which shows the connector did not
  // read the body to its end before handing it on.
  auto first = (*opened)->next_chunk();
  // Releasing right after the read lets the producer finish the body for the read below.
  release.set_value();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(***first, "Subject: first piece\r\n");
  // The first piece has already been taken, so only the rest remains.
  EXPECT_EQ(read_all(**opened), "\r\nthe rest\r\n");
}

TEST_F(ZimbraStreamTest, OpenErrors) {
  // No message 999 exists. The error carries the status and reason phrase but no body.
  auto missing = stream().open_item("999");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Zimbra REST Fetch failed: 404 Not Found");

  auto unauthorised = stream("wrong").open_item("257");
  ASSERT_FALSE(unauthorised.has_value());
  EXPECT_EQ(unauthorised.error(), "Zimbra REST Fetch failed: 401 Unauthorized");

  // A body cut short ends the stream with an error, never as a shorter message.
  zimbra.script("GET", "/home/", {FakeResponse{.status = 200, .body = std::string(10'000, 'm'), .truncate_body = true}});
  auto cut = stream().open_item("257");
  ASSERT_TRUE(cut.has_value()) << cut.error();
  EXPECT_FALSE(read_all(**cut).has_value());

  // An id from the server stays in its path segment.
  zimbra.server().clear_requests();
  (void)stream().open_item("../../service/admin?x#y");
  // The slashes, ? and # in the id are percent-encoded, so the id stays one segment under INBOX
  // and the fmt=raw query is left alone.
  EXPECT_EQ(zimbra.server().requests().back().path, "/home/~/INBOX/..%2F..%2Fservice%2Fadmin%3Fx%23y");
  EXPECT_EQ(zimbra.server().requests().back().query, "fmt=raw");
}

TEST_F(ZimbraStreamTest, UploadsARawMessageWhateverTheConflictMode) {
  // The conflict mode has no effect on the request: each mode posts the message as a new item.
  for (const std::string mode : {"skip", "overwrite", "keepBoth"}) {
    SCOPED_TRACE(mode);
    zimbra.server().clear_requests();
    LogCapture log;
    const std::string message = "Subject: " + mode + "\r\n\r\nbody\r\n";
    auto uploaded = stream().upload_item({"Zimbra_Item_1.eml", "1", {}}, make_memory_stream(message), mode);
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error();
    EXPECT_EQ(*uploaded, "Zimbra_Success");
    const auto requests = zimbra.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/home/~/INBOX");
    EXPECT_EQ(requests[0].query, "fmt=raw");
    // The body is posted as message/rfc822 exactly as read, and the answer is the constant text
    // Zimbra_Success.
    EXPECT_EQ(requests[0].header("Content-Type"), "message/rfc822");
    EXPECT_EQ(requests[0].header("Cookie"), "ZM_AUTH_TOKEN=tok");
    EXPECT_EQ(requests[0].body, message);
    EXPECT_EQ(log.messages("zimbra_stream"),
              std::vector<std::string>{"Uploading to Zimbra via REST /home/~/INBOX for Zimbra_Item_1.eml"});
  }
  const auto inbox = zimbra.inbox("tok");
  // Two fixture messages plus one per mode make five, so no upload replaced another.
  ASSERT_EQ(inbox.size(), 5u);
  EXPECT_EQ(inbox.back().mime, "Subject: keepBoth\r\n\r\nbody\r\n");
}

TEST_F(ZimbraStreamTest, UploadErrors) {
  // An empty message is still posted, as an empty body. The fake answers 400, and the error
  // carries the status and reason phrase only.
  auto empty = stream().upload_item({"e.eml", "e", {}}, make_memory_stream(""), "skip");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "Zimbra REST Upload failed: 400 Bad Request");
  EXPECT_EQ(zimbra.server().requests().back().body, "");

  // The fake does not know this token, so the upload is answered with 401.
  auto unauthorised = stream("wrong").upload_item({"a.eml", "a", {}}, make_memory_stream(kMessage), "skip");
  ASSERT_FALSE(unauthorised.has_value());
  EXPECT_EQ(unauthorised.error(), "Zimbra REST Upload failed: 401 Unauthorized");

  // A stream that fails ends the upload before any request.
  struct Broken final : ByteStream {
    Next next_chunk() override { return std::unexpected(std::string("source lost")); }
    std::pair<std::size_t, std::optional<std::size_t>> size_hint() const override { return {0, std::nullopt}; }
  };
  zimbra.server().clear_requests();
  auto broken = stream().upload_item({"b.eml", "b", {}}, std::make_unique<Broken>(), "skip");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "source lost");
  // The content is read in full before posting, so the stream's error is returned and nothing
  // reached the server.
  EXPECT_EQ(zimbra.server().request_count(), 0u);
}

}  // namespace
}  // namespace plumeroute
