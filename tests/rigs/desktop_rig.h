#pragma once
// A desktop for real-application tests: a private X server (Xvfb, display number chosen by the
// server itself), a private D-Bus session, and WebKitWebDriver on a free loopback port, all
// started by the rig and stopped by their process ids. A plain HTTP client speaks WebDriver.
//
// Every folder the application writes to (data, config, runtime) lives under one temp root, so
// tests running side by side never share a socket, a log file or a desktop entry.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace plumeroute::rigs {

using Env = std::map<std::string, std::string>;

// Starts a process with the given environment added to ours; stdout goes to `out_fd` when set,
// and the process runs in `cwd` when one is named.
inline pid_t spawn_process(const std::vector<std::string>& argv, const Env& env, int out_fd = -1, int keep_fd = -1,
                           const std::string& cwd = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    if (out_fd >= 0) dup2(out_fd, STDOUT_FILENO);
    for (int fd = 3; fd < 256; ++fd) {
      if (fd != keep_fd) close(fd);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Waits for the process with a deadline; the exit code, or nothing when it did not end (it is
// then killed).
inline std::optional<int> wait_process(pid_t pid, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return std::nullopt;
}

inline void stop_process(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!wait_process(pid, std::chrono::seconds(5))) kill(pid, SIGKILL);
}

// Reads one line from a pipe, with a deadline.
inline std::optional<std::string> read_line(int fd, std::chrono::seconds deadline) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + deadline;
  fcntl(fd, F_SETFL, O_NONBLOCK);
  while (std::chrono::steady_clock::now() < until) {
    char c;
    const auto n = read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return std::nullopt;
}

inline int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  close(fd);
  return ntohs(addr.sin_port);
}

// Polls a predicate until it holds or the deadline passes.
template <typename Predicate>
bool wait_until(Predicate predicate, std::chrono::seconds deadline = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return predicate();
}

class DesktopRig {
 public:
  explicit DesktopRig(std::filesystem::path root) : root_(std::move(root)) {
    for (const char* dir : {"data", "config", "runtime", "home", "work"}) std::filesystem::create_directories(root_ / dir);
    std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    env_ = {{"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
            {"HOME", (root_ / "home").string()},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"}};
  }
  ~DesktopRig() {
    stop_process(driver_);
    stop_process(dbus_);
    stop_process(xvfb_);
  }
  DesktopRig(const DesktopRig&) = delete;
  DesktopRig& operator=(const DesktopRig&) = delete;

  // Xvfb, then D-Bus, then WebKitWebDriver; an error text when one does not come up.
  std::optional<std::string> start() {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return "pipe failed";
    xvfb_ = spawn_process({"Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                          {}, -1, pipe_fds[1]);
    close(pipe_fds[1]);
    const auto display = read_line(pipe_fds[0], std::chrono::seconds(30));
    close(pipe_fds[0]);
    if (!display) return "Xvfb did not report a display";
    env_["DISPLAY"] = ":" + *display;

    if (pipe(pipe_fds) != 0) return "pipe failed";
    dbus_ = spawn_process({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=" + std::to_string(pipe_fds[1])},
                          {}, -1, pipe_fds[1]);
    close(pipe_fds[1]);
    const auto address = read_line(pipe_fds[0], std::chrono::seconds(30));
    close(pipe_fds[0]);
    if (!address) return "dbus-daemon did not report an address";
    env_["DBUS_SESSION_BUS_ADDRESS"] = *address;

    port_ = free_port();
    const int log = open((root_ / "webdriver.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The application inherits the driver's working directory, where a run leaves its report and trace.
    driver_ = spawn_process({"WebKitWebDriver", "--port=" + std::to_string(port_), "--host=127.0.0.1"}, env_, log, -1,
                            (root_ / "work").string());
    close(log);
    if (!wait_until([&] { return http().Get("/status") != nullptr; })) return "WebKitWebDriver did not answer";
    return std::nullopt;
  }

  [[nodiscard]] const Env& env() const { return env_; }
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] httplib::Client http() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(90));
    return client;
  }

 private:
  std::filesystem::path root_;
  Env env_;
  pid_t xvfb_ = -1, dbus_ = -1, driver_ = -1;
  int port_ = 0;
};

// One WebDriver session on the application.
class AppSession {
 public:
  AppSession(const DesktopRig& rig, const std::string& binary) : rig_(rig) {
    const nlohmann::json body = {
        {"capabilities",
         {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", nlohmann::json::array({"--automation"})}}}}}}}};
    auto reply = rig_.http().Post("/session", body.dump(), "application/json");
    if (!reply) return;
    const auto answer = nlohmann::json::parse(reply->body, nullptr, false);
    if (answer.contains("value") && answer["value"].contains("sessionId")) id_ = answer["value"]["sessionId"].get<std::string>();
    else error_ = reply->body;
  }
  ~AppSession() {
    if (!id_.empty()) rig_.http().Delete("/session/" + id_);
  }

  [[nodiscard]] bool ok() const { return !id_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }

  // The "value" of a WebDriver command, or the whole error answer.
  nlohmann::json command(const std::string& method, const std::string& path, const nlohmann::json& body = nlohmann::json::object()) {
    auto client = rig_.http();
    const std::string url = "/session/" + id_ + path;
    auto reply = method == "GET" ? client.Get(url) : client.Post(url, body.dump(), "application/json");
    if (!reply) return {{"error", "no answer"}};
    auto answer = nlohmann::json::parse(reply->body, nullptr, false);
    if (reply->status != 200) return {{"error", answer.is_discarded() ? reply->body : answer.dump()}};
    return answer.value("value", nlohmann::json());
  }

  // Runs an async script in the current window; the script ends by calling `done(value)`.
  nlohmann::json run(const std::string& body) {
    return command("POST", "/execute/async", {{"script", "const done = arguments[arguments.length - 1];\n" + body}, {"args", nlohmann::json::array()}});
  }

  // The answer of one bridge call from the current page: {"ok": value} or {"err": text}.
  nlohmann::json invoke(const std::string& command_name, const nlohmann::json& args = nlohmann::json::object()) {
    return run("window.__PLUMEROUTE_IPC__.invoke(" + nlohmann::json(command_name).dump() + ", " + args.dump() +
               ").then(v => done({ok: v === undefined ? null : v}), e => done({err: e}));");
  }

  // The WebDriver reference of the first element that a CSS selector (or, with `xpath`, an XPath
  // expression) finds in the current page; empty when there is none.
  std::string find(const std::string& selector, bool xpath = false) {
    const auto found = command("POST", "/element", {{"using", xpath ? "xpath" : "css selector"}, {"value", selector}});
    if (!found.is_object() || found.contains("error")) return "";
    for (const auto& [key, value] : found.items()) {
      if (key.starts_with("element-") && value.is_string()) return value.get<std::string>();
    }
    return "";
  }
  // Waits until the element is there; its reference, or empty after the deadline.
  std::string wait_for(const std::string& selector, bool xpath = false, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    std::string id;
    wait_until([&] { return !(id = find(selector, xpath)).empty(); }, deadline);
    return id;
  }
  // Clicks the element as a user does (pointer events at its centre, after scrolling it into view).
  bool click(const std::string& element) {
    return !element.empty() && !command("POST", "/element/" + element + "/click").contains("error");
  }
  // Types text into the element (for a file input: chooses the file at that path).
  bool type(const std::string& element, const std::string& text) {
    return !element.empty() && !command("POST", "/element/" + element + "/value", {{"text", text}}).contains("error");
  }

  std::vector<std::string> handles() {
    std::vector<std::string> out;
    for (const auto& h : command("GET", "/window/handles")) {
      if (h.is_string()) out.push_back(h.get<std::string>());
    }
    return out;
  }
  bool switch_to(const std::string& handle) { return !command("POST", "/window", {{"handle", handle}}).contains("error"); }
  std::string title() {
    auto t = command("GET", "/title");
    return t.is_string() ? t.get<std::string>() : "";
  }

  // Saves a screenshot of the current window as a PNG test artifact (never compared).
  void save_screenshot(const std::filesystem::path& file) {
    const auto shot = command("GET", "/screenshot");
    if (!shot.is_string()) return;
    std::filesystem::create_directories(file.parent_path());
    std::string decoded;
    decoded.resize(shot.get<std::string>().size());
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                  reinterpret_cast<const unsigned char*>(shot.get_ref<const std::string&>().data()),
                                  static_cast<int>(shot.get_ref<const std::string&>().size()));
    if (n <= 0) return;
    decoded.resize(static_cast<std::size_t>(n));
    std::ofstream(file, std::ios::binary) << decoded;
  }

 private:
  const DesktopRig& rig_;
  std::string id_;
  std::string error_;
};

}  // namespace plumeroute::rigs
