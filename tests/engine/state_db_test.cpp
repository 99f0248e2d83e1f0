#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "engine/state_db.h"
#include "support/temp_dir.h"

namespace plumeroute {
namespace {

TEST(StateDatabase, RecordsSurviveAReopenAndKeysAreUnescaped) {
  TempDir dir;
  const auto path = dir.path() / "run_state.db";
  const std::string message = "Subject: x\r\n\r\n" + std::string(3 << 20, 'm') + std::string("\xFF\x00\xFE", 3);
  {
    auto db = StateDatabase::open(path);
    ASSERT_TRUE(db.has_value()) << db.error();
    EXPECT_FALSE((*db)->contains(StateDatabase::key("u", message)));
    EXPECT_TRUE((*db)->record(StateDatabase::key("u", message)));
    EXPECT_TRUE((*db)->record(StateDatabase::key("a_b", "c")));
    EXPECT_TRUE((*db)->record(StateDatabase::key("a_b", "c")));  // a second record replaces the first
  }
  auto db = StateDatabase::open(path);
  ASSERT_TRUE(db.has_value()) << db.error();
  EXPECT_TRUE((*db)->contains(StateDatabase::key("u", message)));
  EXPECT_FALSE((*db)->contains(StateDatabase::key("u", message.substr(0, message.size() - 1))));
  EXPECT_FALSE((*db)->contains(StateDatabase::key("v", message)));
  // The key is not escaped: user "a" with item "b_c" is the same key as "a_b" with "c".
  EXPECT_TRUE((*db)->contains(StateDatabase::key("a", "b_c")));
}

TEST(StateDatabase, HeldByItsRunAndRefusedToASecond) {
  TempDir dir;
  const auto path = dir.path() / "run_state.db";
  auto first = StateDatabase::open(path);
  ASSERT_TRUE(first.has_value());
  auto second = StateDatabase::open(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().find("locked"), std::string::npos) << second.error();
  first->reset();
  EXPECT_TRUE(StateDatabase::open(path).has_value());
}

TEST(StateDatabase, NotADatabase) {
  TempDir dir;
  const auto path = dir.path() / "run_state.db";
  std::ofstream(path) << std::string(4096, 'x');
  EXPECT_FALSE(StateDatabase::open(path).has_value());
  EXPECT_FALSE(StateDatabase::open(dir.path() / "missing" / "x.db").has_value());
}

TEST(StateDatabase, ManyThreads) {
  TempDir dir;
  auto db = StateDatabase::open(dir.path() / "s.db");
  ASSERT_TRUE(db.has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const auto key = StateDatabase::key("user" + std::to_string(t), std::to_string(i));
        (*db)->record(key);
        EXPECT_TRUE((*db)->contains(key));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE((*db)->contains(StateDatabase::key("user7", "49")));
}

}  // namespace
}  // namespace plumeroute
