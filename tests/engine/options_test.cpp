/*
 * Tests how the advanced options JSON is read: start options (schedule, time, performance mode,
 * full logging), per-user options and the skip-folder list. The tables show that a value of the
 * wrong JSON type falls back to its default instead of being converted. The performance mode is
 * checked through the permit count it yields.
 */
#include <gtest/gtest.h>

#include "engine/options.h"

namespace plumeroute {
namespace {

using nlohmann::json;

TEST(AdvancedOptions, SwitchesTextsAndDefaults) {
  // Each case pairs raw JSON text with the values expected after reading it; permits is what
  // permits_for_performance_mode returns for the mode read.
  struct Case {
    const char* options;
    bool schedule;
    const char* time;
    std::ptrdiff_t permits;
    bool full_logging;
  };
  // null and an array give every default. The strings "true" and "false" and the numbers 730, 12
  // and 1 are ignored because they are not of the expected type. " 7:30 " is kept untrimmed,
  // "High" does not match "high", and a null fullLogging leaves it true.
  const Case cases[] = {
      {R"({})", false, "02:00", 6, true},
      {R"(null)", false, "02:00", 6, true},
      {R"([true])", false, "02:00", 6, true},
      {R"({"scheduleEnabled":true,"scheduleTime":" 7:30 ","performanceMode":"high"})", true, " 7:30 ", 12, true},
      {R"({"scheduleEnabled":"true","scheduleTime":730,"performanceMode":"adaptive"})", false, "02:00", 24, true},
      {R"({"performanceMode":"High","fullLogging":null})", false, "02:00", 6, true},
      {R"({"performanceMode":12,"fullLogging":"false"})", false, "02:00", 6, true},
      {R"({"fullLogging":false,"scheduleEnabled":1})", false, "02:00", 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    // json::parse throws on malformed text, so every case must be valid JSON.
    const auto o = read_start_options(json::parse(c.options));
    EXPECT_EQ(o.schedule_enabled, c.schedule);
    EXPECT_EQ(o.schedule_time, c.time);
    EXPECT_EQ(permits_for_performance_mode(o.performance_mode), c.permits);
    EXPECT_EQ(o.full_logging, c.full_logging);
  }
}

TEST(AdvancedOptions, UserOptions) {
  // "migrateVersions" as the string "true" reads as false: only a JSON boolean sets it.
  const auto o = read_user_options(json::parse(
      R"({"incrementalMode":true,"migrateVersions":"true","migrateDeleted":true,"conflictResolution":"keepBoth"})"));
  EXPECT_TRUE(o.incremental);
  EXPECT_FALSE(o.versions);
  EXPECT_TRUE(o.deleted);
  EXPECT_EQ(o.conflict_resolution, "keepBoth");
  EXPECT_TRUE(o.skip_folders.empty());
  // A null conflictResolution falls back to "skip".
  EXPECT_EQ(read_user_options(json::parse(R"({"conflictResolution":null})")).conflict_resolution, "skip");
}

TEST(AdvancedOptions, SkipFoldersDropEmptyParts) {
  using V = std::vector<std::string>;
  // The text is split on commas and each part trimmed. Parts left empty are dropped, so "", " , "
  // and a trailing comma add nothing. The escaped bytes around "Junk" and the tab and newline
  // around "Deleted Items" are trimmed, while the inner space is kept.
  const std::pair<const char*, V> cases[] = {
      {"", V{}},
      {"Spam, Trash", V{"Spam", "Trash"}},
      {"a,,b", V{"a", "b"}},
      {" , ", V{}},
      {"Trash,", V{"Trash"}},
      {"\xC2\xA0Junk\xE3\x80\x80,\tDeleted Items\n", V{"Junk", "Deleted Items"}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(split_skip_folders(text), expected);
  }
}

}  // namespace
}  // namespace plumeroute
