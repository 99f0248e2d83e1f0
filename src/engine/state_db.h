#pragma once
// The de-duplication state of one run id: "{run_id}_state.db", a SQLite file with the table
// "success_set", one row per recorded item with the value "Success". An item is known by its
// `StateKey`, a SHA-256 digest over an unambiguous encoding of (user source, item id): each
// field is preceded by its length, so ("a_b", "c") and ("a", "b_c") are different items, and an
// IMAP item (whose id is the whole message) costs 32 bytes of storage, not the message.
//
// Beside the records, the table "pending_set" holds the items whose transfer has begun but not
// been recorded (`mark_pending`): an item still pending when a run starts may have reached the
// destination before the previous run stopped, so its transfer checks for it first.
//
// The database is opened once per start and held with an exclusive lock until the run ends, so
// a second process cannot write to it meanwhile. Safe to use from any thread.

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

struct sqlite3;

namespace plumeroute {

inline constexpr std::string_view kStateTable = "success_set";

// The identity of one user's item in the state database. Computing it hashes the whole item id,
// so callers build it once per item, outside any shared lock.
class StateKey {
 public:
  using Digest = std::array<unsigned char, 32>;
  [[nodiscard]] static StateKey of(std::string_view user_source, std::string_view item_id);
  [[nodiscard]] const Digest& digest() const { return digest_; }
  friend bool operator==(const StateKey&, const StateKey&) = default;
  friend auto operator<=>(const StateKey&, const StateKey&) = default;

 private:
  friend class StateDatabase;
  Digest digest_{};
};

class StateDatabase {
 public:
  // Opens or creates the file and takes its lock. The error is SQLite's text ("database is
  // locked" while another process holds it, "file is not a database", ...).
  [[nodiscard]] static std::expected<std::unique_ptr<StateDatabase>, std::string> open(
      const std::filesystem::path& path);
  ~StateDatabase();
  StateDatabase(const StateDatabase&) = delete;
  StateDatabase& operator=(const StateDatabase&) = delete;

  [[nodiscard]] static StateKey key(std::string_view user_source, std::string_view item_id) {
    return StateKey::of(user_source, item_id);
  }

  // Whether the item is recorded; any failure counts as not recorded.
  [[nodiscard]] bool contains(const StateKey& key);
  // Records the item (replacing an earlier record) and clears its pending mark, in one
  // transaction. False when the write failed; callers ignore it, and a later run simply
  // transfers the item again.
  bool record(const StateKey& key);

  // Marks the item as about to be transferred, durably, before the transfer begins. False when
  // the write failed.
  bool mark_pending(const StateKey& key);
  // Whether the item was marked and has not been recorded since, in this run or an earlier one.
  [[nodiscard]] bool is_pending(const StateKey& key);

 private:
  struct Statements;
  explicit StateDatabase(sqlite3* db);
  std::mutex mutex_;
  sqlite3* db_;
  std::unique_ptr<Statements> statements_;
  std::set<StateKey> pending_;  // mirrors "pending_set", which stays small
};

}  // namespace plumeroute
