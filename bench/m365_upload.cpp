// Upload of a 256 MiB file through M365Stream::upload_item to the fake Graph on loopback, against
// the same bytes sent by `curl -T` to the same server: throughput of both, their ratio, and the
// connector's peak memory (it must stay near one fragment, not the file).
//
// The fake runs in a child process, so the parent's peak resident size is the connector's own.
// The content comes from a stream that does not announce its length, so the connector spools it
// to a temporary file first; that time is part of its figure.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "connectors/m365_stream.h"
#include "core/log.h"
#include "fakes/fake_microsoft.h"

using namespace plumeroute;

namespace {

constexpr std::size_t kTotal = 256ull * 1024 * 1024;
constexpr std::size_t kChunk = 1024 * 1024;

char byte_at(std::size_t i) { return static_cast<char>((i * 131 + i / 4099) % 251); }

class GeneratedStream final : public ByteStream {
 public:
  Next next_chunk() override {
    if (at_ >= kTotal) return std::optional<Chunk>{};
    std::string chunk(std::min(kChunk, kTotal - at_), '\0');
    for (auto& c : chunk) c = byte_at(at_++);
    return std::optional<Chunk>{make_chunk(std::move(chunk))};
  }
  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const override { return {0, std::nullopt}; }

 private:
  std::size_t at_ = 0;
};

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  log_init_for_tests();
  int to_parent[2], to_child[2];
  if (pipe(to_parent) != 0 || pipe(to_child) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    // The fake's process: serve until the parent closes its pipe.
    close(to_parent[0]);
    close(to_child[1]);
    fakes::FakeMicrosoft ms;
    ms.set_keep_uploaded_content(false);
    ms.add_application({.client_id = "app", .client_secret = "s"});
    ms.add_user({.id = "u1", .display_name = "Bench", .user_principal_name = "bench@contoso.test"});
    const auto [access, refresh] = ms.sign_in("app", "u1");
    const std::string hello = ms.base_url() + "\n" + access + "\n" + refresh + "\n";
    if (write(to_parent[1], hello.data(), hello.size()) < 0) _exit(1);
    char c;
    while (read(to_child[0], &c, 1) > 0) {
    }
    _exit(ms.file("users/u1", "Migration/bench.bin") ? 0 : 2);
  }
  close(to_parent[1]);
  close(to_child[0]);
  std::string hello;
  char buf[512];
  for (ssize_t n; std::count(hello.begin(), hello.end(), '\n') < 3 && (n = read(to_parent[0], buf, sizeof buf)) > 0;)
    hello.append(buf, static_cast<std::size_t>(n));
  std::istringstream lines(hello);
  std::string base, access, refresh;
  std::getline(lines, base);
  std::getline(lines, access);
  std::getline(lines, refresh);

  const Settings settings =
      Settings().with(setting::microsoft_login_base, base).with(setting::microsoft_graph_base, base);
  auto clock = std::make_shared<SystemClock>();
  M365Stream stream(make_m365_auth_state({access, refresh, "app", "s", "contoso", "m365"}), "u1",
                    make_throttle_deadline(), settings, clock);

  const long rss_before = peak_rss_kib();
  const auto t0 = std::chrono::steady_clock::now();
  auto result = stream.upload_item({"bench.bin", "file::bench", {}}, std::make_unique<GeneratedStream>(), "overwrite");
  const double connector_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long rss_after = peak_rss_kib();
  if (!result) {
    std::cerr << "upload failed: " << result.error() << "\n";
    return 1;
  }

  // The same bytes, sent by curl in one PUT to the same server.
  const auto file = std::filesystem::temp_directory_path() / ("plumeroute-bench-" + std::to_string(getpid()));
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(kChunk, '\0');
    for (std::size_t at = 0; at < kTotal; at += kChunk) {
      for (std::size_t i = 0; i < kChunk; ++i) block[i] = byte_at(at + i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string command = "curl -s -o /dev/null -T '" + file.string() + "' '" + base + "/bench/curl-sink'";
  const auto t1 = std::chrono::steady_clock::now();
  const int curl_status = std::system(command.c_str());
  const double curl_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  std::filesystem::remove(file);

  close(to_child[1]);
  int status = 0;
  waitpid(child, &status, 0);

  const double mib = static_cast<double>(kTotal) / (1024.0 * 1024.0);
  std::printf("m365 upload of %.0f MiB through upload_item: %.2f s, %.1f MiB/s (spooling included)\n", mib,
              connector_s, mib / connector_s);
  std::printf("same bytes by curl -T:                    %.2f s, %.1f MiB/s (curl exit %d)\n", curl_s, mib / curl_s,
              curl_status);
  std::printf("throughput ratio connector/curl: %.2f\n", curl_s / connector_s);
  std::printf("connector peak resident size: %.1f MiB (before the upload %.1f MiB; one fragment is %.2f MiB)\n",
              rss_after / 1024.0, rss_before / 1024.0, M365Stream::kFragmentSize / (1024.0 * 1024.0));
  std::printf("fake stored the file: %s\n", WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "yes" : "no");
  return 0;
}
