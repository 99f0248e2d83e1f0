#pragma once
// The item report: "{run_id}.csv", one row per finished item, appended by every user task of a
// run through one open handle. Fields are never quoted, so each is cleaned instead: "," becomes
// ";", a line feed or carriage return becomes a space (a row stays one line in a spreadsheet),
// and a field that would start with "=", "+", "-" or "@" gets a leading "'" so that a
// spreadsheet shows it as text instead of running it as a formula.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace plumeroute {

inline constexpr std::string_view kItemReportHeader = "Timestamp,UserSource,ItemID,FileName,Status,RetryCount,ErrorMessage";

[[nodiscard]] std::string clean_report_field(std::string_view text);

struct ItemReportRow {
  std::string_view user_source;
  std::string_view item_id;
  std::string_view file_name;
  std::string_view status;
  std::uint32_t retry_count = 0;
  std::string_view error_message;
};

// The row's line, line feed included, stamped with `time`.
[[nodiscard]] std::string format_report_row(Clock::SystemTime time, const ItemReportRow& row);
// Everything of the row's line after its time stamp (from the first ","), line feed included:
// format_report_row is the stamp followed by this. Cleaning a message-sized field is the costly
// part of a row, so the item loop builds it before it takes the report's lock.
[[nodiscard]] std::string report_row_tail(const ItemReportRow& row);

// The open report of one run. Writes are unbuffered past each row, so a reader of the file (the
// dated copy, export_audit_report) sees every row written so far.
class ItemReport {
 public:
  // Opens for appending, else for writing (truncated); writes the header when the file is empty
  // or its size cannot be read. Fails only when neither mode opens.
  [[nodiscard]] static std::expected<std::unique_ptr<ItemReport>, std::string> open(const std::filesystem::path& path);
  ~ItemReport();
  ItemReport(const ItemReport&) = delete;
  ItemReport& operator=(const ItemReport&) = delete;

  // Appends one line; a failed write is dropped (a row is never retried). The caller holds the
  // report's lock (lock()) so that rows come in the order of their time stamps.
  void append_line(std::string_view line);
  // Appends the row stamped with `time` (its line being the stamp followed by `tail`, as
  // report_row_tail builds it), in one write; the same terms as append_line.
  void append_row(Clock::SystemTime time, std::string_view tail);

  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

 private:
  explicit ItemReport(std::FILE* file) : file_(file) {}
  std::mutex mutex_;
  std::FILE* file_;
};

}  // namespace plumeroute
