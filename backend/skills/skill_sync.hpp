#pragma once
// The skills library kept in step with the person's cloud account. Each skill is a cloud item of kind
// "skill" (item_id and name: the skill's name) whose data lists its files; the files' contents are stored
// apart, under the SHA-256 of their bytes, so equal contents are stored once for every skill. A table of
// this computer (config_SKILL_SYNC) remembers, per skill, the signature both sides had when they last
// agreed, which tells a change made here from one made elsewhere.
//
// A pass (`sync`) visits every skill once and picks one side as a whole: it uploads, downloads, removes
// here, or only records. Passes never overlap: the loop (`run`) and the sync route both go through
// `sync_now`, which holds the sync lock of `SkillSync` for the whole pass.
//
// A download is all or nothing: every content that is needed is fetched and checked into a fresh
// temporary file beside its target (opened below the skill folder without following links) before any
// target is replaced; a failure removes those temporary files and leaves the folder as it was.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/cloud/cloud_configs.hpp"
#include "backend/common/async.hpp"
#include "backend/common/async_lock.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/store/db.hpp"

namespace quorvia::cloud_store {
class CloudStore;
}

namespace quorvia::skills {
struct Skill;
}

namespace quorvia::skill_sync {

inline constexpr std::chrono::seconds kPeriod{120};
inline constexpr std::size_t kMaxFiles = 200;

inline constexpr std::string_view kUnreadableCopyText = "Its copy in Quorvia Cloud could not be read.";
using cloud_configs::kWrongFileText;

// One file of a skill as the sync sees it.
struct File {
  std::string path;  // inside the skill folder, "/"-separated
  std::string id;    // lowercase hex SHA-256 of the bytes
  std::uint64_t size = 0;
  bool operator==(const File&) const = default;
};

// The files a skill item lists (its data's CONFIG "files"), unchecked: a missing or odd member gives ""
// or 0, a CONFIG without a "files" array gives none.
[[nodiscard]] std::vector<File> files_in(const Json& item);
// The files of a skill item that may be written here, or the sentence that refuses the item: 1 to 200
// files, one of them SKILL.md (else `kUnreadableCopyText`); no path holding a control character, listed
// twice, or naming a file that another path uses as a folder (also `kUnreadableCopyText`); every path
// `safe_path` and every size at most 5 MiB (else "Its copy in Quorvia Cloud names a file this computer does
// not take: {path}."). Nothing is touched; any item may be given.
[[nodiscard]] std::expected<std::vector<File>, std::string> checked_files(const Json& item);
// The synced files of a local skill as they are now (those without a skip mark, in list order), or
// "{path} could not be read: {error}" for the first that cannot be read.
[[nodiscard]] std::expected<std::vector<File>, std::string> hashed(const skills::Skill& skill);
// The SHA-256 hex of the sorted lines path NUL id, joined with "\n": equal for equal paths and contents,
// whatever the order.
[[nodiscard]] std::string signature(const std::vector<File>& files);
// Whether a path the cloud names may be written here: 1 to 500 bytes, no NUL, ":" or "\", plain segments
// (no "", ".", "..", ".git", ".venv", "venv", "__pycache__", "node_modules") and not secret-looking.
[[nodiscard]] bool safe_path(std::string_view path);

// The agreed signatures by skill name.
[[nodiscard]] db::Result<std::map<std::string, std::string>> records(db::Db& db);
[[nodiscard]] db::Result<void> set_record(db::Db& db, std::string_view name, std::string_view signature);
// Removing a name without a row is no error.
[[nodiscard]] db::Result<void> forget(db::Db& db, std::string_view name);

// Removes the empty folders below `folder` (depth first, links not followed), and `folder` itself when
// `remove_self` and it ends up empty. Never fails.
void prune(const std::filesystem::path& folder, bool remove_self);
// Deletes a local skill's synced files, then its emptied folders; what is not synced stays. Never fails.
void remove_here(const skills::Skill& skill);
// "The skills folder could not be written: {error}".
[[nodiscard]] std::string write_err(std::string_view error);

// What one pass did.
struct Outcome {
  std::vector<std::string> pushed;
  std::vector<std::string> pulled;
  std::vector<std::string> removed;
  std::vector<std::pair<std::string, std::string>> errors;  // (name, sentence)

  // {"status": "synced", "at": RFC 3339 UTC with "+00:00", "pushed", "pulled", "removed", "errors":
  // [{"name", "error"}]}, "at" being now.
  [[nodiscard]] Json to_json() const;
};

// The sync's member of the shared state: the lock that keeps passes apart and the last pass's answer.
class SkillSync {
 public:
  SkillSync();
  ~SkillSync();
  SkillSync(const SkillSync&) = delete;
  SkillSync& operator=(const SkillSync&) = delete;

  // A copy of the last pass's answer; null before the first pass of the process.
  [[nodiscard]] Json last() const;
  void set_last(const Json& result);

  // Waits until no pass holds the lock, then holds it until the guard goes.
  [[nodiscard]] asio::awaitable<runtime::AsyncLock::Guard> hold();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What a pass works with; every member is shared with the backend's state.
struct Deps {
  std::shared_ptr<db::Db> db;
  std::shared_ptr<cloud_store::CloudStore> cloud;
  std::filesystem::path skills_dir;
  std::shared_ptr<SkillSync> state;
};

// Wakes the loop: at once while it waits, else its next wait ends at once (one wake-up is kept). Made on
// first use, after the runtime, so that it goes before the runtime does at exit.
[[nodiscard]] runtime::Notify& KICK();

// One pass; the caller holds the sync lock. Answers the outcome, {"status": "signed_out"} when no sign-in
// is stored, or {"status": <the CloudError kind>, "message": <its sentence>} when the cloud's list of
// skills cannot be fetched.
asio::awaitable<Json> sync(Deps deps);
// Makes this computer's copy of `name` equal to the cloud item; nothing, or the sentence of the failure.
asio::awaitable<std::optional<std::string>> pull(Deps deps, std::string name, Json item,
                                                 std::optional<skills::Skill> local);
// Makes the cloud item equal to this computer's skill; nothing, or the sentence of the failure.
asio::awaitable<std::optional<std::string>> push(Deps deps, skills::Skill skill, std::vector<File> files,
                                                 std::vector<Json> cloud_list, std::optional<Json> item);
// Deletes the skill's cloud item and the contents that no other skill item lists; nothing to do without
// an item. The delete route runs it before removing the folder here.
asio::awaitable<cloud_configs::CloudResult<void>> delete_in_cloud(Deps deps, std::string name);

// Takes the sync lock (waiting for a running pass), runs a pass, keeps its answer as the last result and
// answers it.
asio::awaitable<Json> sync_now(Deps deps);

// The background loop's seams.
struct Loop {
  // The backend's deps; nothing once it is gone, which ends the loop.
  std::function<std::optional<Deps>()> deps;
  // Waits for `KICK` or the period, whichever comes first (tests wait on their own clock).
  std::function<asio::awaitable<bool>(runtime::Clock::duration)> wait;
};
// A pass right away while a sign-in is stored, then one after each wake-up or `kPeriod`.
asio::awaitable<void> run(Loop loop);

}  // namespace quorvia::skill_sync
