#include <gtest/gtest.h>

#include "app/bridge_message.h"

namespace plumeroute {
namespace {

using nlohmann::json;

std::string nested(std::size_t levels, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += open;
  for (std::size_t i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(BridgeMessage, ReadsCommandArgumentsAndBytes) {
  const auto call = parse_bridge_message(R"({"cmd":"save_csv_template","args":{"path":"/x","content":"a"}})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->command, "save_csv_template");
  EXPECT_EQ(std::get<json>(call->body), (json{{"path", "/x"}, {"content", "a"}}));

  const auto bare = parse_bridge_message(R"({"cmd":"exit_app"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<json>(bare->body), json::object());

  const auto binary = parse_bridge_message(R"({"cmd":"x","bytes":[1,255,"z",-1]})");
  ASSERT_TRUE(binary);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(binary->body), (std::vector<std::uint8_t>{1, 255, 0, 0}));

  for (const char* bad : {"", "[]", "{\"cmd\":1}", "{\"args\":{}}", "{\"cmd\":\"x\""}) {
    const auto refused = parse_bridge_message(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "malformed IPC message");
  }
}

// A message nested a hundred thousand levels deep used to overflow the stack of the thread that
// copied its arguments, ending the program. It is answered like any malformed message.
TEST(BridgeMessage, RefusesDeepNestingBeforeReadingIt) {
  for (const auto& args : {nested(100'000), nested(100'000, "{\"a\":", "}"), nested(kMaxBridgeNesting)}) {
    const auto refused = parse_bridge_message(R"({"cmd":"start_migration","args":)" + args + "}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "malformed IPC message");
  }
  // The outer object is the first level: arguments may nest one level less than the limit.
  const auto deepest = parse_bridge_message(R"({"cmd":"x","args":)" + nested(kMaxBridgeNesting - 1) + "}");
  EXPECT_TRUE(deepest);
}

TEST(BridgeMessage, NestingScanSkipsStrings) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool within;
  };
  const Case cases[] = {
      {"[[1]]", 2, true},
      {"[[[1]]]", 2, false},
      {R"(["[[[[", "{{{{"])", 1, true},                // brackets inside a string
      {R"(["\"[[[[", "\\", ["x"]])", 2, true},         // an escaped quote does not end the string
      {R"(["\\", [["x"]]])", 2, false},                // an escaped backslash does
      {R"({"a":{"b":{"c":[]}}})", 3, false},
      {"]]]][[", 2, true},                             // stray closers do not go below zero
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting_within(c.text, c.limit), c.within) << c.text;
}

}  // namespace
}  // namespace plumeroute
