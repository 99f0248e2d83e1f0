// IMAP -> IMAP through the engine against mbsync, on a private Dovecot (tests/rigs/dovecot-rig)
// over plain IMAP on loopback. The same seeded mailboxes (24 users, 10 messages in each of
// "INBOX", "Sent" and "Drafts": all the engine reads of a user) are copied
//   - by the engine: launch_engine with the real connector factory, performance mode "adaptive";
//   - by mbsync syncing the 24 accounts one after another (one process, `mbsync -a`);
//   - by 24 mbsync processes at once, one account each.
// Rounds are interleaved, the order of the three turning each round; every run writes into
// destination accounts of its own, which are checked complete after the clock has stopped.
// Prints each run's wall time, the medians and the engine's ratios to both mbsync figures.
//
//   build/bench/bench_imap_to_imap [rounds=3] [sizes=2000,200000]

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "connectors/imap/imap_client.h"
#include "connectors/imap/imap_stream.h"
#include "core/log.h"
#include "engine/engine.h"

using namespace plumeroute;
using bench::median;
namespace fs = std::filesystem;

namespace {

// Drives the seeded user count, the seeding threads, the logins and the number of mbsync processes
// in the parallel run; the contender label in main writes 24 as text.
constexpr int kUsers = 24;
constexpr int kPerFolder = 10;
// The three folders that are seeded and checked; the mbsync channel's Patterns line names the same
// three literally, so both must change together.
const char* const kFolders[] = {"INBOX", "Sent", "Drafts"};
constexpr const char* kPassword = "bench-pw";

using Seconds = std::chrono::duration<double>;

// A message of exactly `size` bytes (at least its header), with a Message-ID of its own.
std::string message_of(const std::string& who, const std::string& folder, int n, std::size_t size) {
  // The Message-ID is built from login, folder and number, so it is unique for each message of the
  // run.
  std::string m = fmt::format(
      "From: {0}\r\nTo: {0}\r\nSubject: {1} {2}\r\nMessage-ID: <{1}.{2}.{0}>\r\nDate: Mon, 2 Mar 2026 10:00:00 +0000\r\n\r\n",
      who, folder, n);
  std::string line;
  // Appends numbered body lines until the size is reached or passed, then cuts back to the exact
  // size. Example: size 2000 with a header of about 150 bytes gets about 31 lines of about 60
  // bytes, then is truncated to 2000.
  for (std::size_t i = 0; m.size() < size; ++i) {
    line = fmt::format("line {} of the body of {} {}, padded to the shape's size.\r\n", i, folder, n);
    m += line;
  }
  // The size never drops below the header and its blank line. When `size` is smaller than the
  // header, the loop adds nothing and the header is kept whole.
  m.resize(std::max(size, m.find("\r\n\r\n") + 4));
  // Truncation can cut a body line in the middle, so the last two bytes are overwritten to make
  // the message end in CRLF without changing its length.
  if (m.size() >= 2) m.replace(m.size() - 2, 2, "\r\n");
  return m;
}

struct Rig {
  fs::path dir;
  std::uint16_t port = 0;

  // Starts the rig script with every login known in advance, because users are passed only at
  // start. It then reads the IMAP port from the rig.env file that the script writes. Throws when
  // the script fails; the port stays 0 if no IMAP_PORT line is found.
  static Rig start(const fs::path& dir, const std::vector<std::string>& logins) {
    std::string users;
    for (const auto& login : logins) users += login + ":" + kPassword + " ";
    ::setenv("DOVECOT_RIG_EXTRA_USERS", users.c_str(), 1);
    const std::string command =
        fmt::format("'{}/tests/rigs/dovecot-rig' start '{}' >/dev/null", PLUMEROUTE_SOURCE_DIR, dir.string());
    if (std::system(command.c_str()) != 0) throw std::runtime_error("the Dovecot rig did not start");
    std::ifstream env(dir / "rig.env");
    Rig rig{dir, 0};
    for (std::string line; std::getline(env, line);) {
      // 10 is the length of "IMAP_PORT=".
      if (line.starts_with("IMAP_PORT=")) rig.port = static_cast<std::uint16_t>(std::stoi(line.substr(10)));
    }
    return rig;
  }
  void stop() const {
    const std::string command = fmt::format("'{}/tests/rigs/dovecot-rig' stop '{}'", PLUMEROUTE_SOURCE_DIR, dir.string());
    (void)std::system(command.c_str());
  }
};

// Each call opens its own connection, so seeding threads and checks do not share a client. Throws
// on a failed connect or login.
std::unique_ptr<imap::ImapClient> sign_in(const Rig& rig, const std::string& login) {
  auto client = imap::ImapClient::connect({"127.0.0.1", rig.port, false});
  if (!client || !(*client)->login(login, kPassword)) throw std::runtime_error("cannot sign in as " + login);
  return std::move(*client);
}

// The result of create is ignored so a folder that already exists, such as INBOX, does not stop
// the seeding. Any failed append throws.
void seed(const Rig& rig, const std::string& login, std::size_t size) {
  auto client = sign_in(rig, login);
  for (const char* folder : kFolders) {
    (void)client->create(folder);
    for (int n = 1; n <= kPerFolder; ++n) {
      if (!client->append(folder, message_of(login, folder, n, size))) throw std::runtime_error("seeding failed");
    }
  }
  (void)client->logout();
}

// Whether every destination holds each folder's ten messages.
bool complete(const Rig& rig, const std::vector<std::string>& destinations) {
  // Requires exactly kPerFolder messages per folder, so a duplicated copy fails just as a missing
  // one does. Stops at the first mismatch after printing it.
  for (const auto& login : destinations) {
    auto client = sign_in(rig, login);
    for (const char* folder : kFolders) {
      auto count = client->select(folder);
      if (!count || *count != kPerFolder) {
        std::cerr << fmt::format("{} {}: {} messages\n", login, folder, count ? std::to_string(*count) : "no folder");
        return false;
      }
    }
    (void)client->logout();
  }
  return true;
}

// The jthreads join when the vector is destroyed at the end of the function, so it returns only
// after every f(i) has finished. That join is why capturing f by reference is allowed. An
// exception thrown inside a thread does not reach main's catch.
template <typename F>
void parallel_for(int n, F&& f) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&f, i] { f(i); });
}

// Serialises each event as the shell would; called from every user task at once.
class CountingEmitter final : public Emitter {
 public:
  // The counter is atomic because user tasks emit at the same time.
  void emit(std::string_view, const nlohmann::json& payload) override { bytes_ += payload.dump().size(); }

 private:
  std::atomic<std::size_t> bytes_{0};
};

// Runs one migration from source to destination accounts on the same Dovecot. sources[i] is paired
// with destinations[i] by index, so both lists must have the same length. The clock starts after
// the connector factory is built and stops when the launched run has finished waiting.
Seconds run_engine(const Rig& rig, const fs::path& root, const std::string& id, const std::vector<std::string>& sources,
                   const std::vector<std::string>& destinations) {
  AppContext app;
  app.state = std::make_shared<AppState>();
  app.emitter = std::make_shared<CountingEmitter>();
  app.paths = Paths::under(root);
  fs::create_directories(app.paths.working_dir);
  app.clock = std::make_shared<SystemClock>();
  StartRequest r;
  r.migration_id = id;
  r.source = "imap";
  r.destination = "imap";
  const CredentialMap side = {{"host", "127.0.0.1"}, {"port", std::to_string(rig.port)}, {"use_ssl", "false"},
                              {"password", kPassword}};
  r.source_creds = side;
  r.dest_creds = side;
  r.workloads = nlohmann::json{{"email", {{"enabled", true}}}};
  // The skipped folders are never seeded, so the engine reads only the three seeded folders.
  r.advanced_options = nlohmann::json{{"performanceMode", "adaptive"}, {"skipFolders", "Trash, Junk, Deleted Items"}};
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // The index doubles as each mapping's id.
    r.mapped_users.push_back(UserMap{std::to_string(i), sources[i], destinations[i], "user", "ready", std::nullopt});
  }
  const auto factory = make_connector_factory(app);
  const auto t0 = std::chrono::steady_clock::now();
  auto launched = launch_engine(app, factory, std::move(r));
  if (!launched) throw std::runtime_error(launched.error());
  launched->wait();
  return std::chrono::steady_clock::now() - t0;
}

// One mbsync configuration with a channel per user ("c0", "c1", ...): far = source, near =
// destination, the three folders, new messages pulled.
fs::path mbsync_config(const Rig& rig, const fs::path& dir, const std::vector<std::string>& sources,
                       const std::vector<std::string>& destinations) {
  fs::create_directories(dir);
  std::ofstream rc(dir / "mbsyncrc");
  const auto account = [&](const std::string& name, const std::string& login) {
    rc << fmt::format(
        "IMAPAccount {0}\nHost 127.0.0.1\nPort {1}\nUser {2}\nPass {3}\nSSLType None\nAuthMechs LOGIN\n\n"
        "IMAPStore {0}\nAccount {0}\n\n",
        name, rig.port, login, kPassword);
  };
  for (std::size_t i = 0; i < sources.size(); ++i) {
    account(fmt::format("s{}", i), sources[i]);
    account(fmt::format("d{}", i), destinations[i]);
    // mbsync names its state files after the folders alone: one folder of them per channel.
    const fs::path state = dir / "state" / fmt::format("c{}", i);
    fs::create_directories(state);
    rc << fmt::format(
        "Channel c{0}\nFar :s{0}:\nNear :d{0}:\nPatterns INBOX Sent Drafts\nCreate Near\nSync Pull\nExpunge None\n"
        "SyncState {1}/\n\n",
        i, state.string());
  }
  return dir / "mbsyncrc";
}

// The child execs mbsync; if exec fails it exits with 127, so wait_all reports a failure. The
// parent gets the child's pid back.
int spawn_mbsync(const fs::path& rc, const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<std::string> all = {"mbsync", "-q", "-q", "-c", rc.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("mbsync", argv.data());
    _exit(127);
  }
  return pid;
}

// Every pid is waited on even after a failure, because waitpid runs before `ok` is tested, so no
// child is left running.
bool wait_all(const std::vector<int>& pids) {
  bool ok = true;
  for (const int pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

// A single process syncs every channel in turn.
Seconds run_mbsync_sequential(const fs::path& rc) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!wait_all({spawn_mbsync(rc, {"-a"})})) throw std::runtime_error("mbsync -a failed");
  return std::chrono::steady_clock::now() - t0;
}

// All processes are started before any is waited on, so the time runs until the slowest channel
// ends.
Seconds run_mbsync_parallel(const fs::path& rc, int users) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<int> pids;
  for (int i = 0; i < users; ++i) pids.push_back(spawn_mbsync(rc, {fmt::format("c{}", i)}));
  if (!wait_all(pids)) throw std::runtime_error("an mbsync process failed");
  return std::chrono::steady_clock::now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  // A missing mbsync skips the benchmark with a successful exit.
  if (std::system("command -v mbsync >/dev/null 2>&1") != 0) {
    std::cout << "bench_imap_to_imap: mbsync is not installed (scripts/install-deps installs isync); skipped\n";
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<std::size_t> sizes = {2000, 200000};
  if (argc > 2) {
    sizes.clear();
    std::stringstream list(argv[2]);
    for (std::string s; std::getline(list, s, ',');) sizes.push_back(std::stoul(s));
  }
  log_init_for_tests();
  log_set_level(LogLevel::warn);

  const char* contenders[] = {"engine", "mbsync, one account after another", "mbsync, 24 processes at once"};
  const auto login = [](std::string_view role, std::size_t size, int round, int contender, int user) {
    return fmt::format("{}{}r{}c{}u{}@bench.test", role, size, round, contender, user);
  };
  // Every account must exist before the rig starts. With 3 rounds and two sizes that is (24 +
  // 3·3·24)·2 = 480 logins.
  std::vector<std::string> logins;
  for (const auto size : sizes) {
    for (int u = 0; u < kUsers; ++u) logins.push_back(login("src", size, 0, 0, u));
    for (int r = 0; r < rounds; ++r)
      for (int c = 0; c < 3; ++c)
        for (int u = 0; u < kUsers; ++u) logins.push_back(login("dst", size, r, c, u));
  }

  // The pid in the name keeps separate runs from sharing a directory.
  const fs::path root = fs::temp_directory_path() / fmt::format("plumeroute-bench-imap-{}", getpid());
  fs::create_directories(root);
  const Rig rig = Rig::start(root / "rig", logins);
  int exit_code = 0;
  try {
    for (const auto size : sizes) {
      std::vector<std::string> sources;
      for (int u = 0; u < kUsers; ++u) sources.push_back(login("src", size, 0, 0, u));
      parallel_for(kUsers, [&](int u) { seed(rig, sources[static_cast<std::size_t>(u)], size); });

      std::map<int, std::vector<double>> times;
      for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 3; ++k) {
          // Rotates the order: round 0 runs 0,1,2, round 1 runs 1,2,0 and round 2 runs 2,0,1, so
          // every contender takes each position once in three rounds.
          const int c = (r + k) % 3;
          std::vector<std::string> destinations;
          for (int u = 0; u < kUsers; ++u) destinations.push_back(login("dst", size, r, c, u));
          // A fresh directory per size, round and contender keeps engine working files and mbsync
          // state from carrying over between runs.
          const fs::path dir = root / fmt::format("s{}r{}c{}", size, r, c);
          Seconds took{};
          if (c == 0) {
            took = run_engine(rig, dir, fmt::format("bench{}r{}", size, r), sources, destinations);
          } else {
            const auto rc = mbsync_config(rig, dir, sources, destinations);
            took = c == 1 ? run_mbsync_sequential(rc) : run_mbsync_parallel(rc, kUsers);
          }
          // The check runs after the clock has stopped. An incomplete destination throws and ends
          // every remaining run.
          if (!complete(rig, destinations)) throw std::runtime_error(fmt::format("{}: destination incomplete", contenders[c]));
          times[c].push_back(took.count());
          std::cout << fmt::format("{} B, round {}: {:<36} {:8.3f} s\n", size, r + 1, contenders[c], took.count());
        }
      }
      const double engine = median(times[0]), sequential = median(times[1]), parallel = median(times[2]);
      // A ratio below 1 means the engine took less time than that mbsync form.
      std::cout << fmt::format(
          "{} B x {} messages x {} users, median of {} rounds: engine {:.3f} s, mbsync one after another {:.3f} s, "
          "mbsync 24 at once {:.3f} s\n  engine / mbsync one after another = {:.2f}\n  engine / mbsync 24 at once = "
          "{:.2f}\n",
          size, 3 * kPerFolder, kUsers, rounds, engine, sequential, parallel, engine / sequential, engine / parallel);
    }
  } catch (const std::exception& e) {
    std::cerr << "bench_imap_to_imap: " << e.what() << "\n";
    exit_code = 1;
  }
  // Reached both after success and after a caught failure, so the rig is stopped and the scratch
  // tree removed either way.
  rig.stop();
  fs::remove_all(root);
  return exit_code;
}
