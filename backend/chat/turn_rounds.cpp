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
#include "backend/providers/models.hpp"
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

namespace {

// The tools of the turn: those its settings name and, for an agent, the assistant's own tools and the
// tools of its attached skills.
ToolList offered_tools(const Rounds& turn) {
  ToolList offered = turn_tool_list(turn.config);
  if (!turn.owner.is_agent()) return offered;
  for (auto& tool : assistant_tools::tools_for(turn.owner.name == kBuiltInAgent, turn.surface, turn.messages)) {
    offered.add(std::move(tool));
  }
  if (!turn.deps.skills_dir.empty()) {
    for (auto& tool : skills::tools_for(turn.deps.skills_dir, turn.config)) offered.add(std::move(tool));
  }
  return offered;
}

// The context window of the turn's model, and the window assumed when a server the person runs does not
// say how long a context its model takes (nothing when it says, or the provider's row fixes the window).
struct Window {
  std::uint64_t tokens = 0;
  std::optional<std::uint64_t> assumed;
};

asio::awaitable<Window> window_of(const Rounds& turn) {
  Window window{.tokens = context::context_window(turn.provider)};
  const models::ProviderSpec* spec = models::provider(turn.provider);
  if (spec == nullptr || !spec->local || turn.relay) co_return window;
  const auto stated =
      co_await providers::stated_context_length(borrowed(turn.deps.client), turn.base_url, turn.api_key, turn.model);
  if (stated) {
    window.tokens = *stated;
  } else {
    window.assumed = window.tokens;
  }
  co_return window;
}

// What every round of the turn offers the model: the tools' names, their provider-safe aliases, and the
// system text and tool specs written once (kept for the agent's next turns) with the conversation's budget.
struct Offered {
  std::vector<std::string> names;
  std::vector<ToolAlias> aliases;
  TurnOffer offer;
};

Offered offer_of(const Rounds& turn, std::uint64_t window) {
  const ToolList tools = offered_tools(turn);
  Offered out;
  out.names.reserve(tools.all.size());
  for (const tools::ToolDef* tool : tools.all) out.names.push_back(tool->name);
  out.aliases = tool_aliases(out.names);
  out.offer = offer_for(turn.provider, window, turn.system, tools.all, out.aliases, kReplyAllowance);
  return out;
}

// The conversation as the rounds grow it: the turn's messages, then what each round adds.
class Transcript {
 public:
  Transcript(Json messages, bool images, std::optional<std::uint64_t> assumed_window)
      : conversation_(std::move(messages)),
        first_added_(conversation_.is_array() ? conversation_.size() : 0),
        assumed_window_(assumed_window),
        images_(images) {}

  [[nodiscard]] const Json& conversation() const { return conversation_; }
  [[nodiscard]] bool images() const { return images_; }
  // From now on, images are taken out of what the model is sent.
  void drop_images() { images_ = false; }
  // Keeps the most exchanges one model call left out.
  void note_trimmed(std::uint64_t dropped) { trimmed_ = std::max(trimmed_, dropped); }
  void add(Json message) { conversation_.push_back(std::move(message)); }

  // The end of the turn: what the rounds added is taken out of the conversation, which is not used again.
  [[nodiscard]] TurnResult result(std::optional<std::string_view> stopped) && {
    Json added = Json::array();
    if (conversation_.is_array()) {
      auto& all = conversation_.get_ref<Json::array_t&>();
      for (auto it = all.begin() + static_cast<std::ptrdiff_t>(first_added_); it != all.end(); ++it) {
        added.push_back(std::move(*it));
      }
    }
    TurnResult handed = TurnResult::handed_back(added, images_ ? kImagesSeen : kImagesNotShown, stopped, trimmed_);
    handed.assumed_window = assumed_window_;
    return handed;
  }

 private:
  Json conversation_;
  std::size_t first_added_ = 0;
  std::optional<std::uint64_t> assumed_window_;
  std::uint64_t trimmed_ = 0;
  bool images_ = false;
};

// One model call with `messages` (already under their aliases): through the relay when the rounds run on
// another desktop, else to the provider.
asio::awaitable<providers::Outcome> ask_model(const Rounds& turn, const TurnOffer& offer, Json messages) {
  if (turn.relay) {
    co_return co_await remote_turns::complete(*turn.relay, turn.provider, turn.model, turn.system, std::move(messages),
                                              offer.parts->tools);
  }
  providers::Call call{.provider = turn.provider,
                       .model = turn.model,
                       .key = turn.api_key,
                       .base_url = turn.base_url,
                       .parts = offer.parts,
                       .messages = std::move(messages)};
  co_return co_await providers::complete(borrowed(turn.deps.client), *turn.deps.endpoints, std::move(call));
}

// Asks the model with the conversation fitted into the budget. A model that refuses the images it was
// sent is remembered as one that takes none, and asked once more without them; the transcript sends no
// images from then on. Any other failure, or a failed second ask, is the answer.
asio::awaitable<providers::Outcome> ask_with_image_fallback(const Rounds& turn, const Offered& offered,
                                                            Transcript& transcript) {
  const Json& conversation = transcript.conversation();
  auto prepared =
      context::prepare(transcript.images() ? conversation : context::without_images(conversation, kImagesNotShown),
                       offered.offer.budget);
  transcript.note_trimmed(prepared.dropped);

  // The fitted copy is only needed again for a resend without images.
  const bool had_images = has_images_key(prepared.messages);
  Json sent = towards_model(had_images ? prepared.messages : std::move(prepared.messages), offered.aliases);
  auto answer = co_await ask_model(turn, offered.offer, std::move(sent));
  co_await stop_if_aborted();
  if (answer || !had_images || !anthropic::refused_images(answer.error())) co_return answer;

  log::event(log::Level::info, kRoundsModule, "chat_model_refused_images", {{"model", turn.model}});
  providers::remember_no_images(turn.provider, turn.model, turn.base_url);
  transcript.drop_images();
  Json resent = towards_model(context::without_images(prepared.messages, kImagesNotShown), offered.aliases);
  answer = co_await ask_model(turn, offered.offer, std::move(resent));
  co_await stop_if_aborted();
  co_return answer;
}

// The failure of an answer with more calls than any answer holds (one relayed from another desktop; the
// provider's own call refuses it earlier): nothing of it is kept, as every call it holds would need a
// result of its own in the conversation.
ProviderError too_many_calls(const Rounds& turn, std::size_t calls) {
  const std::string_view label = providers::label(turn.provider).value_or(turn.provider);
  return ProviderError{ProviderErrorCode::bad_answer, providers::too_many_calls(label, calls), std::nullopt};
}

// The assistant message of an answer, its calls under their tool names again.
Json answer_message(const providers::Reply& answer, const std::vector<ToolAlias>& aliases) {
  Json calls = Json::array();
  for (auto call : answer.tool_calls) {
    if (call.is_object()) call["name"] = tool_name_of(aliases, name_of(call));
    calls.push_back(std::move(call));
  }
  Json message = Json::object();
  message["role"] = "assistant";
  message["content"] = answer.text;
  message["tool_calls"] = std::move(calls);
  if (answer.raw) message["raw"] = *answer.raw;
  return message;
}

// The result of one tool call. An assistant tool that a custom agent was not offered is refused; any other
// call runs with the settings stored now.
asio::awaitable<Json> run_call(const Rounds& turn, const std::vector<std::string>& offered, const Json& call) {
  const std::string name = name_of(call);
  const bool refused = is_assistant_tool(name) && turn.owner.is_agent() && turn.owner.name != kBuiltInAgent &&
                       std::find(offered.begin(), offered.end(), name) == offered.end();
  if (refused) co_return not_offered(call);
  Json config = co_await current_config(turn.owner, turn.deps, turn.config);
  // The browser adopted at the start is kept with the agent once a tool of it is first used, unless the
  // stored settings have since chosen one or turned browser access off.
  if (turn.browser && turn.owner.is_agent() && uses_browser(config, name) && lacks_browser(config)) {
    config["browser"] = *turn.browser;
    co_await keep_browser(turn.deps, turn.owner.name, *turn.browser);
  }
  Json outcome = co_await run_tool(turn.deps, std::move(config), call, turn.surface, turn.recording);
  co_await stop_if_aborted();
  co_return outcome;
}

// Runs the calls one after the other, adding each result to the transcript and counting it; the calls
// past `kMaxCallsPerRound` are answered without being run. True when the agent asked the person in a
// thread, which ends the turn once the calls are done.
asio::awaitable<bool> run_tool_calls(const Rounds& turn, const Offered& offered, const Json& calls,
                                     Transcript& transcript, TurnCounts& counts) {
  bool asked_in_thread = false;
  if (calls.size() > kMaxCallsPerRound) {
    log::event(log::Level::info, kRoundsModule, "chat_calls_not_run",
               {{"calls", calls.size()}, {"run", kMaxCallsPerRound}});
  }
  std::size_t index = 0;
  for (const auto& call : calls) {
    if (index++ >= kMaxCallsPerRound) {
      transcript.add(not_run(call));
      continue;
    }
    Json outcome = co_await run_call(turn, offered.names, call);
    ++counts.tool_calls;
    const bool failed = is_error(outcome);
    if (failed) ++counts.tool_errors;
    if (name_of(call) == "ask_in_thread" && !failed) asked_in_thread = true;
    transcript.add(std::move(outcome));
  }
  co_return asked_in_thread;
}

}  // namespace

asio::awaitable<TurnOutcome> run_rounds(Rounds turn, TurnCounts& counts) {
  if (!turn.deps.party) turn.deps.party = budget::party(turn.owner.name);
  const Window window = co_await window_of(turn);
  const Offered offered = offer_of(turn, window.tokens);
  const bool images = co_await providers::sees_images(borrowed(turn.deps.client), turn.provider, turn.base_url,
                                                      turn.api_key, turn.model);
  Transcript transcript(std::move(turn.messages), images, window.assumed);
  for (std::uint32_t round = 0; round < kMaxRounds; ++round) {
    auto answer = co_await ask_with_image_fallback(turn, offered, transcript);
    if (!answer) co_return std::unexpected(std::move(answer).error());
    if (answer->tool_calls.size() > providers::kMaxToolCalls) {
      log::event(log::Level::info, kRoundsModule, "chat_answer_refused", {{"calls", answer->tool_calls.size()}});
      co_return std::unexpected(too_many_calls(turn, answer->tool_calls.size()));
    }
    ++counts.rounds;
    Json message = answer_message(*answer, offered.aliases);
    const Json calls = message["tool_calls"];
    transcript.add(std::move(message));
    if (calls.empty()) co_return std::move(transcript).result(std::nullopt);
    if (co_await run_tool_calls(turn, offered, calls, transcript, counts)) {
      co_return std::move(transcript).result(std::nullopt);
    }
  }

  log::event(log::Level::info, kRoundsModule, "chat_tool_limit",
             {{"agent", turn.owner.is_agent() ? turn.owner.name : std::string("task")}, {"rounds", kMaxRounds}});
  co_return std::move(transcript).result(kToolLimit);
}

}  // namespace quorvia::chat
