#pragma once
// The content of one upload whose whole length must be known before the first piece is sent
// (upload sessions state the total in every Content-Range). The stream is read to its end first:
// held in memory while it stays within a limit, otherwise spooled to an anonymous temporary file
// (unlinked at once, so nothing is left behind whatever happens), from which pieces are then
// read back by offset.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "connectors/connector.h"

namespace plumeroute {

class UploadSource {
 public:
  // Content of up to `memory_limit` bytes stays in memory; beyond that it goes to disk.
  explicit UploadSource(std::uint64_t memory_limit) : memory_limit_(memory_limit) {}
  UploadSource(const UploadSource&) = delete;
  UploadSource& operator=(const UploadSource&) = delete;
  ~UploadSource();

  // Reads the stream to its end. Errors: the stream's own, or the temporary file's.
  [[nodiscard]] std::expected<void, std::string> fill(ByteStream& stream);

  [[nodiscard]] std::uint64_t total() const { return total_; }
  // Whether the content went to the temporary file.
  [[nodiscard]] bool spooled() const { return fd_ >= 0; }

  // `length` bytes from `offset` (within the content).
  [[nodiscard]] std::expected<std::string, std::string> read(std::uint64_t offset, std::uint64_t length) const;

 private:
  std::expected<void, std::string> start_spool();
  std::expected<void, std::string> write_all(std::string_view bytes);

  std::uint64_t memory_limit_;
  std::vector<Chunk> chunks_;
  int fd_ = -1;
  std::uint64_t total_ = 0;
};

}  // namespace plumeroute
