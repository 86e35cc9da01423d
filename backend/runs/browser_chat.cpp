/*
 * Answers the browser side panel's calls by turning JSON arguments into an agent's turn, a usage
 * report or a view of the person's data. `handle_call` picks the way: "track" is answered at once,
 * the names in `kDataOps` go through `data_call`, and the rest ends in `chat_turn`. The list and
 * person calls fetch their records with the help of `Deps` and reshape them into a fixed set of
 * members. No state is kept here between calls, but a chat turn can outlive the call that began it
 * and so carries its own copies.
 */
#include "backend/runs/browser_chat.hpp"

#include <algorithm>
#include <array>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "backend/cloud/account.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "backend/core/telemetry.hpp"

namespace quorvia::browser_chat {
namespace {

constexpr std::string_view kModule = "quorvia::browser_chat";
constexpr std::string_view kChooseAgent = "Choose an agent.";
constexpr std::string_view kNoTurnAnswer = "The turn ended without an answer.";
constexpr std::string_view kBuiltIn = "quorvia";

// The member's string; "" when it is missing or of another type.
std::string text_arg(const Json& args, std::string_view key) { return json::string_at(args, key).value_or(""); }

std::string first_chars(std::string_view text, std::size_t n) { return std::string(text::first_chars(text, n)); }

Json one_member(std::string_view key, Json value) {
  Json out = Json::object();
  out[std::string(key)] = std::move(value);
  return out;
}

// ---- track ----

bool is_event_name(const Json& name) {
  if (!name.is_string()) return false;
  const auto& text = name.get_ref<const std::string&>();
  // Bytes are counted here, which equals characters for every name that passes, since the next
  // line admits only ASCII.
  if (text.empty() || text.size() > kMaxEventName) return false;
  return std::ranges::all_of(text, [](char c) { return c == ' ' || text::is_ascii_alnum(c); });
}

Json retained_properties(const Json& event) {
  Json kept = Json::object();
  const Json* given = json::find(event, "properties");
  if (given == nullptr || !given->is_object()) return kept;
  // The limit counts what was kept, not what was looked at: of 25 properties whose first 5 are
  // null, the other 20 all get through.
  for (auto it = given->begin(); it != given->end() && kept.size() < kMaxProperties; ++it) {
    if (text::char_count(it.key()) > kMaxPropertyKey) continue;
    const Json& value = it.value();
    if (value.is_string()) {
      kept[it.key()] = first_chars(value.get_ref<const std::string&>(), kMaxPropertyText);
    } else if (value.is_boolean() || value.is_number()) {
      // Nulls, arrays and objects match neither branch and are left out, so the kept properties
      // are always flat.
      kept[it.key()] = value;
    }
  }
  return kept;
}

// An integer that fits 64 signed bits; a number with a fraction, or any other value, gives none.
std::optional<std::int64_t> event_time(const Json& event) {
  const Json* time = json::find(event, "time");
  if (time == nullptr || !time->is_number_integer()) return std::nullopt;
  // Unsigned values need their own check: 9223372036854775808 is one past the signed maximum and
  // would turn negative in the cast. It gives no time instead, and the event itself is still
  // handed on.
  if (time->is_number_unsigned()) {
    const auto value = time->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  return time->get<std::int64_t>();
}

// ---- chat turn ----

asio::awaitable<CallOutcome> chat_turn(const Deps& deps, const Json& args) {
  const Json* agent = json::find(args, "agent");
  if (agent == nullptr || !agent->is_string() || agent->get_ref<const std::string&>().empty()) {
    co_return std::unexpected(std::string(kChooseAgent));
  }
  Json request = Json::object();
  const Json* messages = json::find(args, "messages");
  request["messages"] = messages != nullptr && !messages->is_null() ? *messages : Json::array();
  request["resume"] = json::is_true(args, "resume");

  // The turn is a task of its own, not part of this call: when the host cancels the call, only the wait
  // ends. The side panel gives no turn id, so nothing else can stop the turn either.
  auto output = std::make_shared<std::optional<CallOutcome>>();
  // The lambda owns the function, the name and the request, and shares `output`, because the task
  // may still be running when this frame and `deps` are gone. A reference to either would then
  // dangle.
  const runtime::AbortHandle turn = runtime::spawn(
      "browser_chat_turn",
      [run = deps.turn, name = agent->get<std::string>(), request = std::move(request),
       output]() mutable -> asio::awaitable<void> { *output = co_await run(std::move(name), std::move(request)); });
  co_await turn.ended();
  // The wait was given up; the turn's reply will be dropped.
  if (!turn.finished()) throw boost::system::system_error(asio::error::operation_aborted);
  // The assignment happens only after the turn's await returns, so `output` is still empty if the
  // turn was left by an exception.
  if (!output->has_value()) co_return std::unexpected(std::string(kNoTurnAnswer));
  auto answered = std::move(**output);
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  co_return exclude_none(std::move(*answered));
}

// ---- data calls ----

const Json& member(const Json& object, std::string_view key) { return json::member_or_null(object, key); }

// Members the run lacks are written as null, so the panel finds the same keys for every run.
Json last_run_of(const Json& run) {
  Json out = Json::object();
  for (std::string_view key : {"id", "status", "started_at", "finished_at", "error"}) {
    out[std::string(key)] = member(run, key);
  }
  const Json& output = member(run, "output");
  out["output"] =
      output.is_string() ? Json(first_chars(output.get_ref<const std::string&>(), kMaxRunOutput)) : Json(nullptr);
  return out;
}

// Three ops are answered by functions of this namespace; the others are passed on under their own
// name.
asio::awaitable<CallOutcome> data_call(const Deps& deps, std::string_view op, const Json& args) {
  if (op == "list_tasks") co_return co_await list_tasks(deps);
  if (op == "get_person") co_return co_await get_person(deps);
  if (op == "list_agents") co_return co_await list_agents(deps);
  co_return co_await deps.data(op, args);
}

// An op must be listed here to reach `data_call`; otherwise it is taken for a chat turn. Keep the
// size in step with the names: unfilled places would be empty texts, and an empty op would match
// them.
constexpr std::array<std::string_view, 10> kDataOps = {
    "list_tasks",  "start_task",   "stop_task",    "get_person",       "list_agents",
    "list_topics", "create_topic", "delete_topic", "get_conversation", "save_conversation",
};

}  // namespace

// The arguments are taken by value so that they live in this coroutine's frame; the inner calls
// only borrow them across their awaits.
asio::awaitable<CallOutcome> handle_call(Deps deps, std::string machine, std::string op, Json args) {
  if (op == "track") co_return track(*deps.telemetry, args);
  log::event(log::Level::info, kModule, "browser_chat_call", {{"machine", machine}, {"op", op}});
  if (std::ranges::find(kDataOps, op) != kDataOps.end()) co_return co_await data_call(deps, op, args);
  co_return co_await chat_turn(deps, args);
}

Json track(telemetry::Telemetry& telemetry, const Json& args) {
  const std::string version = first_chars(text_arg(args, "extension_version"), kMaxVersionText);
  const std::string browser = first_chars(text_arg(args, "browser"), kMaxVersionText);
  std::int64_t accepted = 0;
  const Json* events = json::find(args, "events");
  if (events != nullptr && events->is_array()) {
    std::size_t looked = 0;
    for (const Json& event : *events) {
      // Elements count whether they qualify or not, unlike the properties above: after 50
      // malformed events a good 51st is not reached.
      if (looked++ == kMaxEvents) break;
      const Json& name = member(event, "event");
      if (!is_event_name(name)) continue;
      // `get_ref` needs a string, which `is_event_name` has just established. Only events the
      // telemetry takes are counted.
      if (telemetry.track_extension(name.get_ref<const std::string&>(), retained_properties(event), event_time(event),
                                    version, browser)) {
        ++accepted;
      }
    }
  }
  return one_member("accepted", accepted);
}

Json exclude_none(Json value) {
  if (!value.is_object()) return value;
  const auto without_nulls = [](const Json& object) {
    Json out = Json::object();
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (!it.value().is_null()) out[it.key()] = it.value();
    }
    return out;
  };
  // For example, {"a": null, "messages": [{"x": null, "y": {"z": null}}]} becomes {"messages":
  // [{"y": {"z": null}}]}. Elements of `messages` that are not objects stay, a null among them
  // too, so the array keeps its length.
  Json out = without_nulls(value);
  if (auto messages = out.find("messages"); messages != out.end() && messages->is_array()) {
    for (Json& message : *messages) {
      if (message.is_object()) message = without_nulls(message);
    }
  }
  return out;
}

Json task_row(const Json& task) {
  Json out = Json::object();
  for (std::string_view key : {"id", "name", "trigger", "next_run_at", "location"}) {
    out[std::string(key)] = member(task, key);
  }
  // The panel learns only whether a model is set, not which one.
  const Json& model = member(task, "chat_model");
  out["has_model"] = model.is_string() && !model.get_ref<const std::string&>().empty();
  const Json& last_run = member(task, "last_run");
  out["last_run"] = last_run.is_object() ? last_run_of(last_run) : Json(nullptr);
  return out;
}

asio::awaitable<CallOutcome> list_tasks(const Deps& deps) {
  auto listed = co_await deps.tasks();
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  Json rows = Json::array();
  // `rows` that is missing or not an array gives an empty task list, not a failure. `given` points
  // into `listed`, which must outlive the loop.
  if (const Json& given = member(*listed, "rows"); given.is_array()) {
    for (const Json& task : given) rows.push_back(task_row(task));
  }
  co_return one_member("tasks", std::move(rows));
}

asio::awaitable<Json> get_person(const Deps& deps) {
  const Json profile = co_await deps.profile();
  const agents::Agent built_in = co_await agents::quorvia(*deps.db, *deps.cloud_store);

  Json name(nullptr);
  // An empty display name counts as missing, so the account's name gets its turn.
  if (auto shown = json::string_at(profile, "display_name"); shown && !shown->empty()) {
    name = std::move(*shown);
  } else if (auto account_name = deps.account->name()) {
    name = std::move(*account_name);
  }
  const auto stored = account::stored_in(*deps.db);
  const auto theme = json::string_at(built_in.config, "theme");

  Json out = Json::object();
  // Both layers must hold a value; an empty outer one reads as signed out and does not fail the
  // call.
  out["signed_in"] = stored.has_value() && stored->has_value();
  out["name"] = std::move(name);
  out["avatar"] = member(profile, "avatar");
  // An empty optional equals neither text, so it is dereferenced only when it holds one of the
  // two.
  out["theme"] = theme == "light" || theme == "dark" ? *theme : std::string("dark");
  co_return out;
}

Json agent_row(const agents::Agent& agent) {
  Json out = Json::object();
  out["name"] = agent.name;
  const Json& label = member(agent.config, "label");
  out["label"] = label.is_string() && !label.get_ref<const std::string&>().empty() ? label : Json(agent.name);
  const Json& avatar = member(agent.config, "avatar");
  // An avatar over the limit is dropped whole, since a shortened picture would be of no use.
  out["avatar"] =
      avatar.is_string() && text::char_count(avatar.get_ref<const std::string&>()) <= kMaxAvatar ? avatar : Json();
  Json model(nullptr);
  if (auto choice = json::string_at(agent.config, "chat_model")) {
    const auto colon = choice->find(':');
    // Only the first colon splits, so a model name may contain more: "x:y:z" gives "y:z", while
    // "x:", ":y" and "xy" give null.
    if (colon != std::string::npos && colon > 0 && colon + 1 < choice->size()) model = choice->substr(colon + 1);
  }
  out["model"] = std::move(model);
  return out;
}

asio::awaitable<Json> list_agents(const Deps& deps) {
  auto all = co_await agents::list_all(*deps.db, *deps.cloud_store);
  // The iterator form: clang 14 cannot instantiate the ranges form's result over libstdc++ 12.
  std::stable_partition(all.begin(), all.end(), [](const agents::Agent& agent) { return agent.name == kBuiltIn; });
  Json rows = Json::array();
  for (auto& agent : all) {
    // The picture is resolved before the row is made, so the size limit in `agent_row` applies to
    // the avatar as the panel would receive it. Each agent is moved from here and must not be used
    // afterwards.
    rows.push_back(agent_row(co_await agents::with_avatar(*deps.cloud_store, std::move(agent))));
  }
  co_return one_member("agents", std::move(rows));
}

}  // namespace quorvia::browser_chat
