/*
 * Checks a posted turn and carries it out, on the agent's home desktop or in this process.
 * `turn_request` makes a checked request of the body; `agent_turn` then looks the agent up and,
 * when its home is another device, queues the whole conversation there and answers with the reply.
 * Otherwise it places the model, completes the settings and runs the rounds under a report. The
 * set-up, the agent and the request are moved along from step to step, so a step has to read what
 * it needs before the next move. Refusals and failures travel back as `TurnError` values.
 */
#include "backend/chat/agent_turn.hpp"

#include <fmt/format.h>

#include "backend/browser/probe.hpp"
#include "backend/chat/chat_messages.hpp"
#include "backend/chat/prompts.hpp"
#include "backend/chat/tool_runner.hpp"
#include "backend/chat/turn_report.hpp"
#include "backend/chat/turn_rounds.hpp"
#include "backend/chat/turn_tools.hpp"
#include "backend/common/log.hpp"
#include "backend/common/text.hpp"
#include "backend/common/try.hpp"
#include "backend/desktops/desktops.hpp"
#include "backend/providers/providers.hpp"
#include "backend/skills/skills.hpp"

namespace quorvia::chat {
namespace {

constexpr std::string_view kModule = "quorvia::chat";

constexpr std::string_view kTurnIdText = "'turn_id' must be 1 to 100 characters.";
constexpr std::string_view kNothingToResume = "Nothing to carry on: the conversation does not end with a tool result.";
constexpr std::string_view kEndWithUser = "The conversation must end with a user message.";
// The agent's label occurs twice, so the placeholders are numbered and one argument fills both.
constexpr std::string_view kNoModelText =
    "{0} has no AI model yet. Add an AI provider's key in Settings → AI Providers, then choose a model in {0}'s "
    "settings, on General.";
// Filled in order: the provider's label first, then the agent's.
constexpr std::string_view kNoKeyText =
    "{} is not set up on this computer, nor on another of your desktops that is running. Add its key in Settings → "
    "AI Providers, or choose another model in {}'s settings, on General.";

// Gives a bare `std::unexpected`, so functions with different value types can return it as long as
// their error is `TurnError`.
std::unexpected<TurnError> refused(TurnErrorCode code, std::string detail) {
  return std::unexpected(TurnError{.code = code, .detail = std::move(detail)});
}

// Where the model of a turn is reached, and which it is.
struct Placement {
  // `Remote` when another desktop makes the provider's calls, `Here` with a key and base address
  // when this one does.
  Reach reach;
  // Set on every success of `place_model`, which is why the later steps read it without a null
  // check.
  const models::ProviderSpec* provider = nullptr;
  std::string model;
};

// Takes references, so the set-up, agent and label must live until the result is awaited;
// `agent_turn` awaits it on the spot.
asio::awaitable<std::expected<Placement, TurnError>> place_model(const TurnSetUp& setup, const agents::Agent& agent,
                                                                 const std::string& label) {
  auto choice = providers::model_choice(json::string_at(agent.config, "chat_model").value_or(""));
  if (!choice) co_return refused(TurnErrorCode::no_model, fmt::format(fmt::runtime(kNoModelText), label));
  const auto* provider = choice->first;
  // Two failures stay apart: an error from `reach` leaves through the macro unchanged, while a
  // successful but empty answer becomes `no_key` below.
  QV_CO_ASSIGN_OR_RETURN(auto placed, co_await setup.reach(*provider));
  if (!placed) {
    co_return refused(TurnErrorCode::no_key, fmt::format(fmt::runtime(kNoKeyText), provider->label, label));
  }
  co_return Placement{std::move(*placed), provider, std::move(choice->second)};
}

// The whole turn, sent to the agent's home desktop through the cloud's turn queue; answers that desktop's
// turn reply or its error.
Turn hand_off(remote_turns::Deps remote, std::string agent, std::string home, Json messages, bool resume) {
  Json request = Json::object();
  request["messages"] = std::move(messages);
  request["resume"] = resume;
  // The date line is made on this desktop and travels with the conversation.
  request["today"] = today_line();
  auto answered =
      co_await remote_turns::queue(std::move(remote), std::move(agent), std::move(home), "turn", std::move(request));
  if (!answered) {
    auto& error = answered.error();
    // Copied out before the error itself is moved into `remote`. The cloud's own message wins when
    // there is one.
    std::string detail = error.cloud ? error.cloud->message : error.detail;
    co_return std::unexpected(
        TurnError{.code = TurnErrorCode::handed_off, .detail = std::move(detail), .remote = std::move(error)});
  }
  co_return std::move(*answered);
}

// The settings the turn starts with: its home's name when it has none, the person's name in its profile.
asio::awaitable<void> add_turn_settings(const TurnSetUp& setup, agents::Agent& agent) {
  if (remote_turns::home_name_of(agent.config).empty()) {
    agent.config["home_name"] = desktops::this_computer_name();
  }
  // `person_name` may be unset, and calling an empty `std::function` would throw.
  if (!setup.person_name) co_return;
  if (auto name = co_await setup.person_name()) {
    const Json* kept = json::find(agent.config, "profile");
    // Starts from a copy of the stored profile, so its other members survive the new name. A
    // profile that is absent or no object is replaced by a fresh one.
    Json profile = kept && kept->is_object() ? *kept : Json::object();
    profile["display_name"] = *name;
    agent.config["profile"] = std::move(profile);
  }
}

// The system prompt of the agent's settings, with its skills section when there is a skills library.
std::string system_prompt(const TurnDeps& deps, const agents::Agent& agent) {
  std::string system = turn_prompt(PromptAgent{agent.name, agent.description, agent.config});
  if (!deps.skills_dir.empty()) {
    if (auto section = skills::prompt_with(deps.skills_dir, agent.config, /*scripts_here=*/true)) {
      system += "\n\n" + *section;
    }
  }
  return system;
}

// The round loop's inputs for the agent placed at `placement`, the browser the turn adopts taken into its
// settings.
Rounds rounds_for(TurnSetUp& setup, agents::Agent agent, TurnRequest& request, const Placement& placement) {
  Rounds rounds{.owner = TurnOwner::agent(agent.name), .provider = std::string(placement.provider->id)};
  if (const auto* remote = std::get_if<Remote>(&placement.reach)) {
    rounds.relay = remote_turns::Relay{remote->install_id, agent.name, setup.remote};
  } else {
    // `std::get` throws on any other alternative, so a new kind of reach needs its own branch
    // here.
    const auto& here = std::get<Here>(placement.reach);
    rounds.api_key = here.api_key;
    rounds.base_url = here.base_url;
  }
  const auto* probes = setup.deps.probes;
  rounds.browser = adopt_browser(agent.config, probes ? probes->first_browser() : std::nullopt);
  if (rounds.browser) agent.config["browser"] = *rounds.browser;
  // The prompt is built from the agent's settings, so this comes after the browser is written into
  // them and before they are moved out below.
  rounds.system = system_prompt(setup.deps, agent);
  rounds.messages = std::move(request.messages);
  rounds.config = std::move(agent.config);
  rounds.model = placement.model;
  rounds.surface = request.surface;
  return rounds;
}

// The agent's turn here. The report lives in this frame, so it is ended and dropped (sending "Model Turn")
// before the reply is rendered, and dropped wherever the turn is stopped.
asio::awaitable<TurnOutcome> rounds_with_report(TurnSetUp setup, agents::Agent agent, TurnRequest request,
                                                Placement placement) {
  TurnReport report(setup.usage, request.surface, std::string(placement.provider->id), placement.model,
                    std::holds_alternative<Remote>(placement.reach));
  Rounds rounds = rounds_for(setup, std::move(agent), request, placement);
  // Recorded only while recordings are on; the report closes the recording when the turn ends, however.
  rounds.recording = recording::start(setup.deps.recordings_dir, "");
  if (rounds.recording) {
    // The closure holds its own copies of the recording and the notifier, because `setup.deps` and
    // `rounds` are both moved away before the report runs it.
    report.recording = [recorded = rounds.recording, notifier = setup.deps.notifier] {
      (void)recording::finish(recorded, notifier);
    };
  }
  // Moved last: the prompt, the browser, the recording and the closure above all read
  // `setup.deps`.
  rounds.deps = std::move(setup.deps);
  auto result = co_await run_rounds(std::move(rounds), report.counts);
  report.ended(result);
  co_return result;
}

}  // namespace

std::expected<std::optional<std::string>, TurnError> turn_id(const Json& body) {
  // A body that is no object counts as one without a turn id.
  const Json* id = body.is_object() ? json::find(body, "turn_id") : nullptr;
  if (id == nullptr || id->is_null()) return std::optional<std::string>();
  if (id->is_string()) {
    const auto& text = id->get_ref<const std::string&>();
    // Counted in characters, not bytes: 100 accented letters pass although they take 200 bytes in
    // UTF-8.
    const auto length = text::char_count(text);
    if (length >= 1 && length <= kMaxTurnId) return std::optional<std::string>(text);
  }
  // Reached by a value of another type, such as the number 7, by an empty string and by one that
  // is too long.
  return refused(TurnErrorCode::bad_request, std::string(kTurnIdText));
}

std::expected<TurnRequest, TurnError> turn_request(std::string agent, const Json& body, std::string_view surface) {
  const Json* posted = body.is_object() ? json::find(body, "messages") : nullptr;
  // Absent messages are passed on as null, so `normalize_messages` words that refusal too.
  auto messages = normalize_messages(posted ? *posted : Json(nullptr));
  if (!messages) return refused(TurnErrorCode::bad_request, std::move(messages.error().detail));
  auto id = turn_id(body);
  if (!id) return std::unexpected(std::move(id).error());
  const bool resume = json::is_true(body, "resume");
  // `back()` needs at least one message, so this relies on `normalize_messages` refusing an empty
  // conversation.
  const auto last_role = json::string_at(messages->back(), "role");
  if (resume && last_role != "tool") return refused(TurnErrorCode::bad_request, std::string(kNothingToResume));
  if (!resume && last_role != "user") return refused(TurnErrorCode::bad_request, std::string(kEndWithUser));
  return TurnRequest{std::move(agent), std::move(*messages), resume, std::move(*id), std::string(surface)};
}

Turn agent_turn(TurnRequest request, TurnSetUp setup) {
  // Refers into `setup`, so it must not be read once `setup` is moved into the rounds.
  const TurnDeps& deps = setup.deps;
  auto found = co_await agents::get_any(*deps.db, *deps.cloud_store, request.agent);
  if (!found) co_return refused(TurnErrorCode::no_agent, fmt::format("Agent '{}' not found", request.agent));
  // A turn served for another desktop runs here whatever the agent's home: it is never handed on.
  const std::string home = remote_turns::home_of(found->config);
  // The turn stays here in three cases: it is served for another desktop, the agent has no home,
  // or its home is this device's own key.
  if (request.surface != kSurfaceRemote && !home.empty() && home != agents::device_key(*deps.db)) {
    co_return co_await hand_off(std::move(setup.remote), found->name, home, std::move(request.messages),
                                request.resume);
  }
  std::string label = json::string_at(found->config, "label").value_or("");
  if (label.empty()) label = found->name;
  // Placed before anything else is prepared, so a turn without a usable model ends before the
  // person's name is fetched or a report and recording are started.
  QV_CO_ASSIGN_OR_RETURN(Placement placement, co_await place_model(setup, *found, label));
  co_await add_turn_settings(setup, *found);

  auto outcome =
      co_await rounds_with_report(std::move(setup), std::move(*found), std::move(request), std::move(placement));
  if (!outcome) {
    // Only the status is logged; the provider's message goes to the caller.
    log::event(log::Level::warn, kModule, "chat_provider_error",
               {{"status", outcome.error().status ? std::to_string(*outcome.error().status) : std::string("none")}});
    co_return refused(TurnErrorCode::model, std::move(outcome.error().message));
  }
  co_return std::move(*outcome).to_json();
}

}  // namespace quorvia::chat
