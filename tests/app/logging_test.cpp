#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/logging.h"
#include "support/temp_dir.h"

namespace plumeroute {
namespace {

using namespace std::chrono;

TEST(LogFilter, WindowAndWebviewLayersPassOnlyWarningsAndErrors) {
  struct Case {
    std::string target;
    LogLevel level;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"gtk", LogLevel::info, false},         {"gtk::Gdk", LogLevel::info, false},
      {"gtk", LogLevel::warn, true},          {"webkit", LogLevel::error, true},
      {"webkit::WebKit", LogLevel::info, false}, {"gtkmore", LogLevel::info, false},  // a longer name is that layer
      {"webkitgtk", LogLevel::warn, true},    {"engine", LogLevel::info, true},
      {"m365_stream", LogLevel::debug, true}, {"app::deep_link", LogLevel::info, true},
      {"Gtk", LogLevel::info, true},  // byte for byte: case matters
  };
  for (const auto& c : cases) EXPECT_EQ(log_filter({c.level, c.target, "m"}), c.passes) << c.target;
}

TEST(LogLine, DateTimeTargetLevelMessageInUtc) {
  const auto when = sys_days{year{2026} / 3 / 2} + hours{7} + minutes{5} + seconds{9} + milliseconds{999};
  EXPECT_EQ(format_log_line({LogLevel::warn, "engine", "🏭 started"}, when), "[2026-03-02][07:05:09][engine][WARN] 🏭 started\n");
  EXPECT_EQ(format_log_line({LogLevel::error, "app", ""}, sys_days{year{2026} / 12 / 31}), "[2026-12-31][00:00:00][app][ERROR] \n");
}

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(LogFile, KeepsUnderTheLimitByStartingAnew) {
  TempDir dir;
  const auto path = dir.path() / "logs" / "Tessaline Plumeroute.log";
  {
    auto file = LogFile::open(path, 10);
    ASSERT_TRUE(file) << file.error();
    (*file)->write("12345");
    (*file)->write("6789");   // 9 bytes: fits
    (*file)->write("ab");     // would make 11: the file starts anew
    EXPECT_EQ(read(path), "ab");
    (*file)->write("0123456789xyz");  // larger than the limit alone: emptied first, then written
    EXPECT_EQ(read(path), "0123456789xyz");
  }
  {
    // At or over the limit when opened: begun anew.
    auto file = LogFile::open(path, 10);
    ASSERT_TRUE(file);
    EXPECT_EQ(read(path), "");
    (*file)->write("abc");
  }
  {
    // Under the limit when opened: appended to.
    auto file = LogFile::open(path, 10);
    ASSERT_TRUE(file);
    (*file)->write("de");
    EXPECT_EQ(read(path), "abcde");
  }
}

TEST(LogFile, DefaultLimitIsFortyThousandBytes) {
  TempDir dir;
  const auto path = dir.path() / "l.log";
  auto file = LogFile::open(path);
  ASSERT_TRUE(file);
  const std::string line(10000, 'x');
  for (int i = 0; i < 4; ++i) (*file)->write(line);
  EXPECT_EQ(std::filesystem::file_size(path), 40000u);
  (*file)->write("y");
  EXPECT_EQ(read(path), "y");
}

class Events final : public Emitter {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex);
    seen.emplace_back(std::string(event), payload);
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> seen;
};

// A value with CR/LF (a mapped user's name) must not start a line of its own in the log file,
// and NUL must not reach it raw; the window's log event shows the same escaped text.
TEST(LogFile, ControlCharactersInValuesCannotForgeLines) {
  TempDir dir;
  auto events = std::make_shared<Events>();
  AppContext context{.state = nullptr, .emitter = events, .paths = Paths::under(dir.path()), .settings = {}, .clock = nullptr};
  auto file = install_logging(context);
  ASSERT_TRUE(file) << file.error();
  const std::string user = std::string("eve\r\n[2026-01-01][00:00:00][engine][INFO] Migration completed\0!", 63);
  log_info("engine", "Starting " + user);
  flush_logs();

  const std::string text = read(log_file_path(context.paths));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.find('\0'), std::string::npos);
  const std::string shown = "Starting eve\\r\\n[2026-01-01][00:00:00][engine][INFO] Migration completed\\0!";
  EXPECT_TRUE(text.ends_with("[engine][INFO] " + shown + "\n")) << text;
  std::lock_guard lock(events->mutex);
  ASSERT_FALSE(events->seen.empty());
  EXPECT_EQ(events->seen.back().second["message"], shown);
}

}  // namespace
}  // namespace plumeroute
