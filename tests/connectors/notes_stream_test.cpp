// The HCL Domino connector against the fake Domino REST data API: the exact addresses and
// headers it sends, the listing's tolerance of odd entries, streamed documents, posted Memos,
// and every error text.
#include <gtest/gtest.h>

#include "connectors/notes_stream.h"
#include "core/log.h"
#include "fakes/fake_domino.h"

namespace plumeroute {
namespace {

using fakes::FakeDomino;
using fakes::FakeResponse;
using json = nlohmann::ordered_json;

// Each test gets a fresh fake server, and every connector the test builds talks to that server.
class NotesStreamTest : public ::testing::Test {
 protected:
  // Only mail.nsf exists, so a connector aimed at any other database gets the fake's 404, which
  // UploadErrors relies on.
  NotesStreamTest() { domino.add_database("mail.nsf"); }

  // A client without layers: every answer reaches the connector as the server sent it.
  NotesStream stream(std::string server = {}, std::string database = "mail.nsf", std::string token = "tok") {
    // An empty server string stands for the fake's own address. Tests pass a server to add stray
    // slashes or to aim at a port where nothing listens.
    return NotesStream(HttpClient{}, server.empty() ? domino.url() : server, std::move(database), std::move(token));
  }

  // The fake accepts only the bearer token "tok", so a connector built with any other token is
  // answered with 401.
  FakeDomino domino{"tok"};
};

TEST_F(NotesStreamTest, ListsTheAllViewInOrder) {
  domino.add_document("mail.nsf", {{"Subject", "one"}}, "0A1B");
  domino.add_document("mail.nsf", {{"Subject", "two"}}, "FF00");
  LogCapture log;
  // The trailing slashes and the excluded Trash folder change nothing in the request: the path
  // below is still rooted at /mail.nsf, and the query names no folder.
  auto items = stream(domino.url() + "//").list_items({"Trash"});
  ASSERT_TRUE(items.has_value()) << items.error();
  // Items come in the view's order. Each is named Notes_Doc_<unid>.json with the unid as its id,
  // so 0A1B becomes Notes_Doc_0A1B.json.
  EXPECT_EQ(*items, (Listing{.items = {{"Notes_Doc_0A1B.json", "0A1B", {}}, {"Notes_Doc_FF00.json", "FF00", {}}}}));

  const auto requests = domino.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/mail.nsf/api/data/collections/name/($All)");
  // One request with count=100 is the whole listing; no further page is asked for.
  EXPECT_EQ(requests[0].query, "count=100");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  // The log line joins the server string as given with "/mail.nsf". The two extra slashes
  // therefore show here, although the request path above has none.
  EXPECT_EQ(log.messages("notes_stream"),
            std::vector<std::string>{"Fetching real Domino REST API items from " + domino.url() + "///mail.nsf"});
}

// A listing that is not an array, or whose entries lack a text @unid, still succeeds. Only a
// failing status fails, and its text carries the status, the reason phrase and the body verbatim.
TEST_F(NotesStreamTest, ListingAnswers) {
  struct Case {
    const char* what;
    FakeResponse answer;
    // Either the ids expected in order, or the exact error text.
    std::expected<std::vector<std::string>, std::string> ids;
  };
  // In the 599 case the status has no reason phrase, so the text reads <unknown status code>. The
  // empty body leaves the text ending in ": ".
  const Case cases[] = {
      {"an object, not an array", FakeResponse::json(200, R"({"@unid":"A1"})"), std::vector<std::string>{}},
      {"entries without a text @unid are left out",
       FakeResponse::json(200, R"([{"@unid":"A1"},{"@noteid":2},{"@unid":7},"B2",null,{"@unid":"C3"}])"),
       std::vector<std::string>{"A1", "C3"}},
      {"an empty view", FakeResponse::json(200, "[]"), std::vector<std::string>{}},
      {"a 500 with its body", FakeResponse::text(500, "view index broken"),
       std::unexpected("Domino REST API failed (HTTP 500 Internal Server Error): view index broken")},
      {"a 403", FakeResponse::json(403, R"({"message":"no access"})"),
       std::unexpected(R"(Domino REST API failed (HTTP 403 Forbidden): {"message":"no access"})")},
      {"a code without a reason phrase", FakeResponse::text(599, ""),
       std::unexpected("Domino REST API failed (HTTP 599 <unknown status code>): ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The view request in this case gets the scripted answer instead of the fake's own listing.
    domino.script("GET", "($All)", {c.answer});
    auto items = stream().list_items({});
    // The connector's error is printed only when there is one, so a mismatch shows what the
    // connector said.
    ASSERT_EQ(items.has_value(), c.ids.has_value()) << (items ? "" : items.error());
    if (!c.ids) {
      EXPECT_EQ(items.error(), c.ids.error());
      continue;
    }
    std::vector<std::string> ids;
    for (const auto& item : items->items) ids.push_back(item.id);
    EXPECT_EQ(ids, *c.ids);
  }
}

// A 200 whose body is not JSON fails with the decoder's message. A dropped connection or a refused
// port only has to fail with some text, since that wording comes from the transport.
TEST_F(NotesStreamTest, ListingThatIsNotJsonOrNeverArrives) {
  domino.script("GET", "($All)", {FakeResponse::text(200, "<html>login</html>")});
  auto garbled = stream().list_items({});
  ASSERT_FALSE(garbled.has_value());
  EXPECT_TRUE(garbled.error().starts_with("error decoding response body: ")) << garbled.error();

  domino.script("GET", "($All)", {FakeResponse{.drop_connection = true}});
  auto dropped = stream().list_items({});
  ASSERT_FALSE(dropped.has_value());
  EXPECT_FALSE(dropped.error().empty());

  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused.
  auto refused = stream("http://127.0.0.1:1").list_items({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().empty());
}

TEST_F(NotesStreamTest, OpensADocumentAsTheServerSendsIt) {
  // A non-ASCII subject and a 100,000-byte body check that the document is passed on whole,
  // neither cut nor re-encoded.
  domino.add_document("mail.nsf", {{"Subject", "caf\xC3\xA9"}, {"Body", std::string(100'000, 'x')}}, "0A1B");
  LogCapture log;
  auto opened = stream().open_item("0A1B");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto bytes = read_all(**opened);
  ASSERT_TRUE(bytes.has_value());
  // The streamed bytes equal the fake's own serialisation of the stored document, so the connector
  // hands on the body it received without rewriting it.
  EXPECT_EQ(*bytes, domino.documents("mail.nsf")[0].dump());
  const auto requests = domino.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/mail.nsf/api/data/documents/unid/0A1B");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_TRUE(log.contains("Streaming Domino Document via REST API (UNID: 0A1B)"));
}

TEST_F(NotesStreamTest, OpenErrors) {
  // No document has been added yet, so the unid is unknown. Unlike the listing, the error carries
  // the status and reason phrase but not the body.
  auto missing = stream().open_item("0A1B");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Domino Document fetch failed: 404 Not Found");

  auto unauthorised = stream({}, "mail.nsf", "wrong").open_item("0A1B");
  ASSERT_FALSE(unauthorised.has_value());
  EXPECT_EQ(unauthorised.error(), "Domino Document fetch failed: 401 Unauthorized");

  // A body cut short ends the stream with an error, never as a shorter document.
  domino.add_document("mail.nsf", {{"Body", std::string(10'000, 'y')}}, "CUT");
  // The scripted answer starts as a 200 and then breaks off. Opening succeeds, and the failure
  // shows only when the body is read.
  domino.script("GET", "/CUT", {FakeResponse{.status = 200, .body = std::string(10'000, 'y'), .truncate_body = true}});
  auto cut = stream().open_item("CUT");
  ASSERT_TRUE(cut.has_value()) << cut.error();
  EXPECT_FALSE(read_all(**cut).has_value());
}

TEST_F(NotesStreamTest, AnIdFromTheServerStaysInItsPathSegment) {
  (void)stream().open_item("../names.nsf/x?y#z");
  const auto requests = domino.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  // The slash, question mark and hash are percent-encoded, so the id cannot reach names.nsf or
  // start a query or fragment; the dots stay as they are.
  EXPECT_EQ(requests[0].path, "/mail.nsf/api/data/documents/unid/..%2Fnames.nsf%2Fx%3Fy%23z");
  EXPECT_EQ(requests[0].query, "");
}

TEST_F(NotesStreamTest, UploadsAMemoWhateverTheConflictMode) {
  // The conflict mode does not change the request: every mode posts a new Memo.
  for (const std::string mode : {"skip", "overwrite", "keepBoth"}) {
    SCOPED_TRACE(mode);
    // Only this mode's request is kept, so requests[0] below is its POST.
    domino.server().clear_requests();
    const std::string document = R"({"Subject":"hello )" + mode + R"("})";
    LogCapture log;
    auto uploaded = stream().upload_item({"Notes_Doc_1.json", "1", {}}, make_memory_stream(document), mode);
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error();
    EXPECT_EQ(*uploaded, "Domino_Success");
    const auto requests = domino.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/mail.nsf/api/data/documents");
    // The form is named in the query string; the body is sent exactly as read.
    EXPECT_EQ(requests[0].query, "form=Memo");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(requests[0].body, document);
    EXPECT_EQ(log.messages("notes_stream"), std::vector<std::string>{"Uploading to Domino via REST API for Notes_Doc_1.json"});
  }
  // Each of the three posts added a document and none replaced another, so the last document holds
  // the keepBoth subject and the Memo form.
  const auto stored = domino.documents("mail.nsf");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[2]["Subject"], "hello keepBoth");
  EXPECT_EQ(stored[2]["@form"], "Memo");
}

TEST_F(NotesStreamTest, UploadErrors) {
  // Content that is not a document goes out unchanged; the server's refusal is the error.
  const std::string mime = "From: a@x.org\r\nSubject: hi\r\n\r\nbody\r\n";
  // The MIME text reaches the server byte for byte. The connector reports the server's 400 with
  // its reason phrase and JSON body.
  auto refused = stream().upload_item({"a.eml", "a", {}}, make_memory_stream(mime), "skip");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            R"(Domino REST API Upload failed (HTTP 400 Bad Request): {"status":400,"message":"The body is not a JSON object"})");
  EXPECT_EQ(domino.server().requests().back().body, mime);

  // Empty content is still posted, as an empty body. Only the failure is checked, since its text
  // comes from the server.
  auto empty = stream().upload_item({"e.json", "e", {}}, make_memory_stream(""), "skip");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(domino.server().requests().back().body, "");

  // A stream that fails ends the upload before any request.
  struct Broken final : ByteStream {
    Next next_chunk() override { return std::unexpected(std::string("source lost")); }
    std::pair<std::size_t, std::optional<std::size_t>> size_hint() const override { return {0, std::nullopt}; }
  };
  domino.server().clear_requests();
  auto broken = stream().upload_item({"b.json", "b", {}}, std::make_unique<Broken>(), "skip");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "source lost");
  // The content is read in full before posting: the stream's own error comes back, and the server
  // saw nothing.
  EXPECT_EQ(domino.server().request_count(), 0u);

  // The database other.nsf was never added, so the fake answers 404 and names the database in the
  // body.
  auto unknown = stream("", "other.nsf").upload_item({"d.json", "d", {}}, make_memory_stream("{}"), "skip");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(),
            R"(Domino REST API Upload failed (HTTP 404 Not Found): {"status":404,"message":"Database other.nsf not found"})");
}

}  // namespace
}  // namespace plumeroute
