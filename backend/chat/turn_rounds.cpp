#include "backend/chat/turn_rounds.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "backend/agents/agents.hpp"
#include "backend/chat/assistant_tools.hpp"
#include "backend/chat/chat_messages.hpp"
#include "backend/chat/context.hpp"
#include "backend/chat/prompts.hpp"
#include "backend/chat/tool_runner.hpp"
#include "backend/chat/turn_offer.hpp"
#include "backend/chat/turn_tools.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/providers/anthropic_errors.hpp"
#include "backend/providers/providers.hpp"
#include "backend/providers/request_text.hpp"
#include "backend/skills/skills.hpp"
#include "backend/tasks/tasks.hpp"

namespace quorvia::chat {
namespace {

constexpr std::string_view kRoundsModule = "quorvia::chat";

bool is_assistant_tool(std::string_view name) { return assistant_tools::find(name) != nullptr; }

std::string name_of(const Json& object) {
  if (!object.is_object()) return {};
  return json::string_at(object, "name").value_or("");
}

// The alias of a tool name: the first pair's, else the name made provider-safe.
std::string alias_of(const std::vector<ToolAlias>& aliases, const std::string& name) {
  for (const auto& pair : aliases) {
    if (pair.name == name) return pair.alias;
  }
  return sanitize(name);
}

// The tool name of an alias the model used; a name that is no alias passes through.
std::string tool_name_of(const std::vector<ToolAlias>& aliases, const std::string& alias) {
  for (const auto& pair : aliases) {
    if (pair.alias == alias) return pair.name;
  }
  return alias;
}

// The shown list as the provider gets it: tool names under their aliases, images for the person dropped.
// Changes the list in place, so that a round sends its fitted copy without copying it again.
Json towards_model(Json shown, const std::vector<ToolAlias>& aliases) {
  if (!shown.is_array()) return Json::array();
  for (auto& message : shown) {
    if (message.is_object()) {
      json::remove(message, "shown_images");
      if (auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
        for (auto& call : *calls) {
          if (call.is_object()) call["name"] = alias_of(aliases, name_of(call));
        }
      } else if (json::string_at(message, "role") == "tool") {
        message["name"] = alias_of(aliases, name_of(message));
      }
    }
  }
  return shown;
}

bool has_images_key(const Json& shown) {
  return std::any_of(shown.begin(), shown.end(), [](const Json& m) { return m.is_object() && m.contains("images"); });
}

bool is_error(const Json& result) { return json::is_true(result, "is_error"); }

// The state outlives every turn; the provider call wants the client as a shared handle.
std::shared_ptr<http::Client> borrowed(http::Client* client) {
  return std::shared_ptr<http::Client>(std::shared_ptr<void>(), client);
}

// An aborted turn ends here even when the operation it waited on turned the abort into an error value of
// its own (a cancelled HTTP request reads as "no answer"): the turn must not end as failed.
asio::awaitable<void> stop_if_aborted() {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace

asio::awaitable<Json> current_config(const TurnOwner& owner, const TurnDeps& deps, const Json& config) {
  if (deps.db == nullptr || deps.cloud_store == nullptr) co_return config;
  if (owner.is_agent()) {
    auto agent = co_await agents::in_cloud(*deps.db, *deps.cloud_store, owner.name);
    if (agent) co_return agent->config;
    co_return config;
  }
  auto task = co_await tasks::get(*task_store(deps), owner.name);
  if (task && *task) co_return tasks::as_agent_config(**task);
  co_return config;
}

asio::awaitable<void> keep_browser(const TurnDeps& deps, std::string agent, std::string machine) {
  if (deps.db == nullptr || deps.cloud_store == nullptr) co_return;
  auto found = co_await agents::in_cloud(*deps.db, *deps.cloud_store, agent);
  if (!found) co_return;
  Json config = found->config.is_object() ? found->config : Json::object();
  config["browser"] = machine;
  auto saved = co_await agents::save_any(*deps.db, *deps.cloud_store, agent, found->description, std::move(config));
  if (saved) {
    log::event(log::Level::info, kRoundsModule, "agent_browser_adopted", {{"agent", agent}, {"machine", machine}});
  } else {
    log::event(log::Level::info, kRoundsModule, "agent_browser_adopted",
               {{"agent", agent}, {"machine", machine}, {"error", saved.error().detail}});
  }
}

asio::awaitable<TurnOutcome> run_rounds(Rounds turn, TurnCounts& counts) {
  const std::string system = turn.system;

  // The tools of the turn, their provider-safe names and specs, the budget and the image decision.
  ToolList offered = turn_tool_list(turn.config);
  if (turn.owner.is_agent()) {
    for (auto& tool : assistant_tools::tools_for(turn.owner.name == kBuiltInAgent, turn.surface, turn.messages)) {
      offered.add(std::move(tool));
    }
  }
  if (turn.owner.is_agent() && !turn.deps.skills_dir.empty()) {
    for (auto& tool : skills::tools_for(turn.deps.skills_dir, turn.config)) offered.add(std::move(tool));
  }
  std::vector<std::string> offered_names;
  offered_names.reserve(offered.all.size());
  for (const tools::ToolDef* tool : offered.all) offered_names.push_back(tool->name);
  const auto aliases = tool_aliases(offered_names);
  // A local server may say how long a context the model takes; without a word the provider's window holds,
  // and the transcript says it was assumed.
  std::uint64_t window = context::context_window(turn.provider);
  std::optional<std::uint64_t> assumed_window;
  if (turn.provider == "local" && !turn.relay) {
    const auto stated =
        co_await providers::local_context_length(borrowed(turn.deps.client), turn.base_url, turn.api_key, turn.model);
    if (stated) {
      window = *stated;
    } else {
      assumed_window = window;
    }
  }
  // The system text and the tools are written to JSON once, and kept for the agent's next turns.
  const TurnOffer offer = offer_for(turn.provider, window, system, offered.all, aliases, kReplyAllowance);
  const auto budget = offer.budget;
  const auto& parts = offer.parts;
  bool images = co_await providers::sees_images(borrowed(turn.deps.client), turn.provider, turn.base_url, turn.api_key,
                                                turn.model);

  std::uint64_t trimmed = 0;
  std::uint32_t round = 0;
  const auto ask_model = [&](Json messages) -> asio::awaitable<providers::Outcome> {
    if (turn.relay) {
      co_return co_await remote_turns::complete(*turn.relay, turn.provider, turn.model, system, std::move(messages),
                                                parts->tools);
    }
    providers::Call call{.provider = turn.provider,
                         .model = turn.model,
                         .key = turn.api_key,
                         .base_url = turn.base_url,
                         .parts = parts,
                         .messages = std::move(messages)};
    co_return co_await providers::complete(borrowed(turn.deps.client), *turn.deps.endpoints, std::move(call));
  };
  // The conversation so far: the turn's messages and what the rounds added, grown in place.
  Json conversation = std::move(turn.messages);
  const std::size_t first_added = conversation.is_array() ? conversation.size() : 0;
  const auto add = [&](Json message) { conversation.push_back(std::move(message)); };
  // Ends the turn: what the rounds added is taken out of the conversation, which is not used again.
  const auto result = [&](std::optional<std::string_view> stopped) {
    Json added = Json::array();
    if (conversation.is_array()) {
      auto& all = conversation.get_ref<Json::array_t&>();
      for (auto it = all.begin() + static_cast<std::ptrdiff_t>(first_added); it != all.end(); ++it) {
        added.push_back(std::move(*it));
      }
    }
    TurnResult handed = TurnResult::handed_back(added, images ? kImagesSeen : kImagesNotShown, stopped, trimmed);
    handed.assumed_window = assumed_window;
    return handed;
  };
  while (round < kMaxRounds) {
    ++round;
    auto prepared =
        context::prepare(images ? conversation : context::without_images(conversation, kImagesNotShown), budget);
    trimmed = std::max(trimmed, prepared.dropped);

    // The fitted copy is only needed again for a resend without images.
    const bool had_images = has_images_key(prepared.messages);
    Json sent = towards_model(had_images ? prepared.messages : std::move(prepared.messages), aliases);
    auto answer = co_await ask_model(std::move(sent));
    co_await stop_if_aborted();
    if (!answer) {
      if (!had_images || !anthropic::refused_images(answer.error())) {
        co_return std::unexpected(std::move(answer).error());
      }
      log::event(log::Level::info, kRoundsModule, "chat_model_refused_images", {{"model", turn.model}});
      providers::remember_no_images(turn.provider, turn.model, turn.base_url);
      images = false;
      Json resent = towards_model(context::without_images(prepared.messages, kImagesNotShown), aliases);
      answer = co_await ask_model(std::move(resent));
      co_await stop_if_aborted();
      if (!answer) co_return std::unexpected(std::move(answer).error());
    }
    ++counts.rounds;

    Json calls = Json::array();
    for (auto call : answer->tool_calls) {
      if (call.is_object()) call["name"] = tool_name_of(aliases, name_of(call));
      calls.push_back(std::move(call));
    }
    Json message = Json::object();
    message["role"] = "assistant";
    message["content"] = answer->text;
    message["tool_calls"] = calls;
    if (answer->raw) message["raw"] = *answer->raw;
    add(std::move(message));
    if (calls.empty()) co_return result(std::nullopt);

    bool asked_in_thread = false;
    for (const auto& call : calls) {
      const std::string name = name_of(call);
      Json outcome;
      const bool refused = is_assistant_tool(name) && turn.owner.is_agent() && turn.owner.name != kBuiltInAgent &&
                           std::find(offered_names.begin(), offered_names.end(), name) == offered_names.end();
      if (refused) {
        outcome = not_offered(call);
      } else {
        Json config = co_await current_config(turn.owner, turn.deps, turn.config);
        // The browser adopted at the start is kept with the agent once a tool of it is first used, unless the
        // stored settings have since chosen one or turned browser access off.
        if (turn.browser && turn.owner.is_agent() && uses_browser(config, name) && lacks_browser(config)) {
          config["browser"] = *turn.browser;
          co_await keep_browser(turn.deps, turn.owner.name, *turn.browser);
        }
        outcome = co_await run_tool(turn.deps, std::move(config), call, turn.surface, turn.recording);
        co_await stop_if_aborted();
      }
      ++counts.tool_calls;
      const bool failed = is_error(outcome);
      if (failed) ++counts.tool_errors;
      if (name == "ask_in_thread" && !failed) asked_in_thread = true;
      add(std::move(outcome));
    }
    if (asked_in_thread) co_return result(std::nullopt);
  }

  log::event(log::Level::info, kRoundsModule, "chat_tool_limit",
             {{"agent", turn.owner.is_agent() ? turn.owner.name : std::string("task")}, {"rounds", kMaxRounds}});
  co_return result(kToolLimit);
}

}  // namespace quorvia::chat
