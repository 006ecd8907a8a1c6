// The SQLite layer: open with a check and a fresh start for a damaged file, statements,
// transactions.
#include "platform/sqlite_db.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/timefmt.h"

namespace tovrik {
namespace {

// How long a statement waits for another connection's lock before it reports SQLITE_BUSY:
// long enough for one batch of the other writer, short enough not to hold up a caller.
constexpr int kBusyTimeoutMs = 2000;

// SQLite leaves the handle null when it cannot allocate the connection, hence the fixed text. The
// message is copied at once because SQLite owns it and may change it on the next call.
Error sqliteError(sqlite3* db, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += db ? sqlite3_errmsg(db) : "out of memory";
  return Error::make(std::move(text));
}

// Renames `from` to `to` when `from` exists; the error text, empty on success.
std::string renameIfPresent(const std::string& from, const std::string& to) {
  // A missing file counts as success, since a database often has no -wal or -shm beside it.
  if (std::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT) return {};
  return "rename " + from + ": " + std::strerror(errno);
}

}  // namespace

SqliteDb::~SqliteDb() { close(); }

SqliteDb::SqliteDb(SqliteDb&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void SqliteDb::close() {
  if (db_) {
    // Statements still open would keep the connection; sqlite3_close_v2 closes it once they
    // are finalized.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

// Tells two kinds of failure apart for open(): `damage` is filled in only when the file itself is
// bad and stays empty for everything else. After a failure past the open call the connection is
// still held, and the caller must close it.
Error SqliteDb::openChecked(const std::string& path, std::string* damage) {
  close();
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still returns a handle. It carries the message, so the text is read
    // first and the handle closed afterwards.
    Error err = sqliteError(db_, "open " + path);
    close();
    return err;
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db_, 1);
  // A file that is not a database, or a damaged one, shows itself on the first read (the
  // journal mode) or in the check; any other failure (no permission, a full disk) is not
  // damage and leaves the file where it is.
  auto failed = [&](Error err) {
    // Extended codes are on, so the low byte has to be cut out to get the primary code:
    // SQLITE_CORRUPT_VTAB is 267, and 267 & 0xff is 11, SQLITE_CORRUPT.
    int code = sqlite3_errcode(db_) & 0xff;
    if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) *damage = err.text();
    return err;
  };
  if (Error err = exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;")) return failed(err);
  // The argument 1 stops the check at the first problem. A sound file gives a single row, "ok".
  SqliteStatement check = prepare("PRAGMA quick_check(1)");
  SqliteStatement::Step step = check.step();
  // This also covers a failed prepare: stepping an empty statement gives kError, and error() then
  // holds the message from prepare().
  if (step == SqliteStatement::Step::kError) return failed(check.error());
  if (step == SqliteStatement::Step::kRow && check.text(0) != "ok") {
    *damage = "quick_check: " + check.text(0);
    return Error::make(*damage);
  }
  return {};
}

// Tries once, and on damage moves the files away and tries exactly once more. Damage found the
// second time is returned as a plain error, so the two steps cannot loop.
Error SqliteDb::open(const std::string& path, SqliteOpened* opened) {
  std::string damage;
  Error err = openChecked(path, &damage);
  if (!err) return {};
  if (damage.empty()) {
    close();
    return err;
  }
  // A damaged file is kept for whoever wants to look at it, and the controller starts a new
  // one: history lost is better than a controller that does not start.
  close();
  std::string aside = path + ".damaged-" + stampText(systemNow());
  // The three files belong together: a -wal left behind would sit beside a new database that it
  // does not belong to. The connection is closed before the renames so that SQLite no longer holds
  // the files.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string moveErr = renameIfPresent(path + suffix, aside + suffix);
    if (!moveErr.empty()) return Error::make(damage + "; " + moveErr);
  }
  if (opened) {
    opened->movedAsideTo = aside;
    opened->damage = damage;
  }
  std::string again;
  err = openChecked(path, &again);
  if (err) close();
  return err;
}

// Without the create flag a missing file is an error, not a new empty database.
Error SqliteDb::openReadOnly(const std::string& path) {
  close();
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = sqliteError(db_, "open " + path);
    close();
    return err;
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db_, 1);
  return {};
}

// The text is copied because sqlite3_exec needs a terminating NUL, which a string_view does not
// promise. Execution stops at the first statement that fails; outside a transaction the ones
// before it stay in effect.
Error SqliteDb::exec(std::string_view sql) {
  if (!db_) return Error::make("database not open");
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  std::string err = msg ? msg : sqlite3_errstr(rc);
  // SQLite allocates the message, so it is freed here, after the copy; freeing null does nothing.
  sqlite3_free(msg);
  return Error::make(std::move(err));
}

// A failure travels inside the returned statement, so callers can go straight on to run() and get
// the error there. Only the first statement in `sql` is compiled, and text after it is ignored.
SqliteStatement SqliteDb::prepare(std::string_view sql) {
  if (!db_) return SqliteStatement(nullptr, nullptr, Error::make("database not open"));
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return SqliteStatement(db_, nullptr, sqliteError(db_, "prepare"));
  }
  return SqliteStatement(db_, stmt, {});
}

// Any wait for another writer happens here, up to kBusyTimeoutMs, and not in the middle of the
// transaction.
Error SqliteDb::begin() { return exec("BEGIN IMMEDIATE"); }
Error SqliteDb::commit() { return exec("COMMIT"); }
void SqliteDb::rollback() {
  // Autocommit is off only inside a transaction. SQLite ends the transaction itself after some
  // errors, such as a full disk, and a ROLLBACK would then fail for want of one.
  if (db_ && !sqlite3_get_autocommit(db_)) exec("ROLLBACK");
}

std::int64_t SqliteDb::lastInsertRowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }
int SqliteDb::changes() const { return db_ ? sqlite3_changes(db_) : 0; }
std::string SqliteDb::lastError() const { return db_ ? sqlite3_errmsg(db_) : "database not open"; }
// A closed database reports SQLITE_CANTOPEN, so lastErrorIsDamage() is false for it.
int SqliteDb::lastErrorCode() const { return db_ ? sqlite3_errcode(db_) & 0xff : SQLITE_CANTOPEN; }
bool SqliteDb::lastErrorIsDamage() const {
  const int code = lastErrorCode();
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// Takes ownership of `stmt` and finalizes it in the destructor; `db` is only borrowed, for error
// messages.
SqliteStatement::SqliteStatement(sqlite3* db, sqlite3_stmt* stmt, Error err)
    : db_(db), stmt_(stmt), err_(std::move(err)) {}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      err_(std::move(other.err_)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    err_ = std::move(other.err_);
  }
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t v) {
  sqlite3_bind_int64(stmt_, index, v);
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, double v) {
  sqlite3_bind_double(stmt_, index, v);
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's buffer need not outlive this
  // call.
  sqlite3_bind_text(stmt_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}

SqliteStatement& SqliteStatement::bindBlob(int index, const void* data, std::size_t size) {
  sqlite3_bind_blob(stmt_, index, data, static_cast<int>(size), SQLITE_TRANSIENT);
  return *this;
}

SqliteStatement& SqliteStatement::bindNull(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

SqliteStatement::Step SqliteStatement::step() {
  if (!stmt_) return Step::kError;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::kRow;
  if (rc == SQLITE_DONE) return Step::kDone;
  err_ = sqliteError(db_, "step");
  return Step::kError;
}

// Any rows are stepped over and dropped. The statement is reset on success and on failure alike,
// which also clears its bindings, so every value must be bound again before the next run.
Error SqliteStatement::run() {
  if (!stmt_) return err_ ? err_ : Error::make("statement not prepared");
  Step s;
  while ((s = step()) == Step::kRow) {
  }
  Error result = s == Step::kError ? err_ : Error();
  reset();
  return result;
}

void SqliteStatement::reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bound values, so they are cleared separately; a parameter not bound
  // again is then NULL instead of the previous run's value.
  sqlite3_clear_bindings(stmt_);
}

// Ask this before reading the column by another type, because a conversion can change what SQLite
// reports as the type.
bool SqliteStatement::isNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}
std::int64_t SqliteStatement::int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}
double SqliteStatement::real(int column) const { return sqlite3_column_double(stmt_, column); }
std::string SqliteStatement::text(int column) const {
  // The text is fetched before its length, since fetching may convert the value and the byte count
  // must match the converted form. Taking the length from SQLite keeps embedded NULs. NULL comes
  // back as an empty string; isNull() tells the two apart.
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
           : std::string();
}
std::string SqliteStatement::blob(int column) const {
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, and both become an
  // empty string.
  const void* p = sqlite3_column_blob(stmt_, column);
  return p ? std::string(static_cast<const char*>(p),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
           : std::string();
}

}  // namespace tovrik
