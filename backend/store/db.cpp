#include "backend/store/db.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "backend/common/files.hpp"
#include "backend/common/log.hpp"
#include "backend/common/try.hpp"
#include "backend/store/memo.hpp"
#include "backend/store/migrations.hpp"
#include "backend/store/schema.hpp"

namespace quorvia::db {
namespace {

constexpr std::string_view kModule = "quorvia::db";

// ---- the WAL index's shared memory

using MmapFn = void* (*)(void*, std::size_t, int, int, int, off_t);
MmapFn real_mmap = nullptr;
// Set on the thread whose map of a WAL index found no room on the disk.
thread_local bool shm_without_room = false;
// The system's error number behind the last failed open on this thread (0: none).
thread_local int failed_system_errno = 0;

// Closes a connection whose open failed, keeping the system's reason first.
struct NoteErrnoAndClose {
  void operator()(sqlite3* p) const noexcept {
    failed_system_errno = sqlite3_system_errno(p);
    sqlite3_close_v2(p);
  }
};

// SQLite grows a WAL index by writing one byte at the end of each 4 KiB page and then maps it. On a file
// system of smaller blocks that leaves holes, and when the disk is full the first touch of a hole is a
// SIGBUS, not an error. Every writable shared map is given its blocks first, so a full disk is an error
// of the map (SQLITE_IOERR_SHMMAP) that the open reports. A file system that cannot allocate ahead is
// mapped as before.
void* mmap_with_blocks(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
  if ((protection & PROT_WRITE) != 0 && (flags & MAP_SHARED) != 0 && fd >= 0) {
    int rc = 0;
    do {
      rc = ::fallocate(fd, 0, offset, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && (errno == ENOSPC || errno == EDQUOT)) {
      shm_without_room = true;
      return MAP_FAILED;  // errno stays as the reason
    }
  }
  return real_mmap(address, length, protection, flags, fd, offset);
}

// Installs `mmap_with_blocks` in the default VFS once, before the first connection of the process opens.
void install_mmap_with_blocks() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xGetSystemCall == nullptr) return;
    real_mmap = reinterpret_cast<MmapFn>(vfs->xGetSystemCall(vfs, "mmap"));
    if (real_mmap == nullptr) return;
    if (vfs->xSetSystemCall(vfs, "mmap", reinterpret_cast<sqlite3_syscall_ptr>(&mmap_with_blocks)) != SQLITE_OK) {
      log::event(log::Level::warn, kModule, "mmap_not_replaced", {});
    }
  });
}

DbError error_of(sqlite3* handle, int rc) {
  if (handle == nullptr) return DbError{rc, sqlite3_errstr(rc)};
  return DbError{sqlite3_extended_errcode(handle), sqlite3_errmsg(handle)};
}

// Missing folders on the way to the database are created private: the outermost of them is the data
// folder, which holds the credentials key. Failures are left for the open to report.
void make_parent_folders(const std::filesystem::path& file) {
  // With URI names allowed, "file:..." is not a path to create folders for.
  if (file.native().starts_with("file:")) return;
  if (file.has_parent_path()) (void)files::create_private_folders(file.parent_path());
}

// SQLite may keep a transaction open after a failed COMMIT; the shared connection must not stay in it.
void rollback_if_open(Conn& conn) {
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
}

std::string random_hex_uuid() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) sqlite3_randomness(sizeof bytes, bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

// The ended statements of one connection, by SQL text, most recently ended last. A statement is either
// handed out (owned by a Stmt) or here, never both, so two users never share one.
class StmtCache {
 public:
  StmtCache() = default;
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;
  ~StmtCache() {
    for (const auto& entry : ended_) sqlite3_finalize(entry.stmt);
  }

  // An ended statement of exactly this SQL text, now handed out; null when there is none.
  sqlite3_stmt* take(std::string_view sql) {
    std::lock_guard lock(mutex_);
    for (auto it = ended_.rbegin(); it != ended_.rend(); ++it) {
      if (it->sql == sql) {
        sqlite3_stmt* stmt = it->stmt;
        ended_.erase(std::next(it).base());
        return stmt;
      }
    }
    return nullptr;
  }

  // Takes back a statement that ended: reset, its bindings cleared; the oldest goes when the cache is full.
  void give_back(sqlite3_stmt* stmt) noexcept {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    const char* sql = sqlite3_sql(stmt);
    if (sql == nullptr) {
      sqlite3_finalize(stmt);
      return;
    }
    sqlite3_stmt* evicted = nullptr;
    {
      std::lock_guard lock(mutex_);
      ended_.push_back({sql, stmt});
      if (ended_.size() > kSize) {
        evicted = ended_.front().stmt;
        ended_.erase(ended_.begin());
      }
    }
    sqlite3_finalize(evicted);
  }

 private:
  static constexpr std::size_t kSize = 48;
  struct Entry {
    std::string_view sql;  // the statement's own copy of its text
    sqlite3_stmt* stmt;
  };
  std::mutex mutex_;
  std::vector<Entry> ended_;
};

// What a `Db` keeps beside its connection, found by the connection's handle: a statement ends into the
// cache of the `Db` that owns its connection. Only connections of a `Db` are here, from its open to its end,
// so a statement is never kept for a connection that was closed, nor handed to another connection.
struct Kept {
  StmtCache statements;
  Memo memo;
  // The file was in WAL mode when it was opened. It stays so while the connection is open: a connection in
  // WAL mode holds a shared lock on the file between its transactions, and leaving WAL mode needs the
  // exclusive one; no SQL of ours leaves it.
  bool wal = false;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<sqlite3*, std::unique_ptr<Kept>> by_handle;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

Kept* kept_for(sqlite3* handle) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto found = r.by_handle.find(handle);
  return found != r.by_handle.end() ? found->second.get() : nullptr;
}

void remember(sqlite3* handle, bool wal) {
  auto kept = std::make_unique<Kept>();
  kept->wal = wal;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.by_handle[handle] = std::move(kept);
}

void forget(sqlite3* handle) {
  std::unique_ptr<Kept> kept;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto found = r.by_handle.find(handle);
    if (found == r.by_handle.end()) return;
    kept = std::move(found->second);
    r.by_handle.erase(found);
  }
}

// Switches to WAL, migrates and applies the schema; `Db::setup` chooses how it is synced.
Result<void> set_up_file(Conn& conn);

// A statement that ends goes back to its connection's cache, or is finalized when no `Db` owns it.
void end_statement(sqlite3_stmt* stmt, sqlite3* owner) noexcept {
  if (stmt == nullptr) return;
  if (Kept* kept = kept_for(owner)) {
    kept->statements.give_back(stmt);
  } else {
    sqlite3_finalize(stmt);
  }
}

}  // namespace

std::string DbError::text() const { return fmt::format("{} (code {})", message, code); }

bool DbError::unique_violation() const {
  return code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

bool DbError::disk_full() const { return (code & 0xff) == SQLITE_FULL; }

// ---- Stmt

Stmt::Stmt(Stmt&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), owner_(other.owner_), bind_rc_(other.bind_rc_) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    end_statement(stmt_, owner_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    owner_ = other.owner_;
    bind_rc_ = other.bind_rc_;
  }
  return *this;
}

Stmt::~Stmt() { end_statement(stmt_, owner_); }

namespace {
void keep_first(int& first, int rc) {
  if (first == SQLITE_OK && rc != SQLITE_OK) first = rc;
}
}  // namespace

Stmt& Stmt::bind(int index, std::int64_t value) {
  keep_first(bind_rc_, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Stmt& Stmt::bind(int index, double value) {
  keep_first(bind_rc_, sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Stmt& Stmt::bind(int index, std::string_view value) {
  keep_first(bind_rc_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::bind(int index, std::nullptr_t) {
  keep_first(bind_rc_, sqlite3_bind_null(stmt_, index));
  return *this;
}

Stmt& Stmt::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind(index, nullptr);
}

DbError Stmt::error(int rc) const { return error_of(owner_, rc); }

Result<bool> Stmt::step() {
  if (bind_rc_ != SQLITE_OK) return std::unexpected(DbError{bind_rc_, sqlite3_errstr(bind_rc_)});
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

Result<void> Stmt::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return {};
  }
}

Result<void> Stmt::reset() {
  bind_rc_ = SQLITE_OK;
  const int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

bool Stmt::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::optional<std::string> Stmt::text(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string Stmt::text_or_empty(int column) const { return text(column).value_or(std::string()); }

std::int64_t Stmt::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Stmt::real(int column) const { return sqlite3_column_double(stmt_, column); }

int Stmt::column_count() const { return sqlite3_column_count(stmt_); }

std::string Stmt::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? std::string(name) : std::string();
}

ColumnType Stmt::type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::integer;
    case SQLITE_FLOAT:
      return ColumnType::real;
    case SQLITE_TEXT:
      return ColumnType::text;
    case SQLITE_BLOB:
      return ColumnType::blob;
    default:
      return ColumnType::null;
  }
}

std::string Stmt::blob(int column) const {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  return bytes != nullptr ? std::string(bytes, size) : std::string();
}

// ---- Conn

Result<void> Conn::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message);
  std::unique_ptr<char, decltype(&sqlite3_free)> owned(message, &sqlite3_free);
  if (rc == SQLITE_OK) return {};
  return std::unexpected(DbError{sqlite3_extended_errcode(handle_), message ? message : sqlite3_errstr(rc)});
}

Result<Stmt> Conn::prepare(std::string_view sql) {
  if (Kept* kept = kept_for(handle_)) {
    if (sqlite3_stmt* ended = kept->statements.take(sql)) return Stmt(ended, handle_);
  }
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Stmt stmt(raw, handle_);
  if (rc != SQLITE_OK) return std::unexpected(error_of(handle_, rc));
  if (raw == nullptr) return std::unexpected(DbError{SQLITE_MISUSE, "no statement in the SQL text"});
  return stmt;
}

std::int64_t Conn::changes() const { return sqlite3_changes64(handle_); }

bool Conn::in_transaction() const { return sqlite3_get_autocommit(handle_) == 0; }

DbError Conn::last_error() const { return error_of(handle_, sqlite3_errcode(handle_)); }

// ---- Db

Result<std::shared_ptr<Db>> Db::open(const std::filesystem::path& file) {
  install_mmap_with_blocks();
  shm_without_room = false;
  failed_system_errno = 0;
  auto opened = open_file(file);
  // A disk without room fails in many places of an open (the WAL index, the WAL, the schema); each is
  // the same fault to the person.
  if (!opened && !opened.error().disk_full() &&
      (shm_without_room || failed_system_errno == ENOSPC || failed_system_errno == EDQUOT)) {
    return std::unexpected(DbError{SQLITE_FULL, sqlite3_errstr(SQLITE_FULL)});
  }
  return opened;
}

Result<std::shared_ptr<Db>> Db::open_file(const std::filesystem::path& file) {
  make_parent_folders(file);
  make_private(file);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // Allocated even when the open fails; closed on every failure, after noting the system's reason.
  std::unique_ptr<sqlite3, NoteErrnoAndClose> handle{raw};
  if (rc != SQLITE_OK) return std::unexpected(error_of(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  // No SQL of ours writes the schema tables or needs functions with side effects inside views and triggers:
  // a file changed by another program gets neither.
  for (const auto& [option, value] :
       {std::pair{SQLITE_DBCONFIG_DEFENSIVE, 1}, std::pair{SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0}}) {
    if (const int set = sqlite3_db_config(raw, option, value, nullptr); set != SQLITE_OK) {
      return std::unexpected(error_of(raw, set));
    }
  }
  Conn conn(raw);
  QV_TRY_VOID(setup(conn));
  const bool wal = QV_TRY(conn.scalar_text("PRAGMA journal_mode")) == std::optional<std::string>("wal");
  std::shared_ptr<Db> db(new Db(handle.release(), file));
  remember(db->handle_, wal);
  return db;
}

Result<void> Db::setup(Conn& conn) {
  // A fresh file holds nothing to lose yet: its set-up is not synced step by step. The switch to WAL is
  // synced once, because the file's header must be on disk before anything is in the WAL: the WAL of a
  // file that reads empty is deleted on the next open. The version and the schema after it are not synced
  // at all; they reach the disk with the first commit synced after them, or the checkpoint at close. A cut
  // before that loses WAL frames whose checksums no longer hold, and leaves an empty WAL-mode file that the
  // next open sets up again.
  const bool fresh = QV_TRY(conn.scalar_int("PRAGMA page_count")).value_or(0) == 0;
  const auto synchronous = QV_TRY(conn.scalar_int("PRAGMA synchronous")).value_or(2);
  if (fresh) QV_TRY_VOID(conn.exec("PRAGMA synchronous = NORMAL"));
  QV_TRY_VOID(conn.exec("PRAGMA journal_mode = WAL"));
  if (fresh) QV_TRY_VOID(conn.exec("PRAGMA synchronous = OFF"));
  auto done = set_up_file(conn);
  if (fresh) QV_TRY_VOID(conn.exec("PRAGMA synchronous = " + std::to_string(synchronous)));
  return done;
}

void make_private(const std::filesystem::path& file) {
  const std::string& name = file.native();
  if (name.empty() || name == ":memory:" || name.starts_with("file:")) return;
  files::make_private(file, true);
  // Left by an earlier run under a looser mode; SQLite gives the ones it creates the main file's mode.
  for (const std::string_view companion : {"-wal", "-shm", "-journal"}) {
    files::make_private(name + std::string(companion), false);
  }
}

namespace {

Result<void> set_up_file(Conn& conn) {
  QV_TRY_VOID(conn.exec("PRAGMA foreign_keys = ON"));
  if (const int rc = sqlite3_busy_timeout(conn.handle(), 5000); rc != SQLITE_OK) {
    return std::unexpected(error_of(conn.handle(), rc));
  }
  QV_TRY(migrations::migrate(conn));
  // One transaction, so that a fresh file is written (and synced) once rather than once per statement.
  QV_TRY_VOID(conn.exec("BEGIN"));
  auto applied = conn.exec(schema::kSchema);
  if (applied) applied = conn.exec("COMMIT");
  if (!applied) rollback_if_open(conn);
  return applied;
}

}  // namespace

Db::~Db() {
  forget(handle_);  // every kept statement is finalized before the connection closes
  sqlite3_close_v2(handle_);
}

Memo* memo_of(const Conn& conn) {
  Kept* kept = kept_for(conn.handle());
  return kept != nullptr ? &kept->memo : nullptr;
}

std::uint32_t data_version(const Conn& conn) {
  unsigned version = 0;
  sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_DATA_VERSION, &version);
  return version;
}

namespace {

// The WAL index begins with two copies of its 48-byte header. A writer publishes a commit by writing the
// second copy and then the first, with a fresh change counter in both; SQLite's readers read the first and
// then the second and trust them only when they match. Read in the same order, two copies that equal an
// earlier reading of both mean that no commit was published since.
constexpr int kWalIndexPage = 32768;

bool read_wal_header(const Conn& conn, std::array<std::uint32_t, 24>& out) {
  const Kept* kept = kept_for(conn.handle());
  if (kept == nullptr || !kept->wal) return false;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK) return false;
  if (file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
      file->pMethods->xShmMap == nullptr) {
    return false;
  }
  // Only a region the connection has mapped already (its first read maps it); nothing is created here.
  volatile void* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, kWalIndexPage, 0, &region) != SQLITE_OK || region == nullptr) return false;
  const auto* words = static_cast<const volatile std::uint32_t*>(region);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i == out.size() / 2) std::atomic_thread_fence(std::memory_order_seq_cst);
    out[i] = words[i];
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return true;
}

}  // namespace

Seen seen(const Conn& conn) {
  Seen now;
  now.version = data_version(conn);
  now.has_header = read_wal_header(conn, now.wal_header);
  return now;
}

Seen seen_after_read(const Seen& before, const Conn& conn) {
  Seen seen = before;
  seen.version = data_version(conn);
  return seen;
}

bool unchanged_since(const Conn& conn, const Seen& before) {
  if (!before.has_header || data_version(conn) != before.version) return false;
  std::array<std::uint32_t, 24> header{};
  return read_wal_header(conn, header) && header == before.wal_header;
}

void Db::close_open_transaction(Conn& conn) {
  if (!conn.in_transaction()) return;
  auto rolled = conn.exec("ROLLBACK");
  if (rolled) {
    log::event(log::Level::error, kModule, "db_transaction_left_open", {{"rolled_back", true}});
  } else {
    log::event(log::Level::error, kModule, "db_transaction_left_open",
               {{"rolled_back", false}, {"error", rolled.error().text()}});
  }
}

// ---- Shared tools

std::string new_id() { return random_hex_uuid(); }

std::string new_uuid() {
  const std::string hex = random_hex_uuid();
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

std::optional<std::string> iso(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string out = *text;
  if (auto blank = out.find(' '); blank != std::string::npos) out[blank] = 'T';
  return out;
}

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::vector<std::string>> wipe(Db& db) {
  return db.with([](Conn& conn) -> Result<std::vector<std::string>> {
    std::vector<std::string> names;
    {
      auto stmt = QV_TRY(
          conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                       "ORDER BY name"));
      while (QV_TRY(stmt.step())) names.push_back(stmt.text_or_empty(0));
    }
    const bool sequence =
        QV_TRY(
            conn.scalar_int("SELECT COUNT(*) > 0 FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_sequence'"))
            .value_or(0) != 0;

    // References are checked at the commit, so the tables can be emptied in name order.
    if (auto begun = conn.exec("BEGIN; PRAGMA defer_foreign_keys = ON;"); !begun) {
      rollback_if_open(conn);
      return std::unexpected(std::move(begun).error());
    }
    auto abandon = [&conn](DbError error) -> std::unexpected<DbError> {
      if (auto rolled = conn.exec("ROLLBACK"); !rolled) return std::unexpected(std::move(rolled).error());
      return std::unexpected(std::move(error));
    };
    for (const auto& name : names) {
      if (auto done = conn.exec("DELETE FROM " + quote_ident(name)); !done) return abandon(std::move(done).error());
    }
    if (sequence) {
      if (auto done = conn.exec("DELETE FROM sqlite_sequence"); !done) return abandon(std::move(done).error());
    }
    if (auto committed = conn.exec("COMMIT"); !committed) {
      rollback_if_open(conn);
      return std::unexpected(std::move(committed).error());
    }
    return names;
  });
}

Result<void> compact(Db& db) {
  return db.with([](Conn& conn) {
    return conn.exec("PRAGMA wal_checkpoint(TRUNCATE); VACUUM; PRAGMA wal_checkpoint(TRUNCATE);");
  });
}

}  // namespace quorvia::db
