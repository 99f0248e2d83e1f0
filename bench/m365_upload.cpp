// Upload of a 256 MiB file through M365Stream::upload_item to the fake Graph on loopback, against
// `curl -T` of the same file to the same fake: throughput of both over interleaved rounds, their
// ratio, and the connector's peak memory (it must stay near one fragment, not the file).
//
// What is timed is the upload only. The content is generated once, before any round, into a
// file that both sides read: the connector through a stream of 1 MiB chunks that does not
// announce its length (so it spools the content before the first fragment, and that spooling
// is part of its figure), curl as the file it sends. The fake runs in a child process and gives
// curl's one PUT the same per-byte work as a fragment (a digest), so both figures measure the
// client. Peak memory is the connector's peak resident size during an upload above the resident
// size before the first upload (the peak is reset before each round through
// /proc/self/clear_refs; memory the allocator keeps between rounds counts against the connector).
//
//   build/bench/bench_m365_upload [rounds]     (default 5)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "connectors/m365_stream.h"
#include "core/log.h"
#include "fakes/fake_microsoft.h"

using namespace plumeroute;
using bench::median;
using bench::seconds_since;

namespace {

constexpr std::size_t kTotal = 256ull * 1024 * 1024;
constexpr std::size_t kChunk = 1024 * 1024;

char byte_at(std::size_t i) { return static_cast<char>((i * 131 + i / 4099) % 251); }

// The content as a source connector would hand it over: chunks read from a file, no length.
class FileStream final : public ByteStream {
 public:
  explicit FileStream(const std::filesystem::path& path) : in_(path, std::ios::binary) {}
  Next next_chunk() override {
    std::string chunk;
    chunk.resize_and_overwrite(kChunk, [&](char* data, std::size_t size) {
      in_.read(data, static_cast<std::streamsize>(size));
      return static_cast<std::size_t>(in_.gcount());
    });
    if (chunk.empty()) {
      if (in_.bad()) return std::unexpected(std::string("cannot read the content file"));
      return std::optional<Chunk>{};
    }
    return std::optional<Chunk>{make_chunk(std::move(chunk))};
  }
  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const override { return {0, std::nullopt}; }

 private:
  std::ifstream in_;
};

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  log_init_for_tests();

  // The content, before anything is timed.
  const auto file = std::filesystem::temp_directory_path() / ("plumeroute-bench-" + std::to_string(getpid()));
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(kChunk, '\0');
    for (std::size_t at = 0; at < kTotal; at += kChunk) {
      for (std::size_t i = 0; i < kChunk; ++i) block[i] = byte_at(at + i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }

  bench::ServiceProcess fake([](const bench::ServiceProcess::Announce& announce) {
    fakes::FakeMicrosoft ms;
    ms.set_keep_uploaded_content(false);
    ms.add_application({.client_id = "app", .client_secret = "s"});
    ms.add_user({.id = "u1", .display_name = "Bench", .user_principal_name = "bench@contoso.test"});
    const auto [access, refresh] = ms.sign_in("app", "u1");
    announce({ms.base_url(), access, refresh});
    const auto stored = ms.file("users/u1", "Migration/bench.bin");
    return stored && stored->size == kTotal ? 0 : 2;
  });
  if (fake.lines().size() != 3) return 1;
  const std::string& base = fake.lines()[0];
  const std::string& access = fake.lines()[1];
  const std::string& refresh = fake.lines()[2];

  const Settings settings =
      Settings().with(setting::microsoft_login_base, base).with(setting::microsoft_graph_base, base);
  auto clock = std::make_shared<SystemClock>();
  M365Stream stream(make_m365_auth_state({access, refresh, "app", "s", "contoso", "m365"}), "u1",
                    make_throttle_deadline(), settings, clock);
  const std::string curl = "curl -sS -f -o /dev/null -T '" + file.string() + "' '" + base + fakes::FakeMicrosoft::kBenchSink + "'";

  const long baseline_kib = status_kib("VmRSS");
  const auto run_connector = [&](long& growth_kib) {
    reset_peak_rss();
    const auto t0 = std::chrono::steady_clock::now();
    auto result = stream.upload_item({"bench.bin", "file::bench", {}}, std::make_unique<FileStream>(file), "overwrite");
    const double s = seconds_since(t0);
    growth_kib = status_kib("VmHWM") - baseline_kib;
    if (!result) {
      std::cerr << "upload failed: " << result.error() << "\n";
      std::exit(1);
    }
    return s;
  };
  const auto run_curl = [&] { return bench::timed_command(curl); };

  std::vector<double> connector_s, curl_s, ratios;
  long peak_growth_kib = 0;
  for (int round = 0; round < rounds; ++round) {
    long growth = 0;
    const auto [a, b] = bench::interleaved_round(round, [&] { return run_connector(growth); }, run_curl);
    connector_s.push_back(a);
    curl_s.push_back(b);
    ratios.push_back(b / a);
    peak_growth_kib = std::max(peak_growth_kib, growth);
    std::printf("round %d: connector %.2f s, curl -T %.2f s, ratio %.2f, connector peak %.1f MiB above the start\n", round + 1, a,
                b, b / a, growth / 1024.0);
  }

  const int stored = fake.finish();
  std::filesystem::remove(file);

  const double mib = static_cast<double>(kTotal) / (1024.0 * 1024.0);
  std::printf("m365 upload of %.0f MiB through upload_item (spooling included), median of %d rounds: %.2f s, %.1f MiB/s\n",
              mib, rounds, median(connector_s), mib / median(connector_s));
  std::printf("same file by curl -T to the same fake, median:                      %.2f s, %.1f MiB/s\n", median(curl_s),
              mib / median(curl_s));
  std::printf("throughput ratio connector / curl -T: median %.2f (min %.2f, max %.2f)\n", median(ratios),
              *std::ranges::min_element(ratios), *std::ranges::max_element(ratios));
  std::printf("connector peak memory during an upload, above the start: %.1f MiB (one fragment %.2f MiB, one chunk %.2f MiB)\n",
              peak_growth_kib / 1024.0, M365Stream::kFragmentSize / (1024.0 * 1024.0), kChunk / (1024.0 * 1024.0));
  std::printf("fake stored the file: %s\n", stored == 0 ? "yes" : "no");
  return 0;
}
