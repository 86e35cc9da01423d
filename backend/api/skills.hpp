#pragma once
// The skills library's routes: list, create, import, update and delete skills, and run a sync pass now.
// Every change wakes the skills sync; a deletion while signed in removes the cloud copy first, and keeps
// the folder here when that fails.
#include <expected>
#include <memory>
#include <string_view>

#include "backend/api/error.hpp"
#include "backend/api/routes.hpp"
#include "backend/common/json.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::skill_sync {
struct Deps;
}

namespace quorvia::skills {
struct Skill;
}

namespace quorvia::api::skills {

inline constexpr std::size_t kLibraryMax = 100;

// {"skills": each skill's JSON (or {"name", "error", "path"} for one whose SKILL.md does not read), "path":
// the skills folder, "sync": the last sync result (null before the first), "max": 100}.
[[nodiscard]] Json library(State& state);
// The 201 answer for a created or imported skill: records "Skill Created" with `source` ("new" or
// "import") and the counts of its scripts and files, and wakes the sync.
[[nodiscard]] Response made(State& state, const quorvia::skills::Skill& skill, std::string_view source);

// What a sync pass of this backend works with.
[[nodiscard]] skill_sync::Deps sync_deps(const std::shared_ptr<State>& state);
// Starts the background sync loop; it holds the state only during a pass and ends once the state is gone
// (or with the runtime).
void start_sync(const std::shared_ptr<State>& state);

asio::awaitable<Response> list(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> create(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> import(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> update(std::shared_ptr<State> state, Request request);
// DELETE /api/v1/skills/{skill_name}.
asio::awaitable<Response> remove(std::shared_ptr<State> state, Request request);
// POST /api/v1/skills/sync: waits for a running pass, runs one, answers the library.
asio::awaitable<Response> sync(std::shared_ptr<State> state, Request request);

}  // namespace quorvia::api::skills
