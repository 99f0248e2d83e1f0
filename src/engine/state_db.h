#pragma once
// The de-duplication state of one run id: "{run_id}_state.db", a SQLite file with the table
// "success_set", one row per recorded item with the value "Success". An item is known by its
// `StateKey`, a SHA-256 digest over an unambiguous encoding of (user source, user destination,
// item id): each field is preceded by its length, so ("a_b", "d", "c") and ("a", "b_d", "c")
// are different items, and an IMAP item (whose id is the whole message) costs 32 bytes of
// storage, not the message. The destination is part of it so that a user whose destination
// changes gets the items at the new one. The two addresses are compared without their
// surrounding blanks and without regard to the case of ASCII letters, as servers compare
// logins; the item id is compared exactly, since ids are case-sensitive.
//
// Beside the records, the table "pending_set" holds the items whose transfer has begun but not
// been recorded (`mark_pending`): an item still pending when a run starts may have reached the
// destination before the previous run stopped, so its transfer checks for it first.
//
// A SQLite commit per item costs tens of microseconds, more than the rest of an item's
// bookkeeping. Records and marks are therefore first appended to "{file}-records", one small
// write each, which the kernel keeps once the call returns: an item recorded survives the
// program being killed. The entries are folded into the tables a few thousand at a time in one
// transaction, when the database is closed, and when it is next opened after a kill. Losing the
// last entries to a power cut (neither file is synced per item) only means those items are
// transferred again.
//
// The database is opened once per start and held with an exclusive lock until the run ends, so
// a second process cannot write to it (or its records file) meanwhile. Safe to use from any
// thread.

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <sys/types.h>

struct sqlite3;

namespace plumeroute {

inline constexpr std::string_view kStateTable = "success_set";

// The identity of one user's item in the state database. Computing it hashes the whole item id,
// so callers build it once per item, outside any shared lock.
class StateKey {
 public:
  using Digest = std::array<unsigned char, 32>;
  [[nodiscard]] static StateKey of(std::string_view user_source, std::string_view user_destination,
                                   std::string_view item_id);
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

  [[nodiscard]] static StateKey key(std::string_view user_source, std::string_view user_destination,
                                    std::string_view item_id) {
    return StateKey::of(user_source, user_destination, item_id);
  }

  // Whether the item is recorded; any failure counts as not recorded.
  [[nodiscard]] bool contains(const StateKey& key);
  // Records the item (replacing an earlier record) and clears its pending mark, as one entry.
  // False when the write failed; callers ignore it, and a later run simply transfers the item
  // again.
  bool record(const StateKey& key);

  // Marks the item as about to be transferred, durably, before the transfer begins. False when
  // the write failed.
  bool mark_pending(const StateKey& key);
  // Whether the item was marked and has not been recorded since, in this run or an earlier one.
  [[nodiscard]] bool is_pending(const StateKey& key);

  // The records file is folded when it holds 16 entries per page of the database (about a
  // quarter as many entries as the table holds records), within these bounds. A fold touches
  // most of the table's pages once the table is much larger than the fold (the keys are
  // digests, spread evenly), so folds that grow with the table keep the cost per entry about
  // even.
  static constexpr std::size_t kFoldAtLeast = 4096;
  static constexpr std::size_t kFoldAtMost = 131072;

 private:
  struct Statements;
  enum class Entry : char { record = 'R', mark = 'M' };
  struct JournalEntry {
    Entry kind;
    StateKey key;
  };
  StateDatabase(sqlite3* db, std::unique_ptr<Statements> statements, int journal_fd,
                std::filesystem::path journal_path);
  bool append(Entry kind, const StateKey& key);
  // Applies the entries appended since the last fold in one transaction, then empties the file.
  bool fold();
  [[nodiscard]] std::size_t next_fold_size();

  std::mutex mutex_;
  sqlite3* db_;
  std::unique_ptr<Statements> statements_;
  std::set<StateKey> pending_;  // mirrors "pending_set" with the file's marks, which stays small
  int journal_fd_;
  std::filesystem::path journal_path_;
  off_t journal_end_ = 0;
  struct DigestHash {
    std::size_t operator()(const StateKey& key) const;
  };
  std::vector<JournalEntry> journal_;                             // the file's entries, in order
  std::unordered_set<StateKey, DigestHash> unfolded_records_;  // the records among them
  std::size_t fold_at_ = kFoldAtLeast;
};

}  // namespace plumeroute
