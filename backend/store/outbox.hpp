#pragma once
// The cloud outbox: the local rows whose change must still reach the person's cloud account, one entry
// per (cloud table, row key) in config_CLOUD_OUTBOX, in the order first marked. Writers mark a row after
// their local write; the table mirror's push loop sends what waits and removes the mark, and its pulls
// leave waiting rows alone. Every statement runs under the database lock.
//
//   QV_TRY_VOID(outbox::mark_entry(db, "topics", topic_id));  // after the local write
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/common/runtime.hpp"
#include "backend/store/db.hpp"

namespace quorvia::outbox {

// Wakes the push loop. Process-wide.
[[nodiscard]] runtime::Notify& kick();

// Records that row `row_key` of cloud table `table` must be pushed (an entry already waiting stays one
// entry), then wakes the push loop. On a database error nothing is woken.
[[nodiscard]] db::Result<void> mark_entry(db::Db& db, std::string_view table, std::string_view row_key);

// The same statement for a writer that already holds the connection inside `Db::with`; the caller wakes
// the loop with `kick().notify()` after its closure returns.
[[nodiscard]] db::Result<void> mark_entry_in(db::Conn& conn, std::string_view table, std::string_view row_key);

[[nodiscard]] db::Result<bool> is_pending(db::Db& db, std::string_view table, std::string_view row_key);
[[nodiscard]] db::Result<bool> is_pending_in(db::Conn& conn, std::string_view table, std::string_view row_key);

// Every waiting (table, key), in the order first marked.
[[nodiscard]] db::Result<std::vector<std::pair<std::string, std::string>>> pending(db::Db& db);

// Removes the entry; answers the number of entries removed.
[[nodiscard]] db::Result<std::int64_t> unmark(db::Db& db, std::string_view table, std::string_view row_key);
[[nodiscard]] db::Result<std::int64_t> unmark_in(db::Conn& conn, std::string_view table, std::string_view row_key);

}  // namespace quorvia::outbox
