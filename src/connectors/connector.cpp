/*
 * Implements the shared pieces every connector uses: the default filter, the Microsoft sign-in and
 * throttle blocks, two ByteStream kinds, a stream drain and a file-name cleaner. The sign-in and
 * throttle blocks are shared through shared_ptr handles, and each guards its value with its own
 * shared_mutex. Both stream kinds end after their last chunk or first error and then keep
 * returning the end. read_all is what turns either kind back into one buffer.
 */
#include "connectors/connector.h"

#include <mutex>

namespace plumeroute {

WorkloadFilter WorkloadFilter::make_default() {
  WorkloadFilter filter;
  filter.resource_type = "user";
  return filter;
}

WorkloadFilter clone_workload_filter(const WorkloadFilter& filter) { return filter; }

M365AuthState SharedM365AuthState::snapshot() const {
  std::shared_lock lock(mutex);
  return state;
}

M365AuthHandle make_m365_auth_state(M365AuthState state) {
  auto shared = std::make_shared<SharedM365AuthState>();
  shared->state = std::move(state);
  return shared;
}

std::optional<Clock::MonotonicTime> ThrottleDeadline::read() const {
  std::shared_lock lock(mutex);
  return until;
}

Clock::MonotonicTime ThrottleDeadline::extend_to(Clock::MonotonicTime candidate) {
  std::unique_lock lock(mutex);
  // Moves only forward. With 10s stored, a candidate of 5s leaves 10s and returns 10s; with
  // nothing stored, the candidate is stored and returned.
  if (!until || *until < candidate) until = candidate;
  return *until;
}

ThrottleDeadlineHandle make_throttle_deadline() { return std::make_shared<ThrottleDeadline>(); }

Chunk make_chunk(std::string bytes) { return std::make_shared<const std::string>(std::move(bytes)); }

MemoryByteStream::MemoryByteStream(std::string bytes) { chunks_.push_back(make_chunk(std::move(bytes))); }

MemoryByteStream::MemoryByteStream(std::vector<Chunk> chunks) : chunks_(std::move(chunks)) {}

ByteStream::Next MemoryByteStream::next_chunk() {
  // Once every slot has been handed out this branch keeps answering the end, so next_ never goes
  // past chunks_.size().
  if (next_ >= chunks_.size()) return std::optional<Chunk>{};
  // Hand the chunk over and drop our reference, so the bytes live only as long as the consumer
  // keeps them.
  Chunk chunk = std::move(chunks_[next_++]);
  return std::optional<Chunk>{std::move(chunk)};
}

std::pair<std::size_t, std::optional<std::size_t>> MemoryByteStream::size_hint() const {
  // The count is exact, so both bounds match. With three chunks and one taken, the result is {2,
  // 2}.
  const std::size_t left = chunks_.size() - next_;
  return {left, left};
}

std::unique_ptr<ByteStream> make_memory_stream(std::string bytes) {
  return std::make_unique<MemoryByteStream>(std::move(bytes));
}

namespace {

class HttpBodyByteStream final : public ByteStream {
 public:
  explicit HttpBodyByteStream(std::shared_ptr<HttpResponseStream> body) : body_(std::move(body)) {}

  Next next_chunk() override {
    // After an error or the end, body_ is null, so every later call returns the end as ByteStream
    // requires.
    if (!body_) return std::optional<Chunk>{};
    auto piece = body_->next();
    if (!piece) {
      // The error once, then the end; the transfer is over, so let it go.
      body_.reset();
      return std::unexpected(std::move(piece.error().message));
    }
    // A successful piece holding no value means the body is complete.
    if (!piece->has_value()) {
      body_.reset();
      return std::optional<Chunk>{};
    }
    return std::optional<Chunk>{make_chunk(std::move(**piece))};
  }

  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const override {
    // The number of pieces still to come is unknown while the body is open; once it is dropped,
    // none remain.
    if (!body_) return {0, 0};
    return {0, std::nullopt};
  }

 private:
  std::shared_ptr<HttpResponseStream> body_;
};

}  // namespace

std::unique_ptr<ByteStream> make_http_body_stream(std::shared_ptr<HttpResponseStream> body) {
  return std::make_unique<HttpBodyByteStream>(std::move(body));
}

std::expected<std::string, std::string> read_all(ByteStream& stream) {
  std::string out;
  for (;;) {
    auto next = stream.next_chunk();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!next->has_value()) return out;
    const Chunk& chunk = **next;
    // A null chunk adds nothing and does not end the loop; only the end or an error does.
    if (chunk) out.append(*chunk);
  }
}

std::string sanitize_file_name(std::string_view name) {
  // Every replaced character is ASCII, and no byte of a multi-byte UTF-8 sequence is, so working
  // on bytes replaces exactly the scalar values named and leaves every other one intact.
  std::string out(name);
  for (char& c : out) {
    switch (c) {
      case '"': case '#': case '%': case '&': case '*': case '/': case ':': case '<':
      case '>': case '?': case '\\': case '{': case '|': case '}': case '~':
        c = '_';
        break;
      default:
        break;
    }
  }
  // Trimming runs after replacement, so "/." becomes "_." and then "_". With " ..a:b.. " the
  // result is "a_b", and with "..." it is empty, so it becomes "Untitled_Item".
  const auto is_trimmed = [](char c) { return c == '.' || c == ' '; };
  std::size_t begin = 0;
  while (begin < out.size() && is_trimmed(out[begin])) ++begin;
  std::size_t end = out.size();
  while (end > begin && is_trimmed(out[end - 1])) --end;
  if (begin == end) return "Untitled_Item";
  return out.substr(begin, end - begin);
}

}  // namespace plumeroute
