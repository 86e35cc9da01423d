// What the skills cost, each next to the program a person would compare it with:
// - one turn's skill tools and prompt section (`tools_for` plus `prompt_with`) for 50 attached skills of
//   200 files each: the library is read afresh every turn;
// - 1,000 runs of /bin/true through the program runner, next to Python's `subprocess.run`;
// - a sync pass with nothing to do over 100 skills of 200 files (it hashes every synced file), next to
//   `sha256sum` over the same files.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "backend/cloud/cloud_configs.hpp"
#include "backend/cloud/cloud_store.hpp"
#include "backend/common/json.hpp"
#include "backend/common/process.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/settings.hpp"
#include "backend/skills/skill_sync.hpp"
#include "backend/skills/skills.hpp"
#include "backend/store/db.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvia;
using Clock = std::chrono::steady_clock;

constexpr int kSkills = 100;
constexpr int kAttached = 50;
// SKILL.md is one of the 200, so `make_library` writes 199 notes beside it.
constexpr int kFiles = 200;
constexpr std::size_t kFileBytes = 4096;
constexpr int kTurns = 20;
constexpr int kRuns = 1000;

double millis_since(Clock::time_point started) {
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

// The one source of skill names: `make_library` names the folders with it and `bench_turn`
// attaches skills by it, so kAttached must not exceed kSkills.
std::string name_of(int i) { return fmt::format("skill-{:03}", i); }

void make_library(const fs::path& root) {
  // A fixed seed gives the same file contents on every run, so timings of different runs compare
  // the same work.
  std::mt19937 rng(7);
  std::string bytes(kFileBytes, '\0');
  for (int s = 0; s < kSkills; ++s) {
    const fs::path folder = root / name_of(s);
    fs::create_directories(folder / "notes");
    const skills::Manifest manifest{name_of(s),
                                    fmt::format("Skill number {}", s),
                                    {skills::Script{"run", "python3 scripts/run.py", ""}},
                                    "Follow the notes."};
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before any benchmark reads it.
    std::ofstream(folder / "SKILL.md", std::ios::binary) << skills::render(manifest);
    for (int f = 1; f < kFiles; ++f) {
      for (char& c : bytes) c = static_cast<char>(rng());
      std::ofstream(folder / "notes" / fmt::format("n{:03}.bin", f), std::ios::binary) << bytes;
    }
  }
}

// Runs a shell command line; its wall time in milliseconds, or a negative number when it failed.
double shell_millis(const std::string& line) {
  const auto started = Clock::now();
  const int status = std::system(line.c_str());
  // Any status but 0 counts as failed, including the -1 of a shell that could not be started. The
  // time of a good run includes starting the shell.
  if (status != 0) return -1;
  return millis_since(started);
}

void bench_turn(const fs::path& root) {
  Json config = Json::object();
  config["skills"] = Json::array();
  for (int s = 0; s < kAttached; ++s) config["skills"].push_back(name_of(s));
  std::size_t offered = 0;
  const auto started = Clock::now();
  for (int t = 0; t < kTurns; ++t) {
    offered += skills::tools_for(root, config).size();
    // A non-empty prompt section adds one to the turn's tool count. With N tools a turn the sum is
    // 20 * (N + 1), and the report divides by 20 and takes the 1 off again, giving N. Drop this
    // addition and the `- 1` must go too.
    offered += skills::prompt_with(root, config, true).value_or("").size() > 0 ? 1 : 0;
  }
  fmt::print("turn: tools_for + prompt_with, {} skills of {} files: {:.1f} ms per turn ({} tools offered)\n", kAttached,
             kFiles, millis_since(started) / kTurns, offered / kTurns - 1);
}

void bench_runs(const fs::path& folder) {
  const auto started = Clock::now();
  int failures = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto ran = runtime::block_on(process::run("/bin/true", {}, folder, std::chrono::seconds(60)));
    const auto* finished = std::get_if<process::Finished>(&ran);
    // `get_if` gives null for any outcome other than Finished, so such a run counts as failed just
    // as a non-zero exit code does. Failed runs stay in the measured time.
    failures += finished == nullptr || finished->exit_code != 0;
  }
  const double ours = millis_since(started);
  // The line break inside the quoted program is needed, since Python takes no `for` after a
  // semicolon on the import's line. The 60 second limit matches the one given to `process::run`,
  // and the time includes starting the interpreter once.
  const double python = shell_millis(fmt::format(
      "python3 -c \"import subprocess\nfor _ in range({}): subprocess.run(['/bin/true'], capture_output=True, "
      "stdin=subprocess.DEVNULL, timeout=60)\"",
      kRuns));
  fmt::print("programs: {} runs of /bin/true: {:.0f} ms ({:.2f} ms each, {} failed); python3 subprocess.run: ", kRuns,
             ours, ours / kRuns, failures);
  if (python < 0) {
    fmt::print("not run\n");
  } else {
    fmt::print("{:.0f} ms ({:.2f} ms each)\n", python, python / kRuns);
  }
}

void bench_sync(const fs::path& dir, const fs::path& root) {
  auto db = db::Db::open(dir / "quorvia.db");
  if (!db) {
    fmt::print("sync: the database did not open: {}\n", db.error().text());
    return;
  }
  (void)settings::set_field(**db, "account", Json{{"sub", "person-1"}});
  // The cloud lists every skill as it is here, and the records say both sides agreed: nothing to do.
  std::vector<Json> items;
  for (auto& [name, read] : skills::list(root)) {
    // The cloud's listing and the local record are both built from this one result, which is what
    // makes the two sides agree. If they came to differ, the pass would have work to do and the
    // figure would measure something else.
    const auto files = skill_sync::hashed(*read).value();
    Json listed = Json::array();
    for (const auto& f : files) listed.push_back(Json{{"path", f.path}, {"id", f.id}, {"size", f.size}});
    Json data = Json::object();
    data["SKILL_NAME"] = name;
    // CONFIG is JSON dumped to a string inside the item, not a nested object.
    data["CONFIG"] = json::dump(Json{{"files", listed}});
    items.push_back(Json{{"kind", "skill"}, {"item_id", name}, {"name", name}, {"data", data}, {"revision", 1}});
    (void)skill_sync::set_record(**db, name, skill_sync::signature(files));
  }
  auto store = std::make_shared<cloud_store::CloudStore>(*db);
  auto client = std::make_shared<cloud_configs::CloudClient>();
  // Only listing is provided, because a pass that finds nothing to change has nothing to upload.
  // The coroutine reads the lambda's own copy of `items`, so `client` has to stay alive until the
  // pass is over.
  client->list_items = [items]() -> asio::awaitable<cloud_configs::CloudResult<std::vector<Json>>> { co_return items; };
  store->set_client(client);
  skill_sync::Deps deps{*db, store, root, std::make_shared<skill_sync::SkillSync>()};

  // The clock starts after the set-up above, whose hashing has already read every file once.
  // Neither the pass nor sha256sum is therefore timed on a first read.
  const auto started = Clock::now();
  const Json outcome = runtime::block_on(skill_sync::sync(deps));
  const double ours = millis_since(started);
  // Names are passed null-separated, and xargs may split them over several sha256sum processes
  // when they do not fit one command line.
  const double sha =
      shell_millis(fmt::format("find '{}' -type f -print0 | xargs -0 sha256sum > /dev/null", root.string()));
  // The size is nominal, taking each file as 4096 bytes: 100 * 200 * 4096 bytes is 78.1 MiB,
  // printed as 78. An outcome without `errors` counts as 0 errors.
  fmt::print(
      "sync: a pass with nothing to do over {} skills of {} files ({} MiB): {:.0f} ms ({} errors); "
      "sha256sum over the same files: {:.0f} ms\n",
      kSkills, kFiles, kSkills * kFiles * kFileBytes / (1024 * 1024), ours,
      outcome.value("errors", Json::array()).size(), sha);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("quorvia-skills-bench-{}", ::getpid());
  const fs::path root = dir / "skills";
  // This comes first because it also creates `dir`, the parent of the library, where `bench_sync`
  // opens its database and which `bench_runs` passes to the runner.
  make_library(root);
  bench_turn(root);
  bench_runs(dir);
  bench_sync(dir, root);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
