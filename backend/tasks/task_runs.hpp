#pragma once
// The runs of tasks: one row of config_TASK_RUNS per run, whether the person or the schedule started it.
// Runs stay on this computer, also for tasks kept in the cloud; every change of a row is followed by its
// outbox mark ("task_runs"), which mirrors it to the cloud.
//
// Run JSON, members in this order: "id", "task_id", "status", "trigger" ("manual" when the row has none),
// "agent", "model", "started_at" and "finished_at" (the stored "YYYY-MM-DD HH:MM:SS" with a "T" for the
// blank), "output", "error", "recording", then "messages": the stored turn (an array; [] when the stored
// text is not one) when read with messages, else null.
//
// All functions are synchronous; each statement and each outbox mark is one `Db::with`, so a write stays
// when the mark after it fails. Any thread may call them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json_fwd.hpp"
#include "backend/store/db.hpp"

namespace quorvia::tasks {

// The cloud table under which runs are mirrored.
inline constexpr std::string_view kRunsTable = "task_runs";

inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kSucceeded = "succeeded";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kInterrupted = "interrupted";

inline constexpr std::string_view kInterruptedText = "The app was closed while this run was in progress.";

// Which runs `run_ids` selects: those of one task, or those in one status.
enum class RunFilter { task, status };

// Writes a new "running" row started now and answers its run JSON (with messages: []).
[[nodiscard]] db::Result<Json> start_run(db::Db& db, std::string_view task_id, std::string_view model,
                                         std::string_view trigger);

// Stores a run's end: its status, output, messages (written as compact JSON) and error, none stored as
// NULL, and the finish time. Neither the row's presence nor its status is checked; the mark is made anyway.
[[nodiscard]] db::Result<void> finish_run(db::Db& db, std::string_view run_id, std::string_view status,
                                          const std::optional<std::string>& output, const std::optional<Json>& messages,
                                          const std::optional<std::string>& error);

// Stores the folder of the run's recording.
[[nodiscard]] db::Result<void> set_run_recording(db::Db& db, std::string_view run_id, std::string_view folder);

// Every "running" run except those in `keep` becomes "interrupted" with `kInterruptedText` and a finish
// time; output, messages and recording stay. Answers the number of rows changed.
[[nodiscard]] db::Result<std::int64_t> interrupt_stale_runs(db::Db& db, std::span<const std::string> keep);

// The run ids of one task (`task`) or in one status (`status`), in the order SQLite gives them.
[[nodiscard]] db::Result<std::vector<std::string>> run_ids(db::Db& db, RunFilter filter, std::string_view value);

// A task's newest runs, at most `limit`, without messages; runs of the same second newest-inserted first.
[[nodiscard]] db::Result<std::vector<Json>> list_runs(db::Db& db, std::string_view task_id, std::int64_t limit);

// The newest run of each task, in the order given (null for a task without runs): `list_runs` with limit 1
// for each, one statement reused under one hold of the connection.
[[nodiscard]] db::Result<std::vector<Json>> newest_runs(db::Db& db, std::span<const std::string> task_ids);

// One run with its messages, or nothing.
[[nodiscard]] db::Result<std::optional<Json>> get_run(db::Db& db, std::string_view run_id);

// The run JSON of the current row of a select of the twelve columns in table order. A NULL in RUN_ID,
// TASK_ID or STATUS fails.
[[nodiscard]] db::Result<Json> run_row(const db::Stmt& row, bool with_messages);

// The last assistant message whose "content" is a text with something besides white space, unchanged;
// "" when there is none.
[[nodiscard]] std::string final_text(const Json& messages);

}  // namespace quorvia::tasks
