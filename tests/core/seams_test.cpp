/*
 * Checks the process-level services the engine relies on: a fake clock that records its sleeps,
 * log capture and escaping, settings layered from defaults, a JSON file and environment variables,
 * data paths taken from XDG_DATA_HOME, owner-only files and folders, and reading a machine id
 * file. Several cases change process-wide state, such as environment variables or the umask, and
 * put it back so later tests see the original values.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "core/machine_id.h"
#include "core/paths.h"
#include "core/settings.h"
#include "support/temp_dir.h"

namespace plumeroute {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleepMovesAllReadingsAndIsRecorded) {
  // The clock starts at a fixed UTC day, with local time 60 minutes ahead of UTC, as the
  // `local_now` check below confirms.
  FakeClock clock(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}, 60min);
  const auto utc = clock.utc_now();
  const auto mono = clock.monotonic_now();
  clock.sleep_for(120s);
  clock.sleep_for(-1s);  // a past deadline: no time passes, but the call is seen
  EXPECT_EQ(clock.utc_now() - utc, 120s);
  EXPECT_EQ(clock.monotonic_now() - mono, 120s);
  EXPECT_EQ(clock.local_now().time_since_epoch() - clock.utc_now().time_since_epoch(), 60min);
  // Every `sleep_for` call is kept in order, including the negative one that moved no time.
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{120s, -1s}));
}

TEST(LogCapture, SeesRecordsFromOtherThreadsByTarget) {
  LogCapture capture;
  // The thread is joined before the checks, so its record is already captured; the capture is not
  // tied to the thread that created it.
  std::thread([] { log_warn("engine", "Global throttle active."); }).join();
  log_info("m365_stream", "token refreshed");
  EXPECT_EQ(capture.messages("engine"), std::vector<std::string>{"Global throttle active."});
  EXPECT_TRUE(capture.contains("refreshed"));
  // Records keep their arrival order: the warning from the other thread came first, so it is at
  // index 0.
  EXPECT_EQ(capture.records().at(0).level, LogLevel::warn);
}

// A detached thread (a run task) may still log while the process exits and its static objects
// are destroyed; the facade must outlive them. (An address-sanitizer build reports the use of a
// destroyed facade here; a plain build may survive it by luck.)
TEST(LogFacade, EscapesControlCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text, emoji 🏭 and a \\ stay", "plain text, emoji 🏭 and a \\ stay"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0end", 7), "nul\\0end"},
      {"\x1b[31mred\x7f", "\\u{1b}[31mred\\u{7f}"},
      {"next\xC2\x85line \xC2\xA0nbsp", "next\\u{85}line \xC2\xA0nbsp"},  // C1 NEL escaped, U+00A0 kept
      {"\xC2", "\xC2"},                                                   // a lone lead byte stays
  };
  // The input is streamed after the assertion so a mismatch shows which case failed.
  for (const auto& c : cases) EXPECT_EQ(escape_log_text(c.in), c.out) << c.in;

  LogCapture capture;
  log_warn("engine", "user a\nb");
  // Logged messages go through the same escaping, so the captured text holds a literal backslash
  // followed by n.
  EXPECT_EQ(capture.messages("engine"), std::vector<std::string>{"user a\\nb"});
}

TEST(LogFacade, ThreadsMayLogWhileTheProcessExits) {
  // The body runs in a child process, and the child must exit with code 0 whatever it prints.
  EXPECT_EXIT(
      {
        std::atomic<bool> logging{false};
        std::thread([&logging] {
          for (;;) {
            log_info("engine", "still running");
            // The flag is set only after a log call has returned, so `std::exit` begins while the
            // thread is already looping through the facade.
            logging = true;
          }
        }).detach();
        while (!logging) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Settings, FileThenEnvironmentOverrideDefaults) {
  TempDir dir;
  const auto paths = Paths::under(dir.path());
  std::filesystem::create_directories(*paths.app_data);
  // Both keys are in the file, but only the gmail one also has an environment variable, so the
  // checks below show that the environment wins over the file.
  std::ofstream(*paths.app_data / "settings.json")
      << R"({"microsoft.graph_base":"http://127.0.0.1:1","google.gmail_base":"http://file"})";
  ::setenv("PLUMEROUTE_GOOGLE_GMAIL_BASE", "http://env", 1);
  // The variable is read during `load`; unsetting it right after leaves the loaded settings
  // unchanged and keeps it out of other tests.
  const auto settings = Settings::load(paths);
  ::unsetenv("PLUMEROUTE_GOOGLE_GMAIL_BASE");
  EXPECT_EQ(settings.get(setting::microsoft_graph_base), "http://127.0.0.1:1");
  EXPECT_EQ(settings.get(setting::google_gmail_base), "http://env");
  // `cipher_salt` is in neither the file nor the environment, so it keeps its built-in default.
  EXPECT_EQ(settings.get(setting::cipher_salt), "kavrel-quintic-mordants-z9q4");
  // `settings` is const, so `with` yields a separate Settings carrying the override.
  EXPECT_EQ(settings.with(setting::cipher_salt, "x").get(setting::cipher_salt), "x");
}

TEST(Settings, UnreadableFileKeepsDefaults) {
  TempDir dir;
  const auto paths = Paths::under(dir.path());
  std::filesystem::create_directories(*paths.app_data);
  // Malformed JSON does not make `load` fail; every setting keeps its default.
  std::ofstream(*paths.app_data / "settings.json") << "{not json";
  EXPECT_EQ(Settings::load(paths).get(setting::microsoft_login_base), "https://login.microsoftonline.com");
}

TEST(Paths, FollowXdgDataHome) {
  const char* old = std::getenv("XDG_DATA_HOME");
  // The old value is copied before `setenv`, because the pointer returned by `getenv` may not stay
  // valid once the environment changes.
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  const auto paths = Paths::from_environment();
  // Restores the earlier state: the saved value if there was one, otherwise no variable at all.
  old ? ::setenv("XDG_DATA_HOME", saved.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(paths.app_data, std::filesystem::path("/srv/data/com.tessaline.plumeroute"));
  EXPECT_EQ(paths.log_dir, std::filesystem::path("/srv/data/com.tessaline.plumeroute/logs"));
}

TEST(PrivateFiles, FoldersAndFilesAreOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  // With umask 0, new entries could come out wide open, so the 0700 and 0600 checks show the
  // helpers set modes themselves rather than relying on the umask.
  const mode_t previous = ::umask(0);
  const auto mode = [](const std::filesystem::path& p) { return static_cast<unsigned>(std::filesystem::status(p).permissions()); };

  // Missing parents are made owner-only; an existing folder is closed.
  const auto nested = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(create_private_directories(nested));
  EXPECT_EQ(mode(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode(nested), 0700u);
  std::filesystem::permissions(nested, std::filesystem::perms(0755));
  ASSERT_TRUE(create_private_directories(nested));
  EXPECT_EQ(mode(nested), 0700u);
  std::ofstream(dir.path() / "plain").close();
  // A path that already exists as a regular file cannot become a folder, so the call reports
  // failure.
  EXPECT_FALSE(create_private_directories(dir.path() / "plain"));

  // A new file is 0600; an existing one is made so.
  const auto file = nested / "f";
  auto fd = open_private_file(file, O_WRONLY);
  ASSERT_TRUE(fd) << fd.error();
  ::close(*fd);
  EXPECT_EQ(mode(file), 0600u);
  std::filesystem::permissions(file, std::filesystem::perms(0666));
  // Reopening a file whose mode was widened tightens it back to 0600.
  fd = open_private_file(file, O_WRONLY | O_APPEND);
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_EQ(mode(file), 0600u);
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  restrict_to_owner(file);
  // A missing path must not throw or abort; nothing more is checked about it.
  restrict_to_owner(nested / "absent");
  EXPECT_EQ(mode(file), 0600u);
  ::umask(previous);
}

TEST(MachineId, TrimmedFileContentOrNothing) {
  TempDir dir;
  const auto file = dir.path() / "machine-id";
  const auto settings = Settings().with(setting::machine_id_file, file.string());
  // No file gives `nullopt`, while a file holding only white space gives an empty string, so the
  // two cases stay distinct.
  EXPECT_EQ(read_machine_id(settings), std::nullopt);
  std::ofstream(file) << "  4c4c4544-0042  \n";
  EXPECT_EQ(read_machine_id(settings), "4c4c4544-0042");
  std::ofstream(file, std::ios::trunc) << "\n";
  EXPECT_EQ(read_machine_id(settings), "");
}

}  // namespace
}  // namespace plumeroute
