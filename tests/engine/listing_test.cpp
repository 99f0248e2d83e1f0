/*
 * Tests for the parts of the engine that turn a start request into work. They cover how the
 * window's workload JSON becomes a WorkloadFilter, how dates become IMAP search dates, how each
 * platform's credential keys become connector settings, what a listing or an item ends as on each
 * source/destination path, and how the IMAP reader walks, skips and searches folders. Most tests
 * build a request with `request`, run it in an EngineSandbox, and then read what the fake factory
 * recorded, the window's lines, the report rows under "t1" and the captured log. In report rows,
 * field 2 is the item id, 3 the file name, 4 the status, 5 the retry count and 6 the error.
 */
#include <gtest/gtest.h>

#include "engine_fakes.h"

namespace plumeroute {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EngineSandbox;
using testing::fields;
using testing::user;

// Each case parses a workloads JSON with resource type "team" and both switches off, and compares
// the result with the default filter as changed by the case's lambda. The cases show that input
// other than an object is ignored, and that "enabled" counts only as a boolean true. A section's
// dates are kept only while its dateFilter is true, even when the section itself is disabled, and
// a non-string bound is dropped.
TEST(WorkloadFilter, WorkloadsAndTheUsersFallback) {
  struct Case {
    const char* workloads;
    WorkloadFilter expected;
  };
  // Starts every expected filter from make_default with resource_type "team", so each case states
  // only the fields that differ.
  auto f = [](auto change) {
    auto w = WorkloadFilter::make_default();
    w.resource_type = "team";
    change(w);
    return w;
  };
  // In these cases the "users" section (itself enabled as a boolean) switches on email, task and
  // document, and its email and document date fields replace the section's own. Its calendar dates
  // are not taken, and a section enabled on its own stays enabled even when "users" says false.
  const Case cases[] = {
      {"null", f([](auto&) {})},
      {"[1,2]", f([](auto&) {})},
      {R"({"email":{"enabled":"true"}})", f([](auto&) {})},
      {R"({"email":{"enabled":true,"dateFilter":false,"from":"2024-01-01","to":"2024-02-01"}})",
       f([](auto& w) { w.email_enabled = true; })},
      {R"({"email":{"enabled":true,"dateFilter":true,"from":"2024-01-01","to":5}})", f([](auto& w) {
         w.email_enabled = true;
         w.email_from = "2024-01-01";
       })},
      {R"({"users":{"enabled":true,"email":true,"emailDateFilter":true,"emailFrom":"2023-05-01"}})",
       f([](auto& w) {
         w.email_enabled = true;
         w.email_from = "2023-05-01";
       })},
      {R"({"email":{"enabled":true},"users":{"enabled":true,"email":false,"document":true}})", f([](auto& w) {
         w.email_enabled = true;
         w.document_enabled = true;
       })},
      {R"({"email":{"enabled":false,"dateFilter":true,"from":"a","to":"b"},"users":{"enabled":true,"email":false,
          "emailDateFilter":true,"emailFrom":"c"}})",
       f([](auto& w) { w.email_from = "c"; })},
      {R"({"email":{"enabled":false,"dateFilter":true,"from":"a","to":"b"}})", f([](auto& w) {
         w.email_from = "a";
         w.email_to = "b";
       })},
      {R"({"calendar":{"enabled":false},"users":{"enabled":true,"calendar":true,"calendarDateFilter":true,
          "calendarFrom":"2024-01-01"}})",
       f([](auto& w) { w.calendar_enabled = true; })},
      {R"({"calendar":{"enabled":true,"dateFilter":true,"from":"x","to":"y"}})", f([](auto& w) {
         w.calendar_enabled = true;
         w.calendar_from = "x";
         w.calendar_to = "y";
       })},
      {R"({"contact":{"enabled":true,"dateFilter":true,"from":"2024-01-01"},"task":{"enabled":false},
          "users":{"enabled":true,"task":true,"document":true,"documentDateFilter":true,"documentFrom":"d",
          "documentTo":"e"}})",
       f([](auto& w) {
         w.contact_enabled = true;
         w.task_enabled = true;
         w.document_enabled = true;
         w.document_from = "d";
         w.document_to = "e";
       })},
      {R"({"users":{"enabled":"true","email":true}})", f([](auto&) {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workloads);
    EXPECT_EQ(build_workload_filter(json::parse(c.workloads), "team", false, false), c.expected);
  }
  // The third and fourth arguments set migrate_versions and migrate_deleted, independent of the
  // workloads JSON.
  const auto switches = build_workload_filter(json::object(), "user", true, true);
  EXPECT_TRUE(switches.migrate_versions);
  EXPECT_TRUE(switches.migrate_deleted);
}

// to_imap_date rewrites a real YYYY-MM-DD date as DD-Mon-YYYY and pads a one-digit month or day
// (2020-1-5 becomes 05-Jan-2020). Anything else, such as 30 February, a time suffix, a date
// already in IMAP form, an empty string or trailing junk, comes back unchanged.
TEST(ImapDate, Forms) {
  EXPECT_EQ(to_imap_date("2020-01-05"), "05-Jan-2020");
  EXPECT_EQ(to_imap_date("2024-12-31"), "31-Dec-2024");
  for (const char* kept : {"2020-02-30", "2020-01-05T10:00", "05-Jan-2020", "", "2020-1-5x"}) {
    EXPECT_EQ(to_imap_date(kept), kept);
  }
  EXPECT_EQ(to_imap_date("2020-1-5"), "05-Jan-2020");
  // The search's upper bound is exclusive, so it names the day after the last day wanted.
  EXPECT_EQ(imap_before_bound("2024-02-01"), "02-Feb-2024");
  // Crossing the end of February gives the 29th in the leap year 2024 and 1 March in 2023, and the
  // last day of a year rolls into the next year.
  EXPECT_EQ(imap_before_bound("2024-02-28"), "29-Feb-2024");
  EXPECT_EQ(imap_before_bound("2023-02-28"), "01-Mar-2023");
  EXPECT_EQ(imap_before_bound("2024-12-31"), "01-Jan-2025");
  // A bound that is not a date passes through untouched, as to_imap_date does.
  EXPECT_EQ(imap_before_bound("x y"), "x y");
}

StartRequest request(std::string source, std::string destination, CredentialMap source_creds = {},
                     CredentialMap dest_creds = {}) {
  StartRequest r;
  r.migration_id = "t1";
  r.source = std::move(source);
  r.destination = std::move(destination);
  r.source_creds = std::move(source_creds);
  r.dest_creds = std::move(dest_creds);
  r.workloads = json::object();
  r.advanced_options = json::object();
  r.mapped_users = {user("u@x.org", "d@y.org")};
  return r;
}

// Each source platform's credentials must resolve to its own settings variant, with the mapped
// source user, a source filter of resource type "user" and a platform-specific first window line.
// The destination "nowhere" keeps the run to the source side.
TEST(PlatformTables, SourcesResolveTheirSettings) {
  struct Case {
    const char* platform;
    CredentialMap creds;
    std::function<void(const ConnectorSettings&)> check;
    const char* connecting;
  };
  const Case cases[] = {
      {"archive", {{"access_token", "at"}, {"browser_token", ""}},
       [](const ConnectorSettings& s) {
         const auto& m = std::get<M365Settings>(s);
         EXPECT_EQ(m.user, "u@x.org");
         // The browser_token key is present but empty, yet it still replaces the "at" access
         // token.
         EXPECT_EQ(m.auth->snapshot().access_token, "");  // a present browser token wins, even empty
         EXPECT_TRUE(m.throttle_until);
       },
       "Connecting to real Microsoft Graph API for u@x.org..."},
      {"vault", {{"access_token", "g-token"}, {"refresh_token", "r"}},
       [](const ConnectorSettings& s) { EXPECT_EQ(std::get<GsuiteSettings>(s).access_token, "g-token"); },
       "Connecting to real Google Workspace API for u@x.org..."},
      {"exchange", {{"ews_url", "https://ex"}, {"admin_email", "adm"}},
       [](const ConnectorSettings& s) {
         const auto& e = std::get<ExchangeSettings>(s);
         EXPECT_EQ(e.ews_url, "https://ex");
         EXPECT_EQ(e.username, "adm");
         // A missing password becomes an empty string rather than stopping the run.
         EXPECT_EQ(e.password, "");
       },
       "Connecting to real EWS API for u@x.org..."},
      {"zimbra", {{"host", "https://z.example//"}, {"password", "tok"}},
       [](const ConnectorSettings& s) {
         EXPECT_EQ(std::get<ZimbraSettings>(s).api_url, "https://z.example/service/soap");
         EXPECT_EQ(std::get<ZimbraSettings>(s).auth_token, "tok");
       },
       "Connecting to real Zimbra SOAP API for u@x.org..."},
      {"notes", {{"host", "https://d.example"}},
       [](const ConnectorSettings& s) {
         // With no database given, Domino settings fall back to "mail.nsf".
         EXPECT_EQ(std::get<NotesSettings>(s).database, "mail.nsf");
         EXPECT_EQ(std::get<NotesSettings>(s).server, "https://d.example");
       },
       "Connecting to real HCL Domino REST API for u@x.org..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    EngineSandbox box;
    box.run(request(c.platform, "nowhere", c.creds));
    ASSERT_GE(box.factory->sources.size(), 1u);
    c.check(box.factory->sources.front());
    EXPECT_EQ(box.factory->source_filters.front().resource_type, "user");
    EXPECT_EQ(box.emitter->log_lines().at(0), c.connecting);
  }
}

// The window's forms send Zimbra's endpoint as "api_url" and Domino's server as "server"; they
// serve when "host" is absent or empty, for the source and the destination alike.
TEST(PlatformTables, FormKeysServeWithoutAHost) {
  // The same credentials go to both sides, and each side's settings key (FakeFactory::key_of) must
  // equal the expected endpoint. Zimbra's api_url is trimmed of trailing slashes and gets
  // "/service/soap" appended only when missing; a non-empty host wins over api_url; with neither
  // key the endpoint is just "/service/soap".
  struct Case {
    const char* platform;
    CredentialMap creds;
    std::string endpoint;
  };
  const Case cases[] = {
      {"zimbra", {{"api_url", "https://z.example/service/soap"}}, "https://z.example/service/soap"},
      {"zimbra", {{"host", ""}, {"api_url", "https://z.example/service/soap//"}}, "https://z.example/service/soap"},
      {"zimbra", {{"api_url", "https://z.example/zimbra/"}}, "https://z.example/zimbra/service/soap"},
      {"zimbra", {{"host", "https://h.example/"}, {"api_url", "https://z.example/service/soap"}}, "https://h.example/service/soap"},
      {"zimbra", {}, "/service/soap"},
      {"notes", {{"server", "https://d.example"}}, "https://d.example"},
      {"notes", {{"host", ""}, {"server", "https://d.example"}}, "https://d.example"},
      {"notes", {{"host", "https://h.example"}, {"server", "https://d.example"}}, "https://h.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + c.endpoint);
    EngineSandbox box;
    box.run(request(c.platform, c.platform, c.creds, c.creds));
    ASSERT_GE(box.factory->sources.size(), 1u);
    ASSERT_EQ(box.factory->destinations.size(), 1u);
    for (const auto& settings : {box.factory->sources.front(), box.factory->destinations.front()}) {
      EXPECT_EQ(testing::FakeFactory::key_of(settings), c.endpoint);
    }
  }
}

// The fake lists items by the settings' key, here the ews_url. The one listed item is uploaded
// under its listed id with the fake's "content of <id>" body, and its folder metadata does not
// reach the upload.
TEST(PlatformTables, ListingOutcomes) {
  EngineSandbox box;
  box.factory->script.items_by_user["https://ex"] = {{"Exchange_Item_1.eml", "AAMk=", {{"folder", "x"}}}};
  box.run(request("exchange", "exchange", {{"ews_url", "https://ex"}}, {{"ews_url", "https://ex"}}));
  EXPECT_TRUE(box.emitter->has_log("Found 1 real items in Exchange EWS for u@x.org"));
  ASSERT_EQ(box.factory->script.uploads.size(), 1u);
  EXPECT_EQ(box.factory->script.uploads[0].first.id, "AAMk=");
  EXPECT_TRUE(box.factory->script.uploads[0].first.metadata.empty());
  EXPECT_EQ(box.factory->script.uploads[0].second, "content of AAMk=");

  // A listing error leaves the window with just the connecting and Fetch Error lines, a report
  // with only its header row and a single progress update.
  EngineSandbox failing;
  failing.factory->script.list_error = "EWS FindItem failed (HTTP 500 Internal Server Error): boom";
  failing.run(request("exchange", "exchange"));
  EXPECT_EQ(failing.emitter->log_lines(),
            (std::vector<std::string>{"Connecting to real EWS API for u@x.org...", "Exchange EWS Fetch Error for u@x.org"}));
  EXPECT_EQ(failing.report_rows("t1").size(), 1u);
  EXPECT_EQ(failing.emitter->progress().size(), 1u);
}

// A listing that fails shows the window the service and the user, and logs the connector's own
// text with them; one cut short keeps and transfers the items it read, and says so in the window
// and the log, with the reason.
TEST(PlatformTables, FailedAndCutShortListingsAreReportedWithTheirReason) {
  // For each platform the listing either fails with "why" or is cut short with "why". The run is
  // an audit, so the listed item is reported without reaching a destination.
  struct Case {
    const char* platform;
    bool cut;
    const char* window;  // the line after "Connecting" (and "Found", for a cut one)
    const char* logged;  // the engine's log record, at error level
  };
  const Case cases[] = {
      {"exchange", false, "Exchange EWS Fetch Error for u@x.org", "Exchange EWS listing failed for u@x.org: why"},
      {"zimbra", false, "Zimbra Fetch Error for u@x.org", "Zimbra listing failed for u@x.org: why"},
      {"notes", false, "Domino Fetch Error for u@x.org", "Domino listing failed for u@x.org: why"},
      {"gsuite", false, "GSuite API Fetch Error for u@x.org", "GSuite API listing failed for u@x.org: why"},
      {"m365", false, "Microsoft Graph Fetch Error for u@x.org", "Microsoft Graph listing failed for u@x.org: why"},
      {"exchange", true, "Exchange EWS listing cut short for u@x.org: why",
       "Exchange EWS listing cut short for u@x.org: why"},
      {"zimbra", true, "Zimbra listing cut short for u@x.org: why", "Zimbra listing cut short for u@x.org: why"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + (c.cut ? " cut short" : " failed"));
    EngineSandbox box;
    LogCapture capture;
    // Every fake listing of these settings lists this one item (the keys are the settings' user
    // or address).
    for (const char* key : {"u@x.org", "", "/service/soap"}) {
      box.factory->script.items_by_user[key] = {{"a.eml", "a", {}}};
    }
    if (c.cut) {
      box.factory->script.list_cut_short = "why";
    } else {
      box.factory->script.list_error = "why";
    }
    auto r = request(c.platform, "nowhere");
    r.audit_mode = true;
    box.run(r);
    const auto lines = box.emitter->log_lines();
    // A cut listing adds the "Found" line between connecting and the cut-short line and keeps its
    // item as a second report row; a failed one has two window lines and only the header row.
    ASSERT_EQ(lines.size(), c.cut ? 3u : 2u);
    if (c.cut) {
      EXPECT_TRUE(lines[1].starts_with("Found 1 real items in ")) << lines[1];
    }
    EXPECT_EQ(lines.back(), c.window);
    EXPECT_EQ(box.report_rows("t1").size(), c.cut ? 2u : 1u);
    const auto records = capture.records();
    // The wanted record is searched for among all captured records, so other records may come
    // before or after it.
    const auto logged =
        std::ranges::find_if(records, [&](const LogRecord& record) { return record.message == c.logged; });
    ASSERT_NE(logged, records.end());
    EXPECT_EQ(logged->level, LogLevel::error);
    EXPECT_EQ(logged->target, "engine");
  }
}

// The report must hold exactly one item row, and its status, retry count and error depend on the
// source/destination pair. Platform names are matched case-sensitively, which is why "IMAP" as a
// source leads to the simulated item.
TEST(PlatformTables, ItemOutcomesByPath) {
  struct Case {
    const char* source;
    const char* destination;
    bool audit;
    const char* status;
    const char* retry;
    const char* error;
  };
  const Case cases[] = {
      {"IMAP", "imap", false, "Failed", "3", "Handlers not initialized"},       // unknown source: simulated item
      {"m365", "m365", false, "Failed", "3", "Handlers not initialized"},       // no download handler
      {"m365", "m365", true, "Audit Success (Dry Run)", "0", ""},
      {"imap", "gsuite", false, "Failed", "3", "Destination not supported for IMAP Stream"},
      {"imap", "IMAP", false, "Failed", "3", "Destination not supported for IMAP Stream"},
      {"exchange", "IMAP", false, "Failed", "3", "Handlers not initialized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
    EngineSandbox box;
    box.factory->imap.add("u@x.org", "", {{"INBOX", {"Subject: s\r\n\r\nb"}}});
    box.factory->script.items_by_user["u@x.org"] = {{"Doc.docx", "file::1", {}}};
    box.factory->script.items_by_user[""] = {{"Item", "ews-1", {}}};
    auto r = request(c.source, c.destination, {{"host", "src.example"}});
    if (c.audit) r.audit_mode = true;
    box.run(r);
    const auto rows = box.report_rows("t1");
    ASSERT_EQ(rows.size(), 2u);
    const auto f = fields(rows[1]);
    EXPECT_EQ(f[4], c.status);
    EXPECT_EQ(f[5], c.retry);
    EXPECT_EQ(f[6], c.error);
  }
  // The simulated item and the waits of a failing one.
  EngineSandbox box;
  // An empty source name also yields the simulated item "Welcome.eml". The fake clock records its
  // waits in this order, and the window gets no lines at all.
  box.run(request("", "imap"));
  EXPECT_EQ(fields(box.report_rows("t1").at(1))[3], "Welcome.eml");
  EXPECT_EQ(box.clock->sleeps(), (std::vector<Clock::Duration>{400ms, 2s, 400ms, 2s, 400ms}));
  EXPECT_TRUE(box.emitter->log_lines().empty());
}

// An IMAP message sent to a OneDrive destination goes through Microsoft 365 settings for the
// mapped user, using the browser token. Whether the email workload is on changes only the upload
// id's prefix ("email::" or "file::"), not the destination filter, which stays the default.
TEST(PlatformTables, ImapMessagesToMicrosoft365) {
  for (const bool email : {true, false}) {
    EngineSandbox box;
    box.factory->imap.add("u@x.org", "", {{"Sent", {"Subject: s\r\n\r\nb"}}});
    auto r = request("imap", "onedrive", {{"host", "src.example"}}, {{"browser_token", "bt"}, {"platform", "onedrive"}});
    if (email) r.workloads = {{"email", {{"enabled", true}}}};
    box.run(r);
    ASSERT_EQ(box.factory->destinations.size(), 1u);
    const auto& m = std::get<M365Settings>(box.factory->destinations[0]);
    EXPECT_EQ(m.user, "d@y.org");
    EXPECT_EQ(m.auth->snapshot().access_token, "bt");
    EXPECT_EQ(box.factory->destination_filters[0], WorkloadFilter::make_default());
    ASSERT_EQ(box.factory->script.uploads.size(), 1u);
    EXPECT_EQ(box.factory->script.uploads[0].first.id, email ? "email::Sent_Email_1.eml" : "file::Sent_Email_1.eml");
    EXPECT_EQ(box.factory->script.uploads[0].first.name, "Sent_Email_1.eml");
    EXPECT_EQ(box.factory->script.uploads[0].second, "Subject: s\r\n\r\nb");
    // One trace line with the write's latency.
    std::ifstream trace(box.app.paths.working_dir / "diagnostic_trace_20260302_100000.log");
    std::string first, second;
    std::getline(trace, first);
    std::getline(trace, second);
    EXPECT_EQ(first, "Starting Migration Trace...");
    EXPECT_EQ(second, "2026-03-02T10:00:00+00:00,INFO,M365 Destination Write,Latency: 0ms,true");
  }
}

// The destination's own username "side" is ignored in favour of the mapped user. A port of
// "99999", outside the 16-bit range, falls back to 993. "FALSE" in capitals does not turn TLS off;
// only the lowercase "false" in the reader cases does.
TEST(PlatformTables, ImapDestinationConnectorSignsInAsTheMappedUser) {
  EngineSandbox box;
  box.factory->script.items_by_user["https://ex"] = {{"m", "id", {}}};
  box.run(request("exchange", "imap", {{"ews_url", "https://ex"}},
                  {{"host", "h"}, {"port", "99999"}, {"username", "side"}, {"password", "pw"}, {"use_ssl", "FALSE"}}));
  const auto& s = std::get<ImapSettings>(box.factory->destinations.at(0));
  EXPECT_EQ(s.host, "h");
  EXPECT_EQ(s.port, 993);
  EXPECT_EQ(s.username, "d@y.org");
  EXPECT_EQ(s.password, "pw");
  EXPECT_TRUE(s.use_tls);
}

// The fake factory records each opened connection as host:port:mode, and every case fails to
// connect, leaving the report with just its header. "+0143" is read as port 143, "0" for use_ssl
// keeps TLS on, and with no host the connection is still tried against ":993".
TEST(ImapSourceReader, ConnectionSettingsAndFailures) {
  struct Case {
    CredentialMap creds;
    std::string user;
    const char* opened;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{}, "plain", ":993:tls", {"Connecting to IMAP :993 for ...", "IMAP TCP Connect failed for :993"}},
      {{{"host", "badcert.example"}, {"username", "who"}, {"use_ssl", "0"}},
       "plain",
       "badcert.example:993:tls",
       {"Connecting to IMAP badcert.example:993 for who...", "IMAP TLS handshake failed for badcert.example"}},
      {{{"host", "down.example"}, {"port", "+0143"}, {"use_ssl", "false"}},
       "a@b.c",
       "down.example:143:plain",
       {"Connecting to IMAP down.example:143 for a@b.c...", "IMAP TCP Connect failed for down.example:143"}},
  };
  for (const auto& c : cases) {
    EngineSandbox box;
    LogCapture capture;
    auto r = request("imap", "imap", c.creds);
    r.mapped_users = {user(c.user)};
    box.run(r);
    EXPECT_EQ(box.factory->opened.at(0), c.opened);
    EXPECT_EQ(box.emitter->log_lines(), c.lines);
    // The failure line goes to the log file as well as to the window.
    EXPECT_TRUE(capture.contains(c.lines[1]));
    EXPECT_EQ(box.report_rows("t1").size(), 1u);
  }
}

// INBOX holds 250 messages and Sent three, and there is no Drafts folder; searches in Sent fail.
// The command lists show INBOX fetched as 1:10, giving 13 items in all. skipFolders entries are
// trimmed and matched as case-sensitive substrings of folder names: "BOX" skips INBOX but "box"
// does not, "Draft" skips Drafts, and the trailing empty entry skips nothing. A failed search in
// Sent falls back to fetching the whole folder. Unreadable dates go into SEARCH as written, and a
// "from" without a "to" sends no SEARCH at all.
TEST(ImapSourceReader, FoldersSkipListAndSearch) {
  struct Case {
    json options;
    json workloads;
    std::vector<std::string> commands;
    std::size_t items;
  };
  std::vector<std::string> inbox;
  for (int i = 1; i <= 250; ++i) inbox.push_back("Subject: " + std::to_string(i) + "\r\n\r\n");
  const Case cases[] = {
      {json::object(), json::object(),
       {"LOGIN u@x.org", "SELECT INBOX", "FETCH 1:10", "SELECT Sent", "FETCH 1:3", "SELECT Drafts", "LOGOUT"}, 13},
      {{{"skipFolders", "Sent, BOX"}}, json::object(), {"LOGIN u@x.org", "SELECT Drafts", "LOGOUT"}, 0},
      {{{"skipFolders", "box,Trash,Junk,Draft,"}}, json::object(),
       {"LOGIN u@x.org", "SELECT INBOX", "FETCH 1:10", "SELECT Sent", "FETCH 1:3", "LOGOUT"}, 13},
      {{{"skipFolders", ""}}, {{"email", {{"enabled", true}, {"dateFilter", true}, {"from", "2024-01-01"}, {"to", "2024-02-01"}}}},
       {"LOGIN u@x.org", "SELECT INBOX", "SEARCH SINCE 01-Jan-2024 BEFORE 02-Feb-2024", "FETCH 2,4,6,8,10,12,14,16,18,20",
        "SELECT Sent", "SEARCH SINCE 01-Jan-2024 BEFORE 02-Feb-2024", "FETCH 1:3", "SELECT Drafts", "LOGOUT"},
       13},
      {json::object(), {{"email", {{"enabled", true}, {"dateFilter", true}, {"from", "2024-02-30"}, {"to", "x y"}}}},
       {"LOGIN u@x.org", "SELECT INBOX", "SEARCH SINCE 2024-02-30 BEFORE x y", "FETCH 1:10", "SELECT Sent",
        "SEARCH SINCE 2024-02-30 BEFORE x y", "FETCH 1:3", "SELECT Drafts", "LOGOUT"},
       13},
      {json::object(), {{"email", {{"enabled", true}, {"dateFilter", true}, {"from", "2024-01-01"}}}},
       {"LOGIN u@x.org", "SELECT INBOX", "FETCH 1:10", "SELECT Sent", "FETCH 1:3", "SELECT Drafts", "LOGOUT"}, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.dump() + c.workloads.dump());
    EngineSandbox box;
    box.factory->imap.add("u@x.org", "pw", {{"INBOX", inbox}, {"Sent", {"s1", "s2", "s3"}}});
    box.factory->imap.failing_search_folders = {"Sent"};
    auto r = request("imap", "nowhere", {{"host", "h"}, {"password", "pw"}});
    r.mapped_users = {user("u@x.org")};
    r.advanced_options = c.options;
    r.workloads = c.workloads;
    r.audit_mode = true;
    box.run(r);
    EXPECT_EQ(box.factory->imap.seen(), c.commands);
    EXPECT_EQ(box.report_rows("t1").size(), 1u + c.items);
  }
}

// The missing Sent folder gives a Select failure in both the window and the log, while the
// per-folder count lines go to the window only. An empty Drafts still gets its "0 items" line.
TEST(ImapSourceReader, LinesAndItemNames) {
  EngineSandbox box;
  LogCapture capture;
  box.factory->imap.add("u@x.org", "pw", {{"INBOX", {"a", "b", "c"}}, {"Drafts", {}}});
  auto r = request("imap", "nowhere", {{"host", "h"}, {"password", "pw"}});
  r.mapped_users = {user("u@x.org")};
  r.audit_mode = true;
  box.run(r);
  EXPECT_EQ(box.emitter->log_lines(),
            (std::vector<std::string>{"Connecting to IMAP h:993 for u@x.org...", "IMAP INBOX for u@x.org: 3 items...",
                                      "IMAP Select Sent failed for u@x.org", "IMAP Drafts for u@x.org: 0 items..."}));
  EXPECT_TRUE(capture.contains("IMAP Select Sent failed for u@x.org"));
  EXPECT_FALSE(capture.contains("IMAP INBOX for"));
  const auto rows = box.report_rows("t1");
  ASSERT_EQ(rows.size(), 4u);
  // Items are named by their folder and their position in it, so INBOX's third message is
  // INBOX_Email_3.eml and its id field reads "c".
  EXPECT_EQ(fields(rows[3])[3], "INBOX_Email_3.eml");
  EXPECT_EQ(fields(rows[3])[2], "c");
}

}  // namespace
}  // namespace plumeroute
