/*
 * Keeps reminders in a SQLite table and answers them as JSON objects. Writes go through `create`
 * or `change_waiting`: each changes a row and marks its id in the outbox inside one `db.with`
 * call, then wakes the outbox once that call has returned successfully. The list reads pick a
 * fixed condition in `rows`, and both they and the single-row reads build their JSON through
 * `row`, so a malformed row is refused the same way everywhere.
 */
#include "backend/home/reminders.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>

#include "backend/common/json.hpp"
#include "backend/common/try.hpp"
#include "backend/store/outbox.hpp"

namespace quorvia::reminders {
namespace {

constexpr std::string_view kCloudTable = "reminders";
constexpr std::string_view kSelect = "SELECT ID, TEXT, DUE_AT, CREATED_AT, DELIVERED_AT FROM config_REMINDERS";
constexpr std::string_view kOrder = " ORDER BY DUE_AT, CREATED_AT";

std::string now_text() { return task_schedule::iso(std::chrono::system_clock::now()); }

db::DbError unreadable(std::string_view column) {
  return db::DbError{SQLITE_MISMATCH, fmt::format("unreadable reminder row (column {})", column)};
}

// Takes the connection rather than the database, so `create` can read its row back inside the lock
// hold it already has.
db::Result<std::optional<Json>> get_in(db::Conn& conn, std::string_view id) {
  auto stmt = QV_TRY(conn.prepare(std::string(kSelect) + " WHERE ID = ?"));
  stmt.bind(1, id);
  if (!QV_TRY(stmt.step())) return std::optional<Json>();
  return std::optional<Json>(QV_TRY(row(stmt)));
}

// Runs a change that applies to waiting rows only and marks the row when it changed.
db::Result<bool> change_waiting(db::Db& db, std::string_view id, auto&& statement) {
  auto changed = db.with([&](db::Conn& conn) -> db::Result<bool> {
    QV_TRY_VOID(statement(conn));
    // Zero covers both an unknown id and a reminder already delivered. The count is read before
    // the outbox mark, while it still belongs to `statement`.
    if (conn.changes() == 0) return false;
    QV_TRY_VOID(outbox::mark_entry_in(conn, kCloudTable, id));
    return true;
  });
  if (changed && *changed) outbox::kick().notify();
  return changed;
}

}  // namespace

db::Result<Json> row(const db::Stmt& stmt) {
  constexpr std::string_view kRequired[] = {"ID", "TEXT", "DUE_AT"};
  // The index is both the column's place in `kSelect` and the name's place in `kRequired`, so the
  // two must keep the same order.
  for (int i = 0; i < 3; ++i) {
    if (stmt.type(i) != db::ColumnType::text) return std::unexpected(unreadable(kRequired[i]));
  }
  auto text_or_null = [&](int column) {
    return stmt.is_null(column) ? Json(nullptr) : Json(stmt.text_or_empty(column));
  };
  Json out = Json::object();
  out["id"] = stmt.text_or_empty(0);
  out["text"] = stmt.text_or_empty(1);
  out["due_at"] = stmt.text_or_empty(2);
  out["created_at"] = text_or_null(3);
  out["delivered_at"] = text_or_null(4);
  return out;
}

db::Result<Json> create(db::Db& db, std::string_view text, Instant due) {
  const std::string id = db::new_id();
  // The insert, its mark and the read-back share one lock hold, so the answer is the row as written.
  auto made = db.with([&](db::Conn& conn) -> db::Result<Json> {
    QV_TRY_VOID(conn.run("INSERT INTO config_REMINDERS (ID, TEXT, DUE_AT, CREATED_AT) VALUES (?, ?, ?, ?)", id, text,
                         task_schedule::iso(due), now_text()));
    QV_TRY_VOID(outbox::mark_entry_in(conn, kCloudTable, id));
    auto stored = QV_TRY(get_in(conn, id));
    if (!stored) return std::unexpected(unreadable("ID"));
    return std::move(*stored);
  });
  if (made) outbox::kick().notify();
  return made;
}

db::Result<bool> cancel(db::Db& db, std::string_view id) {
  return change_waiting(db, id, [&](db::Conn& conn) {
    return conn.run("DELETE FROM config_REMINDERS WHERE ID = ? AND DELIVERED_AT IS NULL", id);
  });
}

db::Result<bool> mark_delivered(db::Db& db, std::string_view id) {
  // Taken before the lock is requested, so time spent waiting for it does not move the delivery
  // time.
  const std::string now = now_text();
  return change_waiting(db, id, [&](db::Conn& conn) {
    return conn.run("UPDATE config_REMINDERS SET DELIVERED_AT = ? WHERE ID = ? AND DELIVERED_AT IS NULL", now, id);
  });
}

db::Result<Json> due(db::Db& db, Instant now) { return rows(db, Listing::due_by, task_schedule::iso(now)); }

db::Result<Json> upcoming(db::Db& db) { return rows(db, Listing::upcoming, std::nullopt); }

db::Result<std::int64_t> pending_count(db::Db& db) {
  auto count = QV_TRY(db.with([](db::Conn& conn) {
    return conn.scalar_int("SELECT COUNT(*) FROM config_REMINDERS WHERE DELIVERED_AT IS NULL");
  }));
  return count.value_or(0);
}

db::Result<std::optional<Json>> get(db::Db& db, std::string_view id) {
  return db.with([&](db::Conn& conn) { return get_in(conn, id); });
}

db::Result<Json> rows(db::Db& db, Listing listing, std::optional<std::string> parameter) {
  const bool needs_parameter = listing == Listing::due_by;
  // Checked before the database is touched. A `due_by` query with nothing bound would compare
  // DUE_AT with NULL, match no row and look like an empty list.
  if (needs_parameter != parameter.has_value()) {
    return std::unexpected(db::DbError{SQLITE_RANGE, "the reminder listing was given the wrong parameters"});
  }
  std::string sql(kSelect);
  // The comparison is on text: a reminder due at 10:00:00+00:00 is listed when now is
  // 10:00:00.250000+00:00 on the same day, because "+" sorts before ".".
  sql += needs_parameter ? " WHERE DELIVERED_AT IS NULL AND DUE_AT <= ?" : " WHERE DELIVERED_AT IS NULL";
  sql += kOrder;
  return db.with([&](db::Conn& conn) -> db::Result<Json> {
    auto stmt = QV_TRY(conn.prepare(sql));
    if (parameter) stmt.bind(1, *parameter);
    Json all = Json::array();
    while (QV_TRY(stmt.step())) all.push_back(QV_TRY(row(stmt)));
    return all;
  });
}

}  // namespace quorvia::reminders
