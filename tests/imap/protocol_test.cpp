/*
 * Tests the IMAP wire helpers without a network: quoting, the line-break and NUL check,
 * sequence-set validation, and ResponseReader. DribbleTransport stands in for the socket and hands
 * out a fixed string a few bytes per read. The same reader, transport and deadline serve
 * successive read calls, and each call must return one whole response, with its literals split
 * out, however the bytes were cut. Once the string is used up, the transport reports closed, and
 * the reader passes that on as its error.
 */
#include "connectors/imap/protocol.h"

#include <gtest/gtest.h>

namespace plumeroute::imap {
namespace {

using namespace std::chrono_literals;

// Hands out a fixed byte string a few bytes per read, as a slow network would.
class DribbleTransport final : public Transport {
 public:
  DribbleTransport(std::string bytes, std::size_t step) : bytes_(std::move(bytes)), step_(step) {}
  std::expected<std::size_t, IoError> read_some(std::span<char> buffer, std::chrono::milliseconds) override {
    if (pos_ >= bytes_.size()) return std::unexpected(IoError{IoFailure::closed, "closed"});
    // n is the smallest of the step, the free buffer space and what is left: with step 7 and 3
    // bytes left, 3 bytes go out.
    const std::size_t n = std::min({step_, buffer.size(), bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }
  std::expected<void, IoError> write_all(std::string_view, std::chrono::milliseconds) override { return {}; }

 private:
  std::string bytes_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

TEST(ImapWire, QuotingAndSets) {
  EXPECT_EQ(quote(""), "\"\"");
  // A quote and a backslash are each escaped with a backslash inside the quotes, and 8-bit UTF-8
  // bytes pass unchanged.
  EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote("Entw\xC3\xBC" "rfe"), "\"Entw\xC3\xBC" "rfe\"");
  for (std::string_view bad : {std::string_view("a\rb"), std::string_view("a\nb"), std::string_view("a\0b", 3)}) EXPECT_TRUE(has_line_break_or_nul(bad));
  EXPECT_FALSE(has_line_break_or_nul("plain \t text"));

  // 4294967295, the largest 32-bit value, is accepted. One more than that, a zero, a leading zero,
  // an open range or a trailing command word are all rejected.
  for (const char* good : {"1", "1:10", "3,5,7", "1:*", "*", "2,4:6,9", "4294967295"}) EXPECT_TRUE(is_sequence_set(good)) << good;
  for (const char* bad : {"", "0", "01", "1:", ":1", "1,", "1 2", "a", "4294967296", "1:3 RFC822"})
    EXPECT_FALSE(is_sequence_set(bad)) << bad;
}

TEST(ImapWire, ResponsesAreWholeWhateverTheReadSizes) {
  const std::string literal = "line one\r\n{7}\r\n)\r\n* fake";  // looks like protocol, is data
  const std::string wire = "* OK [CAPABILITY IMAP4rev1] ready {not a literal}\r\n"
                           "* 1 FETCH (RFC822 {" + std::to_string(literal.size()) + "}\r\n" + literal +
                           " BODY[HEADER] {0}\r\n)\r\n"
                           "A0001 OK done\n";
  // Step 1 cuts the input at every byte, including inside each literal announcement and its CRLF;
  // step 4096 hands everything over in one read.
  for (std::size_t step : {1u, 2u, 7u, 4096u}) {
    SCOPED_TRACE(step);
    DribbleTransport transport(wire, step);
    ResponseReader reader(ResponseLimits{});
    Deadline deadline(1s);
    auto greeting = reader.read(transport, deadline);
    ASSERT_TRUE(greeting);
    // A brace that is not at the end of its line is text, not a literal announcement.
    EXPECT_EQ(greeting->parts, std::vector<std::string>{"* OK [CAPABILITY IMAP4rev1] ready {not a literal}"});

    auto fetch = reader.read(transport, deadline);
    ASSERT_TRUE(fetch);
    ASSERT_EQ(fetch->literals.size(), 2u);
    EXPECT_EQ(fetch->literals[0], literal);
    // parse_values starts after the "* 1 FETCH " prefix. Each literal stands in its place as a
    // string item, so the empty {0} literal becomes an empty item of kind string.
    auto values = parse_values(*fetch, std::string_view("* 1 FETCH ").size());
    ASSERT_TRUE(values) << values.error();
    ASSERT_EQ(values->size(), 1u);
    const auto& items = values->front().items;
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].text, "RFC822");
    EXPECT_EQ(items[1].text, literal);
    EXPECT_EQ(items[2].text, "BODY[HEADER]");
    EXPECT_EQ(items[3].kind, Value::Kind::string);
    EXPECT_EQ(items[3].text, "");

    auto tagged = reader.read(transport, deadline);
    ASSERT_TRUE(tagged);
    // The tagged line ends in a bare LF and is still accepted, and head() holds it without the
    // line ending.
    EXPECT_EQ(tagged->head(), "A0001 OK done");
    auto end = reader.read(transport, deadline);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().io, IoFailure::closed);
  }
}

TEST(ImapWire, LimitsStopOversizedResponses) {
  ResponseLimits limits;
  limits.max_line = 64;
  limits.max_literal = 10;
  struct Case {
    std::string wire;
    bool malformed;
  };
  const Case cases[] = {
      {std::string(200, 'x') + "\r\n", true},           // a line without end in sight
      {"* 1 FETCH (RFC822 {11}\r\nhello world)\r\n", true},  // a literal one byte too large
      {"* 1 FETCH (RFC822 {99999999999999999999}\r\n", true},
      {"* 1 FETCH (RFC822 {10}\r\nhello worl)\r\n", false},  // at the limit: fine
  };
  for (const auto& c : cases) {
    DribbleTransport transport(c.wire, 5);
    ResponseReader reader(limits);
    Deadline deadline(1s);
    auto r = reader.read(transport, deadline);
    // A successful read counts as not malformed. The count of 11 exceeds max_literal 10, the
    // twenty-digit count is larger than any 64-bit value, and 10 is exactly at the limit.
    EXPECT_EQ(!r && r.error().malformed, c.malformed) << c.wire.substr(0, 40);
  }
}

}  // namespace
}  // namespace plumeroute::imap
