#pragma once
// What the whole-run benchmarks share: a fake service in a child process, so that the parent's
// time and memory are the client's own, and the statistics of interleaved rounds.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace plumeroute::bench {

// A fake started in a forked child. `serve` runs in the child: it starts the fake, hands the
// parent what it needs to reach it (addresses, tokens: non-empty lines) through `announce`,
// which returns once the parent calls finish(), and gives the child's exit code.
class ServiceProcess {
 public:
  using Announce = std::function<void(const std::vector<std::string>& lines)>;

  explicit ServiceProcess(const std::function<int(const Announce&)>& serve) {
    int to_parent[2], to_child[2];
    if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) fail("pipe");
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      ::close(to_parent[0]);
      ::close(to_child[1]);
      ::_exit(serve([&](const std::vector<std::string>& lines) {
        std::string hello;
        for (const auto& line : lines) hello += line + "\n";
        hello += "\n";
        if (::write(to_parent[1], hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) ::_exit(1);
        char c;
        while (::read(to_child[0], &c, 1) > 0) {
        }
      }));
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    to_child_ = to_child[1];
    std::string hello;
    char buffer[512];
    for (ssize_t n; hello.find("\n\n") == std::string::npos && (n = ::read(to_parent[0], buffer, sizeof buffer)) > 0;) {
      hello.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(to_parent[0]);
    std::istringstream in(hello);
    for (std::string line; std::getline(in, line) && !line.empty();) lines_.push_back(line);
  }
  ~ServiceProcess() { (void)finish(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // What the child announced, in order.
  [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }

  // Ends the fake and waits for it; the child's exit code, or -1 when it did not exit normally.
  int finish() {
    if (pid_ <= 0) return exit_code_;
    ::close(to_child_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::cerr << what << " failed\n";
    std::exit(1);
  }
  pid_t pid_ = 0;
  int to_child_ = -1;
  int exit_code_ = -1;
  std::vector<std::string> lines_;
};

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a shell command (a peer program) and gives its seconds; a failure ends the benchmark.
inline double timed_command(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  const double seconds = seconds_since(start);
  if (status != 0) {
    std::cerr << "failed (" << status << "): " << command << "\n";
    std::exit(1);
  }
  return seconds;
}

inline double median(std::vector<double> values) {
  std::ranges::sort(values);
  const auto n = values.size();
  if (n == 0) return 0;
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One round of two contenders, each returning its seconds, the order turning every round so
// that drift in the machine's load touches both alike.
template <class A, class B>
std::pair<double, double> interleaved_round(int round, A&& a, B&& b) {
  if (round % 2 == 0) {
    const double first = a();
    return {first, b()};
  }
  const double second = b();
  return {a(), second};
}

}  // namespace plumeroute::bench
