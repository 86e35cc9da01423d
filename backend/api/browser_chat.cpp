/*
 * Connects the calls that arrive over the probe links to the functions behind the API's own
 * routes. The installed handler builds a new set of dependencies for each call, and the callbacks
 * in that set lead to a chat turn, a data operation, the task list or the profile. A failed turn,
 * data operation or task list is reduced to its detail text, so its status and reason code do not
 * travel with it.
 */
#include "backend/api/browser_chat.hpp"

#include "backend/api/chat.hpp"
#include "backend/api/profile.hpp"
#include "backend/api/task_runs.hpp"
#include "backend/api/tasks.hpp"
#include "backend/api/topics.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"

namespace quorvia::api::browser_chat {
namespace {

using quorvia::browser_chat::CallOutcome;

constexpr std::string_view kGone = "Quorvia is not ready to chat yet.";

CallOutcome outcome_of(std::expected<Json, ApiError> result) {
  if (!result) return std::unexpected(std::move(result.error().detail));
  return std::move(*result);
}

// The member's string; "" when it is missing or of another type.
std::string text_arg(const Json& args, std::string_view key) { return json::string_at(args, key).value_or(""); }

// The coroutine owns its `state`, but `op` and `args` are only borrowed: the caller must keep both
// alive until the result is in. Whatever matches no test below is handled as a save, so a new
// operation needs its own test above that point.
asio::awaitable<CallOutcome> data_call(std::shared_ptr<State> state, std::string_view op, const Json& args) {
  if (op == "start_task") co_return outcome_of(co_await tasks::start(std::move(state), text_arg(args, "id")));
  if (op == "stop_task") {
    co_return outcome_of(co_await tasks::stop_run(std::move(state), text_arg(args, "id"), text_arg(args, "run_id")));
  }
  if (op == "list_topics") co_return outcome_of(co_await topics::listed(std::move(state)));
  if (op == "create_topic") co_return outcome_of(topics::create_topic(*state, text_arg(args, "name")));
  if (op == "delete_topic") co_return outcome_of(topics::delete_topic(*state, text_arg(args, "id")));
  if (op == "get_conversation") co_return outcome_of(co_await topics::conversation(state, text_arg(args, "key")));
  // save_conversation: the whole argument object is the body, of which only "messages" is read.
  const std::string key = text_arg(args, "key");
  // Capturing by reference works because this coroutine waits for the blocking call, which keeps
  // `state` and `key` in its frame until the save is done.
  auto save = [&] { return topics::save_conversation(*state, key, args); };
  co_return outcome_of(co_await runtime::blocking(save));
}

}  // namespace

void install(const std::shared_ptr<State>& state) {
  // Weak: the state owns the slot, so a strong hold here would keep the state alive for ever.
  state->probes.configure.handler->install(
      [weak = std::weak_ptr<State>(state)](std::string machine, std::string op,
                                           Json args) -> asio::awaitable<CallOutcome> {
        // Held for the whole call, which keeps the plain pointers that deps() hands out valid
        // until handle_call is done.
        auto held = weak.lock();
        if (!held) co_return std::unexpected(std::string(kGone));
        co_return co_await quorvia::browser_chat::handle_call(deps(held), std::move(machine), std::move(op),
                                                              std::move(args));
      });
}

quorvia::browser_chat::Deps deps(const std::shared_ptr<State>& state) {
  // These pointers own nothing; the callbacks set below share ownership of the state and so keep
  // them valid.
  quorvia::browser_chat::Deps out{.db = state->db.get(),
                                  .cloud_store = &state->cloud_store,
                                  .account = &state->account,
                                  .telemetry = state->telemetry.get()};
  // The body reads the captured `state` when it runs, so the callback must outlive the awaitable
  // it returns.
  out.turn = [state](std::string agent, Json request) -> asio::awaitable<CallOutcome> {
    co_return outcome_of(
        co_await chat::chat_turn(state, std::move(agent), std::move(request), quorvia::chat::kSurfaceBrowserTerminal));
  };
  out.data = [state](std::string_view op, const Json& args) { return data_call(state, op, args); };
  out.tasks = [state]() -> asio::awaitable<CallOutcome> { co_return outcome_of(co_await tasks::list(state)); };
  out.profile = [state]() -> asio::awaitable<Json> {
    Json stored = co_await profile::stored(state);
    co_return co_await profile::answer(state, std::move(stored));
  };
  return out;
}

}  // namespace quorvia::api::browser_chat
