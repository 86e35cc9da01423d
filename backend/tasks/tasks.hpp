#pragma once
// The task store. A task is a named plan kept either as a row of config_TASK_CONFIG ("local") or, for a
// signed-in person, as a cloud item of kind "task" ("cloud") whose "data" is the row's columns by name.
// Reads look at the local table first and the cloud second; a task made while signed in is written
// locally and moved to the cloud at once. Runs stay local whatever the task's place (task_runs.hpp).
//
// CONFIG document (compact JSON text, members in this order): "prompt", "description", "label",
// "browser_access", "browser", "browser_devtools", "chat_model" (each only when given and not null, "" or
// {}), "trigger" and "next_run_at". The scheduler may add "schedule_pending" to a cloud item; the store
// never writes it.
//
// Task JSON (members in this order): "id", "name", "prompt", "label", "browser_access", "browser",
// "browser_devtools", "chat_model", "description", "trigger", "next_run_at", "schedule_pending",
// "creator", "created_at", "updated_at", "location".
//
// The asynchronous operations run their SQL on the blocking pool and wait on the cloud store; they hold
// no lock across a wait. Any thread may call any of them.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/cloud/cloud_error.hpp"
#include "backend/cloud/cloud_move.hpp"
#include "backend/cloud/cloud_store.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/store/db.hpp"
#include "backend/tasks/task_schedule.hpp"

namespace quorvia::cloud_store {
class CloudStore;
}

namespace quorvia::tasks {

// The database and the cloud store the operations work with; both are held until an operation ends.
using Deps = cloud_move::Deps;

inline constexpr std::string_view kKind = "task";
inline constexpr std::string_view kLocal = "local";
inline constexpr std::string_view kCloud = "cloud";

// The creator stored with every task made on this desktop, whoever makes it (the page or the assistant).
inline constexpr std::string_view kOwnerAddress = "owner@quorvia.invalid";

inline constexpr std::size_t kMaxName = 200;

// The text members of a task's CONFIG document and their limits in characters.
struct TextLimit {
  std::string_view member;
  std::size_t limit;
};
inline constexpr std::array<TextLimit, 5> kTextLimits = {
    {{"prompt", 50000}, {"description", 2000}, {"label", 200}, {"browser", 200}, {"chat_model", 200}}};
// The longest CONFIG text a task can have: every character of its texts escaped as a surrogate pair (12
// bytes), and room for the trigger, the next run and the member names.
inline constexpr std::size_t kMaxConfigBytes = 12 * (50000 + 2000 + 3 * 200) + 1024;
// The longest text of a trigger, of a task's id, next run and time stamps (an instant string is 32 bytes).
inline constexpr std::size_t kMaxStampBytes = 64;

// A task name as stored: trimmed of Unicode white space. Fails with "A task needs a name." when nothing
// is left and "A task name is at most 200 characters." when more is left.
[[nodiscard]] std::expected<std::string, std::string> clean_name(std::string_view text);

// The fields a request may set besides the name and the trigger, in the order `fields` answers them.
inline constexpr std::array<std::string_view, 7> kFields = {
    "prompt", "description", "label", "browser_access", "browser", "browser_devtools", "chat_model"};

// The request body's members in body order: the first of the wrong type or over its limit (the texts of
// `kTextLimits`, counted before trimming; "trigger" an object; "browser_access" and "browser_devtools"
// true or false) fails with "'{member}' has an invalid value.". null always passes; members not listed
// pass unchecked.
[[nodiscard]] std::expected<void, std::string> check_types(const Json& body);

// The name of a new task's request: `clean_name` of its "name", "A task needs a name." when that is no text.
[[nodiscard]] std::expected<std::string, std::string> new_name(const Json& body);

// The name a change leaves: `clean_name` of the body's "name" when it is text, the current task's when it
// is missing or null; "'name' has an invalid value." for any other value.
[[nodiscard]] std::expected<std::string, std::string> changed_name(const Json& body, const Json& current);

// The `kFields` in their order: the body's value (text trimmed, null kept), else the current task's (when
// given), else null. The chat model it names is left to the caller to check.
[[nodiscard]] Json fields(const Json& body, const Json* current);

// The trigger and next run a change leaves: the current ones unless the body's "trigger" (null: manual)
// differs from the current trigger, which is then scheduled anew against `now` (`task_schedule::scheduled`,
// whose sentence a bad trigger fails with).
[[nodiscard]] std::expected<std::pair<Json, Json>, std::string> changed_schedule(const Json& body, const Json& current,
                                                                                 task_schedule::Instant now);

// The settings a task shares with agents, in the order the CONFIG document and `as_agent_config` use.
inline constexpr std::array<std::string_view, 5> AGENT_LIKE_FIELDS = {"label", "browser_access", "browser",
                                                                      "browser_devtools", "chat_model"};

// Why a create, update or delete failed: the name is another task's (`name`, which callers word
// themselves), the database or the cloud failed (`cause`), or the new task could not be read back.
enum class TaskErrorCode { name_taken, storage, cloud };
struct TaskError {
  TaskErrorCode code = TaskErrorCode::storage;
  std::string name;  // for `name_taken`
  std::variant<std::monostate, db::DbError, CloudError> cause;

  [[nodiscard]] static TaskError taken(std::string name) { return {TaskErrorCode::name_taken, std::move(name), {}}; }
  // A violated UNIQUE constraint is the name being taken (with no name yet: see `named`); any other
  // database error is `storage`.
  [[nodiscard]] static TaskError from(db::DbError error);
  [[nodiscard]] static TaskError from(CloudError error) { return {TaskErrorCode::cloud, {}, std::move(error)}; }
};

// `error` with `name` put into a `name_taken`; other errors unchanged.
[[nodiscard]] TaskError named(TaskError error, std::string_view name);

// The CONFIG document of these request fields (only prompt, description and the agent-like fields are
// read), the trigger ({"type":"manual"} when it is not an object) and the next run as given.
[[nodiscard]] std::string config_blob(const Json& fields, const Json& trigger, const Json& next_run_at);

// The row map of the current row of a select of ID, TASK_NAME, CONFIG, CREATOR, CREATED_AT, UPDATED_AT:
// the upper-case column names in that order, each text or null. A NULL ID or TASK_NAME fails.
[[nodiscard]] db::Result<Json> task_row(const db::Stmt& row);

// The task JSON of a row map (a local row or a cloud item's data; null gives every default) at `location`.
// Never fails: anything missing or malformed takes its default.
[[nodiscard]] Json map_task(const Json& row, std::string_view location);
// The task JSON of a cloud item: `map_task` of its data at `kCloud`, then the item's "revision" (null
// without one), which a change of the task may name as the copy it was based on.
[[nodiscard]] Json map_item(const Json& item);

// Why a cloud task item cannot be taken as a task, or nothing when it can. Its data's texts keep their
// limits (TASK_NAME `kMaxName` characters, the CONFIG texts `kTextLimits`, ID, next run and time stamps
// `kMaxStampBytes`, CREATOR `kMaxName` characters; CREATOR, CREATED_AT and UPDATED_AT are text or null), its
// CONFIG text is at most `kMaxConfigBytes`, and its trigger has at most 4 members, each a text of at most
// `kMaxStampBytes`, a number, or (only "days") an array of at most 7 distinct values. Looks at nothing
// larger than those limits; any JSON value may be given.
[[nodiscard]] std::optional<std::string> unreadable(const Json& item);

// The agent-like members of a task JSON, in `AGENT_LIKE_FIELDS` order, for the chat engine.
[[nodiscard]] Json as_agent_config(const Json& task);

// The local row map of this id, or nothing.
[[nodiscard]] db::Result<std::optional<Json>> local_task(db::Db& db, std::string_view id);

// The task of this id: the local row, else the cloud item; nothing when neither exists.
[[nodiscard]] asio::awaitable<db::Result<std::optional<Json>>> get(Deps deps, std::string id);

// Every task, local rows and then cloud items (the cloud's last known list when it cannot be asked),
// sorted by name in byte order; the sort is stable and keeps duplicates. Fails only when the local table
// cannot be read, before the cloud is asked.
[[nodiscard]] asio::awaitable<db::Result<std::vector<Json>>> list(Deps deps);

// Whether a cloud task other than `own_id` has this name. Local names are left to the UNIQUE constraint.
[[nodiscard]] asio::awaitable<bool> name_taken(std::shared_ptr<cloud_store::CloudStore> store, std::string name,
                                               std::optional<std::string> own_id);

// The cloud item of the task when it lives in the cloud: nothing when signed out, when a local row has
// this id, or when the cloud has no such item.
[[nodiscard]] asio::awaitable<db::Result<std::optional<Json>>> cloud_item(Deps deps, std::string id);

// Makes a task under a new id with `creator` and answers its task JSON. `name` is already trimmed and
// checked; `trigger` and `next_run_at` come from the schedule check. When an account is stored the task
// is moved to the cloud at once; a failed move is logged (task_create_cloud_failed) and the task stays
// local.
[[nodiscard]] asio::awaitable<std::expected<Json, TaskError>> create(Deps deps, std::string name, Json fields,
                                                                     std::string creator, Json trigger,
                                                                     Json next_run_at);

// Replaces the name and the CONFIG document where the task lives (the cloud item under its revision: a
// change made elsewhere meanwhile fails with the conflict). `fields` is the complete set the task is to
// have. With `seen`, a cloud task that is no longer the copy the person saw fails with the conflict and
// nothing is written (`CloudStore::check_seen`); a local task is not checked. Nothing when no such task
// exists.
[[nodiscard]] asio::awaitable<std::expected<std::optional<Json>, TaskError>> update(
    Deps deps, std::string id, std::string name, Json fields, Json trigger, Json next_run_at,
    std::optional<cloud_store::BasedOn> seen = std::nullopt);

// Deletes the task's runs (each marked for the cloud) and the task, local row or else cloud item. True
// when a row or an item was deleted. Stopping runs in progress is the caller's business.
[[nodiscard]] asio::awaitable<std::expected<bool, TaskError>> remove(Deps deps, std::string id);

// How `set_next_run` ended: stored, or left alone because another desktop took the occurrence.
enum class NextRunStored { stored, taken };

// Stores the task's next run (an instant string, or none as JSON null) where the task lives. A local row
// changes only its CONFIG's "next_run_at". A cloud item gets the value and loses "schedule_pending"; when
// its write meets a change made elsewhere, the change is made once more on the cloud's present copy,
// unless that copy's "next_run_at" is no longer `seen` (when given): then another desktop stored the next
// run of this occurrence already, nothing is written and the answer is `taken`. A task that vanished
// meanwhile counts as stored.
[[nodiscard]] asio::awaitable<std::expected<NextRunStored, TaskError>> set_next_run(
    Deps deps, std::string id, std::optional<std::string> next, std::optional<std::string> seen = std::nullopt);

}  // namespace quorvia::tasks
