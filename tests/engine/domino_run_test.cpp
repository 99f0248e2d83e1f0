// The engine with the real HCL Domino connector on both sides, against two fake Domino servers:
// documents listed, read and posted as Memos, the report's rows, and a second run of the same
// migration that copies nothing.

#include <gtest/gtest.h>

#include "engine_fakes.h"
#include "fakes/fake_domino.h"

namespace plumeroute {
namespace {

using nlohmann::json;
using testing::EngineSandbox;
using testing::fields;
using testing::user;

TEST(DominoRun, CopiesDocumentsOnceAcrossRuns) {
  fakes::FakeDomino source("src-token");
  fakes::FakeDomino destination("dst-token");
  source.add_database("mail/ann.nsf");
  destination.add_database("archive.nsf");
  const std::string first = source.add_document("mail/ann.nsf", {{"Subject", "Budget"}, {"Body", "one"}});
  const std::string second = source.add_document("mail/ann.nsf", {{"Subject", "Plan"}, {"Body", "two"}});

  EngineSandbox box;
  StartRequest r;
  r.migration_id = "dom";
  r.source = "notes";
  r.destination = "notes";
  // The source as the engine's own keys name it, the destination as the window's form sends it.
  r.source_creds = {{"host", source.url() + "/"}, {"database", "mail/ann.nsf"}, {"password", "src-token"}};
  r.dest_creds = {{"server", destination.url()}, {"database", "archive.nsf"}, {"password", "dst-token"},
                  {"id_file", "/ids/ann.id"}};
  r.workloads = json{{"email", {{"enabled", true}}}};
  r.advanced_options = json::object();
  r.mapped_users = {user("ann@d.example")};
  box.run_real(r);

  EXPECT_TRUE(box.emitter->has_log("Found 2 real items in Domino for ann@d.example"));
  const auto rows = box.report_rows("dom");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(fields(rows[1])[2], first);
  EXPECT_EQ(fields(rows[1])[3], "Notes_Doc_" + first + ".json");
  EXPECT_EQ(fields(rows[1])[4], "Success");
  EXPECT_EQ(fields(rows[2])[2], second);
  EXPECT_EQ(fields(rows[2])[4], "Success");

  const auto copied = destination.documents("archive.nsf");
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_EQ(copied[0]["Subject"], "Budget");
  EXPECT_EQ(copied[1]["Body"], "two");
  EXPECT_EQ(copied[1]["@form"], "Memo");
  EXPECT_EQ(source.server().requests("GET", "/mail/ann.nsf/api/data/documents/unid/*").size(), 2u);

  // The same migration again: both documents are recorded, so nothing is read or written.
  source.server().clear_requests();
  destination.server().clear_requests();
  box.run_real(r);
  EXPECT_EQ(source.server().requests("GET", "/mail/ann.nsf/api/data/documents/unid/*").size(), 0u);
  EXPECT_EQ(destination.server().request_count(), 0u);
  EXPECT_EQ(destination.documents("archive.nsf").size(), 2u);
  EXPECT_EQ(box.report_rows("dom").size(), 3u);
}

TEST(DominoRun, AFailedListingAndAFailedUploadAreReported) {
  fakes::FakeDomino source("src-token");
  fakes::FakeDomino destination("dst-token");
  source.add_database("mail.nsf");
  destination.add_database("mail.nsf");
  source.add_document("mail.nsf", {{"Subject", "kept"}}, "AA01");

  EngineSandbox box;
  StartRequest r;
  r.migration_id = "domfail";
  r.source = "notes";
  r.destination = "notes";
  r.source_creds = {{"host", source.url()}, {"password", "src-token"}};
  r.dest_creds = {{"host", destination.url()}, {"password", "wrong"}};
  r.workloads = json::object();
  r.advanced_options = json::object();
  r.mapped_users = {user("ann@d.example"), user("bob@d.example")};
  // Bob's listing is refused; Ann's document cannot be written with the wrong token.
  source.script("GET", "($All)", {fakes::FakeResponse::json(403, R"({"message":"no access"})")});
  box.run_real(r);

  const auto rows = box.report_rows("domfail");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(fields(rows[1])[4] + "," + fields(rows[1])[5], "Failed,3");
  EXPECT_EQ(fields(rows[1])[6],
            R"(Upload Error: Domino REST API Upload failed (HTTP 401 Unauthorized): {"status":401;"message":"Invalid bearer token"})");
  const auto lines = box.emitter->log_lines();
  EXPECT_EQ(std::ranges::count(lines, std::string("Domino Fetch Error for ann@d.example")) +
                std::ranges::count(lines, std::string("Domino Fetch Error for bob@d.example")),
            1);
  EXPECT_TRUE(destination.documents("mail.nsf").empty());
}

}  // namespace
}  // namespace plumeroute
