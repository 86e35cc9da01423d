/*
 * Adds entries to an outbox table and wakes waiters through one process-wide signal.
 */
#include "backend/cloud_data.hpp"

namespace quorvia::cloud_data {

runtime::Notify& kick() {
  static runtime::Notify signal;
  return signal;
}

// Sends no signal; a caller using its own connection must call kick().notify() itself.
db::Result<void> mark_entry_in(db::Conn& conn, std::string_view table, std::string_view row_key) {
  return conn.run("INSERT OR IGNORE INTO config_CLOUD_OUTBOX (TBL, ROW_KEY) VALUES (?, ?)", table, row_key);
}

db::Result<void> mark_entry(db::Db& db, std::string_view table, std::string_view row_key) {
  auto marked = db.with([&](db::Conn& conn) { return mark_entry_in(conn, table, row_key); });
  if (marked) kick().notify();
  return marked;
}

}  // namespace quorvia::cloud_data
