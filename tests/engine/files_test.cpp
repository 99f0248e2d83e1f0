/*
 * Tests for the engine's file and command helpers: which run ids are accepted as file names, how
 * cancel and pause reach migrations, reading an audit report back by id, and writing reports and
 * CSV templates to paths the user picks. Each test builds its own AppState, AppContext or TempDir,
 * so no state is shared between tests. The report tests pin the exact error texts, including the
 * system's own reason after each fixed prefix.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "engine/files.h"
#include "support/temp_dir.h"

namespace plumeroute {
namespace {

TEST(RunId, SafeFileNames) {
  // 128 characters is the longest accepted id; 129 is refused.
  const std::string longest(128, 'a');
  const std::string too_long(129, 'a');
  for (const std::string ok : {"a", "mig_1700000000", "Q3-move.v2", "x.", longest.c_str()}) {
    EXPECT_TRUE(is_safe_run_id(ok)) << ok;
  }
  // Refused: empty, a dot or a leading dot, either path separator, a space, non-ASCII bytes and a
  // newline.
  for (const std::string bad : {"", ".", ".hidden", "../../x", "a/b", "a\\b", "a b", "caf\xC3\xA9", "a\nb",
                                too_long.c_str()}) {
    EXPECT_FALSE(is_safe_run_id(bad)) << bad;
  }
}

TEST(ControlCommands, FlagsOfTheRunningMigrationsStaySet) {
  AppState state;
  // Cancelling with no migration running does nothing and does not fail.
  cancel_migration(state);  // nothing runs: nothing to cancel
  auto running = state.runs->enter("m1");
  cancel_migration(state);
  // A repeated cancel leaves the flag set.
  cancel_migration(state);
  pause_migration(state);
  // m2 enters after the commands and starts with both flags clear, so commands only affect the
  // runs present when they are called.
  auto later = state.runs->enter("m2");
  EXPECT_TRUE(running->control()->cancelled());
  EXPECT_TRUE(running->control()->paused());
  EXPECT_FALSE(later->control()->cancelled());
  EXPECT_FALSE(later->control()->paused());
}

TEST(ReportCommands, ExportAndSave) {
  TempDir dir;
  AppContext app;
  app.paths = Paths::under(dir.path());
  const auto folder = migrations_dir(app.paths);
  std::filesystem::create_directories(folder);
  // The report for run id m1 is read from m1.csv in the migrations folder.
  std::ofstream(folder / "m1.csv") << "Timestamp,UserSource\nrow\n";
  EXPECT_EQ(export_audit_report(app, "m1").value(), "Timestamp,UserSource\nrow\n");

  constexpr std::string_view prefix = "Audit report not found or could not be read: ";
  // Unknown, empty and path-escaping ids all fail with the same prefix followed by a non-empty
  // reason.
  for (const char* id : {"absent", "", "../../etc/passwd", "../migrations/m1"}) {
    const auto r = export_audit_report(app, id);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
    EXPECT_GT(r.error().size(), prefix.size());
  }
  EXPECT_EQ(export_audit_report(app, "absent").error(), std::string(prefix) + "No such file or directory");

  const auto saved = dir.path() / "saved.csv";
  EXPECT_TRUE(save_report_to_path(saved.string(), "a,b\n").value());
  // A second save to the same path replaces the file instead of appending to it.
  EXPECT_TRUE(save_report_to_path(saved.string(), "c").value());
  std::ifstream in(saved);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "c");
  const auto missing = (dir.path() / "no" / "x.csv").string();
  // A missing parent folder is not created; the save fails with the system's reason.
  EXPECT_EQ(save_report_to_path(missing, "x").error(), "Failed to save report: No such file or directory");
  EXPECT_TRUE(save_csv_template((dir.path() / "t.csv").string(), "source,destination\n").has_value());
  EXPECT_EQ(save_csv_template(missing, "x").error(), "No such file or directory");
}

// A NUL cuts the path where the system reads it: "x.csv\0.txt" would write "x.csv" and answer
// success for a file the user never named.
TEST(ReportCommands, PathsWithNulAreRefused) {
  TempDir dir;
  // The length 5 is given explicitly because a plain literal would end at the NUL.
  const std::string path = (dir.path() / "x.csv").string() + std::string("\0.txt", 5);
  EXPECT_EQ(save_report_to_path(path, "a").error(), "Failed to save report: the path contains a NUL character");
  EXPECT_EQ(save_csv_template(path, "a").error(), "the path contains a NUL character");
  // Neither call created a file in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace plumeroute
