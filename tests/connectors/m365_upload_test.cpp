// Uploads to Microsoft 365: upload sessions whose fragments follow Graph's rules (checked by the
// fake, which refuses anything else), the empty file, conflict modes, the JSON kinds with their
// removed members, raw mail as base64 MIME, and every error text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "connectors/m365_fixture.h"
#include "core/base64.h"
#include "support/temp_dir.h"

namespace plumeroute {
namespace {

using fakes::FakeMicrosoft;
using json = nlohmann::ordered_json;

// The connector's fragment size; the expected Content-Range values are built from its multiples.
constexpr std::uint64_t F = M365Stream::kFragmentSize;

// Deterministic content that changes with position, so a fragment that is sent twice, dropped or
// put in the wrong place shows up as wrong stored bytes.
std::string bytes_of(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7) % 251);
  return s;
}

// Hands out `content` in chunks of `chunk` bytes without saying how many will come, and fails
// with `error` instead of the chunk that would pass `fail_at` bytes.
class DripStream final : public ByteStream {
 public:
  // fail_at counts bytes from the start. For example, with 65536-byte chunks and fail_at 1000, the
  // first chunk would already pass it, so the very first call fails.
  DripStream(std::string content, std::size_t chunk, std::optional<std::size_t> fail_at = std::nullopt)
      : content_(std::move(content)), chunk_(chunk), fail_at_(fail_at) {}
  Next next_chunk() override {
    // An empty optional marks the end of the content.
    if (at_ >= content_.size()) return std::optional<Chunk>{};
    const std::size_t n = std::min(chunk_, content_.size() - at_);
    // Checked before advancing, so the chunk that would cross fail_at is never handed out.
    if (fail_at_ && at_ + n > *fail_at_) return std::unexpected(std::string("source connection lost"));
    at_ += n;
    return std::optional<Chunk>{make_chunk(content_.substr(at_ - n, n))};
  }
  // No useful lower bound and no upper bound, so the connector cannot learn the total from the
  // stream.
  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const override { return {0, std::nullopt}; }

 private:
  std::string content_;
  std::size_t chunk_;
  std::optional<std::size_t> fail_at_;
  std::size_t at_ = 0;
};

class UploadTest : public M365Fixture {
 protected:
  // TMPDIR points at the test's own directory so TearDown can check that it is empty. Group g1,
  // site drive D1, team T1 with channel C1 and task list L1 are the targets that later tests
  // upload into.
  void SetUp() override {
    // Spool files go here; none may be left behind.
    if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    ms.add_group("g1");
    ms.add_site_drive("s1", "D1");
    ms.add_team("T1");
    ms.add("teams/T1/channels", {{"id", "C1"}, {"displayName", "General"}});
    ms.add("users/u1/todo/lists", {{"id", "L1"}, {"displayName", "Tasks"}});
  }
  // Restores TMPDIR as it was, and removes it when it was unset before.
  void TearDown() override {
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << "a temporary file was left behind";
    if (saved_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  // The Content-Range header of each upload-URL request, in order.
  std::vector<std::string> content_ranges() const {
    std::vector<std::string> out;
    for (const auto& r : ms.requests_to("/upload/")) out.push_back(r.header("content-range"));
    return out;
  }

  // Uploads through a connector for u1 with the given id, name and empty metadata; skip is the
  // default mode.
  std::expected<std::string, std::string> upload(const std::string& id, const std::string& name,
                                                 std::unique_ptr<ByteStream> content, const std::string& mode = "skip") {
    return stream()->upload_item({name, id, {}}, std::move(content), mode);
  }

  TempDir tmp_;
  std::optional<std::string> saved_tmpdir_;
};

TEST_F(UploadTest, FilesArriveWholeWithGraphConformingFragments) {
  struct Size {
    std::uint64_t size;
    std::vector<std::string> ranges;
  };
  const auto t = [](std::uint64_t total) { return std::to_string(total); };
  // The sizes are one byte, one fragment exactly, one byte over (its last fragment is a single
  // byte), and three fragments plus 12345 bytes. The last size makes four requests, and its final
  // range ends at big - 1.
  const std::uint64_t big = 3 * F + 12345;
  const std::vector<Size> sizes = {
      {1, {"bytes 0-0/1"}},
      {327679, {"bytes 0-327678/327679"}},
      {F, {"bytes 0-" + t(F - 1) + "/" + t(F)}},
      {F + 1, {"bytes 0-" + t(F - 1) + "/" + t(F + 1), "bytes " + t(F) + "-" + t(F) + "/" + t(F + 1)}},
      {big,
       {"bytes 0-" + t(F - 1) + "/" + t(big), "bytes " + t(F) + "-" + t(2 * F - 1) + "/" + t(big),
        "bytes " + t(2 * F) + "-" + t(3 * F - 1) + "/" + t(big), "bytes " + t(3 * F) + "-" + t(big - 1) + "/" + t(big)}},
  };
  enum class Shape { one_chunk, many_chunks, no_size_hint };
  int n = 0;
  for (const auto& size : sizes) {
    // Each size is fed as one chunk, as 64 KiB chunks and as a stream without a size hint, and all
    // three must give the same fragments.
    for (const Shape shape : {Shape::one_chunk, Shape::many_chunks, Shape::no_size_hint}) {
      SCOPED_TRACE(testing::Message() << "size " << size.size << " shape " << static_cast<int>(shape));
      const std::string content = bytes_of(size.size);
      std::unique_ptr<ByteStream> input;
      if (shape == Shape::one_chunk) {
        input = make_memory_stream(content);
      } else if (shape == Shape::many_chunks) {
        std::vector<Chunk> chunks;
        for (std::size_t at = 0; at < content.size(); at += 65536) chunks.push_back(make_chunk(content.substr(at, 65536)));
        input = std::make_unique<MemoryByteStream>(std::move(chunks));
      } else {
        input = std::make_unique<DripStream>(content, 100000);
      }
      ms.clear_requests();
      // A new name for each upload, because the default skip mode fails on an existing file.
      const std::string name = "f" + std::to_string(++n) + ".bin";
      auto result = upload("file::" + name, name, std::move(input));
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, "Success");
      const auto file = ms.file("users/u1", "Migration/" + name);
      ASSERT_TRUE(file);
      EXPECT_EQ(file->size, size.size);
      EXPECT_TRUE(file->content == content);
      EXPECT_EQ(content_ranges(), size.ranges);
      const auto create = ms.requests_to("/v1.0/users/u1/drive/root:/Migration/" + name + ":/createUploadSession");
      ASSERT_EQ(create.size(), 1u);
      // skip maps to conflictBehavior fail.
      EXPECT_EQ(create[0].body, R"({"item":{"@microsoft.graph.conflictBehavior":"fail"}})");
      // Upload-URL requests must carry no bearer token.
      for (const auto& r : ms.requests_to("/upload/")) EXPECT_FALSE(r.has_header("authorization"));
    }
  }
}

// Zero bytes need no session: one PUT to the content path, with overwrite mapped to replace.
TEST_F(UploadTest, EmptyContentIsOneSimplePut) {
  auto result = upload("file::e", "empty.txt", make_memory_stream(""), "overwrite");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(ms.graph_targets(),
            std::vector<std::string>{"users/u1/drive/root:/Migration/empty.txt:/content?@microsoft.graph.conflictBehavior=replace"});
  const auto file = ms.file("users/u1", "Migration/empty.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size, 0u);
}

TEST_F(UploadTest, AStreamThatFailsMidwayLeavesNoSessionAndNoFile) {
  for (const std::size_t fail_at : {std::size_t{1000}, std::size_t{2 * F + 5}}) {
    auto result = upload("file::x", "broken.bin", std::make_unique<DripStream>(bytes_of(3 * F), 65536, fail_at));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "source connection lost");
  }
  // Not one request goes out, even when the failure comes after more than two fragments' worth of
  // bytes. The content is read to its end before any session is created.
  EXPECT_TRUE(ms.requests().empty());
  EXPECT_FALSE(ms.file("users/u1", "Migration/broken.bin"));
}

TEST_F(UploadTest, ConflictModes) {
  struct Case {
    std::string mode;
    std::string behaviour;
    std::string error;       // empty: success
    std::string stored_as;   // where the new bytes land
  };
  // keepBoth maps to rename and overwrite maps to replace. Any other mode, including an empty one
  // and KeepBoth with a capital K, maps to fail; the fake then rejects the final fragment with 409
  // and keeps the old file.
  const std::vector<Case> cases = {
      {"keepBoth", "rename", "", "Migration/a 1.txt"},
      {"overwrite", "replace", "", "Migration/a.txt"},
      {"skip", "fail", "Final upload chunk failed: 409 Conflict", ""},
      {"", "fail", "Final upload chunk failed: 409 Conflict", ""},
      {"KeepBoth", "fail", "Final upload chunk failed: 409 Conflict", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ms.add_drive_item("users/u1", {});  // keeps ids unique; harmless unnamed entry
    // Each row first stores "old" as a.txt, then uploads "new" under the same name.
    ASSERT_TRUE(upload("file::a", "a.txt", make_memory_stream("old"), "overwrite"));
    ms.clear_requests();
    auto result = upload("file::a", "a.txt", make_memory_stream("new"), c.mode);
    // The first /v1.0/ request is the session creation, and its body carries the chosen behaviour.
    EXPECT_EQ(ms.requests_to("/v1.0/").at(0).body,
              R"({"item":{"@microsoft.graph.conflictBehavior":")" + c.behaviour + R"("}})");
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(ms.file("users/u1", c.stored_as)->content, "new");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(ms.file("users/u1", "Migration/a.txt")->content, "old");
    }
  }
}

TEST_F(UploadTest, FileKindsChooseTheirDrive) {
  // For group files the connector's user is the group.
  ASSERT_TRUE(stream("g1")->upload_item({"g.txt", "group_file::x", {}}, make_memory_stream("g"), "skip"));
  // A site file's drive comes from its id (D1), not from the connector's user.
  ASSERT_TRUE(upload("site_file::D1::I9", "s.txt", make_memory_stream("s")));
  EXPECT_EQ(ms.file("groups/g1", "Migration/g.txt")->content, "g");
  EXPECT_EQ(ms.file("drives/D1", "Migration/s.txt")->content, "s");
  // A name that is not a plain path segment stays inside its segment.
  ASSERT_TRUE(upload("file::r", "report 2024 ü.pdf", make_memory_stream("r")));
  EXPECT_EQ(ms.file("users/u1", "Migration/report 2024 ü.pdf")->content, "r");
  // The name is percent-encoded as UTF-8 inside its own segment of the path.
  EXPECT_EQ(ms.graph_targets().back(),
            "users/u1/drive/root:/Migration/report%202024%20%C3%BC.pdf:/createUploadSession");
}

TEST_F(UploadTest, JsonKindsArePostedWithoutServiceMembers) {
  struct Case {
    std::string id;
    std::string user;
    std::string collection;
    std::string content;
    std::string posted;
  };
  // The connector's user and the id choose the collection. Email drops @odata.etag and id_rev, and
  // calendar also drops attendees, organizer and @odata.context. The other kinds keep every
  // member, even one named organizer, and the members that remain keep their order.
  const std::vector<Case> cases = {
      {"email::m1", "u1", "users/u1/messages",
       R"({"id":"m1","@odata.etag":"W/1","subject":"Hi","id_rev":"3","body":{"content":"x"}})",
       R"({"id":"m1","subject":"Hi","body":{"content":"x"}})"},
      {"calendar::e1", "u1", "users/u1/events",
       R"({"id":"e1","subject":"Meet","attendees":[{"a":1}],"organizer":{"n":"o"},"@odata.etag":"W/2","@odata.context":"c"})",
       R"({"id":"e1","subject":"Meet"})"},
      {"contact::c1", "u1", "users/u1/contacts", R"({"displayName":"Bob","organizer":"kept"})",
       R"({"displayName":"Bob","organizer":"kept"})"},
      {"task::L1::T1", "u1", "users/u1/todo/lists/L1/tasks", R"({"title":"Do"})", R"({"title":"Do"})"},
      {"team_msg::C1::M1", "T1", "teams/T1/channels/C1/messages", R"({"body":{"content":"hi"}})",
       R"({"body":{"content":"hi"}})"},
      {"group_thread::th", "g1", "groups/g1/threads", R"({"topic":"t"})", R"({"topic":"t"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto result = stream(c.user)->upload_item({"n", c.id, {}}, make_memory_stream(c.content), "skip");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "Success");
    const auto posted = ms.posted(c.collection);
    ASSERT_EQ(posted.size(), 1u);
    // Compared as raw text, so member order and spacing both count.
    EXPECT_EQ(posted[0].raw_body, c.posted);
    EXPECT_EQ(posted[0].content_type, "application/json");
  }
}

TEST_F(UploadTest, RawMailIsPostedAsBase64Mime) {
  const std::string mime = "From: a@b.test\r\nSubject: Hello\r\n\r\nBody \xC3\xBC\r\n";
  // Email content that is not JSON is posted as base64 of the MIME text with content type
  // text/plain; the fake decodes it and reads the Subject header.
  auto result = upload("email::INBOX_Email_1.eml", "INBOX_Email_1.eml", make_memory_stream(mime));
  ASSERT_TRUE(result) << result.error();
  const auto posted = ms.posted("users/u1/messages");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].content_type, "text/plain");
  EXPECT_EQ(posted[0].raw_body, base64_encode(mime));
  EXPECT_EQ(posted[0].mime, mime);
  EXPECT_EQ(posted[0].value["subject"], "Hello");

  // The other kinds have no such fallback, so the same text sent as a contact fails to parse.
  auto contact = upload("contact::x", "x", make_memory_stream(mime));
  ASSERT_FALSE(contact);
  EXPECT_EQ(contact.error(), "Failed to parse JSON for non-file item");
}

TEST_F(UploadTest, ErrorTexts) {
  struct Case {
    std::string id;
    std::string content;
    std::optional<FakeMicrosoft::ScriptedAnswer> answer;
    std::string error;
    bool sends;  // whether any request goes out
  };
  const std::string big_mime = "Subject: big\r\n\r\n" + std::string(3'500'000, 'a');
  // An id must have as many :: parts as its kind needs: site_file takes a drive and an item, task
  // a list and a task, team_msg a channel and a message. Kinds that cannot be uploaded,
  // file_version among them, fail as unknown. None of these send a request.
  const std::vector<Case> cases = {
      {"site_file::D1", "x", std::nullopt, "Invalid site file ID format", false},
      {"site_file", "x", std::nullopt, "Invalid site file ID format", false},
      {"site_file::a::b::c", "x", std::nullopt, "Invalid site file ID format", false},
      {"task::L1", "{}", std::nullopt, "Invalid task ID format", false},
      {"team_msg::C1", "{}", std::nullopt, "Invalid team msg ID format", false},
      {"file_version::F::3.0", "{}", std::nullopt, "Unknown item type", false},
      {"AAMkAGI2TG93AAA=", "{}", std::nullopt, "Unknown item type", false},
      {"file::a", "x", FakeMicrosoft::ScriptedAnswer{.path_prefix = "/v1.0/", .status = 403, .body = "denied by policy"},
       "Failed to create upload session: denied by policy", true},
      {"file::a", "x", FakeMicrosoft::ScriptedAnswer{.path_prefix = "/v1.0/", .status = 200, .body = R"({"uploadUrl":7})"},
       "No uploadUrl returned", true},
      {"file::a", "x", FakeMicrosoft::ScriptedAnswer{.path_prefix = "/v1.0/", .status = 200, .body = "<html>"},
       "error decoding response body: ", true},
      {"file::a", bytes_of(F + 10), FakeMicrosoft::ScriptedAnswer{.path_prefix = "/upload/", .status = 400, .body = "{}"},
       "Upload chunk failed: 400 Bad Request", true},
      {"file::a", "x", FakeMicrosoft::ScriptedAnswer{.path_prefix = "/upload/", .status = 202, .body = "{}"},
       "Final upload chunk failed: 202 Accepted", true},
      {"calendar::e", R"({"subject":"s"})", FakeMicrosoft::ScriptedAnswer{.path_prefix = "/v1.0/", .status = 400, .body = "{}"},
       "Upload failed: 400 Bad Request", true},
      {"email::m", big_mime, std::nullopt, "Email MIME upload failed: " + status_text(413), true},
  };
  // The scripted rows fail at different points. Session creation fails on a 403 (its body is
  // appended), on an uploadUrl that is not a string, and on a non-JSON body. The others fail on
  // the first of two fragments, on a final fragment answered 202, and on a calendar post. The fake
  // refuses the large MIME with 413.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " -> " + c.error);
    ms.clear_requests();
    if (c.answer) ms.script(*c.answer);
    auto result = upload(c.id, "a", make_memory_stream(c.content));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    EXPECT_EQ(!ms.requests().empty(), c.sends);
  }
  // A stream error comes back unchanged for the single-request kinds too.
  auto result = upload("contact::c", "c", std::make_unique<DripStream>("{}", 1, 1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "source connection lost");
}

}  // namespace
}  // namespace plumeroute
