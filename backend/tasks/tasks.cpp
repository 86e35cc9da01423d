/*
 * Keeps tasks as rows of config_TASK_CONFIG or as items of the cloud store, and gives callers one
 * task JSON for both. Request data is checked by the plain functions first, `config_blob` packs it
 * into the CONFIG text, and `map_task` unpacks it on reading. The coroutines look for a local row
 * before they turn to the cloud, so a local row wins when both exist. Database steps go through
 * `off_loop`, and cloud items are screened by `unreadable` before they are shown as tasks.
 */
#include "backend/tasks/tasks.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>

#include "backend/cloud/account.hpp"
#include "backend/cloud/cloud_store.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "backend/common/try.hpp"
#include "backend/store/outbox.hpp"
#include "backend/tasks/task_runs.hpp"

namespace quorvia::tasks {
namespace {

constexpr std::string_view kModule = "quorvia::tasks";
// `task_row` reads these by position, 0 to 5, so a change of order or number must be made there
// too.
constexpr std::string_view kColumns = "ID, TASK_NAME, CONFIG, CREATOR, CREATED_AT, UPDATED_AT";

const Json& member(const Json& object, std::string_view key) { return json::member_or_null(object, key); }

std::string invalid_value(std::string_view member) { return fmt::format("'{}' has an invalid value.", member); }

std::string text_or_empty(const Json& object, std::string_view key) {
  return json::string_at(object, key).value_or("");
}

Json nullable_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

Json copy_or_null(const Json& object, std::string_view key) {
  const Json* value = json::find(object, key);
  return value != nullptr ? *value : Json();
}

// Reports a storage error whatever the cause. Writes that can collide on a name go through
// `TaskError::from` instead.
TaskError storage(db::DbError error) { return {TaskErrorCode::storage, {}, std::move(error)}; }

db::DbError not_read_back() { return db::DbError{SQLITE_INTERNAL, "the task just written could not be read back"}; }

// Gives the text for the log. The code decides which alternative of `cause` is read; `std::get`
// throws if the two do not match, so a new code needs its own case.
std::string move_failure(const cloud_move::MoveError& error) {
  switch (error.code) {
    case cloud_move::MoveErrorCode::already_in_cloud:
      return std::string(cloud_move::kAlreadyText);
    case cloud_move::MoveErrorCode::nothing_to_move:
      return std::string(cloud_move::kNothingText);
    case cloud_move::MoveErrorCode::cloud:
      return std::get<CloudError>(error.cause).message;
    case cloud_move::MoveErrorCode::storage:
      break;
  }
  return std::get<db::DbError>(error.cause).text();
}

// The text at `key` of `object` within `limit` (bytes, or characters when `chars`); true when absent or not
// a text.
bool text_within(const Json& object, std::string_view key, std::size_t limit, bool chars = false) {
  const Json* value = json::find(object, key);
  if (value == nullptr || !value->is_string()) return true;
  const std::string& text = value->get_ref<const std::string&>();
  // A UTF-8 character takes one to four bytes, so the byte size settles most cases. With a limit
  // of 100 characters, 90 bytes pass and 401 bytes fail without counting; 250 bytes have to be
  // counted.
  if (text.size() <= limit) return true;
  return chars && text.size() <= 4 * limit && text::char_count(text) <= limit;
}

// Bounds the size and nesting of a cloud trigger, not its meaning: an unknown "repeat" passes. A
// trigger that is not an object has no fault here because `map_task` shows it as manual.
std::optional<std::string> trigger_fault(const Json& trigger) {
  if (!trigger.is_object()) return std::nullopt;
  // The largest trigger is the weekly one, with "type", "repeat", "time" and "days".
  if (trigger.size() > 4) return "its trigger has more members than any trigger";
  for (const auto& [key, value] : trigger.items()) {
    if (value.is_string() && value.get_ref<const std::string&>().size() <= kMaxStampBytes) continue;
    if (value.is_number() || value.is_boolean() || value.is_null()) continue;
    if (key == "days" && value.is_array() && value.size() <= 7) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        // Comparing all pairs is cheap, as seven elements make at most 21 comparisons. Earlier
        // elements have already passed the shape test below, so two nested values are never
        // compared with each other.
        for (std::size_t j = 0; j < i; ++j) {
          if (value[i] == value[j]) return "its trigger's days repeat a value";
        }
        if (value[i].is_structured() ||
            (value[i].is_string() && value[i].get_ref<const std::string&>().size() > kMaxStampBytes)) {
          return "its trigger's days hold something other than a day";
        }
      }
      continue;
    }
    return fmt::format("its trigger's '{}' is beyond a trigger's shape", key);
  }
  return std::nullopt;
}

// Whether a cloud task item can be read as a task; one that cannot is logged.
bool readable_item(const Json& item) {
  auto fault = unreadable(item);
  if (!fault) return true;
  const std::string id = json::string_at(item, "item_id").value_or("");
  // An id may itself be the overlong part, so it is replaced by an empty text in the log beyond
  // the stamp limit.
  log::event(log::Level::info, kModule, "task_item_unreadable",
             {{"task", id.size() <= kMaxStampBytes ? id : std::string()}, {"reason", *fault}});
  return false;
}

// The items that can be read as tasks.
std::vector<Json> readable(std::vector<Json> items) {
  std::erase_if(items, [](const Json& item) { return !readable_item(item); });
  return items;
}

// A faulty item becomes no item, so callers treat it like one that was not found.
std::optional<Json> readable(std::optional<Json> item) {
  if (item && !readable_item(*item)) return std::nullopt;
  return item;
}

// Runs `f` (a database step) on the blocking pool.
template <typename F>
auto off_loop(F f) {
  // The steps passed in capture locals by reference. That holds because each caller awaits the
  // result at once, and its coroutine frame keeps those locals alive meanwhile.
  return runtime::blocking(std::move(f));
}

}  // namespace

// Trims before measuring, so surrounding white space does not count toward the limit, which is in
// characters and not bytes. The result is a copy and does not depend on `text`.
std::expected<std::string, std::string> clean_name(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::unexpected(std::string("A task needs a name."));
  if (text::char_count(trimmed) > kMaxName) {
    return std::unexpected(fmt::format("A task name is at most {} characters.", kMaxName));
  }
  return std::string(trimmed);
}

// Stops at the first bad member and names it. Null passes for any key and unknown keys pass as
// well; `fields` later drops those it does not know.
std::expected<void, std::string> check_types(const Json& body) {
  for (const auto& [key, value] : body.items()) {
    if (value.is_null()) continue;
    bool valid = true;
    if (const auto* text = std::ranges::find(kTextLimits, key, &TextLimit::member); text != kTextLimits.end()) {
      valid = value.is_string() && text::char_count(value.get_ref<const std::string&>()) <= text->limit;
    } else if (key == "trigger") {
      valid = value.is_object();
    } else if (key == "browser_access" || key == "browser_devtools") {
      valid = value.is_boolean();
    }
    if (!valid) return std::unexpected(invalid_value(key));
  }
  return {};
}

std::expected<std::string, std::string> new_name(const Json& body) {
  const Json* given = json::find(body, "name");
  // A missing, null or non-text name gets the same sentence as an empty one.
  if (given == nullptr || !given->is_string()) return std::unexpected(std::string("A task needs a name."));
  return clean_name(given->get_ref<const std::string&>());
}

// Absent and null both keep the present name. A given text is cleaned as for a new task, so an
// empty one is refused rather than ignored.
std::expected<std::string, std::string> changed_name(const Json& body, const Json& current) {
  const Json* given = json::find(body, "name");
  if (given != nullptr && given->is_string()) return clean_name(given->get_ref<const std::string&>());
  if (given != nullptr && !given->is_null()) return std::unexpected(invalid_value("name"));
  return json::string_at(current, "name").value_or("");
}

// Starts with every key of `kFields`, taken from `current` or null, and lays the body over it. A
// key missing from the body therefore keeps its value, while an explicit null replaces it and is
// then left out by `config_blob`. `current` is null for a task that does not exist yet.
Json fields(const Json& body, const Json* current) {
  Json out = Json::object();
  for (const auto key : kFields) {
    const Json* now = current != nullptr ? json::find(*current, key) : nullptr;
    out[std::string(key)] = now != nullptr ? *now : Json();
  }
  for (const auto& [key, value] : body.items()) {
    if (std::ranges::find(kFields, key) == kFields.end()) continue;
    out[key] = value.is_string() ? Json(std::string(text::trim(value.get_ref<const std::string&>()))) : value;
  }
  return out;
}

std::expected<std::pair<Json, Json>, std::string> changed_schedule(const Json& body, const Json& current,
                                                                   task_schedule::Instant now) {
  Json trigger = json::member_or_null(current, "trigger");
  const Json* given = json::find(body, "trigger");
  const Json wanted = given == nullptr ? trigger : given->is_null() ? Json{{"type", "manual"}} : *given;
  // An unchanged trigger keeps its due time and is not validated again. A task repeating every 60
  // minutes and due at 10:40 stays due then when renamed at 10:30, and a timer that has already
  // passed does not block the edit. The comparison is made before normalising, so "30" in place of
  // 30 counts as a change and the next run is computed anew.
  if (wanted == trigger) return std::pair{std::move(trigger), json::member_or_null(current, "next_run_at")};
  return task_schedule::scheduled(wanted, now);
}

TaskError TaskError::from(db::DbError error) {
  // A unique violation is taken to be the name. The database error does not carry that name, so it
  // is left empty here and filled in by `named`.
  if (error.unique_violation()) return taken({});
  return {TaskErrorCode::storage, {}, std::move(error)};
}

TaskError named(TaskError error, std::string_view name) {
  if (error.code == TaskErrorCode::name_taken) error.name = std::string(name);
  return error;
}

std::string config_blob(const Json& fields, const Json& trigger, const Json& next_run_at) {
  Json config = Json::object();
  // Leaves out null, empty text and empty objects, which read back as their defaults. False must
  // be kept: `map_task` reads a missing "browser_access" as true, so dropping it would switch
  // access on.
  const auto copy = [&](std::string_view key) {
    const Json* value = json::find(fields, key);
    if (value == nullptr || value->is_null()) return;
    if (value->is_string() && value->get_ref<const std::string&>().empty()) return;
    if (value->is_object() && value->empty()) return;
    config[std::string(key)] = *value;
  };
  copy("prompt");
  copy("description");
  for (const auto key : AGENT_LIKE_FIELDS) copy(key);
  // Written without the filter above, so the stored text holds both schedule members even for a
  // manual task, whose "next_run_at" is null.
  config["trigger"] = trigger.is_object() ? trigger : Json{{"type", "manual"}};
  config["next_run_at"] = next_run_at;
  return json::dump(config);
}

// Keys the row by column name, the same shape as the "data" of a cloud item, so that `map_task`
// can read either. A NULL id or name is an error; the other columns may be NULL.
db::Result<Json> task_row(const db::Stmt& row) {
  auto id = row.text(0);
  auto name = row.text(1);
  if (!id || !name) return std::unexpected(db::DbError{SQLITE_MISMATCH, "a task row has no ID or TASK_NAME"});
  Json out = Json::object();
  out["ID"] = std::move(*id);
  out["TASK_NAME"] = std::move(*name);
  out["CONFIG"] = nullable_text(row.text(2));
  out["CREATOR"] = nullable_text(row.text(3));
  out["CREATED_AT"] = nullable_text(row.text(4));
  out["UPDATED_AT"] = nullable_text(row.text(5));
  return out;
}

// Gives each member a value of the expected kind even when CONFIG lacks it: missing texts become
// "", a missing trigger becomes manual, and a next run that is not a text becomes null.
Json map_task(const Json& row, std::string_view location) {
  const Json config = cloud_store::config_of(row, "CONFIG");
  const Json& trigger = member(config, "trigger");
  const Json& next_run_at = member(config, "next_run_at");
  Json task = Json::object();
  task["id"] = text_or_empty(row, "ID");
  task["name"] = text_or_empty(row, "TASK_NAME");
  task["prompt"] = text_or_empty(config, "prompt");
  task["label"] = text_or_empty(config, "label");
  // The two flags default in opposite directions: anything but false grants browser access, while
  // nothing but true turns the devtools on.
  task["browser_access"] = member(config, "browser_access") != Json(false);
  task["browser"] = text_or_empty(config, "browser");
  task["browser_devtools"] = member(config, "browser_devtools") == Json(true);
  task["chat_model"] = text_or_empty(config, "chat_model");
  task["description"] = text_or_empty(config, "description");
  task["trigger"] = trigger.is_object() ? trigger : Json{{"type", "manual"}};
  task["next_run_at"] = next_run_at.is_string() ? next_run_at : Json();
  task["schedule_pending"] = member(config, "schedule_pending") == Json(true);
  task["creator"] = copy_or_null(row, "CREATOR");
  task["created_at"] = copy_or_null(row, "CREATED_AT");
  task["updated_at"] = copy_or_null(row, "UPDATED_AT");
  task["location"] = location;
  return task;
}

Json map_item(const Json& item) {
  Json task = map_task(member(item, "data"), kCloud);
  const auto revision = cloud_configs::revision_of(json::find(item, "revision"));
  // Cloud tasks carry this member, null when no revision can be read; local tasks do not have it
  // at all.
  task["revision"] = revision ? Json(*revision) : Json();
  return task;
}

// Answers the first fault found, or nothing. Cheap checks on the row's own members come first,
// then the size of CONFIG, and only then its parsed content. An item whose "data" is not an object
// is not judged here.
std::optional<std::string> unreadable(const Json& item) {
  const Json* data = json::find(item, "data");
  if (data == nullptr || !data->is_object()) return std::nullopt;
  if (!text_within(*data, "ID", kMaxStampBytes)) return "its id is longer than a task id";
  if (!text_within(*data, "TASK_NAME", kMaxName, true)) return "its name is longer than a task name";
  for (const auto key : {"CREATOR", "CREATED_AT", "UPDATED_AT"}) {
    const Json& value = member(*data, key);
    // The type needs its own test because `text_within` lets values that are not texts pass.
    if (!value.is_null() && !value.is_string()) return fmt::format("its {} is not a text", key);
  }
  if (!text_within(*data, "CREATOR", kMaxName, true)) return "its CREATOR is longer than a name";
  for (const auto key : {"CREATED_AT", "UPDATED_AT"}) {
    if (!text_within(*data, key, kMaxStampBytes)) return fmt::format("its {} is longer than a time", key);
  }
  const Json& raw = member(*data, "CONFIG");
  // Measured before it is parsed, so that an oversized document costs no more than its text.
  const std::size_t size = raw.is_string()   ? raw.get_ref<const std::string&>().size()
                           : raw.is_object() ? json::dump(raw).size()
                                             : 0;
  if (size > kMaxConfigBytes) return "its CONFIG is larger than any task's";
  const Json config = cloud_store::config_of(*data, "CONFIG");
  for (const auto& [key, limit] : kTextLimits) {
    if (!text_within(config, key, limit, true)) return fmt::format("its '{}' is longer than {} characters", key, limit);
  }
  if (!text_within(config, "next_run_at", kMaxStampBytes)) return "its next run is longer than a time";
  return trigger_fault(member(config, "trigger"));
}

// Copies the members that are present and adds no defaults. It expects the task JSON, where these
// settings are top-level members, not a row with its CONFIG text.
Json as_agent_config(const Json& task) {
  Json out = Json::object();
  for (const auto key : AGENT_LIKE_FIELDS) {
    if (const Json* value = json::find(task, key)) out[std::string(key)] = *value;
  }
  return out;
}

// An absent row is a success holding nothing, so callers can tell "not here, try the cloud" from a
// database that failed.
db::Result<std::optional<Json>> local_task(db::Db& db, std::string_view id) {
  return db.with([&](db::Conn& conn) -> db::Result<std::optional<Json>> {
    auto stmt = QV_TRY(conn.prepare(fmt::format("SELECT {} FROM config_TASK_CONFIG WHERE ID = ?", kColumns)));
    stmt.bind(1, id);
    if (!QV_TRY(stmt.step())) return std::optional<Json>();
    return std::optional<Json>(QV_TRY(task_row(stmt)));
  });
}

asio::awaitable<db::Result<std::optional<Json>>> get(Deps deps, std::string id) {
  auto row = co_await off_loop([&] { return local_task(*deps.db, id); });
  if (!row) co_return std::unexpected(std::move(row).error());
  if (*row) co_return std::optional<Json>(map_task(**row, kLocal));
  // Reached only without a local row. An unreadable item gives the same answer as a missing one.
  auto item = readable(co_await deps.store->find(std::string(kKind), id, std::nullopt));
  if (!item) co_return std::optional<Json>();
  co_return std::optional<Json>(map_item(*item));
}

asio::awaitable<db::Result<std::vector<Json>>> list(Deps deps) {
  auto rows = co_await off_loop([&]() -> db::Result<std::vector<Json>> {
    return deps.db->with([](db::Conn& conn) -> db::Result<std::vector<Json>> {
      auto stmt = QV_TRY(conn.prepare(fmt::format("SELECT {} FROM config_TASK_CONFIG ORDER BY TASK_NAME", kColumns)));
      std::vector<Json> out;
      while (QV_TRY(stmt.step())) out.push_back(map_task(QV_TRY(task_row(stmt)), kLocal));
      return out;
    });
  });
  if (!rows) co_return std::unexpected(std::move(rows).error());
  std::vector<Json> all = std::move(*rows);
  for (const auto& item : readable(co_await deps.store->items(std::string(kKind)))) {
    all.push_back(map_item(item));
  }
  // The SQL order covers local rows alone, so the joined list is sorted again, by the bytes of the
  // name. The sort is stable: a local task stays ahead of a cloud task with the same name.
  // `map_task` sets "name" as a text in every entry, which the comparison relies on.
  std::ranges::stable_sort(all, [](const Json& a, const Json& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  co_return all;
}

// Asks the cloud store only; a clash between local rows shows up as a unique violation when the
// row is written. `own_id` lets a task keep its own name during an update, and is empty for a new
// task.
asio::awaitable<bool> name_taken(std::shared_ptr<cloud_store::CloudStore> store, std::string name,
                                 std::optional<std::string> own_id) {
  auto item = co_await store->find(std::string(kKind), std::nullopt, std::move(name));
  if (!item) co_return false;
  co_return json::string_at(*item, "item_id") != own_id;
}

// Holds an item only when the task has to be handled in the cloud. Nothing means the local path
// applies: the store is off, a local row exists, or no readable item was found.
asio::awaitable<db::Result<std::optional<Json>>> cloud_item(Deps deps, std::string id) {
  if (!deps.store->enabled()) co_return std::optional<Json>();
  auto row = co_await off_loop([&] { return local_task(*deps.db, id); });
  if (!row) co_return std::unexpected(std::move(row).error());
  if (*row) co_return std::optional<Json>();
  co_return readable(co_await deps.store->find(std::string(kKind), std::move(id), std::nullopt));
}

// Inserts locally first and then moves the task to the cloud if an account is stored. The task
// thus exists before any cloud call can fail, and a failed move is logged while the creation still
// succeeds.
asio::awaitable<std::expected<Json, TaskError>> create(Deps deps, std::string name, Json fields, std::string creator,
                                                       Json trigger, Json next_run_at) {
  if (co_await name_taken(deps.store, name, std::nullopt)) co_return std::unexpected(TaskError::taken(name));
  const std::string id = db::new_id();
  const std::string config = config_blob(fields, trigger, next_run_at);
  auto inserted = co_await off_loop([&] {
    return deps.db->with([&](db::Conn& conn) {
      return conn.run(
          "INSERT INTO config_TASK_CONFIG (ID, TASK_NAME, CONFIG, CREATOR, CREATED_AT, UPDATED_AT) "
          "VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
          id, name, config, creator);
    });
  });
  if (!inserted) co_return std::unexpected(named(TaskError::from(std::move(inserted).error()), name));

  auto account = co_await off_loop([&] { return account::stored_in(*deps.db); });
  // The outer test covers a failed read, the inner one the absence of an account; either way the
  // task stays local.
  if (account && *account) {
    auto moved = co_await cloud_move::move_item(deps, id);
    if (!moved) {
      log::event(log::Level::info, kModule, "task_create_cloud_failed", {{"error", move_failure(moved.error())}});
    }
  }

  // Read again through `get` because the task may now live in either place, and the database has
  // set its times.
  auto task = co_await get(deps, id);
  if (!task) co_return std::unexpected(storage(std::move(task).error()));
  if (!*task) co_return std::unexpected(storage(not_read_back()));
  co_return std::move(**task);
}

asio::awaitable<std::expected<std::optional<Json>, TaskError>> update(Deps deps, std::string id, std::string name,
                                                                      Json fields, Json trigger, Json next_run_at,
                                                                      std::optional<cloud_store::BasedOn> seen) {
  if (co_await name_taken(deps.store, name, id)) co_return std::unexpected(TaskError::taken(name));
  const std::string config = config_blob(fields, trigger, next_run_at);

  if (deps.store->enabled()) {
    auto row = co_await off_loop([&] { return local_task(*deps.db, id); });
    if (!row) co_return std::unexpected(storage(std::move(row).error()));
    // With a local row present, control falls through to the local update below. The same happens
    // when the cloud has no such item; that update then matches no row and the answer is nothing.
    if (!*row) {
      if (auto item = co_await deps.store->find(std::string(kKind), id, std::nullopt)) {
        // The caller's `seen` is checked against the item just found, before anything is written,
        // so an edit based on another state is refused.
        if (auto same = deps.store->check_seen(&*item, seen); !same) {
          co_return std::unexpected(TaskError::from(std::move(same).error()));
        }
        cloud_store::Fields changed = {{"TASK_NAME", name}, {"CONFIG", config}};
        auto written = co_await deps.store->update_row(std::move(*item), std::move(changed), name);
        if (!written) co_return std::unexpected(TaskError::from(std::move(written).error()));
        auto task = co_await get(deps, id);
        if (!task) co_return std::unexpected(storage(std::move(task).error()));
        co_return std::move(*task);
      }
    }
  }

  // The row count is taken inside the same `with` as the update, before another statement on the
  // connection can replace it. SQLite counts matched rows even when the values stay the same, so
  // zero means the id does not exist.
  auto changed = co_await off_loop([&]() -> db::Result<std::int64_t> {
    return deps.db->with([&](db::Conn& conn) -> db::Result<std::int64_t> {
      QV_TRY_VOID(conn.run(
          "UPDATE config_TASK_CONFIG SET TASK_NAME = ?, CONFIG = ?, UPDATED_AT = CURRENT_TIMESTAMP WHERE ID = ?", name,
          config, id));
      return conn.changes();
    });
  });
  if (!changed) co_return std::unexpected(named(TaskError::from(std::move(changed).error()), name));
  if (*changed == 0) co_return std::optional<Json>();
  auto task = co_await get(deps, id);
  if (!task) co_return std::unexpected(storage(std::move(task).error()));
  co_return std::move(*task);
}

asio::awaitable<std::expected<bool, TaskError>> remove(Deps deps, std::string id) {
  auto deleted = co_await off_loop([&]() -> db::Result<std::int64_t> {
    // The run ids are collected before the rows go, because the marks made afterwards need them
    // and could no longer look them up.
    const auto runs = QV_TRY(run_ids(*deps.db, RunFilter::task, id));
    const std::int64_t rows = QV_TRY(deps.db->with([&](db::Conn& conn) -> db::Result<std::int64_t> {
      QV_TRY_VOID(conn.run("DELETE FROM config_TASK_RUNS WHERE TASK_ID = ?", id));
      // The task is deleted last so that `changes` counts the task and not its runs. Local runs of
      // a cloud task are deleted here as well; the count is then 0 and the cloud part follows.
      QV_TRY_VOID(conn.run("DELETE FROM config_TASK_CONFIG WHERE ID = ?", id));
      return conn.changes();
    }));
    for (const auto& run : runs) QV_TRY_VOID(outbox::mark_entry(*deps.db, kRunsTable, run));
    return rows;
  });
  if (!deleted) co_return std::unexpected(storage(std::move(deleted).error()));
  if (*deleted > 0) co_return true;

  // The item is not passed through `readable`, so a task too malformed to be listed can still be
  // removed.
  auto item = co_await deps.store->find(std::string(kKind), id, std::nullopt);
  if (!item) co_return false;
  auto removed = co_await deps.store->remove(std::string(kKind), std::move(id));
  if (!removed) co_return std::unexpected(TaskError::from(std::move(removed).error()));
  co_return true;
}

// Stores the due time wherever the task lives. For a cloud task it tries once, and after a
// conflict once more on the present copy; `seen` is consulted only in that second round and never
// for a local row.
asio::awaitable<std::expected<NextRunStored, TaskError>> set_next_run(Deps deps, std::string id,
                                                                      std::optional<std::string> next,
                                                                      std::optional<std::string> seen) {
  auto item = co_await cloud_item(deps, id);
  if (!item) co_return std::unexpected(TaskError::from(std::move(item).error()));
  if (!*item) {
    auto stored = co_await off_loop([&] {
      return deps.db->with([&](db::Conn& conn) {
        // `json_set` replaces this one member inside the stored text, so the other settings need
        // not be read and written back. No row count is taken, so an unknown id also answers
        // `stored`.
        return conn.run("UPDATE config_TASK_CONFIG SET CONFIG = json_set(CONFIG, '$.next_run_at', ?) WHERE ID = ?",
                        next, id);
      });
    });
    if (!stored) co_return std::unexpected(TaskError::from(std::move(stored).error()));
    co_return NextRunStored::stored;
  }
  // Builds the new CONFIG from the item it is given, not from the first one read. The second
  // attempt therefore keeps settings that another computer changed in between.
  const auto change = [&next](const Json& found) {
    Json config = cloud_store::config_of(json::member_or_null(found, "data"), "CONFIG");
    config["next_run_at"] = next ? Json(*next) : Json();
    json::remove(config, "schedule_pending");
    return cloud_store::Fields{{"CONFIG", Json(json::dump(config))}};
  };
  auto first = co_await deps.store->update_row(**item, change(**item), std::nullopt);
  if (first) co_return NextRunStored::stored;
  if (first.error().code != CloudErrorCode::conflict)
    co_return std::unexpected(TaskError::from(std::move(first).error()));
  // The conflict dropped the cache, so this finds the cloud's present copy.
  auto fresh = readable(co_await deps.store->find(std::string(kKind), id, std::nullopt));
  // The item has gone or can no longer be read, so there is nothing left to write and the call
  // ends without an error.
  if (!fresh) co_return NextRunStored::stored;
  if (seen) {
    const Json config = cloud_store::config_of(json::member_or_null(*fresh, "data"), "CONFIG");
    // Tells an unrelated edit from a run already claimed elsewhere. If `seen` is 09:00 and the
    // cloud still says 09:00, something else was changed and the write is repeated; if it now says
    // 10:00, the answer is `taken`. The texts are compared as written, not as instants.
    if (json::member_or_null(config, "next_run_at") != Json(*seen)) co_return NextRunStored::taken;
  }
  // There is no third attempt: another conflict here goes back to the caller as an error.
  auto second = co_await deps.store->update_row(*fresh, change(*fresh), std::nullopt);
  if (!second) co_return std::unexpected(TaskError::from(std::move(second).error()));
  co_return NextRunStored::stored;
}

}  // namespace quorvia::tasks
