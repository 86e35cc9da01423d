#pragma once
// Reminders the assistant sets for the person (config_REMINDERS). A reminder waits while DELIVERED_AT is
// NULL and is delivered once it is set; delivered rows stay. Every instant is stored as
// `task_schedule::iso` text (UTC, "+00:00", six fraction digits only when there are microseconds), so
// SQLite's text order is time order: "+" sorts before ".", a whole second before the same second with a
// fraction. Each write marks ("reminders", id) in the cloud outbox in the same lock hold and then wakes the
// push loop; reads never mark.
//
// Each operation is one hold of the connection lock; safe to call from any thread. Database errors come
// back unchanged; what a failed call already wrote stays.
//
//   auto due = reminders::due(db, std::chrono::system_clock::now());   // oldest first
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/common/json_fwd.hpp"
#include "backend/store/db.hpp"
#include "backend/tasks/task_schedule.hpp"

namespace quorvia::reminders {

using task_schedule::Instant;

// Makes a waiting reminder due at `due`, created now; answers its JSON
// {"id", "text", "due_at", "created_at", "delivered_at"}.
[[nodiscard]] db::Result<Json> create(db::Db& db, std::string_view text, Instant due);

// Deletes the reminder if it still waits: true when one went (and was marked), false otherwise.
[[nodiscard]] db::Result<bool> cancel(db::Db& db, std::string_view id);

// Sets DELIVERED_AT to now if the reminder still waits: true when it changed (and was marked), false
// otherwise. Of two concurrent calls for one reminder exactly one answers true.
[[nodiscard]] db::Result<bool> mark_delivered(db::Db& db, std::string_view id);

// Waiting reminders due at or before `now`, by DUE_AT then CREATED_AT (NULL first). No limit.
[[nodiscard]] db::Result<Json> due(db::Db& db, Instant now);
// Every waiting reminder, in the same order.
[[nodiscard]] db::Result<Json> upcoming(db::Db& db);
[[nodiscard]] db::Result<std::int64_t> pending_count(db::Db& db);

// The reminder's JSON, waiting or delivered; nothing when no row has that id.
[[nodiscard]] db::Result<std::optional<Json>> get(db::Db& db, std::string_view id);

// The reminder JSON of a row of (ID, TEXT, DUE_AT, CREATED_AT, DELIVERED_AT). Fails when ID, TEXT or
// DUE_AT is not text.
[[nodiscard]] db::Result<Json> row(const db::Stmt& stmt);

// The fixed listings `rows` runs; callers choose one, never the SQL.
enum class Listing {
  due_by,    // waiting and DUE_AT <= the parameter (an instant's text)
  upcoming,  // waiting; takes no parameter
};
// The reminder JSON of every row of the listing, in its order. A parameter where the listing takes none,
// or none where it needs one, is a database error; one unreadable row fails the list.
[[nodiscard]] db::Result<Json> rows(db::Db& db, Listing listing, std::optional<std::string> parameter);

}  // namespace quorvia::reminders
