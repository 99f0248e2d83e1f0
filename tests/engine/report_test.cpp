/*
 * Tests the CSV item report. clean_report_field makes a field safe for one CSV cell, and
 * format_report_row lays out a whole line. ItemReport::open writes the header only into an empty
 * file, and append_row with report_row_tail must produce the same bytes as format_report_row.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/report.h"
#include "support/temp_dir.h"

namespace plumeroute {
namespace {

// Read in binary so line endings are compared byte for byte.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ItemReport, CleaningTable) {
  // A comma becomes a semicolon, and CR and LF each become one space, which is why "a\r\nb" has
  // two spaces. A leading =, +, - or @ gets an apostrophe, an = later in the field is left alone,
  // and the lone high byte after "caf" comes out as the three bytes shown.
  const std::pair<std::string, std::string> cases[] = {
      {"budget, final.xlsx", "budget; final.xlsx"},
      {"line one\nline, two", "line one line; two"},
      {"a\r\nb", "a  b"},
      {"=HYPERLINK(\"x\")", "'=HYPERLINK(\"x\")"},
      {"+1", "'+1"},
      {"-2", "'-2"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"a=b", "a=b"},
      {"", ""},
      {"caf\xE9", "caf\xEF\xBF\xBD"},
  };
  for (const auto& [raw, cleaned] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(clean_report_field(raw), cleaned);
  }
}

TEST(ItemReport, RowFormat) {
  using namespace std::chrono;
  // The 5 ms offset shows the timestamp keeps milliseconds (".005") and a "+00:00" offset.
  const auto t = sys_days{2026y / 3 / 2} + 10h + 5ms;
  // The row fields are time, user, id, name, status, count and error. The id's "\r\n\r\n" becomes
  // four spaces and its comma a semicolon.
  EXPECT_EQ(format_report_row(t, {"a@x.org", "Subject: hi\r\n\r\nbody, text", "INBOX_Email_1.eml", "Success", 1,
                                  "IMAP Login Failed"}),
            "2026-03-02T10:00:00.005+00:00,a@x.org,Subject: hi    body; text,INBOX_Email_1.eml,Success,1,"
            "IMAP Login Failed\n");
}

TEST(ItemReport, HeaderOnlyForAnEmptyFile) {
  TempDir dir;
  const auto path = dir.path() / "r.csv";
  const std::string header = std::string(kItemReportHeader) + "\n";
  {
    auto report = ItemReport::open(path);
    ASSERT_TRUE(report.has_value());
    // The lock is held while appending, and the read inside the block shows the line is already on
    // disk before the report closes.
    auto lock = (*report)->lock();
    (*report)->append_line("row1\n");
    EXPECT_EQ(read_file(path), header + "row1\n");  // visible while the report is open
  }
  {
    // Reopening a file that already has content adds no second header, and row2 follows row1.
    auto report = ItemReport::open(path);
    ASSERT_TRUE(report.has_value());
    (*report)->append_line("row2\n");
  }
  EXPECT_EQ(read_file(path), header + "row1\nrow2\n");
  // Truncating to zero bytes makes the file empty again, so the next open writes the header anew.
  std::ofstream(path, std::ios::trunc).close();
  ASSERT_TRUE(ItemReport::open(path).has_value());
  EXPECT_EQ(read_file(path), header);
  // open fails rather than creating the missing parent directory.
  EXPECT_FALSE(ItemReport::open(dir.path() / "missing" / "r.csv").has_value());
}

TEST(ItemReport, RowsAppendedFromTheirTailAreTheFormattedRows) {
  using namespace std::chrono;
  TempDir dir;
  const auto path = dir.path() / "r.csv";
  // The id is over 3 MiB (3 << 20 bytes of 'm'), with header line breaks, a comma and a trailing
  // ",end", so cleaning is checked on a large field.
  const std::string message = "From: a\r\nSubject: x, y\r\n\r\n" + std::string(3 << 20, 'm') + "\n,end";
  // The third row starts each field with =, -, @ or + to check the apostrophe prefix through the
  // tail path.
  const ItemReportRow rows[] = {
      {"a@x.org", "id", "name.eml", "Success", 0, ""},
      {"a@x.org", message, "INBOX_Email_1.eml", "Failed", 3, "line one\nline, two"},
      {"=u", "-id", "@name", "Skipped (Duplicate)", 1, "+err"},
  };
  std::string expected = std::string(kItemReportHeader) + "\n";
  {
    auto report = std::move(ItemReport::open(path).value());
    sys_time<microseconds> t = sys_days{2026y / 3 / 2} + 10h;
    for (const auto& row : rows) {
      // Each row is 1.5 ms later. The expected text uses the same t, so whatever format_report_row
      // does with the microseconds applies to both sides.
      t += 1500us;
      expected += format_report_row(t, row);
      auto lock = report->lock();
      // append_row takes the time and a tail cleaned in advance. The final comparison proves the
      // two parts join into exactly format_report_row's line.
      report->append_row(t, report_row_tail(row));
    }
  }
  EXPECT_EQ(read_file(path), expected);
}

}  // namespace
}  // namespace plumeroute
