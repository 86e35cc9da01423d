#include "backend/api/chat.hpp"

#include <fmt/format.h>

#include "backend/api/desktops.hpp"
#include "backend/api/profile.hpp"
#include "backend/api/providers.hpp"
#include "backend/app/state.hpp"
#include "backend/browser/probe.hpp"
#include "backend/chat/chat_messages.hpp"
#include "backend/chat/prompts.hpp"
#include "backend/chat/turn_report.hpp"
#include "backend/chat/turn_rounds.hpp"
#include "backend/chat/turn_tools.hpp"
#include "backend/common/log.hpp"
#include "backend/common/text.hpp"
#include "backend/common/try.hpp"
#include "backend/desktops/desktops.hpp"
#include "backend/desktops/remote_turns.hpp"
#include "backend/home/profile.hpp"
#include "backend/providers/providers.hpp"
#include "backend/recordings/browser_recording.hpp"
#include "backend/skills/skills.hpp"

namespace quorvia::api {
namespace {

std::optional<std::string_view> reason_code(remote_turns::RemoteErrorCode code) {
  switch (code) {
    case remote_turns::RemoteErrorCode::agent_offline:
      return "agent_offline";
    case remote_turns::RemoteErrorCode::no_key:
      return "no_key";
    case remote_turns::RemoteErrorCode::no_model:
      return "no_model";
    case remote_turns::RemoteErrorCode::no_cloud_key:
      return "no_cloud_key";
    case remote_turns::RemoteErrorCode::cloud:
    case remote_turns::RemoteErrorCode::failed:
      break;
  }
  return std::nullopt;
}

}  // namespace

ApiError messages_error(const quorvia::chat::MessagesError& error) { return ApiError::unprocessable(error.detail); }

ApiError remote_error(const remote_turns::RemoteError& error) {
  ApiError out = error.cloud ? ApiError::from(*error.cloud) : ApiError::make(error.status, error.detail);
  out.code = reason_code(error.code);
  return out;
}

}  // namespace quorvia::api

namespace quorvia::api::chat {
namespace {

constexpr std::string_view kModule = "quorvia::api::chat";
constexpr std::size_t kMaxModelName = 300;

constexpr std::string_view kTurnIdText = "'turn_id' must be 1 to 100 characters.";
constexpr std::string_view kNothingToResume = "Nothing to carry on: the conversation does not end with a tool result.";
constexpr std::string_view kEndWithUser = "The conversation must end with a user message.";
constexpr std::string_view kNoModelText =
    "{0} has no AI model yet. Add an AI provider's key in Settings → AI Providers, then choose a model in {0}'s "
    "settings, on General.";
constexpr std::string_view kNoKeyText =
    "{} is not set up on this computer, nor on another of your desktops that is running. Add its key in Settings → "
    "AI Providers, or choose another model in {}'s settings, on General.";

// The provider and model a "chat_model" choice names: "{provider}:{model}" with both parts non-empty and
// a catalog provider; the model is everything after the first ":".
std::optional<std::pair<const models::ProviderSpec*, std::string>> split_choice(std::string_view choice) {
  const auto colon = choice.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == choice.size()) return std::nullopt;
  const auto* provider = models::provider(choice.substr(0, colon));
  if (provider == nullptr) return std::nullopt;
  return std::pair{provider, std::string(choice.substr(colon + 1))};
}

// The person's name for the turn: the profile's "display_name", else the account's name when not blank.
asio::awaitable<std::optional<std::string>> person_name(std::shared_ptr<State> state) {
  const Json current = co_await api::profile::stored(state);
  co_return quorvia::profile::name_from(current, state->account.name());
}

// The agent's turn here: the report, the browser it takes, the prompt, the rounds.
asio::awaitable<TurnOutput> local_turn(std::shared_ptr<State> state, agents::Agent agent, Json messages,
                                       Placement placement, std::string surface) {
  std::optional<remote_turns::Relay> relay;
  std::string key;
  std::string base_url;
  if (const auto* remote = std::get_if<Remote>(&placement.reach)) {
    relay = remote_turns::Relay{remote->install_id, agent.name, remote_deps(*state)};
  } else {
    const auto& here = std::get<Here>(placement.reach);
    key = here.api_key;
    base_url = here.base_url;
  }
  const std::string provider(placement.provider->id);

  // The report lives in this frame, so it is ended and dropped (sending "Model Turn") before the reply is
  // rendered, and dropped wherever the turn is stopped.
  const auto rounds_with_report = [&]() -> asio::awaitable<quorvia::chat::TurnOutcome> {
    quorvia::chat::TurnReport report(std::shared_ptr<usage::Usage>(state, &state->usage), surface, provider,
                                     placement.model, relay.has_value());
    const auto browser = quorvia::chat::adopt_browser(agent.config, state->probes.first_browser());
    agents::Agent copy = agent;
    if (browser) copy.config["browser"] = *browser;
    std::string system =
        quorvia::chat::turn_prompt(quorvia::chat::PromptAgent{copy.name, copy.description, copy.config});
    if (!state->skills_dir.empty()) {
      if (auto section = quorvia::skills::prompt_with(state->skills_dir, copy.config, /*scripts_here=*/true)) {
        system += "\n\n" + *section;
      }
    }
    auto turn_deps = deps(state);
    // Recorded only while recordings are on; the report closes the recording when the turn ends, however.
    auto recorded = recording::start(turn_deps.recordings_dir, "");
    if (recorded) {
      report.recording = [recorded, notifier = turn_deps.notifier] { (void)recording::finish(recorded, notifier); };
    }
    quorvia::chat::Rounds rounds{
        .owner = quorvia::chat::TurnOwner::agent(agent.name),
        .messages = std::move(messages),
        .deps = std::move(turn_deps),
        .system = std::move(system),
        .config = copy.config,
        .provider = provider,
        .model = placement.model,
        .api_key = key,
        .base_url = base_url,
        .relay = relay,
        .surface = surface,
        .browser = browser,
        .recording = std::move(recorded),
    };
    auto result = co_await quorvia::chat::run_rounds(std::move(rounds), report.counts);
    report.ended(result);
    co_return result;
  };
  auto outcome = co_await rounds_with_report();
  if (!outcome) {
    log::event(log::Level::warn, kModule, "chat_provider_error",
               {{"status", outcome.error().status ? std::to_string(*outcome.error().status) : std::string("none")}});
    co_return std::unexpected(ApiError::make(502, outcome.error().message));
  }
  co_return outcome->to_json();
}

// Everything of a turn after its request checks; runs as the turn's registered task.
asio::awaitable<TurnOutput> set_up_and_run(std::shared_ptr<State> state, std::string agent_name, Json messages,
                                           bool resume, std::string surface) {
  QV_CO_ASSIGN_OR_RETURN(agents::Agent found, co_await agent(state, agent_name));
  // A turn served for another desktop runs here whatever the agent's home: it is never handed on.
  const std::string home = remote_turns::home_of(found.config);
  if (surface != quorvia::chat::kSurfaceRemote && !home.empty() && home != agents::device_key(*state->db)) {
    co_return co_await hand_off(state, found.name, home, std::move(messages), resume);
  }
  std::string label = obj_str(found.config, "label").value_or("");
  if (label.empty()) label = found.name;
  QV_CO_ASSIGN_OR_RETURN(Placement placement, co_await model_for(state, found, label));

  if (remote_turns::home_name_of(found.config).empty()) {
    found.config["home_name"] = quorvia::desktops::this_computer_name();
  }
  if (auto name = co_await person_name(state)) {
    const Json* kept = json::find(found.config, "profile");
    Json profile = kept && kept->is_object() ? *kept : Json::object();
    profile["display_name"] = *name;
    found.config["profile"] = std::move(profile);
  }
  co_return co_await local_turn(state, std::move(found), std::move(messages), std::move(placement), std::move(surface));
}

}  // namespace

std::optional<std::string> obj_str(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  return json::string_at(value, key);
}

std::expected<std::optional<std::string>, ApiError> turn_id(const Json& body) {
  const Json* id = body.is_object() ? json::find(body, "turn_id") : nullptr;
  if (id == nullptr || id->is_null()) return std::optional<std::string>();
  if (id->is_string()) {
    const auto& text = id->get_ref<const std::string&>();
    const auto length = text::char_count(text);
    if (length >= 1 && length <= kMaxTurnId) return std::optional<std::string>(text);
  }
  return std::unexpected(ApiError::unprocessable(std::string(kTurnIdText)));
}

std::expected<void, ApiError> check_model(const models::ProviderSpec& provider, std::string_view model) {
  if (provider.open_models) {
    if (!text::trim(model).empty() && text::char_count(model) <= kMaxModelName) return {};
    return std::unexpected(ApiError::unprocessable(provider.local ? "Pick a local model." : "Pick a model."));
  }
  for (const auto& spec : provider.models) {
    if (spec.id == model) return {};
  }
  return std::unexpected(ApiError::unprocessable(fmt::format("Unknown {} model '{}'.", provider.id, model)));
}

std::expected<void, ApiError> check_choice(const Json& config) {
  const Json* choice = config.is_object() ? json::find(config, "chat_model") : nullptr;
  if (choice == nullptr || choice->is_null()) return {};
  if (!choice->is_string()) return std::unexpected(ApiError::unprocessable("'chat_model' must be a string."));
  const auto& text = choice->get_ref<const std::string&>();
  if (text.empty()) return {};
  auto split = split_choice(text);
  if (!split)
    return std::unexpected(ApiError::unprocessable(fmt::format("'{}' is not a model Quorvia can use.", text)));
  return check_model(*split->first, split->second);
}

asio::awaitable<std::expected<agents::Agent, ApiError>> agent(std::shared_ptr<State> state, std::string name) {
  auto found = co_await agents::get_any(*state->db, state->cloud_store, name);
  if (!found) co_return std::unexpected(ApiError::not_found(fmt::format("Agent '{}' not found", name)));
  co_return std::move(*found);
}

std::string live_url(const State& state, const models::ProviderSpec& provider, std::string_view url) {
  if (!url.empty()) return std::string(url);
  if (auto it = state.endpoints.bases.find(provider.id); it != state.endpoints.bases.end()) return it->second;
  return {};
}

asio::awaitable<std::expected<std::optional<Reach>, ApiError>> reach(std::shared_ptr<State> state,
                                                                     const models::ProviderSpec& provider) {
  if (const auto* again = models::provider(provider.id)) {
    auto connection = providers::connection_for(*state, *again);
    if (!connection) co_return std::unexpected(std::move(connection).error());
    if (*connection && (again->local || !(*connection)->key.empty())) {
      co_return std::optional<Reach>(Here{(*connection)->key, (*connection)->base_url});
    }
  }
  auto relay = co_await quorvia::desktops::relay_for(api::desktops::deps(state), std::string(provider.id));
  if (!relay) co_return std::optional<Reach>();
  co_return std::optional<Reach>(Remote{std::move(relay->first)});
}

asio::awaitable<std::expected<Placement, ApiError>> model_for(std::shared_ptr<State> state, const agents::Agent& agent,
                                                              std::string label) {
  auto split = split_choice(obj_str(agent.config, "chat_model").value_or(""));
  if (!split)
    co_return std::unexpected(ApiError::make(409, fmt::format(fmt::runtime(kNoModelText), label), "no_model"));
  const auto* provider = split->first;
  QV_CO_ASSIGN_OR_RETURN(auto placed, co_await reach(state, *provider));
  if (!placed) {
    co_return std::unexpected(
        ApiError::make(409, fmt::format(fmt::runtime(kNoKeyText), provider->label, label), "no_key"));
  }
  co_return Placement{std::move(*placed), provider, std::move(split->second)};
}

Turn hand_off(std::shared_ptr<State> state, std::string agent, std::string home, Json messages, bool resume) {
  Json request = Json::object();
  request["messages"] = std::move(messages);
  request["resume"] = resume;
  request["today"] = quorvia::chat::today_line();
  auto answered =
      co_await remote_turns::queue(remote_deps(*state), std::move(agent), std::move(home), "turn", std::move(request));
  if (!answered) co_return std::unexpected(remote_error(answered.error()));
  co_return std::move(*answered);
}

asio::awaitable<TurnOutput> chat_turn(std::shared_ptr<State> state, std::string agent_name, Json body,
                                      std::string_view surface) {
  const Json* posted = body.is_object() ? json::find(body, "messages") : nullptr;
  auto messages = quorvia::chat::normalize_messages(posted ? *posted : Json(nullptr));
  if (!messages) co_return std::unexpected(messages_error(messages.error()));
  auto id = turn_id(body);
  if (!id) co_return std::unexpected(std::move(id).error());
  const bool resume = json::is_true(body, "resume");
  const auto last_role = obj_str(messages->back(), "role");
  if (resume && last_role != "tool") co_return std::unexpected(ApiError::unprocessable(std::string(kNothingToResume)));
  if (!resume && last_role != "user") co_return std::unexpected(ApiError::unprocessable(std::string(kEndWithUser)));

  auto task = set_up_and_run(state, std::move(agent_name), std::move(*messages), resume, std::string(surface));
  co_return co_await run_cancellable(std::move(state), std::move(*id), std::move(task));
}

asio::awaitable<Response> turn(std::shared_ptr<State> state, Request request) {
  std::string name = request.param("agent_name");
  co_return respond(
      co_await chat_turn(std::move(state), std::move(name), std::move(request.json), quorvia::chat::kSurfaceChat));
}

asio::awaitable<Response> cancel(std::shared_ptr<State> state, Request request) {
  Json answer = Json::object();
  answer["stopped"] = cancel_turn(*state, request.param("turn_id"));
  co_return json_response(answer);
}

asio::awaitable<std::expected<Json, ApiError>> model_list(std::shared_ptr<State> state) {
  Json entries = Json::array();
  for (const auto& provider : models::PROVIDERS) {
    auto credential = providers::stored(*state, provider);
    if (!credential) co_return std::unexpected(std::move(credential).error());
    Json models = Json::array();
    for (const auto& spec : provider.models) {
      Json model = Json::object();
      model["id"] = spec.id;
      model["label"] = spec.label;
      models.push_back(std::move(model));
    }
    Json error(nullptr);
    if (provider.open_models) {
      auto connection = providers::connection_for(*state, provider);
      if (!connection) co_return std::unexpected(std::move(connection).error());
      if (*connection) {
        const std::string base = live_url(*state, provider, (*connection)->base_url);
        auto listed =
            co_await quorvia::providers::list_models(state->client, std::string(provider.id), base, (*connection)->key);
        if (listed && !listed->empty()) {
          models = Json::array();
          for (const auto& id : *listed) {
            Json model = Json::object();
            model["id"] = id;
            model["label"] = id;
            models.push_back(std::move(model));
          }
        } else if (!listed && provider.models.empty()) {
          error = listed.error();
        }
      }
    }
    Json entry = Json::object();
    entry["provider"] = provider.id;
    entry["label"] = provider.label;
    entry["configured"] = credential->has_value();
    entry["models"] = std::move(models);
    entry["error"] = std::move(error);
    entries.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["providers"] = std::move(entries);
  co_return out;
}

void with_other_desktops(Json& list, const Json& desktops) {
  auto it = list.find("providers");
  if (it == list.end() || !it->is_array()) return;
  const Json* all = json::find(desktops, "desktops");
  for (auto& entry : *it) {
    if (json::is_true(entry, "configured")) continue;
    const auto provider = json::string_at(entry, "provider").value_or("");
    auto relay = quorvia::desktops::relay_in(desktops, provider);
    if (!relay) continue;
    // The chosen desktop's offer of the provider.
    const Json* offer = nullptr;
    for (const auto& desktop : *all) {
      if (json::string_at(desktop, "install_id") != relay->first) continue;
      for (const auto& offered : json::member_or_null(desktop, "ai")) {
        if (json::string_at(offered, "provider") == provider) {
          offer = &offered;
          break;
        }
      }
      break;
    }
    entry["configured"] = true;
    entry["models"] = offer ? json::member_or_null(*offer, "models") : Json(nullptr);
    entry["error"] = nullptr;
    entry["via"] = relay->second;
  }
}

asio::awaitable<Response> models(std::shared_ptr<State> state, Request request) {
  if (request.query_param("home") == "cloud") {
    auto listed = co_await remote_turns::cloud_models(remote_deps(*state));
    if (!listed) co_return error_response(ApiError::from(listed.error()));
    co_return json_response(*listed);
  }
  auto list = co_await model_list(state);
  if (!list) co_return error_response(list.error());
  const Json& entries = (*list)["providers"];
  const bool all_configured =
      std::all_of(entries.begin(), entries.end(), [](const Json& entry) { return json::is_true(entry, "configured"); });
  if (!all_configured) {
    if (auto desktops = co_await quorvia::desktops::list(api::desktops::deps(state))) {
      with_other_desktops(*list, *desktops);
    }
  }
  co_return json_response(*list);
}

}  // namespace quorvia::api::chat
