#pragma once
// The one SQLite connection to quorvia.db, behind a mutex. Every module runs its SQL in a closure given
// to `Db::with`; the closure gets a `Conn` (a non-owning view of the connection) and its result comes back
// unchanged. Values are always bound as `?` parameters; only table and column names are written into SQL
// text, and those go through `quote_ident`.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quorvia::db {

// An SQLite failure: the extended result code and SQLite's message.
struct DbError {
  int code = 0;
  std::string message;
  [[nodiscard]] std::string text() const;  // "{message} (code {code})"
  // A UNIQUE or PRIMARY KEY constraint turned the write away: the row would repeat a key already stored.
  [[nodiscard]] bool unique_violation() const;
  // The disk (or the person's quota on it) has no room for what had to be written.
  [[nodiscard]] bool disk_full() const;
};

template <typename T>
using Result = std::expected<T, DbError>;

// The storage class of a column's value in the current row.
enum class ColumnType { integer, real, text, blob, null };

// A prepared statement. Columns are numbered from 0, parameters from 1.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&&) noexcept;
  Stmt& operator=(Stmt&&) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  Stmt& bind(int index, std::int64_t value);
  Stmt& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Stmt& bind(int index, double value);
  Stmt& bind(int index, std::string_view value);
  Stmt& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Stmt& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Stmt& bind(int index, std::nullptr_t);
  Stmt& bind(int index, const std::optional<std::string>& value);
  // Binds each argument in turn from parameter 1.
  template <typename... Args>
  Stmt& bind_all(Args&&... args) {
    int i = 0;
    (bind(++i, std::forward<Args>(args)), ...);
    return *this;
  }

  // Steps once: true when a row is ready, false when done.
  [[nodiscard]] Result<bool> step();
  // Steps to the end (for statements without rows).
  [[nodiscard]] Result<void> run();
  Result<void> reset();

  [[nodiscard]] bool is_null(int column) const;
  [[nodiscard]] std::optional<std::string> text(int column) const;  // nothing for SQL NULL
  [[nodiscard]] std::string text_or_empty(int column) const;
  [[nodiscard]] std::int64_t int64(int column) const;
  [[nodiscard]] double real(int column) const;
  [[nodiscard]] int column_count() const;
  [[nodiscard]] std::string column_name(int column) const;
  [[nodiscard]] ColumnType type(int column) const;
  [[nodiscard]] std::string blob(int column) const;  // the bytes of a BLOB (or of any value as text)

 private:
  friend class Conn;
  Stmt(sqlite3_stmt* stmt, sqlite3* owner) : stmt_(stmt), owner_(owner) {}
  DbError error(int rc) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* owner_ = nullptr;
  int bind_rc_ = 0;  // first bind failure, reported by step()
};

// The connection as a closure sees it. Does not own the handle.
class Conn {
 public:
  explicit Conn(sqlite3* handle) : handle_(handle) {}
  // Runs a batch of statements without parameters.
  [[nodiscard]] Result<void> exec(std::string_view sql);
  [[nodiscard]] Result<Stmt> prepare(std::string_view sql);
  // Prepares, binds the arguments and runs a statement that returns no rows.
  template <typename... Args>
  [[nodiscard]] Result<void> run(std::string_view sql, Args&&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    stmt->bind_all(std::forward<Args>(args)...);
    return stmt->run();
  }
  // The single integer of a query, nothing when it gives no row.
  template <typename... Args>
  [[nodiscard]] Result<std::optional<std::int64_t>> scalar_int(std::string_view sql, Args&&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    stmt->bind_all(std::forward<Args>(args)...);
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(stmt->int64(0));
  }
  // The single text of a query (nothing when no row or NULL).
  template <typename... Args>
  [[nodiscard]] Result<std::optional<std::string>> scalar_text(std::string_view sql, Args&&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    stmt->bind_all(std::forward<Args>(args)...);
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return std::optional<std::string>();
    return stmt->text(0);
  }
  [[nodiscard]] std::int64_t changes() const;
  [[nodiscard]] bool in_transaction() const;  // false in autocommit mode
  [[nodiscard]] DbError last_error() const;
  [[nodiscard]] sqlite3* handle() const { return handle_; }

 private:
  sqlite3* handle_;
};

class Db {
 public:
  // Opens (creating folders and the file as needed), sets WAL, foreign keys and the busy time-out,
  // migrates an older file and applies the schema. The connection is closed again on failure; a disk
  // without room fails with an error whose `disk_full` holds, never with a signal.
  [[nodiscard]] static Result<std::shared_ptr<Db>> open(const std::filesystem::path& file);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs `f(Conn&)` holding the connection's lock and returns its result. Not re-entrant: code inside `f`
  // never calls `with` again. A transaction that `f` leaves open is rolled back (and logged), so a
  // failing closure never leaves the shared connection inside a transaction.
  template <typename F>
  auto with(F&& f) -> decltype(f(std::declval<Conn&>())) {
    std::lock_guard lock(mutex_);
    Conn conn(handle_);
    if constexpr (std::is_void_v<decltype(f(conn))>) {
      f(conn);
      close_open_transaction(conn);
    } else {
      auto result = f(conn);
      close_open_transaction(conn);
      return result;
    }
  }

  // The mutex itself, for the few callers that hold the connection across several steps of their own.
  [[nodiscard]] std::mutex& mutex() { return mutex_; }
  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  Db(sqlite3* handle, std::filesystem::path file) : handle_(handle), file_(std::move(file)) {}
  // `open` but for naming a full disk as such.
  [[nodiscard]] static Result<std::shared_ptr<Db>> open_file(const std::filesystem::path& file);
  // The second half of `open`: pragmas, migration and the schema literal on the fresh connection.
  [[nodiscard]] static Result<void> setup(Conn& conn);
  void close_open_transaction(Conn& conn);
  std::mutex mutex_;
  sqlite3* handle_;
  std::filesystem::path file_;
};

// A fresh random UUID version 4 as 32 lowercase hexadecimal digits.
[[nodiscard]] std::string new_id();
// Same, hyphenated (36 characters).
[[nodiscard]] std::string new_uuid();
// "YYYY-MM-DD HH:MM:SS" -> "YYYY-MM-DDTHH:MM:SS": the first blank becomes "T"; absent stays absent.
[[nodiscard]] std::optional<std::string> iso(const std::optional<std::string>& text);
// A table or column name between double quotes, inner double quotes doubled.
[[nodiscard]] std::string quote_ident(std::string_view name);

// Makes the SQLite file `file` its owner's alone before it is opened: created empty, 0600, when missing
// (SQLite gives the -wal, -shm and journal files it creates later the main file's mode), and the file and
// companions already there narrowed to their owner's permissions. ":memory:", "" and "file:" names are
// left alone; failures are left for the open to meet.
void make_private(const std::filesystem::path& file);

// Empties every table in one transaction; the names emptied, in name order.
[[nodiscard]] Result<std::vector<std::string>> wipe(Db& db);
// Checkpoints the write-ahead log, rebuilds the file, checkpoints again.
[[nodiscard]] Result<void> compact(Db& db);

}  // namespace quorvia::db
