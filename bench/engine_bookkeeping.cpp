// The engine's per-item costs on their own: the bookkeeping of one finished item (report row,
// progress event, state record), the same with several user tasks at once, the state record
// against a SQLite commit per record under different settings, and the de-duplication lookup
// with message-sized keys.
//
// The figures compare peers in one run; interleave their rounds with
//   build/bench/bench_engine_bookkeeping --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <openssl/sha.h>
#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/records.h"
#include "engine/report.h"
#include "engine/state_db.h"

namespace {

using namespace plumeroute;

std::filesystem::path scratch(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("plumeroute-bench-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  return dir / name;
}

std::string message_of(std::size_t size, std::size_t n) {
  std::string m = "Subject: message " + std::to_string(n) + "\r\n\r\n";
  m.resize(size, 'x');
  return m;
}

// Messages made before the timed loop; items differ by their user, so every key is new.
std::vector<std::string> message_pool(std::size_t size) {
  std::vector<std::string> pool;
  for (std::size_t i = 0; i < 16; ++i) pool.push_back(message_of(size, i));
  return pool;
}

// Row, event payload and state record of one item, as the item loop does them: the row's
// fields and the key's digest first, then under the report's lock the time stamp, the row's
// append and the record.
void BM_ItemBookkeeping(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto report_path = scratch("run.csv");
  const auto db_path = report_path.parent_path() / "run_state.db";
  auto report = std::move(ItemReport::open(report_path).value());
  auto db = std::move(StateDatabase::open(db_path).value());
  const auto pool = message_pool(size);
  std::size_t n = 0;
  for (auto _ : state) {
    const std::string& message = pool[n % pool.size()];
    const std::string user = "user" + std::to_string(n++) + "@example.org";
    const auto key = StateDatabase::key(user, "dest@example.org", message);
    const std::string tail = report_row_tail({user, message, "INBOX_Email_1.eml", "Success", 0, ""});
    auto payload = migration_progress_to_value(MigrationProgress{50.0, "running", "user@example.org", 50.0});
    benchmark::DoNotOptimize(payload);
    auto lock = report->lock();
    report->append_row(std::chrono::system_clock::now(), tail);
    db->record(key);
  }
  state.SetItemsProcessed(state.iterations());
  report.reset();
  db.reset();
  std::filesystem::remove_all(report_path.parent_path());
}
BENCHMARK(BM_ItemBookkeeping)->Arg(200)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same bookkeeping in six user tasks of one run, with 200 KB messages, in two forms:
// arg 1 = the row's fields and the key's digest built before the shared lock (the engine's
// form); arg 0 = everything under the lock, and the whole message stored as the state key
// beside its digest (the earlier form, with its own table). Items per second by wall time.
struct SharedRun {
  std::mutex done_mutex;
  std::unique_ptr<ItemReport> report;
  std::unique_ptr<StateDatabase> db;
  sqlite3* raw_key_db = nullptr;
  sqlite3_stmt* raw_key_insert = nullptr;
  std::filesystem::path dir;
};
SharedRun* shared_run = nullptr;

void open_raw_key_store(SharedRun& run) {
  sqlite3_open((run.dir / "raw_state.db").c_str(), &run.raw_key_db);
  sqlite3_exec(run.raw_key_db,
               "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE success_set (digest BLOB NOT NULL PRIMARY KEY, key BLOB NOT NULL, value TEXT NOT NULL)",
               nullptr, nullptr, nullptr);
  sqlite3_prepare_v3(run.raw_key_db,
                     "INSERT INTO success_set (digest, key, value) VALUES (?1, ?2, 'Success')"
                     " ON CONFLICT (digest) DO UPDATE SET key = excluded.key, value = excluded.value",
                     -1, SQLITE_PREPARE_PERSISTENT, &run.raw_key_insert, nullptr);
}

void record_raw_key(SharedRun& run, const std::string& key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  sqlite3_reset(run.raw_key_insert);
  sqlite3_bind_blob(run.raw_key_insert, 1, digest, sizeof digest, SQLITE_STATIC);
  sqlite3_bind_blob64(run.raw_key_insert, 2, key.data(), key.size(), SQLITE_STATIC);
  sqlite3_step(run.raw_key_insert);
}

void BM_ConcurrentBookkeeping(benchmark::State& state) {
  const bool prepared_outside = state.range(0) == 1;
  if (state.thread_index() == 0) {
    shared_run = new SharedRun;
    shared_run->dir = scratch("x").parent_path();
    shared_run->report = std::move(ItemReport::open(shared_run->dir / "run.csv").value());
    shared_run->db = std::move(StateDatabase::open(shared_run->dir / "run_state.db").value());
    if (!prepared_outside) open_raw_key_store(*shared_run);
  }
  const auto pool = message_pool(200 << 10);
  std::size_t n = 0;
  for (auto _ : state) {
    const std::string& message = pool[n % pool.size()];
    const std::string user = "user" + std::to_string(n++) + "." + std::to_string(state.thread_index()) + "@example.org";
    SharedRun& run = *shared_run;
    if (prepared_outside) {
      const auto key = StateDatabase::key(user, "dest@example.org", message);
      const std::string tail = report_row_tail({user, message, "INBOX_Email_1.eml", "Success", 0, ""});
      std::lock_guard done(run.done_mutex);
      benchmark::DoNotOptimize(migration_progress_to_value(MigrationProgress{50.0, "running", user, 50.0}));
      auto lock = run.report->lock();
      run.report->append_row(std::chrono::system_clock::now(), tail);
      run.db->record(key);
    } else {
      std::lock_guard done(run.done_mutex);
      benchmark::DoNotOptimize(migration_progress_to_value(MigrationProgress{50.0, "running", user, 50.0}));
      auto lock = run.report->lock();
      run.report->append_line(format_report_row(std::chrono::system_clock::now(),
                                                {user, message, "INBOX_Email_1.eml", "Success", 0, ""}));
      record_raw_key(run, user + "_" + message);
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Every thread has left the loop before thread 0 gets here.
    sqlite3_finalize(shared_run->raw_key_insert);
    sqlite3_close_v2(shared_run->raw_key_db);
    const auto dir = shared_run->dir;
    delete shared_run;
    shared_run = nullptr;
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_ConcurrentBookkeeping)->Arg(0)->Arg(1)->Threads(6)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One state record of a 32-byte digest under different SQLite settings, through a reused
// prepared statement unless told otherwise: journal mode (0 = WAL, 1 = DELETE), synchronous
// (0 = OFF, 1 = NORMAL, 2 = FULL), WAL checkpoint size in pages, statement (0 = prepared once,
// 1 = compiled per record).
void BM_StateRecordSettings(benchmark::State& state) {
  const bool wal = state.range(0) == 0;
  const char* synchronous[] = {"OFF", "NORMAL", "FULL"};
  const auto path = scratch("settings_state.db");
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  const std::string pragmas = std::string("PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=") +
                              (wal ? "WAL" : "DELETE") + "; PRAGMA synchronous=" + synchronous[state.range(1)] +
                              "; PRAGMA wal_autocheckpoint=" + std::to_string(state.range(2)) + ";";
  sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE success_set (digest BLOB NOT NULL PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID",
               nullptr, nullptr, nullptr);
  const char* sql = "INSERT INTO success_set (digest, value) VALUES (?1, 'Success')"
                    " ON CONFLICT (digest) DO UPDATE SET value = excluded.value";
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr);
  const bool compile_each = state.range(3) == 1;
  std::size_t n = 0;
  for (auto _ : state) {
    const std::string key = message_of(200, n++);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    sqlite3_stmt* s = insert;
    if (compile_each) sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    sqlite3_reset(s);
    sqlite3_bind_blob(s, 1, digest, sizeof digest, SQLITE_STATIC);
    sqlite3_step(s);
    if (compile_each) sqlite3_finalize(s);
  }
  state.SetItemsProcessed(state.iterations());
  sqlite3_finalize(insert);
  sqlite3_close_v2(db);
  std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_StateRecordSettings)
    ->ArgNames({"delete_journal", "sync", "checkpoint", "compile_each"})
    ->Args({0, 1, 1000, 0})
    ->Args({0, 1, 10000, 0})
    ->Args({0, 1, 1000, 1})
    ->Args({0, 0, 1000, 0})
    ->Args({0, 2, 1000, 0})
    ->Args({1, 1, 1000, 0})
    ->Args({1, 2, 1000, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The state record alone as the engine makes it (StateDatabase::record: an entry in the side
// file, folded in batches), the peer of the SQLite commit per record above.
void BM_StateRecord(benchmark::State& state) {
  const auto path = scratch("record_state.db");
  auto db = std::move(StateDatabase::open(path).value());
  std::size_t n = 0;
  for (auto _ : state) {
    db->record(StateDatabase::key("user@example.org", "dest@example.org", message_of(200, n++)));
  }
  state.SetItemsProcessed(state.iterations());
  db.reset();
  std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_StateRecord)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Lookup of a key recorded by an earlier run among 1000 message-sized keys.
void BM_StateLookup(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto path = scratch("lookup_state.db");
  auto db = std::move(StateDatabase::open(path).value());
  std::vector<StateKey> keys;
  for (std::size_t i = 0; i < 1000; ++i) {
    keys.push_back(StateDatabase::key("user@example.org", "dest@example.org", message_of(size, i)));
    db->record(keys.back());
  }
  // Reopened, as a later run of the same id finds them: folded into the table.
  db.reset();
  db = std::move(StateDatabase::open(path).value());
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(db->contains(keys[i++ % keys.size()]));
  }
  state.SetItemsProcessed(state.iterations());
  db.reset();
  std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_StateLookup)->Arg(200)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
