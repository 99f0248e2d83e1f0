/*
 * Exercises StateDatabase, the per-run store of copied items (record, contains) and of items begun
 * but not finished (mark_pending, is_pending), with StateKey, which turns a user source, user
 * destination and item id into one key. Tests reopen files to show what persists and fork children
 * that kill themselves to show what survives a crash. They also open the SQLite file directly to
 * check its tables or prepare other layouts. Another process holds the file to check that open
 * refuses it and leaves it unchanged.
 */
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <set>
#include <thread>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/state_db.h"
#include "support/temp_dir.h"

namespace plumeroute {
namespace {

TEST(StateDatabase, RecordsSurviveAReopenAndKeysAreUnambiguous) {
  TempDir dir;
  const auto path = dir.path() / "run_state.db";
  // A 3 MiB body ending in non-text bytes, a zero byte among them, so keys must carry arbitrary
  // binary content at full length.
  const std::string message = "Subject: x\r\n\r\n" + std::string(3 << 20, 'm') + std::string("\xFF\x00\xFE", 3);
  {
    auto db = StateDatabase::open(path);
    ASSERT_TRUE(db.has_value()) << db.error();
    // A fresh file holds nothing.
    EXPECT_FALSE((*db)->contains(StateDatabase::key("u", "d", message)));
    EXPECT_TRUE((*db)->record(StateDatabase::key("u", "d", message)));
    EXPECT_TRUE((*db)->record(StateDatabase::key("a_b", "c", "d")));
    EXPECT_TRUE((*db)->record(StateDatabase::key("a_b", "c", "d")));  // a second record replaces the first
  }
  // Reopening after the scope closed the first handle reads the records back from disk.
  auto db = StateDatabase::open(path);
  ASSERT_TRUE(db.has_value()) << db.error();
  EXPECT_TRUE((*db)->contains(StateDatabase::key("u", "d", message)));
  EXPECT_TRUE((*db)->contains(StateDatabase::key("a_b", "c", "d")));
  // Dropping only the last byte of the id, or changing the source or the destination, gives an
  // unrecorded key.
  EXPECT_FALSE((*db)->contains(StateDatabase::key("u", "d", message.substr(0, message.size() - 1))));
  EXPECT_FALSE((*db)->contains(StateDatabase::key("v", "d", message)));
  EXPECT_FALSE((*db)->contains(StateDatabase::key("u", "e", message)));
  // Fields that join to the same text are still different items.
  EXPECT_FALSE((*db)->contains(StateDatabase::key("a", "b_c", "d")));
  EXPECT_FALSE((*db)->contains(StateDatabase::key("a", "b", "c_d")));
}

// (user source, user destination, item id): triples that a join of the fields, with or without a
// separator, or a key without the destination would confuse are different items.
TEST(StateKey, DifferentItemsHaveDifferentKeys) {
  // Fourteen triples chosen so that plain joins, underscore joins or dropping the destination
  // would make some of them collide.
  const std::vector<std::array<std::string, 3>> items = {
      {"a_b", "c", "d"}, {"a", "b_c", "d"}, {"a", "b", "c_d"}, {"a_b_c", "d", ""}, {"", "a_b", "c_d"},
      {"abcd", "", ""},  {"", "abcd", ""},  {"", "", "abcd"},  {"ab", "cd", ""},   {"u", "x", "id"},
      {"u", "y", "id"},  {"x", "u", "id"},  {"u", "", "xid"},  {"u", "xi", "d"},
  };
  std::set<StateKey> keys;
  for (const auto& [source, destination, id] : items) keys.insert(StateKey::of(source, destination, id));
  // A set as large as the list means every triple gave a distinct key.
  EXPECT_EQ(keys.size(), items.size());
  // StateKey::of and StateDatabase::key build equal keys for the same triple.
  EXPECT_EQ(StateKey::of("u", "x", "id"), StateDatabase::key("u", "x", "id"));
}

// The row's two addresses name mailboxes, which servers sign in to without regard to case: the
// same row spelled otherwise is the same item. The item id is compared exactly.
TEST(StateKey, AddressesIgnoreCaseAndBlanksItemIdsDoNot) {
  const StateKey key = StateKey::of("cs@example.test", "cd@example.test", "Id-1");
  // The same row with its addresses in other letter cases and with surrounding spaces, tabs or a
  // line end.
  const std::array<std::string, 3> same[] = {
      {"CS@Example.Test", "CD@Example.TEST", "Id-1"},
      {" cs@example.test\t", "cd@example.test ", "Id-1"},
      {"Cs@EXAMPLE.test", " CD@example.test\r\n", "Id-1"},
  };
  for (const auto& [source, destination, id] : same) EXPECT_EQ(StateKey::of(source, destination, id), key) << source;
  const std::array<std::string, 3> other[] = {
      {"cs@example.test", "cd@example.test", "id-1"},    // ids are case-sensitive
      {"cs@example.test", "cd@example.test", "Id-1 "},   // and blanks in them count
      {"cs@example.test", "cd@example.test", "Id-2"},
      {"cs@example.tes", "cd@example.test", "Id-1"},
      {"c s@example.test", "cd@example.test", "Id-1"},  // only surrounding blanks are dropped
  };
  for (const auto& [source, destination, id] : other) EXPECT_NE(StateKey::of(source, destination, id), key) << source << id;
}

TEST(StateDatabase, StoresDigestsNotMessages) {
  TempDir dir;
  const auto path = dir.path() / "run_state.db";
  {
    auto db = std::move(StateDatabase::open(path).value());
    // Twenty ids of 256 KiB each, over 5 MiB in all.
    for (int i = 0; i < 20; ++i) {
      db->record(StateDatabase::key("u", "d", std::to_string(i) + std::string(256 << 10, 'm')));
    }
  }
  // The file stays smaller than a single id, so the database keeps a digest of each key rather
  // than its text.
  EXPECT_LT(std::filesystem::file_size(path), 256u << 10);
}

TEST(StateDatabase, FileOfTheRawKeyLayoutTakesNewRecords) {
  TempDir dir;
  const auto path = dir.path() / "run_state.db";
  sqlite3* raw = nullptr;
  // Creates by hand a success_set table that already has a key column beside the digest and value,
  // before StateDatabase ever touches the file.
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE success_set (digest BLOB NOT NULL PRIMARY KEY, key BLOB NOT NULL,"
                         " value TEXT NOT NULL)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  {
    auto db = std::move(StateDatabase::open(path).value());
    // open must accept that layout and write to it, and the record is found again after a reopen.
    EXPECT_TRUE(db->record(StateDatabase::key("u", "d", "1")));
  }
  auto db = std::move(StateDatabase::open(path).value());
  EXPECT_TRUE(db->contains(StateDatabase::key("u", "d", "1")));
}

TEST(StateDatabase, PendingMarksLastUntilRecorded) {
  TempDir dir;
  const auto path = dir.path() / "run_state.db";
  const auto a = StateDatabase::key("u", "d", "message a");
  const auto b = StateDatabase::key("u", "d", "message b");
  {
    auto db = std::move(StateDatabase::open(path).value());
    EXPECT_FALSE(db->is_pending(a));
    // Marking is repeatable: b is marked twice and both calls succeed.
    EXPECT_TRUE(db->mark_pending(a));
    EXPECT_TRUE(db->mark_pending(b));
    EXPECT_TRUE(db->mark_pending(b));
    EXPECT_TRUE(db->is_pending(a));
    EXPECT_FALSE(db->contains(a));  // marked is not recorded
    // Recording b clears its mark.
    EXPECT_TRUE(db->record(b));
    EXPECT_FALSE(db->is_pending(b));
    EXPECT_TRUE(db->contains(b));
  }  // closed with a still marked, as after a kill during its append
  auto db = std::move(StateDatabase::open(path).value());
  // After the reopen, a is still pending but not recorded; recording it then clears the mark for
  // good, as the second reopen shows.
  EXPECT_TRUE(db->is_pending(a));
  EXPECT_FALSE(db->is_pending(b));
  EXPECT_TRUE(db->contains(b));
  EXPECT_TRUE(db->record(a));
  EXPECT_FALSE(db->is_pending(a));
  db.reset();
  db = std::move(StateDatabase::open(path).value());
  EXPECT_FALSE(db->is_pending(a));
  EXPECT_TRUE(db->contains(a));
}

TEST(StateDatabase, RecordsAndMarksSurviveTheProcessBeingKilled) {
  TempDir dir;
  const auto path = dir.path() / "run_state.db";
  // The child does the writes and then kills itself, so the parent sees only what reached the
  // file.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = StateDatabase::open(path);
    // Exit code 1 means a write failed; the parent's signal check below turns it into a test
    // failure.
    if (!db || !(*db)->record(StateDatabase::key("u", "d", "recorded")) || !(*db)->mark_pending(StateDatabase::key("u", "d", "marked"))) {
      ::_exit(1);
    }
    ::kill(::getpid(), SIGKILL);  // no close, no checkpoint
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Only death by SIGKILL shows that the child got past both writes.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  auto db = std::move(StateDatabase::open(path).value());
  EXPECT_TRUE(db->contains(StateDatabase::key("u", "d", "recorded")));
  EXPECT_TRUE(db->is_pending(StateDatabase::key("u", "d", "marked")));
  EXPECT_FALSE(db->contains(StateDatabase::key("u", "d", "marked")));
}

// Records are appended to a side file and folded into the tables in batches: a kill after
// several folds loses nothing, a cut-off last entry is dropped, and a clean close leaves every
// record in the tables themselves (what another reader of the file sees).
TEST(StateDatabase, RecordsAcrossFoldsSurviveAKillAndACutOffEntry) {
  TempDir dir;
  const auto path = dir.path() / "run_state.db";
  // The side file that holds records not yet folded in is the database path with "-records"
  // appended.
  auto records_file = path;
  records_file += "-records";
  // Twice the fold threshold plus ten, so folds have run before the kill and records are still
  // waiting in the side file.
  const std::size_t count = 2 * StateDatabase::kFoldAtLeast + 10;
  const auto key_of = [](std::size_t i) { return StateDatabase::key("u", "d", "message " + std::to_string(i)); };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = StateDatabase::open(path);
    if (!db) ::_exit(1);
    for (std::size_t i = 0; i < count; ++i) {
      // Each item is marked before it is recorded, so recording must also clear every mark.
      if (!(*db)->mark_pending(key_of(i)) || !(*db)->record(key_of(i))) ::_exit(1);
    }
    if (!(*db)->mark_pending(StateDatabase::key("u", "d", "marked"))) ::_exit(1);
    ::kill(::getpid(), SIGKILL);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_GT(std::filesystem::file_size(records_file), 0u);
  // Appends the start of an entry with nothing after it, as a write cut short by the kill would
  // leave.
  std::ofstream(records_file, std::ios::app | std::ios::binary) << "R\x01\x02";  // a write cut short

  {
    auto db = std::move(StateDatabase::open(path).value());
    for (std::size_t i = 0; i < count; ++i) {
      // Every record made before the kill is found and none is left pending, despite the broken
      // tail.
      ASSERT_TRUE(db->contains(key_of(i))) << i;
      ASSERT_FALSE(db->is_pending(key_of(i))) << i;
    }
    EXPECT_TRUE(db->is_pending(StateDatabase::key("u", "d", "marked")));
    EXPECT_TRUE(db->record(StateDatabase::key("u", "d", "after")));
    EXPECT_TRUE(db->contains(StateDatabase::key("u", "d", "after")));
  }
  // A clean close folds everything into the tables and removes the side file.
  EXPECT_FALSE(std::filesystem::exists(records_file));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* rows = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT (SELECT count(*) FROM success_set WHERE value = 'Success'),"
                                    " (SELECT count(*) FROM pending_set)", -1, &rows, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(rows), SQLITE_ROW);
  // Read straight from SQLite: every recorded item plus "after" sits in success_set, and only
  // "marked" in pending_set.
  EXPECT_EQ(sqlite3_column_int64(rows, 0), static_cast<sqlite3_int64>(count + 1));
  EXPECT_EQ(sqlite3_column_int64(rows, 1), 1);
  sqlite3_finalize(rows);
  sqlite3_close(raw);
}

TEST(StateDatabase, HeldByItsRunAndRefusedToASecond) {
  TempDir dir;
  const auto path = dir.path() / "run_state.db";
  auto first = StateDatabase::open(path);
  ASSERT_TRUE(first.has_value());
  // A second open of the same file, even from this process, is refused while the first handle is
  // alive.
  auto second = StateDatabase::open(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().find("locked"), std::string::npos) << second.error();
  // Releasing the first handle lets the file open again.
  first->reset();
  EXPECT_TRUE(StateDatabase::open(path).has_value());
}

// A file that cannot serve as this run's state (damaged, or held by another process) is refused
// at once, and left as it was: same bytes, no side file of ours beside it.
TEST(StateDatabase, DamagedOrHeldFileIsRefusedAndLeftAsItIs) {
  // Lists the file names in a directory, to catch any side file that the refused open might
  // create.
  const auto names_in = [](const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  };
  const auto bytes_of = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct Case {
    const char* name;
    bool damage;  // else another process holds the file in a write transaction
    const char* error;
  };
  for (const auto& c : {Case{"damaged header", true, "file is not a database"},
                        Case{"held by another process", false, "database is locked"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "run_state.db";
    {
      auto db = std::move(StateDatabase::open(path).value());
      ASSERT_TRUE(db->record(StateDatabase::key("u", "d", "1")));
    }
    pid_t holder = -1;
    int release = -1;
    if (c.damage) {
      // Damaged case: the file's first 16 bytes are overwritten.
      std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << std::string(16, 'x');
    } else {
      int ready[2], hold[2];
      ASSERT_EQ(::pipe(ready), 0);
      ASSERT_EQ(::pipe(hold), 0);
      holder = ::fork();
      ASSERT_GE(holder, 0);
      if (holder == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        // The holder takes an exclusive transaction, signals the parent through the ready pipe and
        // blocks reading the hold pipe; when the parent closes its write end, that read returns
        // and the holder exits.
        sqlite3* raw = nullptr;
        if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK ||
            sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
          ::_exit(1);
        }
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(hold[0], &byte, 1);  // until the parent closes its end
        ::_exit(0);
      }
      ::close(ready[1]);
      ::close(hold[0]);
      char byte = 0;
      // Waits until the holder has its lock before taking the snapshot.
      ASSERT_EQ(::read(ready[0], &byte, 1), 1);
      ::close(ready[0]);
      release = hold[1];
    }
    // Snapshot of the file's bytes and the directory listing before the refused open.
    const auto before = bytes_of(path);
    const auto names = names_in(dir.path());

    auto refused = StateDatabase::open(path);
    ASSERT_FALSE(refused.has_value());
    // The refusal carries SQLite's own message for each case.
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(bytes_of(path), before);
    EXPECT_EQ(names_in(dir.path()), names);

    // Only the held case checks reopening, since the damaged file stays unreadable.
    if (holder > 0) {
      ::close(release);
      int status = 0;
      ASSERT_EQ(::waitpid(holder, &status, 0), holder);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      // Once the other process has let go, the file opens with its records.
      auto db = StateDatabase::open(path);
      ASSERT_TRUE(db.has_value()) << db.error();
      EXPECT_TRUE((*db)->contains(StateDatabase::key("u", "d", "1")));
    }
  }
}

TEST(StateDatabase, NotADatabase) {
  TempDir dir;
  const auto path = dir.path() / "run_state.db";
  // A file of plain text with no database header and a path in a directory that does not exist are
  // both refused.
  std::ofstream(path) << std::string(4096, 'x');
  EXPECT_FALSE(StateDatabase::open(path).has_value());
  EXPECT_FALSE(StateDatabase::open(dir.path() / "missing" / "x.db").has_value());
}

TEST(StateDatabase, ManyThreads) {
  TempDir dir;
  auto db = StateDatabase::open(dir.path() / "s.db");
  ASSERT_TRUE(db.has_value());
  std::vector<std::thread> threads;
  // Eight threads share one handle, each recording fifty keys under its own user and checking each
  // key right after recording it.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const auto key = StateDatabase::key("user" + std::to_string(t), "d", std::to_string(i));
        (*db)->record(key);
        EXPECT_TRUE((*db)->contains(key));
      }
    });
  }
  for (auto& th : threads) th.join();
  // The last key of the last thread is visible after all threads join.
  EXPECT_TRUE((*db)->contains(StateDatabase::key("user7", "d", "49")));
}

}  // namespace
}  // namespace plumeroute
