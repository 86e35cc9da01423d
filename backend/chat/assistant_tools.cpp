/*
 * Offers the assistant's task, reminder and thread tools to a model and runs the calls it makes.
 * `tools_for` filters a catalogue that is loaded once, and `call` checks a call's arguments
 * against the tool's definition and dispatches by name. A handler gives an `Answer`, either JSON
 * or a sentence, and `call` turns a sentence into an output marked as an error. Task handlers are
 * coroutines over a task store that may reach the cloud. Reminder work and the lookup of a task's
 * last run block on the database, so they run on the pool, while the two thread tools only check
 * their argument and answer.
 */
#include "backend/chat/assistant_tools.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "backend/chat/tool_runner.hpp"
#include "backend/cloud/cloud_store.hpp"
#include "backend/common/data.hpp"
#include "backend/common/json.hpp"
#include "backend/common/local_time.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "backend/core/usage.hpp"
#include "backend/home/categories.hpp"
#include "backend/home/reminders.hpp"
#include "backend/tasks/task_runs.hpp"
#include "backend/tasks/tasks.hpp"

namespace quorvia::assistant_tools {
namespace {

constexpr std::string_view kModule = "quorvia::assistant_tools";
constexpr std::string_view kDbText = "The database could not be read or written.";
constexpr std::string_view kNoStore = "The tool needs the local database, which this turn does not have.";

constexpr std::string_view kSavedInCloud =
    "Saved in Quorvia Cloud. Before it can run, the person picks its AI model on the task's Run tab.";
constexpr std::string_view kSavedLocally =
    "Saved on this computer only (Quorvia Cloud could not be reached). Before it can run, the person picks its "
    "AI model on the task's Run tab; they can sync it to Quorvia Cloud from its page.";

// These two depend on a surface with threads, and they are the only ones left when `own_agent` is
// false.
bool is_thread_tool(std::string_view name) { return name == kAsk || name == kReact; }

// A text argument: the string, or "" for anything else.
std::string text_of(const Json& arguments, std::string_view key) {
  return json::string_at(arguments, key).value_or("");
}

// Copies the sentence, so a temporary such as a freshly formatted text may be passed.
std::unexpected<std::string> refuse(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

// The newest run's status of a task, or null; the database's own text on a failure.
std::expected<Json, std::string> last_run(db::Db& db, const Json& task) {
  // One run is enough, since the list is taken to start with the newest. The read blocks, so both
  // callers run it on the pool.
  auto runs = tasks::list_runs(db, json::string_at(task, "id").value_or(""), 1);
  if (!runs) return std::unexpected(runs.error().text());
  if (runs->empty()) return Json(nullptr);
  return json::member_or_null(runs->front(), "status");
}

// A message without a list of tool calls, such as a person's, simply counts as no reaction.
bool called_react(const Json& message) {
  const Json* calls = json::find(message, "tool_calls");
  if (calls == nullptr || !calls->is_array()) return false;
  return std::any_of(calls->begin(), calls->end(),
                     [](const Json& call) { return json::string_at(call, "name") == kReact; });
}

// Walks back from the newest message. The window counts messages of every role, not turns, so long
// tool exchanges push an old reaction out of it sooner.
bool reacted_lately(const Json& messages) {
  if (!messages.is_array()) return false;
  std::size_t seen = 0;
  for (auto it = messages.rbegin(); it != messages.rend() && seen < kReactWindow; ++it, ++seen) {
    if (called_react(*it)) return true;
  }
  return false;
}

// At least one character outside ASCII, at most 16 characters, and no ASCII letter, digit or white space.
bool is_one_emoji(std::string_view text) {
  // More than one character is allowed because one picture can be several: a thumb with a skin
  // tone is 2, three people joined into a family are 5. ASCII punctuation alone fails for want of
  // a character beyond ASCII, and a keycap such as 1️⃣ fails on its digit.
  bool beyond_ascii = false;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    // `next_scalar` moves `i` past the character it reads, which is why the loop has no step of
    // its own.
    const char32_t c = text::next_scalar(text, i);
    ++count;
    if (c >= 0x80) beyond_ascii = true;
    const bool letter_or_digit = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    if (letter_or_digit || text::is_white_space(c)) return false;
  }
  return beyond_ascii && count <= kMaxEmoji;
}

// "Monday 2030-01-07 09:00" in the zone.
std::string due_local(task_schedule::Instant due, std::string_view zone) {
  // An empty zone means this computer's.
  const auto wall = local_time::wall_time(std::chrono::time_point_cast<std::chrono::system_clock::duration>(due),
                                          zone.empty() ? local_time::system_zone() : std::string(zone));
  // Splits the wall time at midnight: Monday 09:00 gives that day's date and a remainder of 9
  // hours, which `time` breaks into hours and minutes.
  const auto day = std::chrono::floor<std::chrono::days>(wall.time);
  const std::chrono::weekday weekday{day};
  // Must start with Sunday, because `c_encoding` gives 0 for Sunday and 1 for Monday.
  constexpr std::string_view kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{wall.time - day};
  return fmt::format("{} {:04}-{:02}-{:02} {:02}:{:02}", kDays[weekday.c_encoding()], static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count());
}

// "in_minutes" as a whole number of minutes within the limit.
std::optional<std::int64_t> minutes_of(const Json& value) {
  // Unsigned values come first because `is_number_integer` is true for them as well. Comparing as
  // unsigned keeps a huge number from turning negative or wrapping into the range.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n >= 1 && n <= static_cast<std::uint64_t>(kMaxMinutes)) return static_cast<std::int64_t>(n);
    return std::nullopt;
  }
  // Signed values end up here, so -5 is refused by the range. A fraction, and also 30.0, is no
  // integer and falls through to nothing.
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 1 && n <= kMaxMinutes) return n;
  }
  return std::nullopt;
}

std::string no_task(const std::string& id) {
  return fmt::format("There is no task '{}'. Use task_list for the ids.", id);
}

// Blocking store work goes to the pool; the answer comes back on the caller's executor.
template <typename F>
asio::awaitable<Answer> on_pool(F f) {
  co_return co_await runtime::blocking(std::move(f));
}

}  // namespace

const Catalog& catalog() {
  // Loaded by the first caller and kept until the program ends; the language makes this
  // initialisation safe across threads.
  static const Catalog loaded{tools::embedded_catalog("assistant_tools.json")};
  return loaded;
}

const tools::ToolDef* find(std::string_view name) { return tools::find_in(catalog().tools, name); }

// Keeps the catalogue's order. On a surface without threads, the person's own agent gets the task
// and reminder tools and another agent gets nothing. The messages matter only for the reaction
// tool, which is held back after a recent use.
std::vector<tools::ToolDef> tools_for(bool own_agent, std::string_view surface, const Json& messages) {
  const bool reacted = reacted_lately(messages);
  const bool threads = usage::has_threads(surface);
  std::vector<tools::ToolDef> out;
  for (const auto& def : catalog().tools) {
    if (!own_agent && !is_thread_tool(def.name)) continue;
    if (is_thread_tool(def.name) && !threads) continue;
    if (def.name == kReact && reacted) continue;
    out.push_back(def);
  }
  return out;
}

// The JSON text goes through `truncate`, so a long list can reach the model shortened.
tools::ToolOutput ok(const Json& value) { return tools::ToolOutput{tools::truncate(json::dump(value)), {}, false}; }

// What the model sees of a task. The stored "prompt" is called "plan" here, as in the tools'
// arguments, and a member the task lacks appears as null.
Json brief(const Json& task) {
  Json out = Json::object();
  out["id"] = json::member_or_null(task, "id");
  out["name"] = json::member_or_null(task, "name");
  out["plan"] = json::member_or_null(task, "prompt");
  out["trigger"] = json::member_or_null(task, "trigger");
  out["next_run_at"] = json::member_or_null(task, "next_run_at");
  out["location"] = json::member_or_null(task, "location");
  return out;
}

// Keeps "not given" apart from "given but blank": `task_update` leaves the stored prompt alone for
// the first and empties it for the second. A value that is no string counts as not given.
std::expected<std::optional<std::string>, std::string> plan_of(const Json& arguments) {
  auto plan = json::string_at(arguments, "plan");
  if (!plan) return std::optional<std::string>();
  // Measured before trimming, so surrounding white space counts towards the limit.
  if (text::char_count(*plan) > kMaxPlan) return refuse(fmt::format("A plan is at most {} characters.", kMaxPlan));
  return std::optional<std::string>(std::string(text::trim(*plan)));
}

// The cloud's text is passed on to the model, while the database's own text goes to the log and
// the model gets a general sentence.
std::string task_error(const tasks::TaskError& error) {
  if (error.code == tasks::TaskErrorCode::name_taken) {
    return fmt::format("A task named '{}' already exists. Choose another name.", error.name);
  }
  if (const auto* cloud = std::get_if<CloudError>(&error.cause)) return cloud->text();
  if (const auto* db = std::get_if<db::DbError>(&error.cause)) {
    log::event(log::Level::error, kModule, "db_error", {{"error", db->text()}});
  }
  return std::string(kDbText);
}

asio::awaitable<Answer> task_list(const chat::TurnDeps& deps) {
  auto store = chat::task_store(deps);
  if (!store) co_return refuse(kNoStore);
  auto listed = co_await tasks::list(*store);
  if (!listed) {
    log::event(log::Level::error, kModule, "db_error", {{"error", listed.error().text()}});
    co_return refuse(kDbText);
  }
  // Dereferenced without a check, so this relies on `task_store` giving no store when the turn has
  // no database.
  db::Db& db = *deps.db;
  // Named first: g++ 12 destroys a temporary argument inside a co_await twice.
  auto briefs_of = [&db, found = std::move(*listed)]() -> Answer {
    Json briefs = Json::array();
    for (const auto& task : found) {
      auto status = last_run(db, task);
      // One failed lookup fails the whole list, so the model never gets a list with statuses
      // silently left out.
      if (!status) return std::unexpected(std::move(status).error());
      Json entry = brief(task);
      entry["last_run"] = std::move(*status);
      briefs.push_back(std::move(entry));
    }
    Json out = Json::object();
    out["tasks"] = std::move(briefs);
    return out;
  };
  co_return co_await on_pool(std::move(briefs_of));
}

asio::awaitable<Answer> task_create(const chat::TurnDeps& deps, Json arguments) {
  // The name, the plan and the trigger are checked before the store is touched, so a refused call
  // leaves nothing behind. The first problem found is the one reported.
  auto name = tasks::clean_name(text_of(arguments, "name"));
  if (!name) co_return std::unexpected(std::move(name).error());
  auto plan = plan_of(arguments);
  if (!plan) co_return std::unexpected(std::move(plan).error());
  // On success this is a pair: the trigger to store, then the time of the next run.
  auto schedule =
      task_schedule::scheduled(json::member_or_null(arguments, "trigger"), std::chrono::system_clock::now());
  if (!schedule) co_return std::unexpected(std::move(schedule).error());
  auto store = chat::task_store(deps);
  if (!store) co_return refuse(kNoStore);

  Json fields = Json::object();
  fields["prompt"] = plan->value_or("");
  auto created = co_await tasks::create(*store, *name, std::move(fields), std::string(tasks::kOwnerAddress),
                                        std::move(schedule->first), std::move(schedule->second));
  // `named` adds the name to the error, which `task_error` needs for its sentence about a name
  // already taken.
  if (!created) co_return std::unexpected(task_error(tasks::named(created.error(), *name)));

  // Has to follow the creation, since it needs the new task's id.
  categories::place_last(*deps.db, "tasks", json::string_at(*created, "id").value_or(""), std::nullopt, "i");
  if (deps.usage != nullptr) deps.usage->track("Task Created", Json::object({{"source", "assistant"}}));
  Json out = Json::object();
  out["created"] = brief(*created);
  // The created task says where it ended up, and the note follows that, so the model does not
  // promise a cloud copy of a task saved only on this computer.
  out["note"] = std::string(json::string_at(*created, "location") == tasks::kCloud ? kSavedInCloud : kSavedLocally);
  co_return out;
}

// The task that the call's "task_id" names, with the store that holds it; the refusal when there is none.
struct NamedTask {
  tasks::Deps store;
  std::string id;
  Json task;
};
asio::awaitable<std::expected<NamedTask, std::string>> named_task(const chat::TurnDeps& deps, const Json& arguments) {
  auto store = chat::task_store(deps);
  if (!store) co_return refuse(kNoStore);
  // A missing id becomes an empty string and is looked up like any other.
  std::string id = text_of(arguments, "task_id");
  auto found = co_await tasks::get(*store, id);
  if (!found) {
    log::event(log::Level::error, kModule, "db_error", {{"error", found.error().text()}});
    co_return refuse(kDbText);
  }
  // The outer result failing means the store could not be read; an empty inner one means no task
  // has this id.
  if (!*found) co_return std::unexpected(no_task(id));
  co_return NamedTask{std::move(*store), std::move(id), std::move(**found)};
}

asio::awaitable<Answer> task_update(const chat::TurnDeps& deps, Json arguments) {
  auto named = co_await named_task(deps, arguments);
  if (!named) co_return std::unexpected(std::move(named).error());
  const auto& [store, id, task] = *named;

  // Starts from the stored name, which is sent again when the call gives none.
  std::string name = json::string_at(task, "name").value_or("");
  if (auto given = json::string_at(arguments, "name")) {
    auto cleaned = tasks::clean_name(*given);
    if (!cleaned) co_return std::unexpected(std::move(cleaned).error());
    name = std::move(*cleaned);
  }
  Json fields = Json::object();
  // These fields are sent again with their stored values, so a call that gives only a name carries
  // the rest along unchanged.
  for (std::string_view key :
       {"prompt", "description", "label", "browser_access", "browser", "browser_devtools", "chat_model"}) {
    fields[std::string(key)] = json::member_or_null(task, key);
  }
  auto plan = plan_of(arguments);
  if (!plan) co_return std::unexpected(std::move(plan).error());
  // Only the outer optional is tested, so an empty plan counts as given and clears the prompt.
  if (*plan) fields["prompt"] = **plan;

  // The trigger and its next run time are replaced together or not at all. Without a new trigger
  // the stored time is kept and not worked out again, and a null trigger counts as not given, so
  // it does not remove the schedule.
  Json trigger = json::member_or_null(task, "trigger");
  Json next_run_at = json::member_or_null(task, "next_run_at");
  if (const Json& given = json::member_or_null(arguments, "trigger"); !given.is_null()) {
    auto schedule = task_schedule::scheduled(given, std::chrono::system_clock::now());
    if (!schedule) co_return std::unexpected(std::move(schedule).error());
    trigger = std::move(schedule->first);
    next_run_at = std::move(schedule->second);
  }

  auto updated = co_await tasks::update(store, id, name, std::move(fields), std::move(trigger), std::move(next_run_at));
  if (!updated) co_return std::unexpected(task_error(tasks::named(updated.error(), name)));
  // The task was there when it was looked up; an empty result means it disappeared before the
  // update.
  if (!*updated) co_return refuse("The task is gone.");
  Json out = Json::object();
  out["updated"] = brief(**updated);
  co_return out;
}

asio::awaitable<Answer> task_delete(const chat::TurnDeps& deps, Json arguments) {
  auto named = co_await named_task(deps, arguments);
  if (!named) co_return std::unexpected(std::move(named).error());
  const auto& [store, id, task] = *named;

  db::Db& db = *deps.db;
  auto newest = [&db, &task = task] { return last_run(db, task); };  // clang 14 cannot capture a structured binding
  auto status = co_await runtime::blocking(std::move(newest));
  if (!status) co_return std::unexpected(std::move(status).error());
  // Only the newest run counts. A task that has never run has a null status, which does not equal
  // the text, so it can be deleted.
  if (*status == "running") {
    co_return refuse("This task is running. The person can stop it on its Run tab; then it can be deleted.");
  }
  auto removed = co_await tasks::remove(store, id);
  if (!removed) co_return std::unexpected(task_error(removed.error()));
  Json out = Json::object();
  // The name comes from the copy read before the removal.
  out["deleted"] = json::member_or_null(task, "name");
  co_return out;
}

Answer ask(const Json& arguments) {
  const std::string given = text_of(arguments, "question");
  // A view into `given`, which must outlive it. Trimming comes before counting, so white space
  // alone is refused as empty and "  Which day?  " counts as 10 characters.
  const std::string_view question = text::trim(given);
  const std::size_t length = text::char_count(question);
  if (length == 0 || length > kMaxQuestion) return refuse("Ask a question of 1 to 2000 characters.");
  Json out = Json::object();
  out["asked"] = true;
  // Written for the model: the reply comes in a later message, so waiting for it within this turn
  // would be pointless.
  out["note"] =
      "Posted in the thread of the person's message. Their answer will come as a reply there; end your "
      "turn now.";
  return out;
}

Answer react(const Json& arguments) {
  const std::string given = text_of(arguments, "emoji");
  // `is_one_emoji` refuses white space, so " 🎉 " passes only because it is trimmed first, while "🎉
  // 🎉" is refused.
  const std::string_view emoji = text::trim(given);
  if (!is_one_emoji(emoji)) return refuse("Give one emoji, like 👍 or 🎉.");
  Json out = Json::object();
  out["reacted"] = std::string(emoji);
  out["note"] = "Added to the person's message. Now answer as usual.";
  return out;
}

// The current time is a parameter, so the sum for "in_minutes" and the test for a past time use
// the same instant.
Answer reminder_create(db::Db& db, const Json& arguments, task_schedule::Instant now, std::string_view zone) {
  const std::string given = text_of(arguments, "text");
  const std::string_view text = text::trim(given);
  const std::size_t length = text::char_count(text);
  if (length == 0 || length > kMaxReminder) return refuse("A reminder needs a text of 1 to 2000 characters.");

  const Json& at = json::member_or_null(arguments, "at");
  const Json& in_minutes = json::member_or_null(arguments, "in_minutes");
  // Equal flags cover both wrong cases: neither given, where both are null, and both given, where
  // neither is. An explicit null counts as not given.
  if (at.is_null() == in_minutes.is_null()) return refuse("Give either 'at' or 'in_minutes', not both.");
  task_schedule::Instant due;
  if (!at.is_null()) {
    auto read = task_schedule::parse_instant(at, zone);
    if (!read) return refuse("Give 'at' as this computer's local time: YYYY-MM-DDTHH:MM.");
    due = *read;
  } else {
    auto minutes = minutes_of(in_minutes);
    if (!minutes) return refuse("'in_minutes' is a whole number from 1 to 525600.");
    // At 09:00, a value of 90 gives 10:30.
    due = now + std::chrono::minutes(*minutes);
  }
  // Only "at" can fail here, since "in_minutes" is at least 1. A time equal to now is refused too.
  if (due <= now) return refuse("That time has already passed. Choose a later one.");

  auto pending = reminders::pending_count(db);
  if (!pending) return std::unexpected(pending.error().text());
  // Tested before the new reminder is added: with a limit of 200, 199 pending ones leave room for
  // one more.
  if (*pending >= kMaxPending) return refuse("There are already 200 reminders to come. Cancel some first.");
  auto created = reminders::create(db, text, due);
  if (!created) return std::unexpected(created.error().text());

  Json out = Json::object();
  out["reminder"] = std::move(*created);
  // Gives the model the weekday and wall time to repeat to the person, which a call with
  // "in_minutes" never stated.
  out["due_local"] = due_local(due, zone);
  out["note"] = "Posted in the person's Chat on Home when due, while Quorvia is open.";
  return out;
}

Answer reminder_list(db::Db& db) {
  auto upcoming = reminders::upcoming(db);
  if (!upcoming) return std::unexpected(upcoming.error().text());
  Json out = Json::object();
  out["reminders"] = std::move(*upcoming);
  return out;
}

Answer reminder_cancel(db::Db& db, const Json& arguments) {
  const std::string id = text_of(arguments, "reminder_id");
  auto cancelled = reminders::cancel(db, id);
  if (!cancelled) return std::unexpected(cancelled.error().text());
  // False when the id is unknown and equally when the reminder is no longer to come.
  if (!*cancelled) {
    return std::unexpected(fmt::format("There is no reminder '{}' still to come. Use reminder_list for the ids.", id));
  }
  Json out = Json::object();
  out["cancelled"] = id;
  return out;
}

asio::awaitable<tools::ToolOutput> call(const chat::TurnDeps& deps, std::string name, Json arguments) {
  const tools::ToolDef* def = find(name);
  if (def == nullptr) co_return tools::ToolOutput{fmt::format("Unknown tool '{}'.", name), {}, true};
  // The handlers get the checked arguments this returns, not the ones the model sent.
  auto checked = tools::prepare_args(*def, arguments);
  if (!checked) co_return tools::ToolOutput{std::move(checked).error(), {}, true};
  Json args = std::move(*checked);

  Answer answer;
  if (name == "task_list") {
    answer = co_await task_list(deps);
  } else if (name == "task_create") {
    answer = co_await task_create(deps, std::move(args));
  } else if (name == "task_update") {
    answer = co_await task_update(deps, std::move(args));
  } else if (name == "task_delete") {
    answer = co_await task_delete(deps, std::move(args));
  } else if (name == kAsk) {
    answer = ask(args);
  } else if (name == kReact) {
    answer = react(args);
  } else if (deps.db == nullptr) {
    // Only the reminder tools get this far. The task handlers look for their store themselves, and
    // the two thread tools need none.
    answer = refuse(kNoStore);
  } else {
    db::Db& db = *deps.db;
    // Read before the work is queued, so waiting for a free thread does not push an "in_minutes"
    // reminder later.
    const auto now = std::chrono::system_clock::now();
    // Captures by reference the name and arguments held in this coroutine's frame, which stays
    // alive while it waits for the pool.
    auto job = [&db, &name, &args, now]() -> Answer {
      if (name == "reminder_create") return reminder_create(db, args, now);
      if (name == "reminder_list") return reminder_list(db);
      // Whatever name is left is treated as a cancellation, so a tool added to the catalogue needs
      // its own branch before this line.
      return reminder_cancel(db, args);
    };
    answer = co_await on_pool(std::move(job));
  }
  // The refusal becomes the tool's output, marked as an error, so the model can read the sentence
  // and correct its call.
  if (!answer) co_return tools::ToolOutput{std::move(answer).error(), {}, true};
  co_return ok(*answer);
}

}  // namespace quorvia::assistant_tools
