/*
 * Tests the shared connector building blocks: file-name sanitizing, the plain records with their
 * defaults and copies, the throttle deadline, and byte streams. A stream hands out data through
 * next_chunk, which gives either an error, an empty optional at the end, or a chunk. read_all
 * joins chunks until the end or returns the first error. The last test reads an HTTP body stream
 * whose transfer breaks and checks what comes before and after the error.
 */
#include "connectors/connector.h"
#include "connectors/imap/imap_stream.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fakes/http_fake.h"

namespace plumeroute {
namespace {

TEST(SanitizeFileName, Cases) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Each reserved character, ~ included, becomes one underscore. Leading and trailing spaces and
  // dots are stripped, a name left empty becomes Untitled_Item, and multi-byte UTF-8 passes
  // through unchanged.
  const Case cases[] = {
      {"a/b:c?.txt", "a_b_c_.txt"},
      {"  .report. ", "report"},
      {". . ..", "Untitled_Item"},
      {"", "Untitled_Item"},
      {"x#y%z", "x_y_z"},
      {"r\xC3\xA9sum\xC3\xA9~1", "r\xC3\xA9sum\xC3\xA9_1"},
      {"..a b..", "a b"},
      {"\"#%&*/:<>?\\{|}~", "_______________"},
      {"Re: Q3 <draft>", "Re_ Q3 _draft_"},
      {"\xE2\x80\xA6 \xE6\x97\xA5\xE6\x9C\xAC.eml", "\xE2\x80\xA6 \xE6\x97\xA5\xE6\x9C\xAC.eml"},
      {"_", "_"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << "input: " << c.in;
}

TEST(Records, DefaultsAndCopies) {
  const WorkloadFilter def = WorkloadFilter::make_default();
  WorkloadFilter expected;
  expected.resource_type = "user";
  EXPECT_EQ(def, expected);
  EXPECT_TRUE(def.email_from.empty() && def.email_to.empty() && def.document_from.empty() &&
              def.document_to.empty() && def.calendar_from.empty() && def.calendar_to.empty());
  EXPECT_FALSE(def.email_enabled || def.document_enabled || def.calendar_enabled || def.contact_enabled ||
               def.task_enabled || def.migrate_versions || def.migrate_deleted);

  WorkloadFilter user = def;
  user.email_enabled = true;
  user.email_from = "2024-01-31";
  user.migrate_deleted = true;
  // The clone is independent: changing the source's email_from afterwards leaves the copy's value
  // as it was.
  WorkloadFilter copy = clone_workload_filter(user);
  EXPECT_EQ(copy, user);
  user.email_from = "changed";
  EXPECT_EQ(copy.email_from, "2024-01-31");

  const MigrationItem item{"a.eml", "email::1", {{"folder", "Archive/2020"}}};
  EXPECT_EQ(item.metadata.at("folder"), "Archive/2020");

  // The sixth field of the auth input is the platform, read back through snapshot().
  auto auth = make_m365_auth_state({"at", "rt", "cid", "secret", "tenant", "sharepoint"});
  EXPECT_EQ(auth->snapshot().platform, "sharepoint");

  const ImapStream imap("mail.example.test", 143, "u@example.test", "pw", false);
  EXPECT_EQ(imap.host, "mail.example.test");
  EXPECT_EQ(imap.port, 143);
  EXPECT_EQ(imap.username, "u@example.test");
  EXPECT_EQ(imap.password, "pw");
  EXPECT_FALSE(imap.use_tls);
  EXPECT_EQ(imap.filter, WorkloadFilter::make_default());
}

TEST(ThrottleDeadline, OnlyMovesForward) {
  auto deadline = make_throttle_deadline();
  EXPECT_FALSE(deadline->read().has_value());
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::seconds(100);
  // extend_to returns the deadline after the call: an earlier time leaves it unchanged and a later
  // one moves it.
  EXPECT_EQ(deadline->extend_to(t0), t0);
  EXPECT_EQ(deadline->extend_to(t0 - std::chrono::seconds(5)), t0);
  EXPECT_EQ(deadline->extend_to(t0 + std::chrono::seconds(5)), t0 + std::chrono::seconds(5));
  EXPECT_EQ(deadline->read(), t0 + std::chrono::seconds(5));
}

TEST(ByteStreams, MemoryStreamAndReadAll) {
  MemoryByteStream one(std::string("abc\0def", 7));
  // An unread single-chunk stream hints at least one chunk; after the end the hint is exactly
  // zero.
  EXPECT_EQ(one.size_hint().first, 1u);
  auto first = one.next_chunk();
  ASSERT_TRUE(first && first->has_value());
  // The three dereferences open the result, the optional and the chunk handle; the NUL survives
  // because the source string was built with an explicit length of 7.
  EXPECT_EQ(***first, std::string("abc\0def", 7));
  // Reading past the end keeps giving an empty optional, not an error.
  for (int i = 0; i < 2; ++i) {
    auto end = one.next_chunk();
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
  }
  EXPECT_EQ(one.size_hint(), (std::pair<std::size_t, std::optional<std::size_t>>{0, 0}));

  MemoryByteStream three(std::vector<Chunk>{make_chunk("From: a\r\n"), make_chunk(""), make_chunk("\r\nbody")});
  // The empty middle chunk adds nothing to the joined text.
  EXPECT_EQ(read_all(three).value(), "From: a\r\n\r\nbody");

  struct Failing final : ByteStream {
    int calls = 0;
    Next next_chunk() override {
      if (calls++ == 0) return std::optional<Chunk>{make_chunk("part")};
      return std::unexpected(std::string("source read failed"));
    }
    std::pair<std::size_t, std::optional<std::size_t>> size_hint() const override { return {0, {}}; }
  } failing;
  // read_all returns only the error text; the "part" read before it is dropped.
  auto all = read_all(failing);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), "source read failed");
}

TEST(ByteStreams, HttpBodyStreamHandsOnPiecesAndEndsWithTheTransferError) {
  fakes::FakeHttpServer server;
  server.on("GET", "/whole", fakes::FakeResponse::text(200, "whole body"));
  // The route declares 100 bytes, writes five and stops, so the client sees the body end early.
  server.on("GET", "/cut", [](const fakes::RecordedRequest&) {
    fakes::FakeResponse response{.status = 200};
    response.content_length = 100;
    response.produce_body = [](const fakes::FakeResponse::BodyWriter& write) {
      write("first");
      return false;
    };
    return response;
  });
  const auto client = make_plain_http_client(std::chrono::seconds{10});
  const auto open = [&](const std::string& path) {
    HttpRequest request;
    request.url = server.base_url() + path;
    // stream_response has the client hand over body_stream instead of a buffered body.
    request.options.stream_response = true;
    auto answer = client.send(std::move(request));
    EXPECT_TRUE(answer && answer->body_stream);
    return make_http_body_stream(answer->body_stream);
  };

  auto whole = open("/whole");
  EXPECT_EQ(read_all(*whole), "whole body");

  auto cut = open("/cut");
  std::string received;
  ByteStream::Next next;
  while ((next = cut->next_chunk()) && next->has_value()) received += ***next;
  // The loop ends on the error, after the five bytes that did arrive were handed on.
  ASSERT_FALSE(next);
  EXPECT_NE(next.error().find("error reading response body"), std::string::npos) << next.error();
  EXPECT_EQ(received, "first");
  // After the error, the end.
  auto after = cut->next_chunk();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
}

}  // namespace
}  // namespace plumeroute
