// Download of a 256 MiB Drive file through GsuiteStream::open_item into a sink, against `curl`
// fetching the same bytes from the same fake Drive on loopback: throughput of both in
// interleaved rounds, their ratio, and the connector's peak memory (it must stay near the
// response stream's queue, not the file).
//
// The fake runs in a child process and produces the body as it sends it, so the parent's peak
// resident size is the connector's own. Only the download is timed: open_item, then reading
// every chunk to the end (each chunk's bytes are summed, so the sink touches what it gets).
//
//   build/bench/bench_gsuite_download [rounds]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "connectors/gsuite_stream.h"
#include "core/log.h"
#include "fakes/fake_google_workspace.h"

using namespace plumeroute;
using bench::median;
using bench::seconds_since;

namespace {

constexpr std::size_t kTotal = 256ull * 1024 * 1024;
constexpr std::size_t kPiece = 1024 * 1024;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  log_init_for_tests();
  bench::ServiceProcess fake([](const bench::ServiceProcess::Announce& announce) {
    fakes::FakeGoogleWorkspace google;
    const std::string block(kPiece, 'g');
    google.server().on("GET", "/drive/v3/files/big", [&](const fakes::RecordedRequest& r) {
      if (r.header("Authorization") != "Bearer " + google.token()) return fakes::FakeGoogleWorkspace::api_error(401, "no");
      fakes::FakeResponse answer{.status = 200};
      answer.content_type = "application/octet-stream";
      answer.content_length = kTotal;
      answer.produce_body = [&](const fakes::FakeResponse::BodyWriter& write) {
        for (std::size_t at = 0; at < kTotal; at += kPiece) {
          if (!write(block)) return false;
        }
        return true;
      };
      return answer;
    });
    announce({google.base_url(), google.token()});
    return 0;
  });
  if (fake.lines().size() != 2) return 1;
  const std::string& base = fake.lines()[0];
  const std::string& token = fake.lines()[1];

  const Settings settings = Settings().with(setting::google_drive_base, base);
  GsuiteStream stream(token, "bench@example.test", settings, std::make_shared<SystemClock>());
  const std::string command = "curl -s -o /dev/null -H 'Authorization: Bearer " + token + "' '" + base +
                              "/drive/v3/files/big?alt=media'";

  const long rss_before = peak_rss_kib();
  std::vector<double> connector_s, curl_s, ratios;
  const auto run_connector = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    auto opened = stream.open_item("file::big");
    if (!opened) {
      std::cerr << "open failed: " << opened.error() << "\n";
      std::exit(1);
    }
    std::size_t received = 0;
    unsigned sum = 0;
    for (auto next = (*opened)->next_chunk(); next && next->has_value(); next = (*opened)->next_chunk()) {
      const Chunk& chunk = **next;
      received += chunk->size();
      sum += static_cast<unsigned char>(chunk->back());
    }
    opened->reset();
    const double s = seconds_since(t0);
    if (received != kTotal || sum == 0) {
      std::cerr << "short download: " << received << " bytes\n";
      std::exit(1);
    }
    return s;
  };
  const auto run_curl = [&] { return bench::timed_command(command); };
  for (int round = 0; round < rounds; ++round) {
    const auto [a, b] = bench::interleaved_round(round, run_connector, run_curl);
    connector_s.push_back(a);
    curl_s.push_back(b);
    ratios.push_back(b / a);
  }
  const long rss_after = peak_rss_kib();

  fake.finish();

  const double mib = static_cast<double>(kTotal) / (1024.0 * 1024.0);
  std::printf("gsuite download of %.0f MiB through open_item, %d interleaved rounds\n", mib, rounds);
  std::printf("connector: median %.3f s, %.0f MiB/s\n", median(connector_s), mib / median(connector_s));
  std::printf("curl:      median %.3f s, %.0f MiB/s\n", median(curl_s), mib / median(curl_s));
  std::printf("throughput ratio connector/curl (median of rounds): %.2f\n", median(ratios));
  std::printf("connector peak resident size: %.1f MiB (before the downloads %.1f MiB; the stream's queue is %.2f MiB)\n",
              rss_after / 1024.0, rss_before / 1024.0, HttpResponseStream::max_queued_bytes / (1024.0 * 1024.0));
  return 0;
}
