/*
 * Test doubles that let the engine run without real services. CapturingEmitter stores every event
 * in arrival order under a mutex, so tests can read log and progress lines while or after the
 * engine emits them. FakeImapServer holds accounts, folders, a command log and switches for lost
 * connections; each FakeImapSession keeps a reference to it and takes its lock for each command,
 * so every session of a run sees the same mailboxes. FakeFactory owns one server and one
 * FakeConnectorScript, hands out sessions and FakeConnectors bound to them, and records the
 * settings and filters it was asked for. EngineSandbox builds an AppContext over a temporary
 * folder, runs the engine to its end with a given factory, and reads the run's CSV report back,
 * which fields() splits into columns.
 */
#pragma once
// Fakes for the engine's tests: a capturing Emitter, an in-memory IMAP server behind the
// ImapSession seam, and scripted connectors built by a recording ConnectorFactory.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/app_context.h"
#include "core/log.h"
#include "core/records.h"
#include "engine/engine.h"
#include "support/temp_dir.h"

namespace plumeroute::testing {

// Waits for a predicate with a deadline; true when it held in time.
inline bool wait_for(const std::function<bool()>& predicate, std::chrono::seconds deadline = std::chrono::seconds{20}) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // Busy-polls with a yield, no sleep; the predicate is tested before the deadline, so one that
  // already holds returns true at once, and a deadline that passes while it is false returns false
  // without one more try.
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

class CapturingEmitter final : public Emitter {
 public:
  // The name is copied into a string because the view may not outlive the call.
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  // Returns a copy taken under the lock, so callers iterate without holding it while the engine
  // may still emit.
  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events()) {
      // A "migration-log" payload must be a JSON string; get<std::string>() throws on any other
      // type.
      if (name == "migration-log") out.push_back(payload.get<std::string>());
    }
    return out;
  }
  std::vector<nlohmann::json> progress() const {
    std::vector<nlohmann::json> out;
    for (const auto& [name, payload] : events()) {
      if (name == "migration-progress") out.push_back(payload);
    }
    return out;
  }
  // Compares whole lines, not substrings.
  bool has_log(std::string_view line) const {
    const auto lines = log_lines();
    return std::ranges::find(lines, line) != lines.end();
  }

 private:
  // Mutable so the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// An IMAP server in memory: accounts with passwords and folders of messages.
struct FakeImapServer {
  struct Account {
    std::string password;
    std::map<std::string, std::vector<std::string>> folders;
  };
  std::mutex mutex;
  std::map<std::string, Account> accounts;
  std::vector<std::string> commands;  // "LOGIN user", "SELECT f", "SEARCH q", "FETCH set", ...
  // While a folder named here is selected, search_since_before answers "BAD".
  std::set<std::string> failing_search_folders;
  // LOGINs of these users still to break off with a lost connection (no answer, no refusal).
  std::map<std::string, std::size_t> lost_logins;
  // Sessions opened before the current epoch have been closed by the server (an idle time-out):
  // their next command fails with a lost connection, and nothing of it reaches the mailboxes.
  std::uint64_t epoch = 0;
  // Counts a message as soon as it lands in a folder, including those whose answer after_append
  // then breaks off.
  std::size_t appended = 0;  // messages stored by APPEND
  // Called under the server's lock after each stored APPEND, with `appended` counted: it may
  // close the sessions (++epoch) or return true to break this session's connection before the
  // APPEND's answer, so that the client cannot tell whether the message was stored.
  std::function<bool(FakeImapServer&)> after_append;

  // Counts entries equal to the whole text, e.g. "LOGOUT" or "LOGIN ann", not those that begin
  // with it.
  std::size_t count(std::string_view command) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::ranges::count(commands, command));
  }

  void add(const std::string& login, const std::string& password,
           std::map<std::string, std::vector<std::string>> folders = {}) {
    std::lock_guard lock(mutex);
    accounts[login] = Account{password, std::move(folders)};
  }
  // Uses operator[], so asking for an unknown login or folder creates it empty and returns an
  // empty vector.
  std::vector<std::string> folder(const std::string& login, const std::string& name) {
    std::lock_guard lock(mutex);
    return accounts[login].folders[name];
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return commands;
  }
};

class FakeImapSession final : public ImapSession {
 public:
  // The epoch is read once here; any later ++epoch on the server makes closed() true for this
  // session.
  explicit FakeImapSession(FakeImapServer& server) : server_(server) {
    std::lock_guard lock(server_.mutex);
    epoch_ = server_.epoch;
  }

  std::expected<void, LoginError> login(const std::string& user, const std::string& password) override {
    std::lock_guard lock(server_.mutex);
    // The first field of LoginError is true only for the server's refusal below; a lost connection
    // gives false.
    if (closed()) return std::unexpected(LoginError{false, kLost});
    server_.commands.push_back("LOGIN " + user);
    // Each LOGIN of a listed user uses up one count: with {"ann", 2} the first two fail as lost
    // and the third reaches the password check. The session stays lost afterwards.
    if (auto lost = server_.lost_logins.find(user); lost != server_.lost_logins.end() && lost->second > 0) {
      --lost->second;
      lost_ = true;
      return std::unexpected(LoginError{false, kLost});
    }
    const auto it = server_.accounts.find(user);
    // An unknown user and a wrong password get the same refusal.
    if (it == server_.accounts.end() || it->second.password != password) {
      return std::unexpected(LoginError{true, "NO [AUTHENTICATIONFAILED] Authentication failed."});
    }
    user_ = user;
    return {};
  }
  std::expected<std::uint32_t, std::string> select(const std::string& folder) override {
    std::lock_guard lock(server_.mutex);
    if (closed()) return std::unexpected(kLost);
    server_.commands.push_back("SELECT " + folder);
    auto& folders = server_.accounts[user_].folders;
    // A missing folder leaves the earlier selection in place.
    if (!folders.contains(folder)) return std::unexpected(std::string("NO Mailbox doesn't exist"));
    selected_ = folder;
    return static_cast<std::uint32_t>(folders[folder].size());
  }
  std::expected<std::vector<std::uint32_t>, std::string> search_since_before(const std::string& since,
                                                                             const std::string& before) override {
    std::lock_guard lock(server_.mutex);
    server_.commands.push_back("SEARCH SINCE " + since + " BEFORE " + before);
    // Accepts only an 11-character text with dashes at offsets 2 and 6, the shape of
    // "01-Jan-2024".
    const bool date = [](const std::string& s) { return s.size() == 11 && s[2] == '-' && s[6] == '-'; }(since);
    if (!date || server_.failing_search_folders.contains(selected_)) return std::unexpected(std::string("BAD"));
    // Matches every even sequence number, newest first (a server's set is unordered).
    std::vector<std::uint32_t> out;
    const auto n = server_.accounts[user_].folders[selected_].size();
    // For 5 messages this yields {4, 2}; for an empty folder i starts at 0 and the loop never
    // runs.
    for (std::uint32_t i = static_cast<std::uint32_t>(n); i >= 1; --i) {
      if (i % 2 == 0) out.push_back(i);
    }
    return out;
  }
  std::expected<void, std::string> fetch_rfc822(const std::string& set, const OnMessage& on_message) override {
    std::vector<std::pair<std::uint32_t, std::string>> messages;
    {
      std::lock_guard lock(server_.mutex);
      server_.commands.push_back("FETCH " + set);
      const auto& folder = server_.accounts[user_].folders[selected_];
      std::vector<std::uint32_t> numbers;
      // A set with a colon is taken as 1 through the number after it.
      if (const auto colon = set.find(':'); colon != std::string::npos) {
        const auto last = static_cast<std::uint32_t>(std::stoul(set.substr(colon + 1)));
        for (std::uint32_t i = 1; i <= last; ++i) numbers.push_back(i);
      } else {
        // A comma list such as "2,5" yields 2 and 5; on the last part comma is npos, so substr
        // takes the rest.
        std::size_t pos = 0;
        while (pos < set.size()) {
          const auto comma = set.find(',', pos);
          numbers.push_back(static_cast<std::uint32_t>(std::stoul(set.substr(pos, comma - pos))));
          pos = comma == std::string::npos ? set.size() : comma + 1;
        }
      }
      // Numbers outside the folder are dropped without an error.
      for (const auto n : numbers) {
        if (n >= 1 && n <= folder.size()) messages.emplace_back(n, folder[n - 1]);
      }
    }
    // Callbacks run after the lock is released, so on_message may call back into the server;
    // std::mutex is not recursive.
    for (auto& [n, m] : messages) on_message(n, m);
    return {};
  }
  // Matches the messages of the selected folder whose header holds the line "{field}: {value}".
  std::expected<std::vector<std::uint32_t>, std::string> search_header(const std::string& field,
                                                                       const std::string& value) override {
    std::lock_guard lock(server_.mutex);
    if (closed()) return std::unexpected(kLost);
    server_.commands.push_back("SEARCH HEADER " + field + " " + value);
    std::vector<std::uint32_t> out;
    const auto& folder = server_.accounts[user_].folders[selected_];
    for (std::uint32_t i = 0; i < folder.size(); ++i) {
      // The text must end in CRLF right after the value and may sit anywhere in the message, so a
      // header line ended by a bare LF is not found.
      if (folder[i].find(field + ": " + value + "\r\n") != std::string::npos) out.push_back(i + 1);
    }
    return out;
  }
  // The size of each message of `set` (sequence numbers joined by ","), counted as a server
  // counts RFC822.SIZE: every bare LF as CRLF.
  std::expected<std::vector<std::pair<std::uint32_t, std::uint64_t>>, std::string> fetch_sizes(
      const std::string& set) override {
    std::lock_guard lock(server_.mutex);
    if (closed()) return std::unexpected(kLost);
    server_.commands.push_back("FETCH " + set + " RFC822.SIZE");
    const auto& folder = server_.accounts[user_].folders[selected_];
    std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
    for (std::size_t pos = 0; pos < set.size();) {
      // min turns npos into the end of the set, so pos = comma + 1 leaves the loop after the last
      // number.
      const auto comma = std::min(set.find(',', pos), set.size());
      const auto n = static_cast<std::uint32_t>(std::stoul(set.substr(pos, comma - pos)));
      if (n >= 1 && n <= folder.size()) {
        const std::string& m = folder[n - 1];
        std::uint64_t size = m.size();
        // "a\nb\r\n" is 5 bytes with one bare LF, so its size is 6.
        for (std::size_t i = 0; i < m.size(); ++i) size += m[i] == '\n' && (i == 0 || m[i - 1] != '\r');
        out.emplace_back(n, size);
      }
      pos = comma + 1;
    }
    return out;
  }
  std::expected<void, CommandError> create(const std::string& folder) override {
    std::lock_guard lock(server_.mutex);
    if (closed()) return std::unexpected(CommandError{kLost, ""});
    server_.commands.push_back("CREATE " + folder);
    auto& folders = server_.accounts[user_].folders;
    // The second field carries the server's status text apart from the full message.
    if (folders.contains(folder)) return std::unexpected(CommandError{"IMAP CREATE failed: NO [ALREADYEXISTS]", "NO [ALREADYEXISTS]"});
    // operator[] creates the folder empty.
    folders[folder];
    return {};
  }
  std::expected<void, AppendError> append(const std::string& folder, const std::string& message) override {
    std::lock_guard lock(server_.mutex);
    if (closed()) return std::unexpected(AppendError{false, kLost});
    server_.commands.push_back("APPEND " + folder);
    auto& folders = server_.accounts[user_].folders;
    // Nothing is stored or counted when the folder is missing.
    if (!folders.contains(folder)) return std::unexpected(AppendError{false, "NO [TRYCREATE]"});
    folders[folder].push_back(message);
    ++server_.appended;
    // The message is already in the folder and counted; a true return reports it as lost with the
    // AppendError flag set, unlike every other lost connection here.
    if (server_.after_append && server_.after_append(server_)) {
      lost_ = true;
      return std::unexpected(AppendError{true, kLost});
    }
    return {};
  }
  std::expected<void, std::string> logout() override {
    std::lock_guard lock(server_.mutex);
    if (closed()) return std::unexpected(kLost);
    server_.commands.push_back("LOGOUT");
    // After LOGOUT the session counts as lost, so every later command that checks closed() fails.
    lost_ = true;
    return {};
  }
  bool connection_lost() const override { return lost_; }

 private:
  // One text for every lost connection, whatever command met it.
  static constexpr const char* kLost = "IMAP APPEND failed: the server closed the connection";
  // Under the server's mutex.
  bool closed() {
    // The epoch never goes back, so once set lost_ stays set.
    if (epoch_ != server_.epoch) lost_ = true;
    return lost_;
  }

  FakeImapServer& server_;
  std::uint64_t epoch_ = 0;
  bool lost_ = false;
  std::string user_;
  std::string selected_;
};

// A scripted source/destination connector.
struct FakeConnectorScript {
  std::mutex mutex;
  // Keyed by FakeFactory::key_of of the settings, so each user's listing comes from its own entry.
  std::map<std::string, std::vector<MigrationItem>> items_by_user;  // by the settings' user/url
  std::optional<std::string> list_error;
  // Passed as the Listing's second field on every listing while set.
  std::optional<std::string> list_cut_short;  // every listing stops early for this reason
  // Failures of open_item/upload_item to hand out before succeeding, per item id.
  std::map<std::string, int> upload_failures;
  std::vector<std::pair<MigrationItem, std::string>> uploads;  // item and content
  // One entry per upload call, failed ones included.
  std::vector<std::string> conflict_modes;
  std::function<void()> on_upload;
  std::function<void()> on_list;
};

class FakeConnector final : public SourceConnector, public DestinationConnector {
 public:
  FakeConnector(FakeConnectorScript& script, std::string key) : script_(script), key_(std::move(key)) {}
  std::expected<Listing, std::string> list_items(const std::vector<std::string>&) override {
    // Hooks run before the script's lock is taken, so they may lock script.mutex themselves.
    if (script_.on_list) script_.on_list();
    std::lock_guard lock(script_.mutex);
    if (script_.list_error) return std::unexpected(*script_.list_error);
    return Listing{script_.items_by_user[key_], script_.list_cut_short};
  }
  std::expected<std::unique_ptr<ByteStream>, std::string> open_item(const std::string& id) override {
    // Content depends only on the id, so tests can predict what each upload carries.
    return make_memory_stream("content of " + id);
  }
  std::expected<std::string, std::string> upload_item(const MigrationItem& item, std::unique_ptr<ByteStream> content,
                                                      const std::string& conflict) override {
    if (script_.on_upload) script_.on_upload();
    // Read before locking; a failed read is stored as empty content.
    auto bytes = read_all(*content);
    std::lock_guard lock(script_.mutex);
    script_.conflict_modes.push_back(conflict);
    if (auto it = script_.upload_failures.find(item.id); it != script_.upload_failures.end() && it->second > 0) {
      --it->second;
      return std::unexpected(std::string("HTTP 503 Service Unavailable"));
    }
    script_.uploads.emplace_back(item, bytes.value_or(""));
    return std::string("Connector_Success");
  }

 private:
  FakeConnectorScript& script_;
  std::string key_;
};

class FakeFactory final : public ConnectorFactory {
 public:
  FakeImapServer imap;
  FakeConnectorScript script;
  std::mutex mutex;
  std::vector<ConnectorSettings> sources;
  std::vector<ConnectorSettings> destinations;
  std::vector<WorkloadFilter> source_filters;
  std::vector<WorkloadFilter> destination_filters;
  // Every attempt is recorded, refused ones included.
  std::vector<std::string> opened;  // "host:port:tls"

  std::unique_ptr<SourceConnector> make_source(const ConnectorSettings& settings, const WorkloadFilter& filter) override {
    std::lock_guard lock(mutex);
    sources.push_back(settings);
    source_filters.push_back(filter);
    return std::make_unique<FakeConnector>(script, key_of(settings));
  }
  std::unique_ptr<DestinationConnector> make_destination(const ConnectorSettings& settings,
                                                         const WorkloadFilter& filter) override {
    std::lock_guard lock(mutex);
    destinations.push_back(settings);
    destination_filters.push_back(filter);
    return std::make_unique<FakeConnector>(script, key_of(settings));
  }
  std::expected<std::unique_ptr<ImapSession>, ImapOpenError> open_imap(const std::string& host, std::uint16_t port,
                                                                       bool tls) override {
    {
      std::lock_guard lock(mutex);
      opened.push_back(host + ":" + std::to_string(port) + ":" + (tls ? "tls" : "plain"));
    }
    // Only the host picks the outcome; port and tls are recorded but every other host gets a
    // session on the same shared server.
    if (host.empty() || host == "down.example") return std::unexpected(ImapOpenError{ImapOpenError::Stage::tcp, "refused"});
    if (host == "badcert.example") return std::unexpected(ImapOpenError{ImapOpenError::Stage::tls, "unknown ca"});
    return std::make_unique<FakeImapSession>(imap);
  }

  // Picks the field that names the account in each settings type; any type not listed falls to its
  // username.
  static std::string key_of(const ConnectorSettings& s) {
    return std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, M365Settings> || std::is_same_v<T, GsuiteSettings>) return v.user;
          else if constexpr (std::is_same_v<T, ExchangeSettings>) return v.ews_url;
          else if constexpr (std::is_same_v<T, ZimbraSettings>) return v.api_url;
          else if constexpr (std::is_same_v<T, NotesSettings>) return v.server;
          else return v.username;
        },
        s);
  }
};

// One app with a temporary data folder, a fake clock and a capturing emitter.
struct EngineSandbox {
  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<CapturingEmitter> emitter = std::make_shared<CapturingEmitter>();
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  AppContext app;

  EngineSandbox() {
    app.state = std::make_shared<AppState>();
    app.emitter = emitter;
    app.paths = Paths::under(dir.path());
    // The working folder exists before any run, so the engine's report and trace files have a
    // place to go.
    std::filesystem::create_directories(app.paths.working_dir);
    app.clock = clock;
  }

  // Starts and waits until the run task has ended and released its objects.
  void run(StartRequest request) { run_with(factory, std::move(request)); }
  // The same with the real connectors.
  void run_real(StartRequest request) { run_with(make_connector_factory(app), std::move(request)); }

  // A failed ASSERT here returns only from this helper; the calling test keeps running unless it
  // checks HasFatalFailure.
  void run_with(std::shared_ptr<ConnectorFactory> connectors, StartRequest request) {
    auto launched = launch_engine(app, std::move(connectors), std::move(request));
    ASSERT_TRUE(launched.has_value()) << launched.error();
    ASSERT_EQ(launched->wait_for(std::chrono::seconds{60}), std::future_status::ready);
  }

  std::filesystem::path migrations() const { return *app.paths.app_data / "migrations"; }

  // Reads migrations/<run_id>.csv; a missing file gives an empty vector, since the stream fails
  // and getline reads nothing.
  std::vector<std::string> report_rows(const std::string& run_id) const {
    return report_rows_of(migrations() / (run_id + ".csv"));
  }
  static std::vector<std::string> report_rows_of(const std::filesystem::path& path) {
    // Binary mode does no newline translation, so a row ended by CRLF keeps its '\r'.
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> rows;
    std::string line;
    while (std::getline(in, line)) rows.push_back(line);
    return rows;
  }
};

inline UserMap user(std::string source, std::string destination = "", std::optional<CredentialMap> creds = {}) {
  // The source address also fills the first field, and an empty destination means the same address
  // as the source.
  return UserMap{source, source, destination.empty() ? source : destination, "user", "ready", std::move(creds)};
}

// The fields of a report row (fields never contain ",").
inline std::vector<std::string> fields(const std::string& row) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    const auto comma = row.find(',', pos);
    // Empty fields are kept: "Success,0," gives three fields, the last empty.
    out.push_back(row.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

}  // namespace plumeroute::testing
