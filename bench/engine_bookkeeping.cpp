// The engine's per-item costs on their own: the bookkeeping of one finished item (report row,
// progress event, state record) and the de-duplication lookup with message-sized keys.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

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

// Row, event payload and state record of one item, as the item loop does them.
void BM_ItemBookkeeping(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto report_path = scratch("run.csv");
  const auto db_path = report_path.parent_path() / "run_state.db";
  auto report = std::move(ItemReport::open(report_path).value());
  auto db = std::move(StateDatabase::open(db_path).value());
  std::size_t n = 0;
  for (auto _ : state) {
    const std::string message = message_of(size, n++);
    const auto key = StateDatabase::key("user@example.org", message);
    auto payload = migration_progress_to_value(MigrationProgress{50.0, "running", "user@example.org", 50.0});
    benchmark::DoNotOptimize(payload);
    auto lock = report->lock();
    report->append_line(format_report_row(std::chrono::system_clock::now(),
                                          {"user@example.org", message, "INBOX_Email_1.eml", "Success", 0, ""}));
    db->record(key);
  }
  state.SetItemsProcessed(state.iterations());
  report.reset();
  db.reset();
  std::filesystem::remove_all(report_path.parent_path());
}
BENCHMARK(BM_ItemBookkeeping)->Arg(200)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// Lookup of a recorded key among 1000 message-sized keys.
void BM_StateLookup(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto path = scratch("lookup_state.db");
  auto db = std::move(StateDatabase::open(path).value());
  std::vector<StateKey> keys;
  for (std::size_t i = 0; i < 1000; ++i) {
    keys.push_back(StateDatabase::key("user@example.org", message_of(size, i)));
    db->record(keys.back());
  }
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
