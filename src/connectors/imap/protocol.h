#pragma once
// The IMAP4rev1 wire format (RFC 3501): writing command arguments and reading responses with
// their literals. No state of a session lives here; the client (imap_client.h) owns that.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/imap/transport.h"
#include "core/helpers.h"  // iequals

namespace plumeroute::imap {

// True when the text holds CR, LF or NUL, which no command line may carry.
[[nodiscard]] bool has_line_break_or_nul(std::string_view text);

// `text` as a quoted string: in double quotes, each backslash and double quote escaped. The
// caller has refused CR, LF and NUL before.
[[nodiscard]] std::string quote(std::string_view text);

// True for an RFC 3501 sequence-set: numbers or "*", single or as ranges "a:b", joined by ",".
[[nodiscard]] bool is_sequence_set(std::string_view text);

// The sequence-set of exactly these message numbers, in this order: "3,7,9".
[[nodiscard]] std::string sequence_set_of(std::span<const std::uint32_t> numbers);

// The response code of a tagged status answer as it follows the tag ("NO [INUSE] Mailbox is
// busy" -> "INUSE"; RFC 3501 section 7.1): the code's atom without its arguments, as the server
// wrote it; none when the text after the status word does not open with "[".
[[nodiscard]] std::optional<std::string_view> response_code(std::string_view answer);

// One response as read off the wire: a line whose literals were cut out. `parts` holds the
// line's text around the literals (parts[i] ends just after the "{n}" of literals[i]), so
// parts.size() == literals.size() + 1; CRLF is removed.
struct RawResponse {
  std::vector<std::string> parts;
  std::vector<std::string> literals;

  // The text before the first literal (the whole line when there is none).
  [[nodiscard]] const std::string& head() const { return parts.front(); }
};

// Bounds on what one response may hold; anything larger fails the read instead of growing
// memory without limit.
struct ResponseLimits {
  std::size_t max_line = 8 * 1024 * 1024;     // text of one response, literals excluded
  std::size_t max_literal = 256 * 1024 * 1024;  // one literal: one whole message
  std::size_t max_literals = 64;               // literals in one response
};

struct ReadError {
  IoFailure io = IoFailure::failed;
  bool malformed = false;  // the bytes arrived but broke the grammar or a limit
  std::string text;
};

// Reads responses from a transport, a line and its literals at a time, however the bytes are
// split across reads.
class ResponseReader {
 public:
  explicit ResponseReader(ResponseLimits limits) : limits_(limits) {}

  // Blocks until one whole response is in or `deadline` expires. Every byte of a literal that
  // arrives renews the deadline, so a message that keeps flowing on a slow link still arrives;
  // the bytes of a line do not: a line that trickles in, byte by byte, times out. Whether a
  // whole response moves the exchange on is for the caller to say.
  [[nodiscard]] std::expected<RawResponse, ReadError> read(Transport& transport, Deadline& deadline);

 private:
  std::expected<void, ReadError> fill(Transport& transport, const Deadline& deadline);

  ResponseLimits limits_;
  std::string buffer_;   // bytes received and not yet consumed
  std::size_t start_ = 0;  // where the unconsumed bytes begin in buffer_
};

// A parsed value of a response's data: an atom (NIL included, kept as the atom "NIL"), a
// string (quoted or literal), or a parenthesised list.
struct Value {
  enum class Kind { atom, string, list };
  Kind kind = Kind::atom;
  std::string text;           // atom or string content
  std::vector<Value> items;   // list members
};

// Parses the values of `response` from byte `offset` of its head to the end of the line,
// literals included (each is moved out of the response). Fails on a broken grammar.
[[nodiscard]] std::expected<std::vector<Value>, std::string> parse_values(RawResponse& response, std::size_t offset);

}  // namespace plumeroute::imap
