// A small layer over SQLite for the controller's own database file: opening it in WAL mode
// (a damaged file is moved aside and a new one started), running statements, binding and
// reading values, and transactions. Errors are values; nothing here throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tovrik {

class SqliteStatement;

// How a database file was found at open.
struct SqliteOpened {
  // Where a file that failed its check was moved ("<path>.damaged-YYYYMMDD-hhmmss"); empty
  // when the file was sound or new.
  std::string movedAsideTo;
  // Why the old file was moved aside (SQLite's message or the integrity check's first line).
  std::string damage;
};

class SqliteDb {
 public:
  SqliteDb() = default;
  ~SqliteDb();
  SqliteDb(SqliteDb&& other) noexcept;
  SqliteDb& operator=(SqliteDb&& other) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // Opens (creating) `path` in WAL mode with synchronous=NORMAL and a busy time-out, and
  // checks it (quick_check). A file that is not a database or fails the check is renamed
  // with its -wal and -shm beside it and a new, empty one is opened in its place;
  // `opened->movedAsideTo` says where it went. An Error when no database could be had at
  // all (a directory missing, no permission).
  Error open(const std::string& path, SqliteOpened* opened = nullptr);
  // Opens an existing `path` for reading only, without the check: a second connection for
  // readers beside the writer's, which has checked the file already.
  Error openReadOnly(const std::string& path);
  bool isOpen() const { return db_ != nullptr; }
  void close();

  // Runs one or more statements that return no rows.
  Error exec(std::string_view sql);
  // Prepares one statement; check `ok()` on the result, and its error.
  SqliteStatement prepare(std::string_view sql);

  // Transactions: BEGIN IMMEDIATE (the writer's lock taken at once), COMMIT, ROLLBACK.
  Error begin();
  Error commit();
  void rollback();

  std::int64_t lastInsertRowid() const;
  int changes() const;
  // The last error's text as SQLite gives it.
  std::string lastError() const;
  // The primary result code of the last failure (SQLITE_FULL, SQLITE_BUSY, …), 0 when open
  // and nothing failed.
  int lastErrorCode() const;
  // Is the last failure one of a damaged file (not a database, corrupt)?
  bool lastErrorIsDamage() const;
  sqlite3* handle() const { return db_; }

 private:
  Error openChecked(const std::string& path, std::string* damage);
  sqlite3* db_ = nullptr;
};

// One prepared statement. Bind parameters by their 1-based index, step through rows, read
// columns by their 0-based index.
class SqliteStatement {
 public:
  enum class Step { kRow, kDone, kError };

  SqliteStatement() = default;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt, Error err);
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  const Error& error() const { return err_; }

  SqliteStatement& bind(int index, std::int64_t v);
  SqliteStatement& bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  SqliteStatement& bind(int index, double v);
  SqliteStatement& bind(int index, std::string_view v);
  SqliteStatement& bindBlob(int index, const void* data, std::size_t size);
  SqliteStatement& bindNull(int index);
  template <class T>
  SqliteStatement& bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bindNull(index);
  }

  // The next row; kError sets error() to SQLite's message.
  Step step();
  // Steps a statement that returns no rows to its end; the error, if any.
  Error run();
  // Ready to run again with new bindings.
  void reset();

  bool isNull(int column) const;
  std::int64_t int64(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  std::string blob(int column) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  Error err_;
};

}  // namespace tovrik
