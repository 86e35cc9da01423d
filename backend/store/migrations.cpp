#include "backend/store/migrations.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/text.hpp"
#include "backend/common/try.hpp"

namespace quorvia::migrations {
namespace {

constexpr std::string_view kMigrationsModule = "quorvia::migrations";

// The main database's file name; empty for a database without a file or when it can't be read.
std::string database_file(db::Conn& conn) {
  auto stmt = conn.prepare("PRAGMA database_list");
  if (!stmt) return {};
  auto row = stmt->step();
  if (!row || !*row) return {};
  return stmt->text_or_empty(2);
}

// What a backup that was cut short leaves: the copy under its temporary name, and the rollback journal
// SQLite keeps beside a file it is writing.
constexpr std::string_view kPartSuffix = ".bak.part";
constexpr std::string_view kJournalSuffix = "-journal";

std::uint64_t big_endian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// A backup that was written to its end: an SQLite file whose header counts exactly its pages, with no
// journal beside it. Only the header is read.
bool complete_backup(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  if (std::filesystem::exists(path.string() + std::string(kJournalSuffix), ec)) return false;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size < 100) return false;
  std::ifstream in(path, std::ios::binary);
  std::array<unsigned char, 100> header{};
  if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) return false;
  if (std::memcmp(header.data(), "SQLite format 3\0", 16) != 0) return false;
  std::uint64_t page_size = big_endian(&header[16], 2);
  if (page_size == 1) page_size = 65536;
  const std::uint64_t pages = big_endian(&header[28], 4);
  const bool pages_valid = big_endian(&header[24], 4) == big_endian(&header[92], 4);
  if (page_size < 512 || pages == 0) return false;
  return pages_valid ? size == pages * page_size : size % page_size == 0;
}

// Removes what interrupted backups left beside `file`: copies under the temporary name, journals, and
// backups with a journal or without a single byte.
void remove_unfinished_backups(const std::string& file) {
  const std::filesystem::path database(file);
  const std::string prefix = database.filename().string() + ".v";
  std::error_code ec;
  std::filesystem::directory_iterator it(database.parent_path(), ec);
  std::vector<std::filesystem::path> doomed;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code entry_ec;
    if (!name.starts_with(prefix) || !it->is_regular_file(entry_ec)) continue;
    if (name.ends_with(kPartSuffix) || name.ends_with(std::string(kPartSuffix) + std::string(kJournalSuffix))) {
      doomed.push_back(it->path());
    } else if (name.ends_with(".bak" + std::string(kJournalSuffix))) {
      // Left by a copy written under the final name: the copy is as unfinished as its journal says.
      doomed.push_back(it->path());
      doomed.push_back(it->path().string().substr(0, it->path().string().size() - kJournalSuffix.size()));
    } else if (name.ends_with(".bak") && it->file_size(entry_ec) == 0 && !entry_ec) {
      doomed.push_back(it->path());
    }
  }
  for (const auto& path : doomed) {
    if (std::filesystem::remove(path, ec)) {
      log::event(log::Level::info, kMigrationsModule, "db_migration_backup_removed", {{"path", path.string()}});
    }
  }
}

// Copies the database to `{file}.v{version}.bak` before the steps run. The copy is written under a
// temporary name and renamed once whole, so a kill mid-copy never leaves a file that looks like a backup;
// a start after such a kill clears the leftovers, and a start after the copy finished reuses it.
void write_backup(db::Conn& conn, int version) {
  const std::string file = database_file(conn);
  if (file.empty()) return;
  remove_unfinished_backups(file);
  const std::string stem = file + ".v" + std::to_string(version) + ".";
  for (const auto& existing : backups(file)) {
    const std::string name = existing.string();
    // "{stem}bak", or "{stem}{8 characters}.bak" when that name was taken
    const bool same_version = name == stem + "bak" || (name.starts_with(stem) && name.size() == stem.size() + 12);
    if (same_version && complete_backup(existing)) {
      log::event(log::Level::info, kMigrationsModule, "db_migration_backup_reused", {{"path", name}});
      return;
    }
  }

  std::string path = stem + "bak";
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) path = stem + db::new_id().substr(0, 8) + ".bak";
  const std::string part = stem + std::string(kPartSuffix.substr(1));
  // The copy is made empty and private first: VACUUM INTO fills an empty file as it finds it, and its
  // journal takes the copy's mode.
  db::make_private(part);
  // Bound, not spliced: the path may hold any character.
  auto done = conn.run("VACUUM INTO ?", part);
  if (done) {
    std::filesystem::rename(part, path, ec);
    if (ec) done = std::unexpected(db::DbError{SQLITE_IOERR, "renaming the copy failed: " + ec.message()});
  }
  if (done) {
    log::event(log::Level::info, kMigrationsModule, "db_migration_backup_written", {{"path", path}});
  } else {
    std::filesystem::remove(part, ec);
    std::filesystem::remove(part + std::string(kJournalSuffix), ec);
    log::event(log::Level::warn, kMigrationsModule, "db_migration_backup_failed",
               {{"path", path}, {"error", done.error().text()}});
  }
}

// After a failed COMMIT SQLite may keep the transaction open; nothing else may run inside it.
void rollback_if_open(db::Conn& conn) {
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
}

}  // namespace

db::Result<int> migrate(db::Conn& conn) { return migrate(conn, steps()); }

db::Result<int> migrate(db::Conn& conn, std::span<const Step> table) {
  const int version = static_cast<int>(QV_TRY(conn.scalar_int("PRAGMA user_version")).value_or(0));
  if (version >= kVersion) return version;

  const auto owned =
      QV_TRY(conn.scalar_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                             "(name LIKE 'config\\_%' ESCAPE '\\' OR name LIKE 'user\\_data\\_%' ESCAPE '\\')"));
  if (owned.value_or(0) == 0) {
    QV_TRY_VOID(conn.exec("PRAGMA user_version = " + std::to_string(kVersion)));
    return kVersion;
  }

  log::event(log::Level::info, kMigrationsModule, "db_migration_starting", {{"from", version}, {"to", kVersion}});
  write_backup(conn, version);

  // The pragmas are no-ops inside a transaction, so they are switched once around all steps. The steps'
  // commits are not synced one by one: each step commits with its version, so a power cut can only take the
  // file back to an earlier whole step, which the next open runs again, and the backup just written is
  // there besides.
  const auto synchronous = QV_TRY(conn.scalar_int("PRAGMA synchronous")).value_or(2);
  QV_TRY_VOID(conn.exec("PRAGMA foreign_keys = OFF"));
  QV_TRY_VOID(conn.exec("PRAGMA synchronous = NORMAL"));
  auto ran = migrate_with(conn, version, table);
  QV_TRY_VOID(conn.exec("PRAGMA synchronous = " + std::to_string(synchronous)));
  QV_TRY_VOID(conn.exec("PRAGMA foreign_keys = ON"));
  if (!ran) return std::unexpected(std::move(ran).error());
  return kVersion;
}

db::Result<void> migrate_with(db::Conn& conn, int from, std::span<const Step> table) {
  assert(table.size() == static_cast<std::size_t>(kVersion));
  // A negative version is never written; such a file runs every step.
  for (int n = std::max(from, 0) + 1; n <= kVersion; ++n) {
    QV_TRY_VOID(conn.exec("BEGIN"));
    auto done = table[static_cast<std::size_t>(n - 1)](conn);
    if (done) done = conn.exec("PRAGMA user_version = " + std::to_string(n));
    if (!done) {
      (void)conn.exec("ROLLBACK");
      log::event(log::Level::error, kMigrationsModule, "db_migration_failed",
                 {{"to", n}, {"error", done.error().text()}});
      return done;
    }
    if (auto committed = conn.exec("COMMIT"); !committed) {
      rollback_if_open(conn);
      return committed;
    }
    log::event(log::Level::info, kMigrationsModule, "db_migration_applied", {{"version", n}});
  }
  return {};
}

namespace {

// The entries beside `database` whose name is the database's file name, ".v", then anything ending in one
// of `suffixes`; sorted by path.
std::vector<std::filesystem::path> entries_beside(const std::filesystem::path& database,
                                                  std::initializer_list<std::string_view> suffixes) {
  std::vector<std::filesystem::path> found;
  const auto folder = database.parent_path();
  if (folder.empty()) return found;
  const std::string prefix = database.filename().string() + ".v";
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    if (std::ranges::any_of(suffixes, [&name](std::string_view suffix) { return name.ends_with(suffix); })) {
      found.push_back(it->path());
    }
  }
  std::ranges::sort(found);
  return found;
}

}  // namespace

std::vector<std::filesystem::path> backups(const std::filesystem::path& database) {
  return entries_beside(database, {".bak"});
}

std::vector<std::filesystem::path> backup_files(const std::filesystem::path& database) {
  return entries_beside(database, {".bak", ".bak-journal", ".bak.part", ".bak.part-journal"});
}

db::Result<bool> table_exists(db::Conn& conn, std::string_view table) {
  auto row = QV_TRY(conn.scalar_int("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", table));
  return row.has_value();
}

db::Result<std::vector<Column>> columns(db::Conn& conn, std::string_view table) {
  auto stmt = QV_TRY(conn.prepare("PRAGMA table_info(" + db::quote_ident(table) + ")"));
  std::vector<Column> out;
  while (QV_TRY(stmt.step())) out.push_back(column(stmt));
  return out;
}

Column column(const db::Stmt& row) {
  return Column{
      .name = row.text_or_empty(1),
      .type = row.text_or_empty(2),
      .not_null = row.int64(3) != 0,
      .default_value = row.text(4),
  };
}

std::string column_ddl(const Column& column, std::string_view name_column) {
  std::string ddl = db::quote_ident(column.name) + " " + (column.type.empty() ? std::string("TEXT") : column.type);
  if (text::iequals(column.name, name_column)) return ddl + " NOT NULL UNIQUE";
  if (column.not_null) ddl += " NOT NULL";
  if (column.default_value) ddl += " DEFAULT " + *column.default_value;
  return ddl;
}

db::Result<bool> has_column(db::Conn& conn, std::string_view table, std::string_view column) {
  const auto list = QV_TRY(columns(conn, table));
  return std::ranges::any_of(list, [column](const Column& c) { return text::iequals(c.name, column); });
}

db::Result<std::vector<IdConfig>> id_configs(db::Conn& conn, std::string_view sql) {
  auto stmt = QV_TRY(conn.prepare(sql));
  std::vector<IdConfig> rows;
  while (QV_TRY(stmt.step())) rows.push_back(IdConfig{stmt.text_or_empty(0), stmt.text(1)});
  return rows;
}

db::Result<void> strip_json_keys(db::Conn& conn, std::string_view table, std::string_view key_column,
                                 const std::vector<std::string_view>& keys, std::string_view needle) {
  if (!QV_TRY(table_exists(conn, table))) return {};
  const std::string quoted_table = db::quote_ident(table);
  const std::string quoted_key = db::quote_ident(key_column);

  std::vector<IdConfig> rows;
  {
    auto stmt = QV_TRY(conn.prepare("SELECT " + quoted_key + ", CONFIG FROM " + quoted_table + " WHERE CONFIG LIKE ?"));
    stmt.bind(1, "%" + std::string(needle) + "%");
    while (QV_TRY(stmt.step())) rows.push_back(IdConfig{stmt.text_or_empty(0), stmt.text(1)});
  }

  const std::string update = "UPDATE " + quoted_table + " SET CONFIG = ? WHERE " + quoted_key + " = ?";
  for (const auto& row : rows) {
    std::optional<Json> doc = row.config ? json::parse(*row.config, json::kStoredText) : std::nullopt;
    if (!doc || !doc->is_object()) {
      log::event(log::Level::warn, kMigrationsModule, "db_migration_config_unparsed",
                 {{"table", table}, {"id", row.id}});
      continue;
    }
    bool changed = false;
    for (auto key : keys) changed = json::remove(*doc, key) || changed;
    if (!changed) continue;
    QV_TRY_VOID(conn.run(update, dumps(*doc), row.id));
  }
  return {};
}

db::Result<void> add_task_runs_column(db::Conn& conn, std::string_view column) {
  constexpr std::string_view kTable = "config_TASK_RUNS";
  if (!QV_TRY(table_exists(conn, kTable))) return {};
  const auto list = QV_TRY(columns(conn, kTable));
  if (std::ranges::any_of(list, [column](const Column& c) { return c.name == column; })) return {};
  return conn.exec("ALTER TABLE config_TASK_RUNS ADD COLUMN " + db::quote_ident(column) + " TEXT");
}

Json json_dict(const std::optional<std::string>& text) {
  if (text) {
    if (auto doc = json::parse(*text, json::kStoredText); doc && doc->is_object()) return std::move(*doc);
  }
  return Json::object();
}

std::string dumps(const Json& object) { return json::dump(object); }

}  // namespace quorvia::migrations
