#pragma once
// The browser side panel's calls. The extension hands each of them to its probe host, which relays it over
// the paired link as a "call" frame (op, args); the link runs the handler the route layer installs, which
// calls `handle_call` in a task of its own, and sends the answer back. The ops: "chat_turn" (one turn of an agent),
// "track" (the extension's usage events), and ten thin adapters over the person's data: "list_tasks", "start_task",
// "stop_task", "get_person", "list_agents", "list_topics", "create_topic", "delete_topic", "get_conversation",
// "save_conversation".
//
// A call answers a JSON value or one sentence for the person: an `ApiError` of the operation it reaches
// crosses as its detail alone. Text arguments are read as the member's string, the empty text when the
// member is missing or of another type. Answer objects list their members in the order written here.
// Characters are Unicode scalar values wherever text is cut or measured.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/agents/agents.hpp"
#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"

namespace quorvia::account {
class Account;
}
namespace quorvia::telemetry {
class Telemetry;
}

namespace quorvia::browser_chat {

using CallOutcome = std::expected<Json, std::string>;

// What the calls reach, built by the route layer for each call; its functions hold the shared state for as
// long as they live, and the pointers borrow from it. A failure of the route layer crosses as its sentence.
struct Deps {
  // One turn for the agent of the surface "browser_terminal", from {"messages", "resume"} and no turn id:
  // the turn reply, or the sentence of its failure.
  std::function<asio::awaitable<CallOutcome>(std::string agent, Json request)> turn;
  // The data ops answered as their routes answer them: "start_task", "stop_task", "list_topics",
  // "create_topic", "delete_topic", "get_conversation", "save_conversation".
  std::function<asio::awaitable<CallOutcome>(std::string_view op, const Json& args)> data;
  // The task list as its route answers it ({"rows": [...]}).
  std::function<asio::awaitable<CallOutcome>()> tasks;
  // The person's profile as its route answers it.
  std::function<asio::awaitable<Json>()> profile;
  db::Db* db = nullptr;
  cloud_store::CloudStore* cloud_store = nullptr;
  const account::Account* account = nullptr;
  telemetry::Telemetry* telemetry = nullptr;
};

// What the extension's usage events may carry.
inline constexpr std::size_t kMaxEvents = 50;
inline constexpr std::size_t kMaxEventName = 60;
inline constexpr std::size_t kMaxProperties = 20;
inline constexpr std::size_t kMaxPropertyKey = 60;
inline constexpr std::size_t kMaxPropertyText = 100;
inline constexpr std::size_t kMaxVersionText = 20;

// Side-panel views.
inline constexpr std::size_t kMaxRunOutput = 2000;
inline constexpr std::size_t kMaxAvatar = 200'000;

// Runs one call that arrived from the paired machine `machine`. Every op but "track" writes the info event
// "browser_chat_call" (machine, op). An op that is none of the data ops runs as "chat_turn".
//
// "chat_turn" {agent, messages, resume}: fails with "Choose an agent." unless `agent` is a non-empty string;
// otherwise one turn of the surface "browser_terminal" with {"messages": the given value (an empty array
// when missing or null), "resume": only a JSON true} and no turn id, answering `exclude_none` of the turn
// reply. The turn runs as a task of its own: when the caller stops waiting (the host cancelled the call),
// the turn goes on to its end and its reply is dropped.
[[nodiscard]] asio::awaitable<CallOutcome> handle_call(Deps deps, std::string machine, std::string op, Json args);

// "track" {extension_version, browser, events}: hands each qualifying event among the first 50 to
// `Telemetry::track_extension` and answers {"accepted": the number queued}. An event qualifies with an
// `event` name of 1 to 60 spaces, ASCII letters and digits; of its `properties` the first 20 strings (cut
// to 100 characters), booleans and numbers whose key has at most 60 characters are kept; an integer `time`
// is passed on. The version and the browser are cut to 20 characters. Never fails.
[[nodiscard]] Json track(telemetry::Telemetry& telemetry, const Json& args);

// A non-object unchanged; an object without its null members, and the same inside each object element of
// its `messages` array. Deeper levels are left as they are.
[[nodiscard]] Json exclude_none(Json value);

// The side panel's view of a task row of the task routes: {"id", "name", "trigger", "next_run_at",
// "location", "has_model", "last_run"}, where `last_run` is {"id", "status", "started_at", "finished_at",
// "error", "output" (cut to 2000 characters)} or null.
[[nodiscard]] Json task_row(const Json& task);
// {"tasks": [task_row of each task of the task list]}; fails with the list's sentence.
[[nodiscard]] asio::awaitable<CallOutcome> list_tasks(const Deps& deps);

// {"signed_in", "name", "avatar", "theme"}: the profile's display name, else the account's name, else null;
// the profile's avatar; the built-in agent's "theme" when it is "light" or "dark", else "dark". Never fails.
[[nodiscard]] asio::awaitable<Json> get_person(const Deps& deps);

// {"name", "label", "avatar", "model"} of an agent: the label falls back to the name, an avatar of more
// than 200,000 characters (or not a string) is null, and the model is what follows the first colon of
// "chat_model" when both sides of that colon are non-empty, else null.
[[nodiscard]] Json agent_row(const agents::Agent& agent);
// {"agents": [agent rows]}: the built-in agent first, then the others by name, stored pictures turned into
// data addresses. Never fails.
[[nodiscard]] asio::awaitable<Json> list_agents(const Deps& deps);

}  // namespace quorvia::browser_chat
