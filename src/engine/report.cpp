/*
 * Writes a run's CSV item report. clean_report_field sanitizes each field, and report_row_tail
 * joins the cleaned fields after the place of the time stamp. ItemReport owns a stdio stream
 * opened on a file descriptor from open_private_file. append_line writes through stdio and flushes
 * each time. append_row writes with writev on the same descriptor, which depends on the flush
 * leaving nothing buffered in the stream. Callers serialize rows through lock().
 */
#include "engine/report.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/utf8.h"
#include "engine/time_text.h"

namespace plumeroute {

std::string clean_report_field(std::string_view raw) {
  // The text is made valid UTF-8 first. The replacements below are single ASCII bytes, so they
  // never break a multibyte sequence.
  std::string out = utf8_lossy(raw);
  for (char& c : out) {
    // For example, "-5,x" followed by a line feed becomes "'-5;x " after the prefix check below.
    c = c == ',' ? ';' : (c == '\n' || c == '\r') ? ' ' : c;
  }
  if (!out.empty() && (out.front() == '=' || out.front() == '+' || out.front() == '-' || out.front() == '@')) {
    out.insert(out.begin(), '\'');
  }
  return out;
}

std::string report_row_tail(const ItemReportRow& row) {
  return fmt::format(",{},{},{},{},{},{}\n", clean_report_field(row.user_source), clean_report_field(row.item_id),
                     clean_report_field(row.file_name), row.status, row.retry_count,
                     clean_report_field(row.error_message));
}

std::string format_report_row(Clock::SystemTime time, const ItemReportRow& row) {
  return rfc3339_utc(time) + report_row_tail(row);
}

std::expected<std::unique_ptr<ItemReport>, std::string> ItemReport::open(const std::filesystem::path& path) {
  // Owner-only: the rows name every user and item of the migration.
  const auto fd = open_private_file(path, O_WRONLY | O_APPEND);
  if (!fd) return std::unexpected(fd.error());
  std::FILE* file = ::fdopen(*fd, "ab");
  // errno is saved before close can overwrite it. The descriptor is closed because no stream owns
  // it.
  if (!file) {
    const int error = errno;
    ::close(*fd);
    return std::unexpected(std::string(std::strerror(error)));
  }
  std::unique_ptr<ItemReport> report(new ItemReport(file));
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // The header goes only into an empty file or one whose size cannot be read. A non-empty file
  // receives new rows after its old ones.
  if (ec || size == 0) {
    report->append_line(fmt::format("{}\n", kItemReportHeader));
  }
  return report;
}

ItemReport::~ItemReport() { std::fclose(file_); }

void ItemReport::append_row(Clock::SystemTime time, std::string_view tail) {
  const std::string stamp = rfc3339_utc(time);
  // The stream holds nothing between calls (append_line flushes), so the row goes straight to
  // the file: stamp and tail in one system call, without copying a message-sized tail.
  std::array<iovec, 2> parts{iovec{const_cast<char*>(stamp.data()), stamp.size()},
                             iovec{const_cast<char*>(tail.data()), tail.size()}};
  std::span<iovec> left(parts);
  const int fd = ::fileno(file_);
  while (!left.empty()) {
    const ssize_t n = ::writev(fd, left.data(), static_cast<int>(left.size()));
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 also ends the loop, so it cannot spin without progress.
    if (n <= 0) return;  // dropped, like a failed append_line
    auto written = static_cast<std::size_t>(n);
    // Handles a partial write. For example, with a 20-byte stamp and a 30-byte tail, a return of
    // 25 drops the stamp part and advances the tail part by 5, leaving 25 bytes.
    while (!left.empty() && written >= left.front().iov_len) {
      written -= left.front().iov_len;
      left = left.subspan(1);
    }
    if (!left.empty()) {
      left.front().iov_base = static_cast<char*>(left.front().iov_base) + written;
      left.front().iov_len -= written;
    }
  }
}

void ItemReport::append_line(std::string_view line) {
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
    // Clears the stream's error flag, so one failed row does not mark later writes as failed.
    std::clearerr(file_);
  }
  std::fflush(file_);
}

}  // namespace plumeroute
