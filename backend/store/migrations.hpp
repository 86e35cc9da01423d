#pragma once
// Brings a quorvia.db written by an older version to the current schema version before the schema
// literal runs. The version is `PRAGMA user_version`; step n (`to_n`) carries a database from version
// n-1 to n, each step in its own transaction together with its version stamp. Also the small tools the
// steps share to inspect tables and rewrite stored JSON documents.
//
// Everything here runs on the bare connection while `Db::open` sets it up, before any other thread can
// reach it.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json_fwd.hpp"
#include "backend/store/db.hpp"
#include "backend/store/schema.hpp"

namespace quorvia::migrations {

// The version this system writes.
inline constexpr int kVersion = schema::kVersion;

// One numbered step: changes the open connection, inside the transaction the framework opened.
using Step = std::function<db::Result<void>(db::Conn&)>;

// The step table, `to_1` first; always `kVersion` entries.
[[nodiscard]] std::span<const Step> steps();

// Brings the database to `kVersion` with the step table. Returns the version the file has afterwards:
// `kVersion`, or the file's own version when that is already `kVersion` or more (then nothing at all
// happens). A file without any `config_` or `user_data_` table is new: it is only stamped. Otherwise a
// backup `{file}.v{version}.bak` is written beside the database first, unless a complete one of that
// version is there already; it is written under a temporary name and renamed once whole, what
// interrupted backups left behind is removed first, and a failed backup is logged while the migration
// goes on. Foreign-key enforcement is off while the steps run and on again afterwards, and the first
// failure is returned with the file left at the last step that committed.
[[nodiscard]] db::Result<int> migrate(db::Conn& conn);
// Same with another step table (`kVersion` entries, `to_1` first).
[[nodiscard]] db::Result<int> migrate(db::Conn& conn, std::span<const Step> steps);

// Runs the steps after `from` up to `kVersion`, each in its own transaction that also sets
// `PRAGMA user_version` to the step's number. A failing step is rolled back, logged and returned;
// a failing COMMIT is rolled back and returned. Nothing runs when `from` is `kVersion` or more.
[[nodiscard]] db::Result<void> migrate_with(db::Conn& conn, int from, std::span<const Step> steps);

// The migration backups beside `database`: entries of its folder whose name starts with the database's
// file name followed by ".v" and ends with ".bak", sorted by path. Empty when the folder can't be read
// or `database` has no folder part.
[[nodiscard]] std::vector<std::filesystem::path> backups(const std::filesystem::path& database);
// Every file that backups leave beside `database`: the backups, copies cut short (".bak.part") and the
// rollback journals of both ("-journal"). Sorted by path; empty under the same conditions.
[[nodiscard]] std::vector<std::filesystem::path> backup_files(const std::filesystem::path& database);

// One column as `PRAGMA table_info` reports it.
struct Column {
  std::string name;
  std::string type;  // the declared type; empty when there is none
  bool not_null = false;
  std::optional<std::string> default_value;  // the default expression as stored, e.g. 'success' with quotes
};

// True when a table of exactly that name exists.
[[nodiscard]] db::Result<bool> table_exists(db::Conn& conn, std::string_view table);
// The table's columns in column order; empty for a missing table.
[[nodiscard]] db::Result<std::vector<Column>> columns(db::Conn& conn, std::string_view table);
// Reads the current row of a `PRAGMA table_info` statement.
[[nodiscard]] Column column(const db::Stmt& row);
// The definition of `column` for a rebuilt table: quoted name and declared type (TEXT when none), then
// " NOT NULL UNIQUE" alone for the name column (ASCII case ignored), else " NOT NULL" and
// " DEFAULT {default}" as the column had them.
[[nodiscard]] std::string column_ddl(const Column& column, std::string_view name_column);
// True when the table has a column of that name, ASCII case ignored.
[[nodiscard]] db::Result<bool> has_column(db::Conn& conn, std::string_view table, std::string_view column);

// A key and its JSON document (NULL gives nothing).
struct IdConfig {
  std::string id;
  std::optional<std::string> config;
};
// Runs a query without parameters and returns its first two columns per row, in the query's order.
[[nodiscard]] db::Result<std::vector<IdConfig>> id_configs(db::Conn& conn, std::string_view sql);

// Removes the top-level `keys` from the JSON objects in `table`'s CONFIG column, on the rows whose
// CONFIG is LIKE %needle% (an empty needle: every non-NULL document). Rows whose CONFIG isn't an object
// are logged and left; rows without any of the keys are not written. A missing table is success.
[[nodiscard]] db::Result<void> strip_json_keys(db::Conn& conn, std::string_view table, std::string_view key_column,
                                               const std::vector<std::string_view>& keys, std::string_view needle);

// Adds the TEXT column to config_TASK_RUNS unless the table is missing or has a column spelt exactly so.
[[nodiscard]] db::Result<void> add_task_runs_column(db::Conn& conn, std::string_view column);

// The object `text` holds; an empty object for NULL, text that isn't JSON, or JSON that isn't an object.
[[nodiscard]] Json json_dict(const std::optional<std::string>& text);
// The stored form of a document: compact JSON, members in their order, non-ASCII written as is.
[[nodiscard]] std::string dumps(const Json& object);

}  // namespace quorvia::migrations
