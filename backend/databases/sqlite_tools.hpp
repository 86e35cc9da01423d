#pragma once
// The agent's own SQLite database and the three tools that work with it.
//
// An agent may be given a private SQLite file, named by its setting "sqlite_database"; the file is
// `<name>.sqlite` in the databases folder and is created on first use. Every tool call opens its own
// connection, guarded so that the statements reach only that file (no ATTACH, no directory pragmas), keep
// the file's journal, sync and locking settings, build no value past `kMaxValueBytes` (JSON included, as
// it grows), keep the page cache within 32 MB and temporary tables out of memory, leave the settings
// shared by every database of the process alone, grow the file no further than its bound, hold memory and
// temporary files within their bounds, and stop after the call's time limit or at its stop; it runs, and
// closes again; nothing else is kept between calls (but the record of the disks' room, see `kDiskShare`).
//
// `call`, `query`, `schema` and `script` are blocking (they run SQLite on the calling thread); any thread
// may call them, each call on its own connection. The catalog is read once and shared read-only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json_fwd.hpp"
#include "backend/core/paths.hpp"
#include "backend/tools/tools.hpp"

namespace quorvia::process {
class Stop;
}

namespace quorvia::sqlite_tools {

// The bounds of one tool call.
struct Limits {
  std::size_t max_sql_bytes = 1'000'000'000;  // the longest SQL text accepted
  std::chrono::milliseconds time{30'000};     // from opening the connection; a statement past it is stopped
  // The size the database file may grow to. The file's bound is fixed when it is first used while the
  // program runs: its size then and the room of its disk (see `kDiskShare`), within this limit.
  std::uint64_t max_file_bytes = std::uint64_t{2} << 30;
  // What the call's temporary files (sorts that spill, temporary tables and indexes, statement journals)
  // may hold on the disk of the temporary folder at once.
  std::uint64_t max_temp_bytes = std::uint64_t{256} << 20;
};
inline constexpr Limits kLimits{};

// One text or blob value, and one table or result row, in the SQL of a call: what SQLite makes beyond
// them fails at once, so a statement cannot build values of gigabytes in memory.
inline constexpr int kMaxValueBytes = 4 << 20;
inline constexpr int kMaxColumns = 100;

// What the agents' databases on one disk may grow by in all while the program runs: this share of the
// room that was free on the disk when one of them was first used, the rest left for the person's other
// files and for the journals of the changes (a DELETE at the bound always has room for its journal, and
// may take a few pages past the bound, which it frees again).
inline constexpr double kDiskShare = 0.5;

// The memory that SQLite holds for all the agents' tool calls together, whatever their number: a statement
// that would take more fails with a sentence, and the others go on. The program's own database, which
// uses the same library, is not counted.
inline constexpr std::uint64_t kMaxMemoryBytes = std::uint64_t{384} << 20;

// What an operation answers: an answer, a database error (shown after "SQLite: ") or another error
// (shown after "Error calling tool '{tool}': ").
enum class Kind { database = 0, other = 1, answer = 2 };
struct Outcome {
  Kind kind = Kind::answer;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

// --- The database name, folder and file ---

// `text` without Unicode white space (and the separators U+001C to U+001F) at either end; a view into it.
[[nodiscard]] std::string_view py_strip(std::string_view text);

// 1 to 63 ASCII letters, digits, spaces, "_" or "-", the first a letter or digit, nothing to strip.
[[nodiscard]] bool valid_name(std::string_view name);

// The agent save check of a "sqlite_database" value (nullptr when the key is absent): nothing when it is
// acceptable (null, blank text, or a valid name once stripped), else the message for the person.
[[nodiscard]] std::optional<std::string> check_name(const Json* value);

// Strips a text "sqlite_database" of `config` in place, so that the stored name has no white space around it.
void strip_name(Json& config);

// QUORVIA_DATABASES_DIR when set and not empty, without its "." components (a relative value stays
// relative); else <home>/Quorvia/databases, the system temporary folder standing in for a missing home.
[[nodiscard]] std::filesystem::path databases_dir_with(const paths::Lookup& lookup);
[[nodiscard]] std::filesystem::path databases_dir();

// The file of a valid database name in `databases_dir()`; nothing for an invalid name.
[[nodiscard]] std::optional<std::filesystem::path> database_path(std::string_view name);

// --- The tools ---

// The three tools, all of pack "sqlite", read once from the compiled-in catalog (for the tool library).
[[nodiscard]] const std::vector<tools::ToolDef>& catalog();

// The catalog's definition of that tool, or nothing.
[[nodiscard]] const tools::ToolDef* find(std::string_view name);

// The three tools, in catalog order, when the agent's "sqlite_database" is a valid name; else none.
[[nodiscard]] std::vector<tools::ToolDef> tools_for(const Json& config);

// Runs one tool call for an agent with the settings `config`. Never fails as a whole: every error is a text
// for the model with `is_error` set. Answers and errors found after the database was opened are cut to
// 50,000 characters. A request of `stop` (from any thread) ends the running statement, or a wait for
// another writer's lock, within a moment; the call then answers that it was stopped.
[[nodiscard]] tools::ToolOutput call(std::string_view tool, const Json& arguments, const Json& config,
                                     const Limits& limits = kLimits, const process::Stop* stop = nullptr);

// One statement with its parameters (null, an array or an object): rows as
// {"columns":[...],"rows":[[...]...],"truncated":bool} (at most 200 rows, text cells cut at 2000
// characters), or {"changes":C,"last_row_id":R} for a statement without columns.
[[nodiscard]] Outcome query(const std::filesystem::path& file, std::string_view sql, const Json& params,
                            const Limits& limits = kLimits, const process::Stop* stop = nullptr);

// Every table, view, index and trigger: {"database":name,"file":path,"objects":[{"type","name","sql"}...]}.
[[nodiscard]] Outcome schema(std::string_view name, const std::filesystem::path& file, const Limits& limits = kLimits,
                             const process::Stop* stop = nullptr);

// Runs the statements of `sql` in order, throwing rows away; {"ok":true,"total_changes":T}. A failing
// statement stops the script; those before it keep their effect unless a transaction was left open.
[[nodiscard]] Outcome script(const std::filesystem::path& file, std::string_view sql, const Limits& limits = kLimits,
                             const process::Stop* stop = nullptr);

// Whether the SQL, after white space and comments, starts with INSERT, UPDATE, DELETE or REPLACE.
[[nodiscard]] bool is_dml(std::string_view sql);

// The text, cut to its first 50,000 characters followed by "\n…[truncated at 50000 characters]" when longer.
[[nodiscard]] std::string capped(std::string text);

}  // namespace quorvia::sqlite_tools
