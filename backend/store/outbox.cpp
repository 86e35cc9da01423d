/*
 * Keeps a set of (table, row key) marks and wakes a waiter when one is added. Each `_in` function
 * runs its statement on a connection the caller holds; its namesake enters `Db::with` and
 * delegates to it. The wake-up belongs to `mark_entry`, so code using `mark_entry_in` must send it
 * itself.
 */
#include "backend/store/outbox.hpp"

#include "backend/common/try.hpp"

namespace quorvia::outbox {

runtime::Notify& kick() {
  static runtime::Notify signal;
  return signal;
}

// A repeated mark leaves the existing row and its rowid alone, so the entry keeps its place in
// `pending`.
db::Result<void> mark_entry_in(db::Conn& conn, std::string_view table, std::string_view row_key) {
  return conn.run("INSERT OR IGNORE INTO config_CLOUD_OUTBOX (TBL, ROW_KEY) VALUES (?, ?)", table, row_key);
}

db::Result<void> mark_entry(db::Db& db, std::string_view table, std::string_view row_key) {
  auto marked = db.with([&](db::Conn& conn) { return mark_entry_in(conn, table, row_key); });
  // Notified after the closure has returned, so a woken reader finds the entry already written.
  if (marked) kick().notify();
  return marked;
}

db::Result<bool> is_pending_in(db::Conn& conn, std::string_view table, std::string_view row_key) {
  auto count =
      QV_TRY(conn.scalar_int("SELECT COUNT(*) FROM config_CLOUD_OUTBOX WHERE TBL = ? AND ROW_KEY = ?", table, row_key));
  return count.value_or(0) > 0;
}

db::Result<bool> is_pending(db::Db& db, std::string_view table, std::string_view row_key) {
  return db.with([&](db::Conn& conn) { return is_pending_in(conn, table, row_key); });
}

db::Result<std::vector<std::pair<std::string, std::string>>> pending(db::Db& db) {
  return db.with([](db::Conn& conn) -> db::Result<std::vector<std::pair<std::string, std::string>>> {
    auto stmt = QV_TRY(conn.prepare("SELECT TBL, ROW_KEY FROM config_CLOUD_OUTBOX ORDER BY rowid"));
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
      const bool row = QV_TRY(stmt.step());
      if (!row) return out;
      out.emplace_back(stmt.text_or_empty(0), stmt.text_or_empty(1));
    }
  });
}

db::Result<std::int64_t> unmark_in(db::Conn& conn, std::string_view table, std::string_view row_key) {
  QV_TRY_VOID(conn.run("DELETE FROM config_CLOUD_OUTBOX WHERE TBL = ? AND ROW_KEY = ?", table, row_key));
  // Counts the DELETE just run, so no other statement may come between; the primary key makes it 0
  // or 1.
  return conn.changes();
}

db::Result<std::int64_t> unmark(db::Db& db, std::string_view table, std::string_view row_key) {
  return db.with([&](db::Conn& conn) { return unmark_in(conn, table, row_key); });
}

}  // namespace quorvia::outbox
