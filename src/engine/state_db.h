#pragma once
// The de-duplication state of one run id: "{run_id}_state.db", a SQLite file with the table
// "success_set". A key is the user's source, "_", and the item's id, with no escaping; for an
// IMAP item the id is a whole message, so a key is looked up by its SHA-256 digest (the primary
// key; a collision is not a practical concern) and stored beside it as bytes for inspection.
// The value is always "Success".
//
// The database is opened once per start and held with an exclusive lock until the run ends, so
// a second start with the same run id (a waiting schedule, a second window start) cannot open
// it and runs without de-duplication instead of racing this one. Safe to use from any thread.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

struct sqlite3;

namespace plumeroute {

inline constexpr std::string_view kStateTable = "success_set";

class StateDatabase {
 public:
  // Opens or creates the file and takes its lock. The error is SQLite's text ("database is
  // locked" while another run holds it, "file is not a database", ...).
  [[nodiscard]] static std::expected<std::unique_ptr<StateDatabase>, std::string> open(
      const std::filesystem::path& path);
  ~StateDatabase();
  StateDatabase(const StateDatabase&) = delete;
  StateDatabase& operator=(const StateDatabase&) = delete;

  [[nodiscard]] static std::string key(std::string_view user_source, std::string_view item_id);

  // Whether the key is recorded; any failure counts as not recorded.
  [[nodiscard]] bool contains(std::string_view key);
  // Records the key (replacing an earlier record). False when the write failed; callers ignore
  // it, and a later run simply transfers the item again.
  bool record(std::string_view key);

 private:
  struct Statements;
  explicit StateDatabase(sqlite3* db);
  std::mutex mutex_;
  sqlite3* db_;
  std::unique_ptr<Statements> statements_;
};

}  // namespace plumeroute
