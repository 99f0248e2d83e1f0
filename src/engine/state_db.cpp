#include "engine/state_db.h"

#include <array>

#include <openssl/sha.h>
#include <sqlite3.h>

namespace plumeroute {

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest digest_of(std::string_view key) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d.data());
  return d;
}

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

}  // namespace

struct StateDatabase::Statements {
  Statement select;
  Statement upsert;
};

std::expected<std::unique_ptr<StateDatabase>, std::string> StateDatabase::open(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(std::string(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  const auto fail = [&]() { return std::unexpected(std::string(sqlite3_errmsg(db.get()))); };
  // The exclusive locking mode keeps the lock from the first write until the file is closed,
  // and lets the write-ahead log run without shared memory. A record need not reach the disk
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
            " key BLOB NOT NULL,"
            " value TEXT NOT NULL)") ||
      !exec(db.get(), "COMMIT")) {
    auto error = fail();
    exec(db.get(), "ROLLBACK");
    return error;
  }
  auto statements = std::make_unique<Statements>();
  statements->select = prepare(db.get(), "SELECT 1 FROM success_set WHERE digest = ?1");
  statements->upsert = prepare(db.get(),
                               "INSERT INTO success_set (digest, key, value) VALUES (?1, ?2, 'Success')"
                               " ON CONFLICT (digest) DO UPDATE SET key = excluded.key, value = excluded.value");
  if (!statements->select || !statements->upsert) return fail();
  std::unique_ptr<StateDatabase> out(new StateDatabase(db.release()));
  out->statements_ = std::move(statements);
  return out;
}

StateDatabase::StateDatabase(sqlite3* db) : db_(db) {}

StateDatabase::~StateDatabase() {
  statements_.reset();
  sqlite3_close_v2(db_);
}

std::string StateDatabase::key(std::string_view user_source, std::string_view item_id) {
  std::string k;
  k.reserve(user_source.size() + 1 + item_id.size());
  k.append(user_source).append("_").append(item_id);
  return k;
}

bool StateDatabase::contains(std::string_view key) {
  const auto d = digest_of(key);
  std::lock_guard lock(mutex_);
  sqlite3_stmt* s = statements_->select.get();
  sqlite3_reset(s);
  sqlite3_bind_blob(s, 1, d.data(), static_cast<int>(d.size()), SQLITE_STATIC);
  const bool found = sqlite3_step(s) == SQLITE_ROW;
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return found;
}

bool StateDatabase::record(std::string_view key) {
  const auto d = digest_of(key);
  std::lock_guard lock(mutex_);
  sqlite3_stmt* s = statements_->upsert.get();
  sqlite3_reset(s);
  sqlite3_bind_blob(s, 1, d.data(), static_cast<int>(d.size()), SQLITE_STATIC);
  sqlite3_bind_blob64(s, 2, key.data(), key.size(), SQLITE_STATIC);
  const bool ok = sqlite3_step(s) == SQLITE_DONE;
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return ok;
}

}  // namespace plumeroute
