// Opening and uploading Google Workspace items: the download addresses and error texts as a
// table, Gmail's raw messages decoded byte for byte, Drive's resumable uploads assembled by the
// fake byte for byte, and JSON items with the members the service assigns removed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "connectors/gsuite_fixture.h"

namespace plumeroute {
namespace {

using fakes::FakeGoogleWorkspace;
using fakes::FakeResponse;
using json = nlohmann::ordered_json;

// Every byte value, then a long 8-bit text: an attachment as some clients send it unencoded.
std::string binary_message(std::size_t size) {
  // Headers end at the first CRLF CRLF, so everything after it is the body that the Gmail tests
  // compare byte for byte; the subject is an encoded word and stays as raw ASCII text.
  std::string message = "From: a@example.test\r\nSubject: =?utf-8?q?caf=C3=A9?=\r\nContent-Type: application/octet-stream\r\n\r\n";
  // Each of the 256 byte values appears once right after the headers, so a decoder that drops or
  // changes NUL, CR or high bytes changes the result.
  for (int i = 0; i < 256; ++i) message.push_back(static_cast<char>(i));
  while (message.size() < size) message += "\xC3\xA9t\xC3\xA9 \r\n\x00\xFF";
  // The filler is appended whole and then cut, so the result is exactly `size` bytes; at the sizes
  // used here (3000 and up) the full 256-byte run always survives the cut.
  message.resize(size);
  return message;
}

// A stream handing `bytes` out in pieces of `piece` bytes (the length is not known up front).
class PiecesStream final : public ByteStream {
 public:
  // With fail_at_end the stream hands out all its bytes and then reports an error instead of a
  // normal end; the upload tests use this to check that the source's own error text comes back
  // unchanged.
  PiecesStream(std::string bytes, std::size_t piece, bool fail_at_end = false)
      : bytes_(std::move(bytes)), piece_(piece), fail_(fail_at_end) {}
  Next next_chunk() override {
    // Both end branches set `ended`, so a test can see that an upload drained the stream even when
    // the upload then failed.
    if (at_ >= bytes_.size()) {
      *ended = true;
      if (fail_) return std::unexpected(std::string("source went away"));
      // An empty optional is the normal end of stream; an unexpected value is a read failure.
      return std::optional<Chunk>{};
    }
    // substr clamps at the end, so the last piece may be shorter: 5 bytes read in pieces of 70,001
    // give one 5-byte chunk.
    auto chunk = make_chunk(bytes_.substr(at_, piece_));
    // at_ may step past the size; the next call then sees at_ >= size and ends.
    at_ += piece_;
    return std::optional<Chunk>{std::move(chunk)};
  }
  // With a lower bound of 0 and no upper bound, the consumer cannot learn the length in advance,
  // which sends uploads down their streaming path.
  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const override { return {0, std::nullopt}; }
  // Set once the stream was read to its end; outlives the stream.
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);

 private:
  std::string bytes_;
  std::size_t piece_;
  bool fail_;
  std::size_t at_ = 0;
};

// Builds a deterministic pattern that differs between 4 KiB blocks, so a chunk placed at the wrong
// offset is caught: byte 0 is 0, byte 1 is 131, and byte 4096 is (4096*131 + 1) & 0xFF = 1.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return out;
}

class GsuiteTransfer : public GsuiteFixture {
 protected:
  void SetUp() override {
    GsuiteFixture::SetUp();
    // The open tests use these items: a plain file, a file with revision "2", an id that must be
    // percent-encoded, a folder whose media download is refused, and one item of each other kind.
    google.add_file({.id = "abc", .name = "a.pdf", .content = "%PDF-1.7 bytes"});
    google.add_file({.id = "F1", .name = "Budget.xlsx", .content = "now", .revisions = {{"2", "then"}}});
    google.add_file({.id = "odd/id?x", .name = "odd", .content = "odd content"});
    google.add_file({.id = "D", .name = "Folder", .mime_type = FakeGoogleWorkspace::kFolderType});
    google.add_message("18c2", "Subject: hi\r\n\r\nhello\r\n");
    google.add_event({{"id", "e1"}, {"summary", "Standup"}});
    google.add_contact({{"resourceName", "people/c42"}, {"names", {{{"displayName", "Bob"}}}}});
    // L1 is the only task list, and the insert test expects a task sent to @default to land in it.
    google.add_task_list("L1", "Tasks");
    google.add_task("L1", {{"id", "T9"}, {"title", "Buy milk"}});
  }

  // Opens and reads an item: its bytes, or the error text.
  std::expected<std::string, std::string> fetch(const std::string& id) {
    // open_item yields either the stream or an error text; the error passes through as it is, and
    // a stream is read to its end.
    auto stream = this->stream()->open_item(id);
    if (!stream) return std::unexpected(stream.error());
    return read_all(**stream);
  }

  std::expected<std::string, std::string> upload(const std::string& id, std::unique_ptr<ByteStream> content,
                                                 const std::string& name = "item", const std::string& mode = "skip") {
    // Every upload goes through the one `uploader`, so anything it learns across calls, such as
    // the Migration folder's id, carries over; the mode defaults to skip.
    return uploader->upload_item(MigrationItem{name, id, {}}, std::move(content), mode);
  }

  // stream() returns a new owned stream on each call, so only uploads made through this member
  // share state within a test.
  std::unique_ptr<GsuiteStream> uploader = stream();
};

TEST_F(GsuiteTransfer, OpenFetchesEachKindFromItsAddress) {
  struct Case {
    std::string id;
    std::optional<std::string> target;  // none: no request at all
    std::expected<std::string, std::string> result;
  };
  // The id prefix picks the API. A bare id and site_file:: are treated as Drive files. A task id
  // needs both list and task, and a version id needs both file and revision; a malformed one fails
  // with no request. Drive ids are percent-encoded in the path, and a contact is looked up under
  // people/.
  const Case cases[] = {
      {"task::L1::T9", "/tasks/v1/lists/L1/tasks/T9", json{{"id", "T9"}, {"title", "Buy milk"}}.dump()},
      {"task::L1", std::nullopt, std::unexpected(std::string("Invalid task ID format"))},
      {"email::18c2", "/gmail/v1/users/me/messages/18c2?format=raw", "Subject: hi\r\n\r\nhello\r\n"},
      {"file::abc", "/drive/v3/files/abc?alt=media", "%PDF-1.7 bytes"},
      {"abc", "/drive/v3/files/abc?alt=media", "%PDF-1.7 bytes"},
      {"site_file::abc", "/drive/v3/files/abc?alt=media", "%PDF-1.7 bytes"},
      {"file::odd/id?x", "/drive/v3/files/odd%2Fid%3Fx?alt=media", "odd content"},
      {"file_version::F1::2", "/drive/v3/files/F1/revisions/2?alt=media", "then"},
      {"file_version::F1", std::nullopt, std::unexpected(std::string("Invalid file version ID format"))},
      {"contact::c42", "/v1/people/c42?personFields=names,emailAddresses,phoneNumbers",
       json{{"resourceName", "people/c42"}, {"names", {{{"displayName", "Bob"}}}}}.dump()},
      {"calendar::e1", "/calendar/v3/calendars/primary/events/e1", json{{"id", "e1"}, {"summary", "Standup"}}.dump()},
      {"file::missing", "/drive/v3/files/missing?alt=media", std::unexpected(std::string("Google API error: 404 Not Found"))},
      {"file::D", "/drive/v3/files/D?alt=media", std::unexpected(std::string("Google API error: 403 Forbidden"))},
  };
  // Requests are cleared for each case, so targets() holds only this case's requests and at(0) is
  // its single request.
  for (const auto& c : cases) {
    google.server().clear_requests();
    EXPECT_EQ(fetch(c.id), c.result) << c.id;
    if (c.target) {
      EXPECT_EQ(targets(), std::vector<std::string>{*c.target}) << c.id;
      // Every download carries the fixture's bearer token.
      EXPECT_EQ(google.server().requests().at(0).header("Authorization"), "Bearer " + google.token());
    } else {
      EXPECT_TRUE(targets().empty()) << c.id;
    }
  }
  // An expired token is the service's refusal.
  EXPECT_EQ(stream_with_token("expired")->open_item("file::abc").error(), "Google API error: 401 Unauthorized");
}

// The fake serves the raw message as base64url, with or without '=' padding; both forms must
// decode to exactly the stored bytes.
TEST_F(GsuiteTransfer, GmailRawIsDecodedByteForByte) {
  const std::string small = binary_message(3000);
  const std::string big = binary_message(700'000);  // several pieces
  google.add_message("small", small);
  google.add_message("big", big);
  for (const bool padded : {false, true}) {
    google.set_raw_padding(padded);
    for (const auto& [id, bytes] : {std::pair{"small", &small}, std::pair{"big", &big}}) {
      auto opened = stream()->open_item(std::string("email::") + id);
      ASSERT_TRUE(opened) << opened.error();
      std::size_t chunks = 0;
      std::string received;
      // Reading stops at the end (an empty optional) or at an error (a false expected), so an
      // error would show up as a shortened `received`.
      for (auto next = (*opened)->next_chunk(); next && next->has_value(); next = (*opened)->next_chunk()) {
        ++chunks;
        received += ***next;
      }
      EXPECT_TRUE(received == *bytes) << id << " padded " << padded;
      // Only messages above 256 KiB may arrive in more than one chunk: the 3000-byte message comes
      // as one chunk, the 700,000-byte one as several.
      EXPECT_EQ(chunks > 1, received.size() > 256 * 1024) << id;
    }
  }

  // Answers without a usable raw message fail the item and name it.
  const std::pair<const char*, FakeResponse> broken[] = {
      {"no-raw", FakeResponse::json(200, R"({"id":"no-raw","payload":{}})")},
      {"not-text", FakeResponse::json(200, R"({"id":"not-text","raw":12})")},
      {"not-base64", FakeResponse::json(200, R"({"id":"not-base64","raw":"a+b/c***"})")},
      {"not-json", FakeResponse::text(200, "<html>")},
  };
  // Each route overrides the message GET for one id. A missing raw, a non-string raw, characters
  // outside base64url and a non-JSON answer all produce the same error, which names the id.
  for (const auto& [id, answer] : broken) {
    google.server().on("GET", std::string("/gmail/v1/users/me/messages/") + id, answer);
    EXPECT_EQ(fetch(std::string("email::") + id),
              std::unexpected("Gmail message " + std::string(id) +
                              " could not be read: the answer holds no base64url raw message"));
  }
}

TEST_F(GsuiteTransfer, DriveMediaStreamsAChunkedAnswerAndReportsACutOne) {
  // 3 << 20 is 3,145,728 bytes; the first producer sends them in 32 writes of up to 100,000 bytes
  // and declares no length.
  const std::string content = pattern(3 << 20);
  google.server().on("GET", "/drive/v3/files/chunked", [&](const fakes::RecordedRequest&) {
    FakeResponse answer{.status = 200};
    answer.produce_body = [&](const FakeResponse::BodyWriter& write) {
      for (std::size_t at = 0; at < content.size(); at += 100'000) {
        // A false from write means the reader has gone, so the producer stops and reports that.
        if (!write(std::string_view(content).substr(at, 100'000))) return false;
      }
      return true;
    };
    return answer;
  });
  google.server().on("GET", "/drive/v3/files/cut", [&](const fakes::RecordedRequest&) {
    FakeResponse answer{.status = 200};
    // A full length is declared, but only 1000 bytes follow before the producer returns false, so
    // the answer ends short of its declared length.
    answer.content_length = content.size();
    answer.produce_body = [&](const FakeResponse::BodyWriter& write) {
      write(std::string_view(content).substr(0, 1000));
      return false;
    };
    return answer;
  });
  const auto whole = fetch("file::chunked");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_TRUE(*whole == content);
  const auto cut = fetch("file::cut");
  ASSERT_FALSE(cut);
  // A short body must surface as a read error, never as a shorter file.
  EXPECT_TRUE(cut.error().starts_with("error reading response body")) << cut.error();
}

TEST_F(GsuiteTransfer, DriveFilesGoUpInChunksIntoTheMigrationFolder) {
  constexpr std::size_t kChunk = GsuiteStream::kUploadChunkSize;
  struct Case {
    std::string what;
    std::size_t size;
    bool known_length;  // one chunk in memory, or many small pieces (spooled beyond a chunk)
    std::vector<std::string> ranges;
  };
  // Each case lists the Content-Range of every chunk sent. An empty file is one request with total
  // 0. Otherwise the file goes as full kChunk chunks plus a remainder, each carrying the total:
  // 2*kChunk + 1000 bytes give ranges ending at kChunk - 1, 2*kChunk - 1 and 2*kChunk + 999. The
  // streamed cases must produce the same ranges even though the length is unknown when reading
  // starts.
  const Case cases[] = {
      {"empty", 0, true, {"bytes */0"}},
      {"empty, streamed", 0, false, {"bytes */0"}},
      {"exactly one chunk", kChunk, true, {fmt::format("bytes 0-{}/{}", kChunk - 1, kChunk)}},
      {"two chunks and a remainder", 2 * kChunk + 1000, true,
       {fmt::format("bytes 0-{}/{}", kChunk - 1, 2 * kChunk + 1000),
        fmt::format("bytes {}-{}/{}", kChunk, 2 * kChunk - 1, 2 * kChunk + 1000),
        fmt::format("bytes {}-{}/{}", 2 * kChunk, 2 * kChunk + 999, 2 * kChunk + 1000)}},
      {"two chunks and a remainder, streamed", 2 * kChunk + 1000, false,
       {fmt::format("bytes 0-{}/{}", kChunk - 1, 2 * kChunk + 1000),
        fmt::format("bytes {}-{}/{}", kChunk, 2 * kChunk - 1, 2 * kChunk + 1000),
        fmt::format("bytes {}-{}/{}", 2 * kChunk, 2 * kChunk + 999, 2 * kChunk + 1000)}},
      {"a small file", 5, false, {"bytes 0-4/5"}},
  };
  // Counts finished uploads. It makes each id and name unique, and it is the number of sessions
  // and folder entries expected so far, since both accumulate across cases.
  std::size_t uploaded = 0;
  for (const auto& c : cases) {
    const std::string bytes = pattern(c.size);
    std::unique_ptr<ByteStream> content = c.known_length ? make_memory_stream(bytes)
                                                         : std::make_unique<PiecesStream>(bytes, 70'001);
    // The name holds UTF-8 and double quotes, which the session metadata must carry unchanged.
    const std::string name = "r\xC3\xA9sum\xC3\xA9 \"" + std::to_string(uploaded) + "\".pdf";
    // Drive file uploads report GSuite_Success, unlike the other kinds, which report Success.
    ASSERT_EQ(upload("file::x" + std::to_string(uploaded), std::move(content), name), "GSuite_Success") << c.what;

    const auto sessions = google.upload_sessions();
    ASSERT_EQ(sessions.size(), ++uploaded) << c.what;
    const auto& session = sessions.back();
    std::vector<std::string> ranges;
    for (const auto& chunk : session.chunks) ranges.push_back(chunk.content_range);
    EXPECT_EQ(ranges, c.ranges) << c.what;
    ASSERT_TRUE(session.file_id) << c.what;
    EXPECT_EQ(session.metadata["name"], name);

    // The file is in the folder "Migration" of My Drive, byte for byte.
    const auto folders = google.files_in("root");
    const auto migration = std::ranges::find_if(folders, [](const auto& f) { return f.name == "Migration"; });
    ASSERT_NE(migration, folders.end());
    EXPECT_EQ(migration->mime_type, FakeGoogleWorkspace::kFolderType);
    const auto in_folder = google.files_in(migration->id);
    // The folder holds every upload of the loop so far, with the newest last.
    ASSERT_EQ(in_folder.size(), uploaded);
    EXPECT_EQ(in_folder.back().name, name);
    EXPECT_TRUE(in_folder.back().content == bytes) << c.what;
  }
  // The folder was made once and then known: one lookup, one creation for all the uploads.
  EXPECT_EQ(google.server().requests("GET", "/drive/v3/files").size(), 1u);
  // One lookup and one creation across all six uploads holds only because every upload in the loop
  // goes through the same `uploader`.
  EXPECT_EQ(google.server().requests("POST", "/drive/v3/files").size(), 1u);
  // The chunks go to the session's address without the token.
  for (const auto& r : google.server().requests("PUT", "/upload/drive/v3/files")) EXPECT_FALSE(r.header("Authorization"));
}

TEST_F(GsuiteTransfer, AnExistingMigrationFolderIsUsedAndRefusalsAreReported) {
  const auto folder = google.add_file({.name = "Migration", .mime_type = FakeGoogleWorkspace::kFolderType});
  google.add_file({.name = "Migration", .mime_type = "text/plain"});  // a file of that name is not the folder
  // The plain-text file named Migration must be passed over; the lookup query filters on the
  // folder MIME type, on the root parent and on trashed = false.
  ASSERT_EQ(upload("file::a", make_memory_stream("abc")), "GSuite_Success");
  EXPECT_EQ(google.files_in(folder).size(), 1u);
  // Finding the folder means there is no POST to create one.
  EXPECT_TRUE(google.server().requests("POST", "/drive/v3/files").empty());
  const auto lookup = google.server().requests("GET", "/drive/v3/files").at(0);
  EXPECT_EQ(lookup.query_param("q"),
            "name = 'Migration' and mimeType = 'application/vnd.google-apps.folder' and 'root' in parents and trashed = false");

  // A refused session, a refused chunk, a source that fails: each its own text.
  google.server().queue("POST", "/upload/drive/v3/files",
                        {FakeGoogleWorkspace::api_error(403, "The user's Drive storage quota has been exceeded.",
                                                         "storageQuotaExceeded")});
  // The queued error answers the session-creation request; the error text is "Upload failed: "
  // followed by the service's JSON body, so the reason is kept.
  const auto refused = upload("file::b", make_memory_stream("abc"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Upload failed: {\"error\":{\"code\":403")) << refused.error();
  EXPECT_NE(refused.error().find("storageQuotaExceeded"), std::string::npos);

  // The stream hands out three one-byte pieces and then fails; the result is the source's own
  // text, not an upload error.
  auto failing = std::make_unique<PiecesStream>("abc", 1, /*fail_at_end=*/true);
  EXPECT_EQ(uploader->upload_item({"n", "file::c", {}}, std::move(failing), "skip"),
            std::unexpected(std::string("source went away")));
}

TEST_F(GsuiteTransfer, MailEventsContactsAndTasksAreWritten) {
  const std::string message = binary_message(40'000);
  // Mail is imported the same way in every conflict mode: each call succeeds and adds one import.
  for (const char* mode : {"skip", "overwrite", "keepBoth"}) {
    EXPECT_EQ(upload("email::m1", std::make_unique<PiecesStream>(message, 999), "m1.eml", mode), "Success");
  }
  ASSERT_EQ(google.imported_messages().size(), 3u);
  EXPECT_TRUE(google.imported_messages()[0] == message);
  // The import sends the raw message as a media upload of type message/rfc822.
  const auto import = google.server().requests("POST", "/upload/gmail/v1/users/me/messages/import").at(0);
  EXPECT_EQ(import.query, "uploadType=media");
  EXPECT_EQ(import.header("Content-Type"), "message/rfc822");

  const std::string event =
      R"({"id":"e1","etag":"\"3\"","summary":"Plan","attendees":[{"email":"x@y"}],"start":{"date":"2024-01-02"},"end":{"date":"2024-01-03"}})";
  // Calendar events lose id, etag and attendees; the remaining members are sent in their original
  // order.
  EXPECT_EQ(upload("calendar::e1", make_memory_stream(event)), "Success");
  EXPECT_EQ(google.server().requests("POST", "/calendar/v3/calendars/primary/events").at(0).body,
            R"({"summary":"Plan","start":{"date":"2024-01-02"},"end":{"date":"2024-01-03"}})");

  // Contacts lose only id and etag and keep their attendees member, so which members are removed
  // depends on the kind.
  EXPECT_EQ(upload("contact::c1", make_memory_stream(R"({"id":"c1","etag":"e","names":[{"givenName":"Bob"}],"attendees":1})")),
            "Success");
  EXPECT_EQ(google.server().requests("POST", "/v1/people:createContact").at(0).body,
            R"({"names":[{"givenName":"Bob"}],"attendees":1})");

  // Tasks also lose id and etag. The list named in the id is not used: the task is posted to
  // @default, which the fake resolves to L1.
  EXPECT_EQ(upload("task::L::T", make_memory_stream(R"({"id":"T","etag":"e","title":"Buy milk","attendees":[]})")),
            "Success");
  ASSERT_EQ(google.inserted_tasks().size(), 1u);
  EXPECT_EQ(google.inserted_tasks()[0].first, "L1");  // @default
  EXPECT_EQ(google.server().requests("POST", "/tasks/v1/lists/@default/tasks").at(0).body,
            R"({"title":"Buy milk","attendees":[]})");
  // Every POST carries the bearer token, unlike the chunk PUTs to a Drive session.
  for (const auto& r : google.server().requests()) {
    if (r.method == "POST") {
      EXPECT_EQ(r.header("Authorization"), "Bearer " + google.token());
    }
  }
}

TEST_F(GsuiteTransfer, UploadErrorTexts) {
  // A JSON array is sent as it is (the service refuses it, and its answer is the error).
  const auto array = upload("calendar::e", make_memory_stream("[1,2]"));
  EXPECT_EQ(google.server().requests("POST", "/calendar/v3/calendars/primary/events").at(0).body, "[1,2]");
  ASSERT_FALSE(array);
  EXPECT_TRUE(array.error().starts_with("Upload failed: {\"error\":{\"code\":400")) << array.error();

  // Text that is not JSON gets its own fixed error text.
  EXPECT_EQ(upload("task::L::T", make_memory_stream("not json")),
            std::unexpected(std::string("Failed to parse JSON for GSuite non-file item")));

  // Kinds without a target fail after their stream was read.
  for (const char* id : {"file_version::F1::2", "AAMkAGI2TG93AAA=", "team_msg::c::m"}) {
    // The `ended` flag is taken before the stream is moved into the call, so it can still be
    // checked afterwards.
    auto content = std::make_unique<PiecesStream>("x", 1);
    const auto ended = content->ended;
    EXPECT_EQ(uploader->upload_item({"n", id, {}}, std::move(content), "skip"),
              std::unexpected(std::string("Unknown item type")))
        << id;
    // The content is drained even though there is nowhere to write it.
    EXPECT_TRUE(*ended) << id;
  }
  // A source that fails while a mail is being read returns its own error text.
  EXPECT_EQ(upload("email::m", std::make_unique<PiecesStream>("x", 1, true)),
            std::unexpected(std::string("source went away")));

  // A non-JSON refusal is quoted as it stands after "Upload failed: ".
  google.server().on("POST", "/upload/gmail/v1/users/me/messages/import", FakeResponse::text(403, "Forbidden by policy"));
  EXPECT_EQ(upload("email::m", make_memory_stream("Subject: x\r\n\r\n")),
            std::unexpected(std::string("Upload failed: Forbidden by policy")));

  // An expired token on a contact create returns the 401 JSON answer as the error.
  const auto expired = stream_with_token("expired")->upload_item({"n", "contact::c", {}}, make_memory_stream("{}"), "skip");
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().starts_with("Upload failed: {\"error\":{\"code\":401")) << expired.error();
}

}  // namespace
}  // namespace plumeroute
