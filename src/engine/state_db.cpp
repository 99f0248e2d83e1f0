#include "engine/state_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>
#include <tuple>

#include <openssl/evp.h>
#include <sqlite3.h>

#include "core/helpers.h"
#include "core/paths.h"

namespace plumeroute {

namespace {

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

struct DbDeleter {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbDeleter>;

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  return Statement(s);
}

// Whether a column of that name exists in the table (files of an older layout keep the raw key).
bool has_column(sqlite3* db, const char* table, std::string_view column) {
  const std::string sql = std::string("SELECT name FROM pragma_table_info('") + table + "')";
  Statement s = prepare(db, sql.c_str());
  if (!s) return false;
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
    if (name && column == name) return true;
  }
  return false;
}

// Runs a prepared statement that takes the digest as its only parameter.
int step_with(sqlite3_stmt* s, const StateKey& key) {
  sqlite3_reset(s);
  sqlite3_bind_blob(s, 1, key.digest().data(), static_cast<int>(key.digest().size()), SQLITE_STATIC);
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return rc;
}

// An address as the key compares it: without surrounding blanks, ASCII letters in lower case.
// Servers take logins without regard to case, and the same row comes back from an import or an
// edit spelled differently; it is still the same mailbox.
std::string address_of_key(std::string_view address) {
  std::string out(trim_ascii_space(address));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

StateKey StateKey::of(std::string_view user_source, std::string_view user_destination, std::string_view item_id) {
  StateKey key;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Each field is preceded by its length as 8 bytes, least significant first.
  const auto add = [&ctx](std::string_view field) {
    std::array<unsigned char, 8> length{};
    auto n = static_cast<std::uint64_t>(field.size());
    for (auto& byte : length) {
      byte = static_cast<unsigned char>(n & 0xFF);
      n >>= 8;
    }
    return EVP_DigestUpdate(ctx.get(), length.data(), length.size()) == 1 &&
           EVP_DigestUpdate(ctx.get(), field.data(), field.size()) == 1;
  };
  unsigned size = 0;
  // The digest cannot fail for in-memory input short of memory exhaustion, which the
  // allocation of the context already reports by aborting the item's bookkeeping.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 || !add(address_of_key(user_source)) ||
      !add(address_of_key(user_destination)) || !add(item_id) ||
      EVP_DigestFinal_ex(ctx.get(), key.digest_.data(), &size) != 1) {
    throw std::bad_alloc();
  }
  return key;
}

struct StateDatabase::Statements {
  Statement select;
  Statement upsert;
  Statement mark;
  Statement unmark;
  Statement begin;
  Statement commit;
  Statement rollback;
  Statement page_count;
};

namespace {

// One entry of the records file: its kind, then the key's digest.
constexpr std::size_t kEntrySize = 1 + std::tuple_size_v<StateKey::Digest>;

std::expected<std::string, std::string> read_all(int fd) {
  std::string out;
  char buffer[64 << 10];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::expected<std::unique_ptr<StateDatabase>, std::string> StateDatabase::open(const std::filesystem::path& path) {
  // Owner-only, and so are the journal and write-ahead files, which SQLite creates with the
  // database file's permissions.
  if (auto fd = open_private_file(path, O_RDWR); fd) ::close(*fd);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) restrict_to_owner(path.string() + suffix);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(std::string(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  const auto fail = [&]() { return std::unexpected(std::string(sqlite3_errmsg(db.get()))); };
  // A file held by another process is refused at once rather than waited for: its holder may
  // keep it for a whole run.
  sqlite3_busy_timeout(db.get(), 0);
  // The exclusive locking mode keeps the lock from the first write until the file is closed,
  // and lets the write-ahead log run without shared memory. Only folds commit, so the log's
  // syncs at checkpoints (synchronous=NORMAL) are rare; the per-item durability is the records
  // file's.
  if (!exec(db.get(), "PRAGMA locking_mode=EXCLUSIVE") || !exec(db.get(), "PRAGMA journal_mode=WAL") ||
      !exec(db.get(), "PRAGMA synchronous=NORMAL")) {
    return fail();
  }
  if (!exec(db.get(), "BEGIN IMMEDIATE")) return fail();
  if (!exec(db.get(),
            "CREATE TABLE IF NOT EXISTS success_set ("
            " digest BLOB NOT NULL PRIMARY KEY,"
            " value TEXT NOT NULL) WITHOUT ROWID") ||
      !exec(db.get(), "CREATE TABLE IF NOT EXISTS pending_set (digest BLOB NOT NULL PRIMARY KEY) WITHOUT ROWID") ||
      !exec(db.get(), "COMMIT")) {
    auto error = fail();
    exec(db.get(), "ROLLBACK");
    return error;
  }
  // A file of the older layout keeps its raw-key column, left empty by new records.
  const bool keeps_raw_key = has_column(db.get(), "success_set", "key");
  auto statements = std::make_unique<Statements>();
  statements->select = prepare(db.get(), "SELECT 1 FROM success_set WHERE digest = ?1 AND value = 'Success'");
  statements->upsert = prepare(db.get(), keeps_raw_key ? "INSERT INTO success_set (digest, key, value)"
                                                         " VALUES (?1, X'', 'Success')"
                                                         " ON CONFLICT (digest) DO UPDATE SET value = excluded.value"
                                                       : "INSERT INTO success_set (digest, value) VALUES (?1, 'Success')"
                                                         " ON CONFLICT (digest) DO UPDATE SET value = excluded.value");
  statements->mark = prepare(db.get(), "INSERT OR IGNORE INTO pending_set (digest) VALUES (?1)");
  statements->unmark = prepare(db.get(), "DELETE FROM pending_set WHERE digest = ?1");
  statements->begin = prepare(db.get(), "BEGIN IMMEDIATE");
  statements->commit = prepare(db.get(), "COMMIT");
  statements->rollback = prepare(db.get(), "ROLLBACK");
  statements->page_count = prepare(db.get(), "PRAGMA page_count");
  if (!statements->select || !statements->upsert || !statements->mark || !statements->unmark || !statements->begin ||
      !statements->commit || !statements->rollback || !statements->page_count) {
    return fail();
  }

  // The records file is opened under the database's lock, so no other run appends to it. What a
  // killed run left there is folded before anything is looked up.
  auto journal_path = path;
  journal_path += "-records";
  const auto journal_fd = open_private_file(journal_path, O_RDWR);
  if (!journal_fd) return std::unexpected(journal_path.filename().string() + ": " + journal_fd.error());
  // Read before the object exists: closing a database removes a records file it has folded, and
  // one that could not be read has not been.
  const auto left = read_all(*journal_fd);
  if (!left) {
    ::close(*journal_fd);
    return std::unexpected(journal_path.filename().string() + ": " + left.error());
  }
  std::unique_ptr<StateDatabase> out(
      new StateDatabase(db.release(), std::move(statements), *journal_fd, std::move(journal_path)));
  // A write cut short by a power cut leaves a partial entry, or zeros, at the end: the entries
  // before it are whole, and new ones are written over the rest.
  std::size_t at = 0;
  for (; at + kEntrySize <= left->size(); at += kEntrySize) {
    const auto kind = static_cast<Entry>((*left)[at]);
    if (kind != Entry::record && kind != Entry::mark) break;
    JournalEntry entry{kind, {}};
    std::memcpy(entry.key.digest_.data(), left->data() + at + 1, entry.key.digest_.size());
    out->journal_.push_back(entry);
  }
  out->journal_end_ = static_cast<off_t>(at);
  if (!out->fold()) return std::unexpected(std::string(sqlite3_errmsg(out->db_)));
  if (out->journal_end_ == 0 && !left->empty()) (void)::ftruncate(out->journal_fd_, 0);

  out->fold_at_ = out->next_fold_size();
  Statement all = prepare(out->db_, "SELECT digest FROM pending_set");
  if (!all) return std::unexpected(std::string(sqlite3_errmsg(out->db_)));
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(all.get())) == SQLITE_ROW) {
    StateKey key;
    const void* blob = sqlite3_column_blob(all.get(), 0);
    if (blob && static_cast<std::size_t>(sqlite3_column_bytes(all.get(), 0)) == key.digest_.size()) {
      std::memcpy(key.digest_.data(), blob, key.digest_.size());
      out->pending_.insert(key);
    }
  }
  if (step != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(out->db_)));
  return out;
}

StateDatabase::StateDatabase(sqlite3* db, std::unique_ptr<Statements> statements, int journal_fd,
                             std::filesystem::path journal_path)
    : db_(db), statements_(std::move(statements)), journal_fd_(journal_fd), journal_path_(std::move(journal_path)) {}

StateDatabase::~StateDatabase() {
  {
    std::lock_guard lock(mutex_);
    // A records file that could not be folded stays for the next open.
    std::error_code ignored;
    if (fold() && journal_end_ == 0) std::filesystem::remove(journal_path_, ignored);
  }
  ::close(journal_fd_);
  statements_.reset();
  sqlite3_close_v2(db_);
}

bool StateDatabase::append(Entry kind, const StateKey& key) {
  std::array<char, kEntrySize> entry{};
  entry[0] = static_cast<char>(kind);
  std::memcpy(entry.data() + 1, key.digest_.data(), key.digest_.size());
  // A failed or partial write is overwritten by the next entry.
  if (!write_all(journal_fd_, std::string_view(entry.data(), entry.size()), journal_end_)) return false;
  journal_end_ += static_cast<off_t>(entry.size());
  journal_.push_back({kind, key});
  if (journal_.size() >= fold_at_) {
    // A fold that fails (a full disk) leaves the entries in the file; the next try waits for
    // some new ones.
    fold_at_ = fold() ? next_fold_size() : journal_.size() + kFoldAtLeast;
  }
  return true;
}

bool StateDatabase::fold() {
  if (!journal_.empty()) {
    if (sqlite3_step(statements_->begin.get()) != SQLITE_DONE) {
      sqlite3_reset(statements_->begin.get());
      return false;
    }
    sqlite3_reset(statements_->begin.get());
    // In the order of the table's keys, each page is visited once; the stable sort keeps the
    // entries of one item in the order they were made.
    std::ranges::stable_sort(journal_, {},
                             [](const JournalEntry& entry) -> const StateKey::Digest& { return entry.key.digest_; });
    bool written = true;
    for (const auto& [kind, key] : journal_) {
      written = kind == Entry::record ? step_with(statements_->upsert.get(), key) == SQLITE_DONE &&
                                            step_with(statements_->unmark.get(), key) == SQLITE_DONE
                                      : step_with(statements_->mark.get(), key) == SQLITE_DONE;
      if (!written) break;
    }
    sqlite3_stmt* end = written ? statements_->commit.get() : statements_->rollback.get();
    const bool committed = sqlite3_step(end) == SQLITE_DONE;
    sqlite3_reset(end);
    if (!committed && sqlite3_get_autocommit(db_) == 0) {
      sqlite3_step(statements_->rollback.get());
      sqlite3_reset(statements_->rollback.get());
    }
    if (!written || !committed) return false;
    journal_.clear();
    unfolded_records_.clear();
  }
  // Entries left in the file when emptying it fails are applied again at the next open, which
  // changes nothing: their later entries still follow them.
  if (journal_end_ != 0 && ::ftruncate(journal_fd_, 0) == 0) journal_end_ = 0;
  return true;
}

std::size_t StateDatabase::next_fold_size() {
  // The page count is read from the file's header, whatever the table's size.
  sqlite3_stmt* count = statements_->page_count.get();
  const auto pages = sqlite3_step(count) == SQLITE_ROW ? static_cast<std::size_t>(sqlite3_column_int64(count, 0)) : 0;
  sqlite3_reset(count);
  return std::clamp(pages * 16, kFoldAtLeast, kFoldAtMost);
}

std::size_t StateDatabase::DigestHash::operator()(const StateKey& key) const {
  // A digest's bytes are already spread evenly.
  std::size_t hash = 0;
  std::memcpy(&hash, key.digest_.data(), sizeof hash);
  return hash;
}

bool StateDatabase::contains(const StateKey& key) {
  std::lock_guard lock(mutex_);
  return unfolded_records_.contains(key) || step_with(statements_->select.get(), key) == SQLITE_ROW;
}

bool StateDatabase::record(const StateKey& key) {
  std::lock_guard lock(mutex_);
  // Known before the append, which may fold it (and forget it here) at once.
  const bool already_unfolded = !unfolded_records_.insert(key).second;
  if (!append(Entry::record, key)) {
    if (!already_unfolded) unfolded_records_.erase(key);
    return false;
  }
  pending_.erase(key);
  return true;
}

bool StateDatabase::mark_pending(const StateKey& key) {
  std::lock_guard lock(mutex_);
  if (!append(Entry::mark, key)) return false;
  pending_.insert(key);
  return true;
}

bool StateDatabase::is_pending(const StateKey& key) {
  std::lock_guard lock(mutex_);
  return pending_.contains(key);
}

}  // namespace plumeroute
