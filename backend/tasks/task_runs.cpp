/*
 * Stores task runs as rows and hands them out as JSON. `start_run` inserts a row as running,
 * `finish_run` writes its outcome, and `interrupt_stale_runs` closes rows still marked running
 * that the caller does not list. These writers change the table first and mark the run in the
 * cloud outbox afterwards, in a separate `Db::with`. The readers that return whole runs share one
 * column list and one row converter, which must stay in step.
 */
#include "backend/tasks/task_runs.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>

#include "backend/common/json.hpp"
#include "backend/common/text.hpp"
#include "backend/common/try.hpp"
#include "backend/store/outbox.hpp"

namespace quorvia::tasks {
namespace {

// `run_row` reads these columns by position, 0 for RUN_ID to 11 for RECORDING, so a column added
// or moved here changes its indexes too. The trailing space lets callers append their WHERE clause
// directly.
constexpr std::string_view kSelect =
    "SELECT RUN_ID, TASK_ID, STATUS, TRIGGER, AGENT_NAME, MODEL, STARTED_AT, FINISHED_AT, OUTPUT, MESSAGES, ERROR, "
    "RECORDING FROM config_TASK_RUNS ";

db::DbError missing_column(int column) {
  return db::DbError{SQLITE_MISMATCH, fmt::format("a run row has no value in column {}", column)};
}

// Only an absent value becomes JSON null; an empty text stays an empty string.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// Enters `Db::with` by itself, so it is called after the closure that wrote the row has returned.
db::Result<void> mark(db::Db& db, std::string_view run_id) { return outbox::mark_entry(db, kRunsTable, run_id); }

}  // namespace

// The statement must stand on a row selected through `kSelect`. A NULL id, task id or status fails
// the conversion; the other columns may be NULL.
db::Result<Json> run_row(const db::Stmt& row, bool with_messages) {
  auto id = row.text(0);
  auto task_id = row.text(1);
  auto status = row.text(2);
  if (!id) return std::unexpected(missing_column(0));
  if (!task_id) return std::unexpected(missing_column(1));
  if (!status) return std::unexpected(missing_column(2));
  const auto trigger = row.text(3);

  Json out = Json::object();
  out["id"] = std::move(*id);
  out["task_id"] = std::move(*task_id);
  out["status"] = std::move(*status);
  out["trigger"] = trigger && !trigger->empty() ? *trigger : std::string("manual");
  out["agent"] = text_or_null(row.text(4));
  out["model"] = text_or_null(row.text(5));
  out["started_at"] = text_or_null(db::iso(row.text(6)));
  out["finished_at"] = text_or_null(db::iso(row.text(7)));
  out["output"] = text_or_null(row.text(8));
  out["error"] = text_or_null(row.text(10));
  out["recording"] = text_or_null(row.text(11));
  if (with_messages) {
    const auto stored = row.text(9);
    auto parsed = stored ? json::parse(*stored, json::kStoredText) : std::nullopt;
    // NULL, unparsable text and JSON that is not an array all give an empty array, so one damaged
    // value does not make the run unreadable.
    out["messages"] = parsed && parsed->is_array() ? std::move(*parsed) : Json::array();
  } else {
    // Null tells a caller that the messages were left out, whereas an empty array means that none
    // could be read.
    out["messages"] = nullptr;
  }
  return out;
}

db::Result<std::optional<Json>> get_run(db::Db& db, std::string_view run_id) {
  return db.with([&](db::Conn& conn) -> db::Result<std::optional<Json>> {
    auto stmt = QV_TRY(conn.prepare(std::string(kSelect) + "WHERE RUN_ID = ?"));
    stmt.bind(1, run_id);
    // An unknown id is a success holding an empty optional, which keeps it apart from a database
    // error.
    if (!QV_TRY(stmt.step())) return std::optional<Json>();
    return std::optional<Json>(QV_TRY(run_row(stmt, true)));
  });
}

// CURRENT_TIMESTAMP has a resolution of one second, so runs started within the same second tie on
// STARTED_AT; the descending rowid then puts the later insert first. SQLite takes a negative limit
// as no limit.
db::Result<std::vector<Json>> list_runs(db::Db& db, std::string_view task_id, std::int64_t limit) {
  return db.with([&](db::Conn& conn) -> db::Result<std::vector<Json>> {
    auto stmt =
        QV_TRY(conn.prepare(std::string(kSelect) + "WHERE TASK_ID = ? ORDER BY STARTED_AT DESC, rowid DESC LIMIT ?"));
    stmt.bind_all(task_id, limit);
    std::vector<Json> out;
    while (QV_TRY(stmt.step())) out.push_back(QV_TRY(run_row(stmt, false)));
    return out;
  });
}

// The result runs parallel to `task_ids`: for tasks A, B and C where B has no run, it is A's run,
// null, C's run. Callers can therefore match by index, and a repeated id gets its own entry.
db::Result<std::vector<Json>> newest_runs(db::Db& db, std::span<const std::string> task_ids) {
  return db.with([&](db::Conn& conn) -> db::Result<std::vector<Json>> {
    auto stmt =
        QV_TRY(conn.prepare(std::string(kSelect) + "WHERE TASK_ID = ? ORDER BY STARTED_AT DESC, rowid DESC LIMIT 1"));
    std::vector<Json> out;
    out.reserve(task_ids.size());
    for (const auto& id : task_ids) {
      // One prepared statement serves all ids; SQLite refuses new bindings on a statement that has
      // been stepped until it is reset.
      QV_TRY_VOID(stmt.reset());
      stmt.bind(1, id);
      if (QV_TRY(stmt.step())) {
        out.push_back(QV_TRY(run_row(stmt, false)));
      } else {
        out.emplace_back();
      }
    }
    return out;
  });
}

db::Result<std::vector<std::string>> run_ids(db::Db& db, RunFilter filter, std::string_view value) {
  // The two filters are fixed statements; no caller's text becomes SQL.
  const std::string_view sql = filter == RunFilter::task ? "SELECT RUN_ID FROM config_TASK_RUNS WHERE TASK_ID = ?"
                                                         : "SELECT RUN_ID FROM config_TASK_RUNS WHERE STATUS = ?";
  return db.with([&](db::Conn& conn) -> db::Result<std::vector<std::string>> {
    auto stmt = QV_TRY(conn.prepare(sql));
    stmt.bind(1, value);
    std::vector<std::string> out;
    while (QV_TRY(stmt.step())) out.push_back(stmt.text_or_empty(0));
    return out;
  });
}

db::Result<Json> start_run(db::Db& db, std::string_view task_id, std::string_view model, std::string_view trigger) {
  const std::string run_id = db::new_id();
  QV_TRY_VOID(db.with([&](db::Conn& conn) {
    return conn.run(
        "INSERT INTO config_TASK_RUNS (RUN_ID, TASK_ID, STATUS, TRIGGER, AGENT_NAME, MODEL, STARTED_AT) "
        "VALUES (?, ?, ?, ?, NULL, ?, CURRENT_TIMESTAMP)",
        run_id, task_id, kRunning, trigger, model);
  }));
  QV_TRY_VOID(mark(db, run_id));
  // Read back because the database sets the start time, and so that the caller gets the same shape
  // as from `get_run`. The insert and this read hold the connection separately, so a row gone in
  // between is reported as an error.
  auto run = QV_TRY(get_run(db, run_id));
  if (!run) return std::unexpected(db::DbError{SQLITE_INTERNAL, "the new run row could not be read back"});
  return std::move(*run);
}

db::Result<void> finish_run(db::Db& db, std::string_view run_id, std::string_view status,
                            const std::optional<std::string>& output, const std::optional<Json>& messages,
                            const std::optional<std::string>& error) {
  // Serialised before entering `Db::with`, so a long conversation does not lengthen the time the
  // database is held. An absent output, messages or error is written as NULL over whatever the row
  // had.
  const std::optional<std::string> messages_text = messages ? std::optional(json::dump(*messages)) : std::nullopt;
  QV_TRY_VOID(db.with([&](db::Conn& conn) {
    return conn.run(
        "UPDATE config_TASK_RUNS SET STATUS = ?, OUTPUT = ?, MESSAGES = ?, ERROR = ?, FINISHED_AT = CURRENT_TIMESTAMP "
        "WHERE RUN_ID = ?",
        status, output, messages_text, error, run_id);
  }));
  return mark(db, run_id);
}

// Touches a column that `finish_run` leaves alone, so the two may come in either order.
db::Result<void> set_run_recording(db::Db& db, std::string_view run_id, std::string_view folder) {
  QV_TRY_VOID(db.with([&](db::Conn& conn) {
    return conn.run("UPDATE config_TASK_RUNS SET RECORDING = ? WHERE RUN_ID = ?", folder, run_id);
  }));
  return mark(db, run_id);
}

db::Result<std::int64_t> interrupt_stale_runs(db::Db& db, std::span<const std::string> keep) {
  // The ids are collected before the UPDATE, since afterwards these rows no longer have the
  // running status that finds them.
  std::vector<std::string> stale = QV_TRY(run_ids(db, RunFilter::status, kRunning));
  std::erase_if(stale, [&](const std::string& id) { return std::ranges::find(keep, id) != keep.end(); });

  std::string sql =
      "UPDATE config_TASK_RUNS SET STATUS = ?, FINISHED_AT = CURRENT_TIMESTAMP, ERROR = ? WHERE STATUS = ?";
  // With nothing to keep, the clause is left out and all running rows match. Otherwise the first
  // placeholder is written here and the loop adds the rest: three ids give `(?,?,?)`.
  if (!keep.empty()) {
    sql += " AND RUN_ID NOT IN (?";
    for (std::size_t i = 1; i < keep.size(); ++i) sql += ",?";
    sql += ")";
  }
  const std::int64_t changed = QV_TRY(db.with([&](db::Conn& conn) -> db::Result<std::int64_t> {
    auto stmt = QV_TRY(conn.prepare(sql));
    stmt.bind_all(kInterrupted, kInterruptedText, kRunning);
    // `bind_all` has filled placeholders 1 to 3, and the index is raised before each use, so two
    // kept ids land on 4 and 5.
    int index = 3;
    for (const auto& id : keep) stmt.bind(++index, id);
    QV_TRY_VOID(stmt.run());
    return conn.changes();
  }));
  for (const auto& id : stale) QV_TRY_VOID(mark(db, id));
  return changed;
}

// Searches from the end for the last assistant message with visible text and returns that text
// untrimmed. For assistant "Done", assistant "  ", user "ok", the user message and the blank one
// are passed over and the result is "Done". Content that is not a string is skipped as well; if
// nothing qualifies, the result is empty.
std::string final_text(const Json& messages) {
  if (!messages.is_array()) return {};
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (json::string_at(*it, "role") != "assistant") continue;
    const Json* content = json::find(*it, "content");
    if (content == nullptr || !content->is_string()) continue;
    const auto& text = content->get_ref<const std::string&>();
    if (!text::trim(text).empty()) return text;
  }
  return {};
}

}  // namespace quorvia::tasks
