/*
 * Buffers one upload's stream so that pieces can be read back by offset. fill pulls every chunk
 * and keeps them in memory until the running total passes the limit. Past that point start_spool
 * moves the held chunks into an unlinked temporary file, and fill appends the rest there. read
 * copies a range out of whichever store holds the content. fill must finish before read is called,
 * and spooled content never returns to memory.
 */
#include "connectors/upload_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/paths.h"

namespace plumeroute {

UploadSource::~UploadSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> UploadSource::fill(ByteStream& stream) {
  for (;;) {
    auto next = stream.next_chunk();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!next->has_value()) return {};
    Chunk chunk = std::move(**next);
    // Null and empty chunks are skipped and do not count toward the total.
    if (!chunk || chunk->empty()) continue;
    total_ += chunk->size();
    if (fd_ < 0) {
      chunks_.push_back(std::move(chunk));
      // Beyond the limit and still going: the rest goes to disk.
      if (total_ > memory_limit_) {
        if (auto spooled = start_spool(); !spooled) return spooled;
      }
    } else if (auto written = write_all(*chunk); !written) {
      return written;
    }
  }
}

std::expected<std::string, std::string> UploadSource::read(std::uint64_t offset, std::uint64_t length) const {
  std::string out;
  out.resize(length);
  if (fd_ >= 0) {
    std::uint64_t done = 0;
    while (done < length) {
      // Loops over short reads and retries on EINTR; reaching the file's end before `length` bytes
      // is an error.
      const ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        return std::unexpected(fmt::format("Cannot read the upload's temporary file: {}",
                                           n < 0 ? std::strerror(errno) : "unexpected end"));
      }
      done += static_cast<std::uint64_t>(n);
    }
    return out;
  }
  // Copies each chunk's overlap with [offset, offset+length); with chunks of 4 and 4 bytes, offset
  // 3 and length 2 take byte 3 of the first and byte 0 of the second.
  std::uint64_t at = 0, filled = 0;
  for (const auto& chunk : chunks_) {
    const std::uint64_t end = at + chunk->size();
    if (end > offset && at < offset + length) {
      const std::uint64_t from = std::max(offset, at) - at;
      const std::uint64_t to = std::min(offset + length, end) - at;
      std::memcpy(out.data() + filled, chunk->data() + from, to - from);
      filled += to - from;
    }
    at = end;
  }
  return out;
}

std::expected<void, std::string> UploadSource::start_spool() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string name = (dir / "plumeroute-upload-XXXXXX").string();
  // mkostemp fills in the XXXXXX in place; unlinking right after leaves only the descriptor, so
  // the file's space is freed when the destructor closes it.
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) return std::unexpected(fmt::format("Cannot create the upload's temporary file: {}", std::strerror(errno)));
  ::unlink(name.c_str());
  // The held chunks are moved out, so their memory is released once they have been written to the
  // file.
  auto held = std::move(chunks_);
  chunks_.clear();
  for (const auto& c : held)
    if (auto written = write_all(*c); !written) return written;
  return {};
}

std::expected<void, std::string> UploadSource::write_all(std::string_view bytes) {
  if (auto written = plumeroute::write_all(fd_, bytes); !written) {
    return std::unexpected(fmt::format("Cannot write the upload's temporary file: {}", written.error()));
  }
  return {};
}

}  // namespace plumeroute
