/*
 * Answers the skill library's requests and starts its background sync. Handlers take text from the
 * parsed body, pass the work to the skills library, mostly on the blocking pool, and turn its
 * errors into responses. Creating, importing and updating change the local folder first and then
 * wake the sync loop. Removing goes the other way: the cloud copy goes first, then the folder,
 * then the sync record. Handlers take state and request by value, so both live in the coroutine
 * frame across each wait.
 */
#include "backend/api/skills.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "backend/app/state.hpp"
#include "backend/cloud/account.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "backend/skills/skill_sync.hpp"
#include "backend/skills/skills.hpp"

namespace quorvia::api::skills {
namespace {

namespace fs = std::filesystem;
namespace lib = quorvia::skills;

constexpr std::string_view kChooseFolder = "Choose a folder on this computer that holds a SKILL.md.";

// A text member: its value when it is a string, else "", trimmed.
std::string text_member(const Json& body, std::string_view key) {
  // The result is copied into an owning string within the same expression, so nothing refers to a
  // temporary afterwards.
  return std::string(text::trim(json::string_at(body, key).value_or("")));
}

// Returns a reference into `body`, which must outlive it, or to one static null, so a missing
// member and an explicit null look the same to the caller.
const Json& member_or_null(const Json& body, std::string_view key) {
  static const Json kNull;
  const Json* value = json::find(body, key);
  return value != nullptr ? *value : kNull;
}

Response no_such_skill(std::string_view name) {
  return error_response(ApiError::not_found(fmt::format("There is no skill named '{}'.", name)));
}

Response unprocessable(std::string message) { return error_response(ApiError::unprocessable(std::move(message))); }

}  // namespace

Json library(State& state) {
  Json skills = Json::array();
  // A skill that cannot be read becomes an entry with its name, error and path, so one broken
  // folder does not hide the others.
  for (auto& [name, read] : lib::list(state.skills_dir)) {
    if (read) {
      skills.push_back(read->to_json());
      continue;
    }
    Json broken = Json::object();
    broken["name"] = name;
    broken["error"] = read.error();
    broken["path"] = (state.skills_dir / name).string();
    skills.push_back(std::move(broken));
  }
  Json out = Json::object();
  out["skills"] = std::move(skills);
  out["path"] = state.skills_dir.string();
  // The outcome of the last sync pass as recorded; listing does not start one.
  out["sync"] = state.skill_sync->last();
  out["max"] = kLibraryMax;
  return out;
}

// The shared ending of create and import, to be called only once the skill is on disk: it counts
// the skill, wakes the sync loop and answers 201. The usage event carries the source and two
// counts, not the skill's name or text.
Response made(State& state, const lib::Skill& skill, std::string_view source) {
  Json props = Json::object();
  props["source"] = source;
  props["scripts"] = skill.scripts.size();
  props["files"] = skill.files.size();
  state.usage.track("Skill Created", std::move(props));
  skill_sync::KICK().notify();
  return json_response(skill.to_json(), 201);
}

skill_sync::Deps sync_deps(const std::shared_ptr<State>& state) {
  // The store pointer aliases the State, so a running pass keeps the whole State alive.
  return skill_sync::Deps{state->db, std::shared_ptr<cloud_store::CloudStore>(state, &state->cloud_store),
                          state->skills_dir, state->skill_sync};
}

void start_sync(const std::shared_ptr<State>& state) {
  skill_sync::Loop loop;
  // Held weakly because the loop runs as long as the runtime; a strong pointer would keep the
  // State from ever being freed.
  loop.deps = [weak = std::weak_ptr<State>(state)]() -> std::optional<skill_sync::Deps> {
    auto held = weak.lock();
    if (!held) return std::nullopt;
    return sync_deps(held);
  };
  // Never stopped: a pass is not cut off half-way, and the loop ends with the runtime.
  (void)runtime::spawn("skill_sync", [loop = std::move(loop)]() { return skill_sync::run(loop); });
}

// The library as the list answers it, read on the blocking pool.
asio::awaitable<Json> library_off_loop(std::shared_ptr<State> state) {
  // Named first: g++ 12 destroys a temporary function object inside a co_await twice.
  auto job = [state] { return library(*state); };
  // The job holds its own reference to the State, which therefore stays alive while a pool thread
  // reads the folder.
  co_return co_await runtime::blocking(job);
}

asio::awaitable<Response> list(std::shared_ptr<State> state, Request) {
  co_return json_response(co_await library_off_loop(state));
}

asio::awaitable<Response> create(std::shared_ptr<State> state, Request request) {
  const Json& body = request.json;
  auto scripts = lib::check_scripts(member_or_null(body, "scripts"));
  if (!scripts) co_return unprocessable(std::move(scripts).error());
  // Filled by position, and three of the four members are given plain strings, so swapping two of
  // them would still compile.
  lib::Manifest manifest{text_member(body, "name"), text_member(body, "description"), std::move(*scripts),
                         text_member(body, "instructions")};
  auto job = [root = state->skills_dir, manifest] { return lib::create(root, manifest); };
  auto created = co_await runtime::blocking(job);
  if (!created) co_return unprocessable(std::move(created).error());
  co_return made(*state, *created, "new");
}

asio::awaitable<Response> import(std::shared_ptr<State> state, Request request) {
  const fs::path source(text_member(request.json, "path"));
  std::error_code ec;
  // A missing or blank path becomes an empty one, which is not absolute and is refused here. The
  // error code overload makes a failed lookup return false instead of throwing, so it gets the
  // same answer.
  if (!source.is_absolute() || !fs::is_directory(source, ec)) co_return unprocessable(std::string(kChooseFolder));
  const fs::path root = state->skills_dir;
  // Two layers of failure: the optional stays empty when the job throws, which is answered 500,
  // while the inner expected holds the library's own refusal, answered as unprocessable.
  std::optional<std::expected<lib::Skill, std::string>> imported;
  std::optional<std::string> task_failure;
  try {
    // Named first: g++ 12 destroys a temporary function object inside a co_await twice.
    auto job = [root, source] { return lib::import(root, source); };
    imported = co_await runtime::blocking(job);
  } catch (const std::exception& e) {
    task_failure = e.what();
  }
  // Must be tested before `imported` is dereferenced, since that is empty after a throw.
  if (task_failure) co_return error_response(ApiError::make(500, std::move(*task_failure)));
  if (!*imported) co_return unprocessable(std::move(*imported).error());
  co_return made(*state, **imported, "import");
}

asio::awaitable<Response> update(std::shared_ptr<State> state, Request request) {
  const std::string name = request.param("skill_name");
  const fs::path root = state->skills_dir;
  // Looked up first so that an unknown name is answered as not found rather than as a bad body. A
  // skill that exists but cannot be read counts as absent too.
  auto exists = [root, name] { return lib::read(root, name).has_value(); };
  if (!co_await runtime::blocking(exists)) co_return no_such_skill(name);
  const Json& body = request.json;
  auto scripts = lib::check_scripts(member_or_null(body, "scripts"));
  if (!scripts) co_return unprocessable(std::move(scripts).error());
  // A description or instructions member left out of the body arrives as "", the same as a blank
  // one.
  auto job = [root, name, description = text_member(body, "description"),
              instructions = text_member(body, "instructions"),
              scripts = std::move(*scripts)] { return lib::update(root, name, description, instructions, scripts); };
  auto updated = co_await runtime::blocking(job);
  if (!updated) co_return unprocessable(std::move(updated).error());
  skill_sync::KICK().notify();
  co_return json_response(updated->to_json());
}

asio::awaitable<Response> remove(std::shared_ptr<State> state, Request request) {
  const std::string name = request.param("skill_name");
  // The name comes percent-decoded from the path, so `a%2Fb` matches as one segment but reads
  // `a/b` here; it is checked before it reaches the cloud or the disk.
  if (!lib::valid_name(name)) co_return no_such_skill(name);
  auto stored = account::stored_in(*state->db);
  if (!stored) co_return error_response(ApiError::from(stored.error()));
  // Without a stored account the cloud step is skipped. With one, a cloud failure returns before
  // anything local is touched, so the skill is still there for another try.
  if (*stored) {
    auto removed = co_await skill_sync::delete_in_cloud(sync_deps(state), name);
    if (!removed) co_return error_response(ApiError::from(removed.error()));
  }
  auto deleted = lib::remove(state->skills_dir, name);
  if (!deleted) co_return error_response(ApiError::make(500, std::move(deleted).error()));
  // Runs even when no folder was found, so a leftover sync record is cleared as well.
  if (auto forgot = skill_sync::forget(*state->db, name); !forgot) {
    co_return error_response(ApiError::from(forgot.error()));
  }
  // Only a real deletion is counted, yet the answer is 204 either way, so repeating the request
  // succeeds.
  if (*deleted) state->usage.track("Skill Deleted", Json::object());
  co_return Response{204, "application/json", ""};
}

asio::awaitable<Response> sync(std::shared_ptr<State> state, Request) {
  // Awaited before the library is read, so the list shows what the pass changed; the pass's own
  // answer is not sent.
  [[maybe_unused]] Json answer = co_await skill_sync::sync_now(sync_deps(state));
  co_return json_response(co_await library_off_loop(state));
}

}  // namespace quorvia::api::skills
