#pragma once
// The outbox of the local table mirror: rows of mirrored tables changed here that still have to go up to
// the cloud service. Writers mark a row right after their own local write; the push loop sends them.
#include <string_view>

#include "backend/db.hpp"
#include "backend/runtime.hpp"

namespace quorvia::cloud_data {

// Wakes the outbox push loop. Process-wide.
[[nodiscard]] runtime::Notify& kick();

// Records that row `row_key` of cloud table `table` must be pushed (an entry already waiting stays one
// entry), then wakes the push loop. On a database error nothing is woken.
[[nodiscard]] db::Result<void> mark_entry(db::Db& db, std::string_view table, std::string_view row_key);

// The same statement for a writer that already holds the connection inside `Db::with`; the caller wakes
// the loop with `kick().notify()` after its closure returns.
[[nodiscard]] db::Result<void> mark_entry_in(db::Conn& conn, std::string_view table, std::string_view row_key);

}  // namespace quorvia::cloud_data
