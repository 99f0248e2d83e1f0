#include "engine/state_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>

#include <openssl/evp.h>
#include <sqlite3.h>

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

}  // namespace

StateKey StateKey::of(std::string_view user_source, std::string_view item_id) {
  // Each field is preceded by its length as 8 bytes, least significant first.
  const auto length_of = [](std::string_view field) {
    std::array<unsigned char, 8> out{};
    auto n = static_cast<std::uint64_t>(field.size());
    for (auto& byte : out) {
      byte = static_cast<unsigned char>(n & 0xFF);
      n >>= 8;
    }
    return out;
  };
  const auto user_length = length_of(user_source);
  const auto id_length = length_of(item_id);
  StateKey key;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned size = 0;
  // The digest cannot fail for in-memory input short of memory exhaustion, which the
  // allocation of the context already reports by aborting the item's bookkeeping.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), user_length.data(), user_length.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), user_source.data(), user_source.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), id_length.data(), id_length.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), item_id.data(), item_id.size()) != 1 ||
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
};

std::expected<std::unique_ptr<StateDatabase>, std::string> StateDatabase::open(const std::filesystem::path& path) {
  // Owner-only, and so are the journal and write-ahead files, which SQLite creates with the
  // database file's permissions: the keys are whole messages.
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
  // The exclusive locking mode keeps the lock from the first write until the file is closed,
  // and lets the write-ahead log run without shared memory. Every commit reaches the log before
  // the call returns, so a record survives the program being killed; it need not reach the disk
  // before the next item starts (synchronous=NORMAL): losing the last records to a power cut
  // only means those items are transferred again.
  sqlite3_busy_timeout(db.get(), 0);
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
  if (!statements->select || !statements->upsert || !statements->mark || !statements->unmark || !statements->begin ||
      !statements->commit || !statements->rollback) {
    return fail();
  }
  std::set<StateKey> pending;
  {
    Statement all = prepare(db.get(), "SELECT digest FROM pending_set");
    if (!all) return fail();
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(all.get())) == SQLITE_ROW) {
      StateKey key;
      const void* blob = sqlite3_column_blob(all.get(), 0);
      if (blob && static_cast<std::size_t>(sqlite3_column_bytes(all.get(), 0)) == key.digest_.size()) {
        std::memcpy(key.digest_.data(), blob, key.digest_.size());
        pending.insert(key);
      }
    }
    if (step != SQLITE_DONE) return fail();
  }
  std::unique_ptr<StateDatabase> out(new StateDatabase(db.release()));
  out->statements_ = std::move(statements);
  out->pending_ = std::move(pending);
  return out;
}

StateDatabase::StateDatabase(sqlite3* db) : db_(db) {}

StateDatabase::~StateDatabase() {
  statements_.reset();
  sqlite3_close_v2(db_);
}

bool StateDatabase::contains(const StateKey& key) {
  std::lock_guard lock(mutex_);
  return step_with(statements_->select.get(), key) == SQLITE_ROW;
}

bool StateDatabase::record(const StateKey& key) {
  std::lock_guard lock(mutex_);
  if (!pending_.contains(key)) return step_with(statements_->upsert.get(), key) == SQLITE_DONE;
  // The record and the cleared mark are one commit: a kill between them would otherwise leave a
  // recorded item marked, or a marked item neither.
  if (sqlite3_step(statements_->begin.get()) != SQLITE_DONE) {
    sqlite3_reset(statements_->begin.get());
    return false;
  }
  sqlite3_reset(statements_->begin.get());
  const bool written = step_with(statements_->upsert.get(), key) == SQLITE_DONE &&
                       step_with(statements_->unmark.get(), key) == SQLITE_DONE;
  sqlite3_stmt* end = written ? statements_->commit.get() : statements_->rollback.get();
  const bool committed = sqlite3_step(end) == SQLITE_DONE;
  sqlite3_reset(end);
  if (!committed && sqlite3_get_autocommit(db_) == 0) {
    sqlite3_step(statements_->rollback.get());
    sqlite3_reset(statements_->rollback.get());
  }
  if (!written || !committed) return false;
  pending_.erase(key);
  return true;
}

bool StateDatabase::mark_pending(const StateKey& key) {
  std::lock_guard lock(mutex_);
  if (step_with(statements_->mark.get(), key) != SQLITE_DONE) return false;
  pending_.insert(key);
  return true;
}

bool StateDatabase::is_pending(const StateKey& key) {
  std::lock_guard lock(mutex_);
  return pending_.contains(key);
}

}  // namespace plumeroute
