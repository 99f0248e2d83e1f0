// The engine's listing with the real Exchange and Zimbra connectors against the fake servers,
// when the answer breaks off or the listing fails: which items are kept, what the window is told
// and what the log holds. Audit runs, so that only the listing reaches the servers.

#include <gtest/gtest.h>

#include "engine_fakes.h"
#include "fakes/fake_soap.h"

namespace plumeroute {
namespace {

using nlohmann::json;
using testing::EngineSandbox;
using testing::fields;
using testing::user;
using Fault = fakes::FakeListingFault;

constexpr const char* kAnn = "ann@corp.example";

StartRequest audit_of(std::string platform, CredentialMap source_creds) {
  StartRequest r;
  r.migration_id = "listing";
  r.source = std::move(platform);
  r.destination = "nowhere";
  r.source_creds = std::move(source_creds);
  r.workloads = json::object();
  r.advanced_options = json::object();
  r.mapped_users = {user(kAnn, "dee@y.org")};
  r.audit_mode = true;
  return r;
}

// The items the report holds, by id.
std::vector<std::string> reported_ids(const EngineSandbox& box) {
  std::vector<std::string> ids;
  const auto rows = box.report_rows("listing");
  for (std::size_t i = 1; i < rows.size(); ++i) ids.push_back(fields(rows[i])[2]);
  return ids;
}

// The engine's error records.
std::vector<std::string> engine_errors(const LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& record : capture.records()) {
    if (record.target == "engine" && record.level == LogLevel::error) out.push_back(record.message);
  }
  return out;
}

// An answer that breaks off after one of three items: that item is kept and transferred, and the
// window is told, after the "Found" line, that the listing was cut short and why.
TEST(ListingRun, AnAnswerThatBreaksOffKeepsItsItemsAndIsReportedCutShort) {
  const struct {
    const char* platform;
    Fault fault;
    const char* found;
    const char* cut;  // the start of the line; the XML reader's own text follows
  } cases[] = {
      {"exchange", {Fault::Kind::cut, 1}, "Found 1 real items in Exchange EWS for ann@corp.example",
       "Exchange EWS listing cut short for ann@corp.example: XML parsing error: tag of element <t:ItemI> cut off"},
      {"exchange", {Fault::Kind::deep, 1}, "Found 1 real items in Exchange EWS for ann@corp.example",
       "Exchange EWS listing cut short for ann@corp.example: XML parsing error: elements nested deeper than"},
      {"zimbra", {Fault::Kind::cut, 1}, "Found 1 real items in Zimbra for ann@corp.example",
       "Zimbra listing cut short for ann@corp.example: XML parsing error: tag of element <m> cut off"},
      {"zimbra", {Fault::Kind::deep, 1}, "Found 1 real items in Zimbra for ann@corp.example",
       "Zimbra listing cut short for ann@corp.example: XML parsing error: elements nested deeper than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + c.cut);
    fakes::FakeEws ews{"admin@corp.example", "pw"};
    fakes::FakeZimbra zimbra;
    for (const char* id : {"i1", "i2", "i3"}) ews.add_item({id, "Subject: s\r\n\r\nb"});
    ews.set_answer_style({.listing_fault = c.fault});
    zimbra.add_mailbox("ann-token", {{"i1", "m"}, {"i2", "m"}, {"i3", "m"}});
    zimbra.set_search_fault(c.fault);
    const bool exchange = std::string_view(c.platform) == "exchange";
    const CredentialMap creds =
        exchange ? CredentialMap{{"ews_url", ews.url()}, {"admin_email", "admin@corp.example"}, {"password", "pw"}}
                 : CredentialMap{{"host", zimbra.server().base_url()}, {"password", "ann-token"}};

    EngineSandbox box;
    LogCapture capture;
    box.run_real(audit_of(c.platform, creds));

    const auto lines = box.emitter->log_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], c.found);
    EXPECT_TRUE(lines[2].starts_with(c.cut)) << lines[2];
    EXPECT_EQ(reported_ids(box), std::vector<std::string>{"i1"});
    EXPECT_EQ(engine_errors(capture), std::vector<std::string>{lines[2]});
  }
}

// A listing that fails whole shows the window only the service and the user; the log holds the
// connector's own text with them.
TEST(ListingRun, AFailedListingLogsTheConnectorsReason) {
  fakes::FakeEws ews{"admin@corp.example", "pw"};
  ews.add_item({"i1", "m"});
  // The connection closes after half of the answer's 4004 bytes.
  auto answer = fakes::FakeResponse::text(200, std::string(4000, ' ') + "<r/>");
  answer.truncate_body = true;
  ews.script("FindItem", {answer});
  fakes::FakeZimbra zimbra;
  zimbra.add_mailbox("\"ann-token\"", {{"i1", "m"}});

  const struct {
    const char* platform;
    CredentialMap creds;
    const char* window;
    const char* logged;
  } cases[] = {
      {"exchange",
       {{"ews_url", ews.url()}, {"admin_email", "admin@corp.example"}, {"password", "pw"}},
       "Exchange EWS Fetch Error for ann@corp.example",
       "Exchange EWS listing failed for ann@corp.example: error reading response body: transfer closed with 2002 "
       "bytes remaining to read"},
      {"zimbra",
       {{"host", zimbra.server().base_url()}, {"password", "\"ann-token\""}},
       "Zimbra Fetch Error for ann@corp.example",
       "Zimbra listing failed for ann@corp.example: Zimbra auth token refused: it holds a double quote, which cannot "
       "be sent in a cookie"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    EngineSandbox box;
    LogCapture capture;
    box.run_real(audit_of(c.platform, c.creds));
    ASSERT_EQ(box.emitter->log_lines().size(), 2u);
    EXPECT_EQ(box.emitter->log_lines()[1], c.window);
    EXPECT_TRUE(reported_ids(box).empty());
    EXPECT_EQ(engine_errors(capture), std::vector<std::string>{c.logged});
  }
  EXPECT_EQ(zimbra.server().request_count(), 0u);
}

}  // namespace
}  // namespace plumeroute
