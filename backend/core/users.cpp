/*
 * Reads and writes user rows in SQLite and turns each row into the JSON object the routes answer.
 * The reads build their query with select_users and convert the result with `row`, so the column
 * order in the one must match the indexes in the other. Each operation does all its work inside
 * one Db::with call, and errors travel back through the result type.
 */
#include "backend/core/users.hpp"

#include <sqlite3.h>

#include <string>
#include <utility>

#include "backend/common/json.hpp"
#include "backend/common/try.hpp"

namespace quorvia::users {
namespace {

// A query over the one column list every read uses, in the order `row` expects.
std::string select_users(std::string_view tail) {
  // The positions matter: `row` reads USER_ID as column 0 through UPDATED_AT as column 6. `tail`
  // becomes part of the SQL text, so values belong in bound parameters and not in it.
  return "SELECT USER_ID, EMAIL, USER_ROLE, AUTH_PROVIDER, ADDITIONAL_ATTRIBUTES, CREATED_AT, UPDATED_AT "
         "FROM config_USERS " +
         std::string(tail);
}

Json nullable(std::optional<std::string> text) { return text ? Json(std::move(*text)) : Json(); }

// Runs a query with a single placeholder and reads at most one row. No row is a success holding an
// empty optional, which callers can tell from a database error. Parameters count from 1, the
// columns in `row` from 0.
db::Result<std::optional<Json>> first_user(db::Conn& conn, std::string_view sql, std::string_view key) {
  auto stmt = QV_TRY(conn.prepare(sql));
  stmt.bind(1, key);
  if (!QV_TRY(stmt.step())) return std::optional<Json>();
  return std::optional<Json>(QV_TRY(row(stmt)));
}

}  // namespace

Json object(const std::optional<std::string>& text) {
  if (text) {
    // A damaged or non-object column falls back to {} instead of failing, so one bad value does
    // not make the user unreadable.
    if (auto value = json::parse(*text, json::kStoredText); value && value->is_object()) return std::move(*value);
  }
  return Json::object();
}

db::Result<Json> row(const db::Stmt& stmt) {
  auto id = stmt.text(0);
  auto role = stmt.text(2);
  // SQLITE_MISMATCH is set here, not by SQLite, so that callers handle a broken row like any other
  // database error.
  if (!id || !role) return std::unexpected(db::DbError{SQLITE_MISMATCH, "a user row lacks its id or role"});
  Json user = Json::object();
  user["user_id"] = std::move(*id);
  user["email"] = nullable(stmt.text(1));
  user["user_role"] = std::move(*role);
  user["auth_provider"] = object(stmt.text(3));
  user["additional_attributes"] = object(stmt.text(4));
  user["created_at"] = nullable(db::iso(stmt.text(5)));
  user["updated_at"] = nullable(db::iso(stmt.text(6)));
  return user;
}

db::Result<std::vector<Json>> list(db::Db& db) {
  return db.with([](db::Conn& conn) -> db::Result<std::vector<Json>> {
    // One row that `row` rejects fails the whole list; no partial list is returned.
    auto stmt = QV_TRY(conn.prepare(select_users("ORDER BY EMAIL")));
    std::vector<Json> users;
    while (QV_TRY(stmt.step())) users.push_back(QV_TRY(row(stmt)));
    return users;
  });
}

db::Result<std::optional<Json>> by_id(db::Db& db, std::string_view user_id) {
  return db.with([&](db::Conn& conn) { return first_user(conn, select_users("WHERE USER_ID = ?"), user_id); });
}

db::Result<std::optional<Json>> by_subject(db::Db& db, std::string_view subject) {
  return db.with([&](db::Conn& conn) { return first_user(conn, select_users("WHERE PROVIDER_SUBJECT = ?"), subject); });
}

db::Result<std::optional<Json>> create(db::Db& db, std::string_view subject, const std::optional<std::string>& email,
                                       std::string_view role) {
  const std::string id = db::new_uuid();
  // The insert and the read-back share one lock, so no other writer falls between them.
  return db.with([&](db::Conn& conn) -> db::Result<std::optional<Json>> {
    QV_TRY_VOID(
        conn.run("INSERT INTO config_USERS (USER_ID, PROVIDER_SUBJECT, EMAIL, USER_ROLE, CREATED_AT, UPDATED_AT) "
                 "VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
                 id, subject, email, role));
    // Reading the row back gives the caller the times SQLite filled in for CURRENT_TIMESTAMP, in
    // the same form as every other read.
    return first_user(conn, select_users("WHERE USER_ID = ?"), id);
  });
}

db::Result<std::int64_t> update(db::Db& db, std::string_view user_id, const std::optional<std::string>& email,
                                std::string_view role) {
  return db.with([&](db::Conn& conn) -> db::Result<std::int64_t> {
    QV_TRY_VOID(
        conn.run("UPDATE config_USERS SET EMAIL = ?, USER_ROLE = ?, UPDATED_AT = CURRENT_TIMESTAMP WHERE USER_ID = ?",
                 email, role, user_id));
    // Read inside the same `with`, before another statement on the connection can replace the
    // count. SQLite counts matched rows, so writing identical values still gives 1.
    return conn.changes();
  });
}

db::Result<std::int64_t> remove(db::Db& db, std::string_view user_id) {
  return db.with([&](db::Conn& conn) -> db::Result<std::int64_t> {
    QV_TRY_VOID(conn.run("DELETE FROM config_USERS WHERE USER_ID = ?", user_id));
    return conn.changes();
  });
}

}  // namespace quorvia::users
