#pragma once
// The assistant's own tools: nine tools through which the built-in agent manages the person's tasks and
// reminders and through which any agent asks and reacts in Home's threads. The catalog is compiled in
// (data/assistant_tools.json) and parsed once, on first use, by whichever thread comes first; the others
// wait for it and everything reads it afterwards without a lock.
//
// `tools_for` chooses what a turn is offered; `call` runs one call and never fails as a whole: refusals and
// store failures become error outputs the model reads. The tools write only through the task store and the
// reminder store, which mark what they write for the cloud.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/tasks/task_schedule.hpp"
#include "backend/tools/tools.hpp"

namespace quorvia::db {
class Db;
}
namespace quorvia::tasks {
struct TaskError;
}

namespace quorvia::chat {
struct TurnDeps;
}

namespace quorvia::assistant_tools {

inline constexpr std::string_view kPack = "assistant";
inline constexpr std::string_view kAsk = "ask_in_thread";
inline constexpr std::string_view kReact = "react_to_message";

inline constexpr std::size_t kMaxPlan = 50000;       // characters, counted before trimming
inline constexpr std::size_t kMaxQuestion = 2000;    // characters, after trimming
inline constexpr std::size_t kMaxReminder = 2000;    // characters, after trimming
inline constexpr std::size_t kMaxEmoji = 16;         // characters, after trimming
inline constexpr std::int64_t kMaxMinutes = 525600;  // one year
inline constexpr std::int64_t kMaxPending = 200;     // reminders still to come
inline constexpr std::size_t kReactWindow = 20;      // newest messages looked at for an earlier reaction

// The parsed catalog: the nine definitions in the order they are offered.
struct Catalog {
  std::vector<tools::ToolDef> tools;
};

// The catalog, parsed on first use; a build whose data file does not read stops the process.
[[nodiscard]] const Catalog& catalog();

// The definition of exactly this name (case-sensitive), or null.
[[nodiscard]] const tools::ToolDef* find(std::string_view name);

// Copies of the definitions a turn offers, in catalog order. The built-in agent gets the task and reminder
// tools everywhere; every agent gets ask_in_thread and react_to_message on the surfaces with threads, the
// latter only while none of the 20 newest `messages` (a JSON array; anything else counts as empty) calls it.
[[nodiscard]] std::vector<tools::ToolDef> tools_for(bool own_agent, std::string_view surface, const Json& messages);

// A success output: the value's compact JSON, cut by `tools::truncate`.
[[nodiscard]] tools::ToolOutput ok(const Json& value);

// Runs one call: "Unknown tool '{name}'." for a name outside the catalog, the argument check's own text for
// refused arguments, else the tool's answer (compact JSON) or its error sentence (error flag on, never cut).
// Uses the turn's database, cloud store and usage sink; a tool that needs one the turn lacks fails.
[[nodiscard]] asio::awaitable<tools::ToolOutput> call(const chat::TurnDeps& deps, std::string name, Json arguments);

// What a tool answers: a JSON value, or the sentence the model reads as an error.
using Answer = std::expected<Json, std::string>;

// The brief form of a task JSON the model sees: "id", "name", "plan" (the prompt), "trigger",
// "next_run_at", "location", each null when the task JSON lacks it.
[[nodiscard]] Json brief(const Json& task);

// The plan argument: nothing when "plan" is absent or not text, else the text trimmed; refused with "A plan
// is at most 50000 characters." when longer than that before trimming.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> plan_of(const Json& arguments);

// The sentence of a task-store failure: the taken-name sentence with the store's name, the cloud's own
// sentence, or "The database could not be read or written." (the database error itself is logged).
[[nodiscard]] std::string task_error(const tasks::TaskError& error);

// The task tools. The store handles are borrowed and must outlive the call.
[[nodiscard]] asio::awaitable<Answer> task_list(const chat::TurnDeps& deps);
[[nodiscard]] asio::awaitable<Answer> task_create(const chat::TurnDeps& deps, Json arguments);
[[nodiscard]] asio::awaitable<Answer> task_update(const chat::TurnDeps& deps, Json arguments);
[[nodiscard]] asio::awaitable<Answer> task_delete(const chat::TurnDeps& deps, Json arguments);

// The thread tools: they only check their argument and confirm it; the question or emoji stays in the call.
[[nodiscard]] Answer ask(const Json& arguments);
[[nodiscard]] Answer react(const Json& arguments);

// The reminder tools. `now` is the current UTC time; "at" and "due_local" use the computer's time zone
// unless `zone` names another.
[[nodiscard]] Answer reminder_create(db::Db& db, const Json& arguments, task_schedule::Instant now,
                                     std::string_view zone = {});
[[nodiscard]] Answer reminder_list(db::Db& db);
[[nodiscard]] Answer reminder_cancel(db::Db& db, const Json& arguments);

}  // namespace quorvia::assistant_tools
