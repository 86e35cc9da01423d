#include "backend/skills/skill_sync.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include "backend/api/account_hooks.hpp"
#include "backend/api/skills.hpp"
#include "backend/app/state.hpp"
#include "backend/cloud/cloud_configs.hpp"
#include "backend/cloud/cloud_store.hpp"
#include "backend/common/fd.hpp"
#include "backend/common/files.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/temp_record.hpp"
#include "backend/crypto/digest.hpp"
#include "backend/skills/skills.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/signed_in_app.hpp"
#include "tests/support/build_tree.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::skill_sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Snapshot = std::map<std::string, std::string>;

void write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Every file below `folder` by its relative path, with its bytes.
Snapshot snapshot(const fs::path& folder) {
  Snapshot out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out[it->path().lexically_relative(folder).string()] = testing::read_file(it->path());
  }
  return out;
}

std::string skill_text(std::string_view name, std::string_view description, std::string_view body = "Do it.") {
  return skills::render(skills::Manifest{std::string(name), std::string(description), {}, std::string(body)});
}

// One desktop: a backend signed in to the shared fake cloud, driven through its routes.
class Desktop {
 public:
  explicit Desktop(testing::FakeCloud& cloud) : app_(cloud) {}

  State& state() { return *app_.state(); }
  fs::path skills() { return state().skills_dir; }
  testing::SignedInApp& app() { return app_; }

  Reply request(std::string method, std::string target, std::string body = "") {
    return runtime::block_on(app_.app().request(std::move(method), std::move(target), std::move(body)));
  }
  // A pass through the sync route; its "sync" member.
  Json sync() {
    const Reply reply = request("POST", "/api/v1/skills/sync");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body).value_or(Json())["sync"];
  }
  Deps deps() { return api::skills::sync_deps(app_.state()); }

 private:
  testing::SignedInApp app_;
};

Json names(std::initializer_list<std::string_view> list) {
  Json out = Json::array();
  for (auto name : list) out.push_back(name);
  return out;
}

std::string errors_of(const Json& outcome) { return outcome.value("errors", Json::array()).dump(); }

class SkillSyncTest : public ::testing::Test {
 protected:
  testing::FakeCloud cloud;
  Desktop a{cloud};
  Desktop b{cloud};

  std::size_t count(std::string_view method, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : cloud.requests()) n += r.method == method && r.path.starts_with(prefix);
    return n;
  }
  // Puts skill `s` in the cloud as another desktop would, listing `files` (path -> bytes); each content is
  // stored unless `missing` names it.
  void seed(std::string_view name, const std::vector<std::pair<std::string, std::string>>& files,
            std::string_view missing = "") {
    Json listed = Json::array();
    for (const auto& [path, bytes] : files) {
      const std::string id = testing::sha256_hex(bytes);
      if (path != missing) cloud.set_file(id, testing::Blob{bytes, "application/octet-stream"});
      listed.push_back(Json{{"path", path}, {"id", id}, {"size", bytes.size()}});
    }
    Json data = Json::object();
    data["SKILL_NAME"] = name;
    data["DESCRIPTION"] = "Seeded";
    data["CONFIG"] = json::dump(Json{{"files", listed}});
    data["UPDATED_AT"] = "2026-01-01 00:00:00";
    cloud.put_item_as("other-desktop",
                      Json{{"kind", "skill"}, {"item_id", name}, {"name", name}, {"data", std::move(data)}});
  }
};

TEST(SkillSyncFiles, SignatureAndCloudList) {
  const File skill_md{"SKILL.md", std::string(64, 'a'), 3};
  const File run{"scripts/run.py", std::string(64, 'b'), 5};
  EXPECT_EQ(signature({skill_md}), digest::sha256_hex(std::string("SKILL.md") + '\0' + std::string(64, 'a')));
  EXPECT_EQ(signature({skill_md, run}), signature({run, skill_md}));
  EXPECT_NE(signature({skill_md, run}), signature({skill_md, File{run.path, std::string(64, 'c'), 5}}));
  EXPECT_EQ(signature({}), digest::sha256_hex(""));

  struct Case {
    Json data;
    std::vector<File> want;
  };
  const std::vector<Case> cases = {
      {Json::object(), {}},
      {Json{{"CONFIG", "not json"}}, {}},
      {Json{{"CONFIG", R"({"files":{}})"}}, {}},
      {Json{{"CONFIG", R"({"files":[{"path":"a","id":"x","size":12.0},{"path":"b","id":"y","size":-1},7]})"}},
       {{"a", "x", 0}, {"b", "y", 0}, {"", "", 0}}},
      {Json{{"CONFIG", Json{{"files", Json::array({Json{{"path", "a"}, {"id", "x"}, {"size", 4}}})}}}},
       {{"a", "x", 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    EXPECT_EQ(files_in(Json{{"data", c.data}}), c.want);
  }
}

TEST(SkillSyncFiles, SafePaths) {
  for (std::string_view ok : {"SKILL.md", "scripts/run.py", "Node_Modules/x"}) EXPECT_TRUE(safe_path(ok)) << ok;
  EXPECT_TRUE(safe_path(std::string(500, 'a')));
  EXPECT_FALSE(safe_path(std::string(501, 'a')));
  for (std::string_view bad : {"", "/etc/x", "a//b", "a/", "./a", "a/../b", "C:x", "a\\b", "node_modules/x",
                               "x/.git/config", ".env", "keys/server.pem", "../x"}) {
    EXPECT_FALSE(safe_path(bad)) << bad;
  }
  EXPECT_FALSE(safe_path(std::string("a\0b", 3)));
}

TEST(SkillSyncFiles, CheckedFilesRefuseWhatCannotBeWritten) {
  const auto item = [](const std::vector<std::string>& paths) {
    Json listed = Json::array();
    for (const auto& path : paths) listed.push_back(Json{{"path", path}, {"id", std::string(64, 'a')}, {"size", 1}});
    return Json{{"data", Json{{"CONFIG", json::dump(Json{{"files", listed}})}}}};
  };
  const std::string unreadable(kUnreadableCopyText);
  struct Case {
    std::vector<std::string> paths;
    std::string refusal;  // "" when the item is taken
  };
  const std::vector<Case> cases = {
      {{"SKILL.md", "a.txt", "a/x", "a-b", "ab/c"}, ""},
      {{"SKILL.md", "line\nfeed"}, unreadable},
      {{"SKILL.md", "esc\x1b[31m"}, unreadable},
      {{"SKILL.md", "del\x7f"}, unreadable},
      {{"SKILL.md", "next\xc2\x85line"}, unreadable},
      {{"SKILL.md", "a.txt", "a.txt"}, unreadable},
      {{"SKILL.md", "SKILL.md"}, unreadable},
      {{"SKILL.md", "a", "a-b", "a/b"}, unreadable},
      {{"SKILL.md", "a/b/c", "a/b"}, unreadable},
      {{"SKILL.md", "../x"}, "Its copy in Quorvia Cloud names a file this computer does not take: ../x."},
      {{"a.txt"}, unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::dump(Json(c.paths)));
    auto checked = checked_files(item(c.paths));
    EXPECT_EQ(checked ? std::string() : checked.error(), c.refusal);
    if (checked) {
      EXPECT_EQ(checked->size(), c.paths.size());
    }
  }
}

TEST(SkillSyncFiles, RemoveHereKeepsWhatIsNotSynced) {
  testing::TempDir dir;
  write(dir / "s" / "SKILL.md", skill_text("s", "S"));
  write(dir / "s" / "deep" / "er" / "x.txt", "x");
  write(dir / "s" / ".env", "KEY=1");
  write(dir / "t" / "SKILL.md", skill_text("t", "T"));
  write(dir / "t" / "deep" / "y.txt", "y");
  for (std::string_view name : {"s", "t"}) remove_here(**skills::read(dir.path(), name));
  EXPECT_EQ(snapshot(dir / "s"), (Snapshot{{".env", "KEY=1"}}));
  EXPECT_FALSE(fs::exists(dir / "t"));
}

TEST_F(SkillSyncTest, TwoDesktopsKeepOneLibrary) {
  ASSERT_EQ(
      a.request("POST", "/api/v1/skills", R"({"name":"s","description":"Sums things","instructions":"Add them up."})")
          .status,
      201);
  write(a.skills() / "s" / "data" / "one.txt", "same bytes");
  write(a.skills() / "s" / "two.txt", "same bytes");
  write(a.skills() / "s" / ".env", "TOKEN=secret");

  const Json first = a.sync();
  EXPECT_EQ(first["pushed"], names({"s"}));
  EXPECT_EQ(errors_of(first), "[]");
  EXPECT_TRUE(RE2::FullMatch(first["at"].get<std::string>(),
                             R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)"))
      << first["at"];
  // SKILL.md and one content for the two equal files; the .env stays here.
  EXPECT_EQ(count("PUT", "/api/v1/skill-files"), 2u);
  const std::string same = testing::sha256_hex("same bytes");
  const std::string manifest = testing::read_file(a.skills() / "s" / "SKILL.md");
  const auto item = cloud.item("skill", "s");
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["name"], "s");
  const Json& data = (*item)["data"];
  EXPECT_EQ(data["SKILL_NAME"], "s");
  EXPECT_EQ(data["DESCRIPTION"], "Sums things");
  EXPECT_EQ(data["CONFIG"].get<std::string>(),
            fmt::format(R"({{"files":[{{"path":"SKILL.md","id":"{}","size":{}}},{{"path":"data/one.txt","id":"{}",)"
                        R"("size":10}},{{"path":"two.txt","id":"{}","size":10}}]}})",
                        testing::sha256_hex(manifest), manifest.size(), same, same));
  EXPECT_TRUE(RE2::FullMatch(data["UPDATED_AT"].get<std::string>(), R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"));
  EXPECT_EQ(data.size(), 4u);
  EXPECT_EQ(a.sync()["pushed"], names({}));  // in step: nothing moves

  EXPECT_EQ(b.sync()["pulled"], names({"s"}));
  Snapshot want = snapshot(a.skills() / "s");
  want.erase(".env");
  EXPECT_EQ(snapshot(b.skills() / "s"), want);

  // B's edit reaches A at A's next pass.
  ASSERT_EQ(b.request("PUT", "/api/v1/skills/s", R"({"description":"Sums better","instructions":"Add."})").status, 200);
  EXPECT_EQ(b.sync()["pushed"], names({"s"}));
  EXPECT_EQ(a.sync()["pulled"], names({"s"}));
  EXPECT_EQ(testing::read_file(a.skills() / "s" / "SKILL.md"), testing::read_file(b.skills() / "s" / "SKILL.md"));
  EXPECT_FALSE(cloud.file(testing::sha256_hex(manifest))) << "the replaced SKILL.md is no longer stored";

  // B deletes s while signed in: the item and its contents go, then A's next pass removes s.
  EXPECT_EQ(b.request("DELETE", "/api/v1/skills/s").status, 204);
  EXPECT_FALSE(cloud.item("skill", "s"));
  EXPECT_FALSE(cloud.file(same));
  EXPECT_FALSE(fs::exists(b.skills() / "s"));
  EXPECT_EQ(a.sync()["removed"], names({"s"}));
  EXPECT_EQ(snapshot(a.skills() / "s"), (Snapshot{{".env", "TOKEN=secret"}}));
}

// The cloud's copy is refused as a whole, or fails part-way: A's folder is as it was, and once the cloud
// answers well A ends with the cloud's whole version.
TEST_F(SkillSyncTest, AFailedPullChangesNothingHere) {
  write(a.skills() / "s" / "SKILL.md", skill_text("s", "Old"));
  write(a.skills() / "s" / "a.txt", "old a");
  write(a.skills() / "s" / "b.txt", "old b");
  write(a.skills() / "s" / "c.txt", "old c");
  EXPECT_EQ(a.sync()["pushed"], names({"s"}));
  const Snapshot before = snapshot(a.skills() / "s");

  const std::string new_md = testing::read_file(a.skills() / "s" / "SKILL.md");
  const std::vector<std::pair<std::string, std::string>> version = {
      {"SKILL.md", new_md}, {"a.txt", "new a"}, {"b.txt", "new b"}, {"c.txt", "new c"}};
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    testing::CloudFault fault;
    std::string sentence;
  };
  const std::string b_id = testing::sha256_hex("new b");
  const std::vector<Case> cases = {
      {"wrong bytes",
       version,
       {.method = "GET", .path_prefix = "/api/v1/skill-files/" + b_id, .status = 200, .body = "not new b"},
       std::string(kWrongFileText)},
      {"the second of three changed files fails",
       version,
       {.method = "GET", .path_prefix = "/api/v1/skill-files/" + b_id, .status = 503},
       "Quorvia Cloud answered 503."},
      {"a dropped connection",
       version,
       {.method = "GET", .path_prefix = "/api/v1/skill-files/" + b_id, .drop = true, .times = -1},
       "Could not reach Quorvia Cloud."},
      {"../x",
       {{"SKILL.md", new_md}, {"../x", "x"}},
       {},
       "Its copy in Quorvia Cloud names a file this computer does not take: ../x."},
      {".env",
       {{"SKILL.md", new_md}, {".env", "x"}},
       {},
       "Its copy in Quorvia Cloud names a file this computer does not take: .env."},
      {"keys/a.pem",
       {{"SKILL.md", new_md}, {"keys/a.pem", "x"}},
       {},
       "Its copy in Quorvia Cloud names a file this computer does not take: keys/a.pem."},
      {"no SKILL.md", {{"a.txt", "new a"}}, {}, std::string(kUnreadableCopyText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seed("s", c.files);
    if (c.fault.status != 0 || c.fault.drop) cloud.fail(c.fault);
    const Json outcome = a.sync();
    EXPECT_EQ(errors_of(outcome), Json::array({Json{{"name", "s"}, {"error", c.sentence}}}).dump());
    EXPECT_EQ(snapshot(a.skills() / "s"), before);
    cloud.clear_faults();
  }

  seed("s", version);
  EXPECT_EQ(a.sync()["pulled"], names({"s"}));
  Snapshot want;
  for (const auto& [path, bytes] : version) want[path] = bytes;
  EXPECT_EQ(snapshot(a.skills() / "s"), want);
  EXPECT_EQ(a.sync()["pushed"], names({}));
  EXPECT_EQ(files_in(*cloud.item("skill", "s")).size(), 4u);
  for (const auto& [path, bytes] : version) EXPECT_TRUE(cloud.file(testing::sha256_hex(bytes))) << path;
}

// A replacement that fails after others went in leaves a mix here; the next pass takes the cloud's copy
// again instead of sending the mix up.
TEST_F(SkillSyncTest, APartlyReplacedSkillIsPulledAgainNotPushed) {
  write(a.skills() / "s" / "SKILL.md", skill_text("s", "S"));
  write(a.skills() / "s" / "a.txt", "old a");
  ASSERT_EQ(a.sync()["pushed"], names({"s"}));
  fs::create_directory(a.skills() / "s" / "b.txt");  // an empty folder where the new file is to go
  const std::string md = testing::read_file(a.skills() / "s" / "SKILL.md");
  seed("s", {{"SKILL.md", md}, {"a.txt", "new a"}, {"b.txt", "new b"}});
  const Json seeded = *cloud.item("skill", "s");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const Json outcome = a.sync();
    ASSERT_EQ(outcome["errors"].size(), 1u);
    EXPECT_TRUE(
        outcome["errors"][0]["error"].get<std::string>().starts_with("The skills folder could not be written: "));
    EXPECT_EQ(outcome["pushed"], names({}));
    EXPECT_EQ(*cloud.item("skill", "s"), seeded);
  }
  fs::remove(a.skills() / "s" / "b.txt");
  EXPECT_EQ(a.sync()["pulled"], names({"s"}));
  EXPECT_EQ(snapshot(a.skills() / "s"), (Snapshot{{"SKILL.md", md}, {"a.txt", "new a"}, {"b.txt", "new b"}}));
}

// An item that cannot be written here as it stands is refused whole, with one log line, before anything
// is written; the pass goes on with the next skill and never rewrites the item.
TEST_F(SkillSyncTest, AnItemThatCannotBeWrittenIsRefusedWhole) {
  const std::string md = skill_text("s", "S");
  const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
      {{"SKILL.md", md}, {"run\n.py", "x"}},
      {{"SKILL.md", md}, {"\x1b]0;title\x07", "x"}},
      {{"SKILL.md", md}, {"a", "file"}, {"a/b", "inside"}},
      {{"SKILL.md", md}, {"a.txt", "one"}, {"a.txt", "two"}},
  };
  seed("t", {{"SKILL.md", skill_text("t", "T")}});
  for (const auto& files : cases) {
    SCOPED_TRACE(files.back().first);
    seed("s", files);
    const Json seeded = *cloud.item("skill", "s");
    for (int pass = 0; pass < 2; ++pass) {
      log::Capture capture;
      const Json outcome = a.sync();
      EXPECT_EQ(errors_of(outcome), Json::array({Json{{"name", "s"}, {"error", kUnreadableCopyText}}}).dump());
      EXPECT_EQ(capture.named("skill_sync_failed").size(), 1u);
      EXPECT_FALSE(fs::exists(a.skills() / "s"));
      EXPECT_EQ(*cloud.item("skill", "s"), seeded);
    }
    EXPECT_TRUE(fs::exists(a.skills() / "t" / "SKILL.md"));
  }
}

// A download killed part-way leaves its temporary files beside the skill's own. They are never part of the
// skill, and the next pass removes them, so the cloud item goes on listing only the skill's files.
TEST_F(SkillSyncTest, APullKilledPartWayLeavesNothingToUpload) {
  write(a.skills() / "s" / "SKILL.md", skill_text("s", "Old"));
  ASSERT_EQ(a.sync()["pushed"], names({"s"}));
  const std::vector<std::pair<std::string, std::string>> version = {
      {"SKILL.md", skill_text("s", "New")}, {"a.txt", "new a"}, {"data/b.txt", "new b"}};
  seed("s", version);
  const std::string slow = "/api/v1/skill-files/" + testing::sha256_hex("new b");
  cloud.fail({.method = "GET", .path_prefix = slow, .delay = 60s});

  testing::TempDir scratch;
  const std::string program = (testing::build_dir() / "tests" / "skill_pull_child").string();
  std::vector<std::string> args = {program,
                                   cloud.url(),
                                   cloud.token(),
                                   a.skills().string(),
                                   (scratch / "child.db").string(),
                                   temp_record::kept_in().string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ), 0) << program;
  const bool stalled = cloud.wait_for(
      [&] {
        const auto requests = cloud.requests();
        return std::any_of(requests.begin(), requests.end(), [&](const auto& r) { return r.path == slow; });
      },
      30s);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(stalled) << "the download never reached its last file";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  cloud.clear_faults();

  std::size_t left = 0;
  for (const auto& entry : fs::recursive_directory_iterator(a.skills() / "s")) {
    left += entry.path().filename().string().starts_with(skills::kPartPrefix);
  }
  ASSERT_GT(left, 0u) << "the killed download left no temporary file";
  const skills::Skill before = **skills::read(a.skills(), "s");
  for (const auto& file : before.files) {
    EXPECT_FALSE(file.path.find(skills::kPartPrefix) != std::string::npos) << file.path;
  }

  EXPECT_EQ(a.sync()["pulled"], names({"s"}));
  EXPECT_EQ(a.sync()["pushed"], names({}));
  Snapshot want;
  for (const auto& [path, bytes] : version) want[path] = bytes;
  EXPECT_EQ(snapshot(a.skills() / "s"), want);
  std::set<std::string> listed;
  for (const File& file : files_in(*cloud.item("skill", "s"))) listed.insert(file.path);
  EXPECT_EQ(listed, (std::set<std::string>{"SKILL.md", "a.txt", "data/b.txt"}));
}

TEST_F(SkillSyncTest, OversizedAnswersAreRefused) {
  write(a.skills() / "s" / "SKILL.md", skill_text("s", "Old"));
  ASSERT_EQ(a.sync()["pushed"], names({"s"}));
  const Snapshot before = snapshot(a.skills() / "s");

  // Exactly 5 MiB is taken; a listed size one byte larger refuses the skill before anything moves.
  const std::string big(5242880, 'x');
  seed("s", {{"SKILL.md", skill_text("s", "Big")}, {"big.bin", big}});
  cloud.fail({.method = "GET",
              .path_prefix = "/api/v1/skill-files/" + testing::sha256_hex(big),
              .status = 200,
              .body = big + "more"});
  EXPECT_EQ(errors_of(a.sync()), Json::array({Json{{"name", "s"}, {"error", kWrongFileText}}}).dump());
  EXPECT_EQ(snapshot(a.skills() / "s"), before);
  cloud.clear_faults();
  EXPECT_EQ(a.sync()["pulled"], names({"s"}));
  EXPECT_EQ(fs::file_size(a.skills() / "s" / "big.bin"), big.size());

  seed("s", {{"SKILL.md", skill_text("s", "Bigger")}, {"big.bin", big + "y"}});
  EXPECT_TRUE(errors_of(a.sync()).find("names a file this computer does not take") != std::string::npos);
}

TEST_F(SkillSyncTest, ALinkInTheSkillFolderIsNeverWrittenThrough) {
  testing::TempDir outside;
  write(a.skills() / "s" / "SKILL.md", skill_text("s", "Old"));
  ASSERT_EQ(a.sync()["pushed"], names({"s"}));
  fs::create_directory_symlink(outside.path(), a.skills() / "s" / "data");
  seed("s", {{"SKILL.md", skill_text("s", "New")}, {"data/x.txt", "x"}});
  EXPECT_EQ(errors_of(a.sync()),
            Json::array({Json{{"name", "s"}, {"error", "That path leads outside the folder."}}}).dump());
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(testing::read_file(a.skills() / "s" / "SKILL.md"), skill_text("s", "Old"));
}

TEST_F(SkillSyncTest, ABrokenLocalSkillIsReportedAndLeftAlone) {
  write(a.skills() / "b" / "SKILL.md", "no front matter");
  seed("b", {{"SKILL.md", skill_text("b", "Cloud")}});
  const auto item_before = cloud.item("skill", "b");
  for (int pass = 0; pass < 2; ++pass) {
    const Json outcome = a.sync();
    ASSERT_EQ(outcome["errors"].size(), 1u);
    EXPECT_EQ(outcome["errors"][0]["name"], "b");
    EXPECT_EQ(testing::read_file(a.skills() / "b" / "SKILL.md"), "no front matter");
    EXPECT_EQ(cloud.item("skill", "b"), item_before);
  }
  // Items whose id is no skill name get no step.
  cloud.put_item_as("other-desktop",
                    Json{{"kind", "skill"}, {"item_id", "Bad Name"}, {"name", "x"}, {"data", Json::object()}});
  EXPECT_EQ(a.sync()["pulled"], names({}));
  EXPECT_FALSE(fs::exists(a.skills() / "Bad Name"));
}

TEST_F(SkillSyncTest, ADeletionHereWaitsForTheCloud) {
  write(a.skills() / "s" / "SKILL.md", skill_text("s", "S"));
  ASSERT_EQ(a.sync()["pushed"], names({"s"}));
  cloud.fail({.path_prefix = "/api/v1/configs", .drop = true, .times = -1});
  const Reply refused = a.request("DELETE", "/api/v1/skills/s");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_TRUE(fs::exists(a.skills() / "s" / "SKILL.md"));
  cloud.clear_faults();
  EXPECT_EQ(a.request("DELETE", "/api/v1/skills/Bad_Name").status, 404);

  a.app().sign_out();
  const Json signed_out = a.sync();
  EXPECT_EQ(signed_out.dump(), R"({"status":"signed_out"})");
  EXPECT_EQ(a.request("DELETE", "/api/v1/skills/s").status, 204);
  EXPECT_FALSE(fs::exists(a.skills() / "s"));
  EXPECT_TRUE(cloud.item("skill", "s")) << "signed out, the cloud copy stays";
}

// A list that cannot be fetched ends the pass with the cloud's failure; a write on a stale revision is the
// skill's conflict, and the pass after it uploads again.
TEST_F(SkillSyncTest, CloudFailures) {
  cloud.fail({.method = "GET", .path_prefix = "/api/v1/configs", .status = 401});
  EXPECT_EQ(a.sync().dump(), R"({"status":"signed_out","message":"Sign in again to use what is in Quorvia Cloud."})");
  cloud.fail({.method = "GET", .path_prefix = "/api/v1/configs", .status = 500});
  EXPECT_EQ(a.sync().dump(), R"({"status":"refused","message":"Quorvia Cloud answered 500."})");
  EXPECT_EQ(a.state().skill_sync->last()["status"], "refused");

  write(a.skills() / "s" / "SKILL.md", skill_text("s", "S"));
  write(a.skills() / "s" / "x.txt", "x");
  cloud.fail({.method = "PUT",
              .path_prefix = "/api/v1/configs/skill/s",
              .status = 409,
              .body = R"({"detail":{"code":"stale","message":"Changed."}})"});
  const Json conflict = a.sync();
  EXPECT_EQ(
      errors_of(conflict),
      Json::array({Json{{"name", "s"}, {"error", "This was changed on another device. Reload it and try again."}}})
          .dump());
  EXPECT_TRUE(cloud.file(testing::sha256_hex("x"))) << "uploaded contents stay";
  EXPECT_EQ(a.sync()["pushed"], names({"s"}));
  EXPECT_TRUE(cloud.item("skill", "s"));
}

// Passes never overlap: two route calls at once both answer, and the cloud's list of skills is never
// asked for twice at the same time, even while its answer stalls.
TEST_F(SkillSyncTest, ConcurrentSyncCallsTakeTurns) {
  State& state = a.state();
  auto inner = state.cloud_store.client();
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  auto counted = std::make_shared<cloud_configs::CloudClient>(*inner);
  counted->list_items = [inner, &in_flight, &most]() -> asio::awaitable<cloud_configs::CloudResult<std::vector<Json>>> {
    const int now = ++in_flight;
    most = std::max(most.load(), now);
    auto listed = co_await inner->list_items();
    --in_flight;
    co_return listed;
  };
  state.cloud_store.set_client(counted);
  cloud.fail({.method = "GET", .path_prefix = "/api/v1/configs", .delay = 300ms});
  auto first = std::async(std::launch::async, [&] { return a.request("POST", "/api/v1/skills/sync"); });
  auto second = std::async(std::launch::async, [&] { return a.request("POST", "/api/v1/skills/sync"); });
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(count("GET", "/api/v1/configs"), 2u);
  EXPECT_EQ(state.skill_sync->last()["status"], "synced");
}

// The loop on an injected clock: a pass at once, then one per wake-up; wake-ups during a pass fold into
// one more pass.
TEST_F(SkillSyncTest, TheLoopRunsAtOnceAndFoldsWakeUps) {
  std::mutex mutex;
  std::condition_variable waiting;
  std::vector<runtime::Clock::duration> waits;
  runtime::Notify tick;  // the test's clock: each notify is the period running out
  Loop loop;
  loop.deps = [this]() -> std::optional<Deps> { return a.deps(); };
  loop.wait = [&](runtime::Clock::duration limit) -> asio::awaitable<bool> {
    {
      std::lock_guard lock(mutex);
      waits.push_back(limit);
    }
    waiting.notify_all();
    using namespace asio::experimental::awaitable_operators;
    auto woken = co_await (KICK().wait_for(1h) || tick.wait_for(1h));
    co_return woken.index() == 0;
  };
  const auto lists = [&] { return count("GET", "/api/v1/configs"); };
  const auto waited = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    return waiting.wait_for(lock, 5s, [&] { return waits.size() >= n; });
  };
  (void)runtime::block_on(KICK().wait_for(0ms));  // no wake-up left over from elsewhere
  // The first pass stalls long enough for the wake-ups below to arrive while it runs, on a busy machine too.
  cloud.fail({.method = "GET", .path_prefix = "/api/v1/configs", .delay = 1500ms});
  auto task = runtime::spawn("test_loop", [loop]() { return run(loop); });
  // The loop borrows this test's clock and fixture: it ends before they do, however the test ends.
  struct Ended {
    runtime::AbortHandle task;
    ~Ended() {
      task.abort();
      runtime::block_on(task.ended());
    }
  } ended{task};

  ASSERT_TRUE(cloud.wait_for_requests(1, 5s));  // the first pass, without a wait before it
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(waits.empty());
  }
  for (int i = 0; i < 3; ++i) KICK().notify();  // three updates while it runs
  // One more pass, and only one: the loop then waits again, with no wake-up kept.
  ASSERT_TRUE(waited(2));
  EXPECT_EQ(lists(), 2u);
  tick.notify();  // the period runs out on the test's clock
  ASSERT_TRUE(waited(3));
  EXPECT_EQ(lists(), 3u);
  std::lock_guard lock(mutex);
  for (const auto& limit : waits) EXPECT_EQ(limit, kPeriod);
}

// At start the loop removes what saves, downloads and imports cut short by a kill left in the library,
// signed in or not, before anything else; the person's files and folders of the same look, and the file of
// a save still going on, stay.
TEST_F(SkillSyncTest, TheLoopRemovesLeftoversAtStart) {
  const fs::path folder = a.skills() / "s";
  write(folder / "SKILL.md", skill_text("s", "S"));
  fs::create_directories(folder / "scripts");
  const auto listing = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(a.skills())) names.insert(entry.path().string());
    return names;
  };
  const std::set<std::string> before = listing();

  // Killed part-way, as a crash would: a save of SKILL.md, a download into a folder of the skill, and an
  // import of a skill into the library.
  const skills::Manifest longer{"s", "S", {}, std::string(20000, 'w')};
  EXPECT_TRUE(testing::killed_in_child([&] { (void)skills::write_manifest(a.skills(), longer); }, 8000));
  EXPECT_TRUE(testing::killed_in_child([&] {
    Fd scripts(::open((folder / "scripts").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto staged =
        files::stage(scripts.get(), "run.sh", "echo", {.prefix = std::string(files::kTempPrefix), .recorded = true});
    ::raise(SIGKILL);  // before it is put in place
  }));
  const fs::path source = a.skills().parent_path() / "to-import";
  write(source / "SKILL.md", skill_text("imported", "I"));
  write(source / "big.txt", std::string(20000, 'b'));
  EXPECT_TRUE(testing::killed_in_child([&] { (void)skills::import(a.skills(), source); }, 8000));
  // Two temporary files, and a folder with what the import had copied.
  ASSERT_GE(listing().size(), before.size() + 4) << "the killed writes left no temporary file or folder";

  const fs::path persons_folder = a.skills() / ".quorvia-part-00000000000000aa";
  const std::vector<fs::path> persons = {folder / ".quorvia-part-0123456789abcdef",
                                         folder / "scripts" / ".quorvia-part-1f2e", persons_folder / "SKILL.md"};
  for (const fs::path& file : persons) write(file, "the person's");

  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto going_on = files::stage(dir.get(), "notes.md", "being written",
                               {.prefix = std::string(files::kTempPrefix), .recorded = true});
  ASSERT_TRUE(going_on.has_value());
  a.app().sign_out();

  int asked = 0;
  Loop loop;
  loop.deps = [&]() -> std::optional<Deps> {
    if (++asked > 2) return std::nullopt;  // ends the loop after its first wait
    return a.deps();
  };
  loop.wait = [](runtime::Clock::duration) -> asio::awaitable<bool> { co_return false; };
  runtime::block_on(run(loop));
  std::set<std::string> want = before;
  for (const fs::path& file : persons) want.insert(file.string());
  want.insert(persons_folder.string());
  want.insert((folder / going_on->name).string());
  EXPECT_EQ(listing(), want);
  for (const fs::path& file : persons) EXPECT_EQ(testing::read_file(file), "the person's") << file;
  EXPECT_EQ(testing::read_file(folder / "SKILL.md"), skill_text("s", "S"));
}

// The backend starts the loop with its background work, and a change of the stored sign-in wakes it.
TEST(SkillSyncBackground, TheBackendRunsTheLoop) {
  testing::FakeCloud cloud;
  testing::SignedInApp desktop(cloud, "person-1", /*background=*/true);
  write(desktop.state()->skills_dir / "s" / "SKILL.md", skill_text("s", "S"));
  // No draining of KICK first: a waiter here could take the very wake-up the loop is meant to get.
  api::kick_hook(desktop.state())();
  EXPECT_TRUE(cloud.wait_until([](testing::CloudData& data) { return data.find_item("skill", "s") != nullptr; }, 10s));
}

}  // namespace
}  // namespace quorvia::skill_sync
