#pragma once
// Reading the stored traces of tool invocations (user_data_AGENT_TRACES) and their timed spans
// (user_data_AGENT_SPANS). Nothing in the system writes these tables; their rows come from older database
// files that the migrations carried forward. Read only.
//
// Each operation locks the one connection for one statement at a time (rows included) and runs on the
// caller's thread. Any SQLite failure, and any row whose columns do not hold the types a reader expects,
// fails the whole operation with the database error: no partial page is answered.
#include <cstdint>
#include <optional>
#include <string>

#include "backend/common/json.hpp"
#include "backend/store/db.hpp"

namespace quorvia::traces {

// Substring filters ("%value%" under SQLite's LIKE, which ignores ASCII case); an empty value counts as
// unset. `exclude` turns the three user filters into exclusions (a NULL column passes neither way).
struct Filters {
  std::optional<std::string> session_id;
  std::optional<std::string> user_id;
  std::optional<std::string> user_name;
  std::optional<std::string> user_email;
  std::optional<std::string> agent_name;
  bool exclude = false;
};

// One page of matching traces, newest first by CREATED_AT: {"rows", "total_count", "page", "page_size",
// "total_pages"}. `page` and `page_size` must be at least 1 (the caller checks). A page past the end,
// including one whose offset does not fit 64 bits, answers "rows" [] with the true counts.
[[nodiscard]] db::Result<Json> list(db::Db& db, const Filters& filters, std::int64_t page, std::int64_t page_size);

// {"trace": summary, "spans": [spans by START_OFFSET_MS]}, or nothing when no trace has that id.
[[nodiscard]] db::Result<std::optional<Json>> get(db::Db& db, const std::string& trace_id);

// The summary of the newest trace of that message id, or nothing.
[[nodiscard]] db::Result<std::optional<Json>> by_message(db::Db& db, const std::string& message_id);

}  // namespace quorvia::traces
