#pragma once
// The types of one turn, whoever starts it (a chat, the browser side panel, another desktop, a task run):
// the request an agent's turn is made from, the services it uses, the inputs of its round loop, its work
// counts, what it hands back and how it fails.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "backend/common/async.hpp"
#include "backend/common/budget.hpp"
#include "backend/common/json.hpp"
#include "backend/desktops/remote_turns.hpp"
#include "backend/providers/provider_errors.hpp"
#include "backend/recordings/browser_recording.hpp"

namespace quorvia::docker_tools {
struct Docker;
}
namespace quorvia::approvals {
class Approvals;
}
namespace quorvia::cloud_store {
class CloudStore;
}
namespace quorvia::db {
class Db;
}
namespace quorvia::fernet {
class Fernet;
}
namespace quorvia::http {
class Client;
}
namespace quorvia::probe {
class Probes;
}
namespace quorvia::providers {
struct Endpoints;
}
namespace quorvia::usage {
class Usage;
}

namespace quorvia::chat {

// Where a turn comes from; it decides approvals, threads and task-only rules.
inline constexpr std::string_view kSurfaceChat = "chat";
inline constexpr std::string_view kSurfaceBrowserTerminal = "browser_terminal";  // the side panel
inline constexpr std::string_view kSurfaceRemote = "remote";                     // a turn served for another desktop
inline constexpr std::string_view kSurfaceTask = "task";

// Tells the browser that a recording of it was saved.
using Notifier = recording::Notifier;

// The shared services one turn uses. Every pointer borrows from the shared state, which outlives the turn;
// the notifier is held. Null pointers stand for services a caller (or a test) does not have.
struct TurnDeps {
  const probe::Probes* probes = nullptr;
  http::Client* client = nullptr;
  const providers::Endpoints* endpoints = nullptr;
  db::Db* db = nullptr;
  cloud_store::CloudStore* cloud_store = nullptr;
  usage::Usage* usage = nullptr;
  const docker_tools::Docker* docker = nullptr;         // the Docker tools answer that Docker is unavailable without it
  std::optional<std::filesystem::path> recordings_dir;  // only when recordings are on
  Notifier notifier;                                    // always set by `api::chat::deps`
  approvals::Approvals* approvals = nullptr;            // calls that need approval are refused without it
  std::filesystem::path skills_dir;                     // empty when there is none
  const fernet::Fernet* credentials_key = nullptr;      // with `db`, opens stored secrets
  // Whose calls these are in the budget of the model's work: one party per turn (the round loop makes one
  // when none is given), so that the turns' calls take their turns fairly.
  budget::PartyRef party;
};

// Whose turn the loop carries out: an agent (by name) or a task run (by task id).
struct TurnOwner {
  enum class Kind { agent, task };
  Kind kind = Kind::agent;
  std::string name;  // the agent's name, or the task's id

  [[nodiscard]] static TurnOwner agent(std::string name) { return {Kind::agent, std::move(name)}; }
  [[nodiscard]] static TurnOwner task(std::string id) { return {Kind::task, std::move(id)}; }
  [[nodiscard]] bool is_agent() const { return kind == Kind::agent; }
};

// Where a turn's model calls go: here, with the stored key and address, or through another desktop.
struct Here {
  std::string api_key;
  std::string base_url;
};
struct Remote {
  std::string install_id;
};
using Reach = std::variant<Here, Remote>;

// The inputs of one run of the round loop.
struct Rounds {
  TurnOwner owner;
  Json messages;  // the checked conversation (a JSON array)
  TurnDeps deps;
  std::string system;
  Json config;  // the settings at the start of the turn (an adopted browser already under "browser")
  std::string provider;
  std::string model;
  std::string api_key;
  std::string base_url;
  std::optional<remote_turns::Relay> relay;  // the model rounds go through another desktop
  std::string surface;
  std::optional<std::string> browser;  // the browser the turn adopted at its start
  std::shared_ptr<recording::Recording> recording;
};

// The work of a turn, counted by the round loop.
struct TurnCounts {
  std::uint32_t rounds = 0;       // model replies received
  std::uint32_t tool_calls = 0;   // tool results produced, refusals included
  std::uint32_t tool_errors = 0;  // of those, the ones whose is_error is true
};

// The `stopped` text of a turn that ended at its round limit.
inline constexpr std::string_view kToolLimit = "tool_limit";

// What a turn that ended normally hands back.
struct TurnResult {
  Json messages = Json::array();  // the messages the turn added, in order, their images taken out (a JSON array)
  Json images = Json::object();   // tool call id -> the images shown to the person for that result (a JSON object)
  std::optional<std::string_view> stopped;  // kToolLimit when the round limit ended the turn
  std::uint64_t trimmed = 0;                // the most oldest exchanges that context fitting left out of one model call
  // The context window taken for a local server that does not state its own; nothing when it stated one
  // (or the model is not on a local server).
  std::optional<std::uint64_t> assumed_window;

  // The result of a turn that added `added`: each image marker becomes `marker`, and the newest 8 images
  // move to `images`.
  [[nodiscard]] static TurnResult handed_back(const Json& added, std::string_view marker,
                                              std::optional<std::string_view> stopped, std::uint64_t trimmed);

  // The turn reply: {"messages", "stopped" (text or null), "trimmed", "images" (null when none)}, and
  // "assumed_window" after them when a window was assumed. The second form takes the images over instead
  // of copying them.
  [[nodiscard]] Json to_json() const&;
  [[nodiscard]] Json to_json() &&;
};

// The round loop's outcome.
using TurnOutcome = std::expected<TurnResult, ProviderError>;

// An agent's turn as requested: by the page, the side panel or another desktop.
struct TurnRequest {
  std::string agent;
  Json messages;  // the checked conversation (a JSON array)
  bool resume = false;
  std::optional<std::string> turn_id;
  std::string surface;  // "chat", "browser_terminal" or "remote"
};

// Why an agent's turn gave no reply.
enum class TurnErrorCode {
  bad_request,  // the request cannot be used
  no_agent,     // no agent of that name
  no_model,     // the agent's "chat_model" names no catalog provider and model
  no_key,       // neither this desktop nor a running desktop of the person serves the provider
  key_store,    // the stored key could not be used; `status` says how its reader failed
  handed_off,   // the agent's home desktop ran the turn and it failed there (`remote`)
  model,        // a model call failed
};

struct TurnError {
  TurnErrorCode code = TurnErrorCode::bad_request;
  std::string detail;                               // one sentence for the person
  std::uint16_t status = 0;                         // key_store only
  std::optional<remote_turns::RemoteError> remote;  // handed_off only
};

// An agent's turn answers its turn reply (`TurnResult::to_json`, or the home desktop's) or its error.
using TurnOutput = std::expected<Json, TurnError>;
// A turn not yet started: it runs only once awaited or spawned.
using Turn = asio::awaitable<TurnOutput>;

}  // namespace quorvia::chat
