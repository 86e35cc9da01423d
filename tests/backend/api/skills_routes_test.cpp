/*
 * Tests the skill routes against a real folder of skills in a temporary directory. A request goes
 * through the app, and the test then looks at what it left behind: the reply, the files on disk,
 * the usage events and whether the sync was woken. Files the tests put into the folder by hand
 * show up in the next list, so the folder itself is what the routes answer from. No one is signed
 * in, so the sync has nothing to send to.
 */
#include "backend/api/skills.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/fd.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/skills/skill_sync.hpp"
#include "backend/skills/skills.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::api::skills {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Makes the missing folders and replaces a file that is already there. The stream is a temporary,
// so it is closed, and its text written out, before the next statement reads the file.
void write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

class SkillsRoutesTest : public ::testing::Test {
 protected:
  // The skills folder lies inside the temporary directory, so a test can prepare and inspect it
  // through `skills()` without touching a real library.
  void SetUp() override {
    app_ = testing::open_local_app(dir_, {.skills_dir = dir_ / "skills"});
    ASSERT_TRUE(app_);
    app_->state()->usage.set_tracker([this](std::string_view name, Json props) {
      std::lock_guard lock(mutex_);
      // Two name and value pairs in braces make a JSON object, so a test can compare a whole event
      // by its dump.
      events_.push_back(Json{{"name", name}, {"props", std::move(props)}});
    });
  }

  Reply request(std::string method, std::string target, std::string body = "") {
    return runtime::block_on(app_->request(std::move(method), std::move(target), std::move(body)));
  }
  // A body that does not parse comes back as null, so check the status before relying on its keys.
  Json json_of(const Reply& reply) { return json::parse(reply.body).value_or(Json()); }
  // The usage events other than "App Action", each {"name", "props"}.
  std::vector<Json> events() {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    // The router records an "App Action" of its own for requests that change something. Left in,
    // it would upset the counts and the `back()` lookups below.
    for (const Json& e : events_) {
      if (e["name"] != "App Action") out.push_back(e);
    }
    return out;
  }
  // Whether the sync was woken since the last look.
  static bool woken() { return runtime::block_on(skill_sync::KICK().wait_for(0ms)); }

  fs::path skills() const { return dir_ / "skills"; }

  testing::TempDir dir_;
  std::shared_ptr<App> app_;
  std::mutex mutex_;
  std::vector<Json> events_;
};

TEST_F(SkillsRoutesTest, CreateListUpdateDelete) {
  // The key order is part of the expectation, as the reply is compared as text.
  const Json empty = {{"skills", Json::array()}, {"path", skills().string()}, {"sync", nullptr}, {"max", 100}};
  EXPECT_EQ(request("GET", "/api/v1/skills").body, empty.dump());

  (void)woken();
  // The look just above used up any earlier wake, so the one seen after this request comes from
  // this save.
  const Reply created = request("POST", "/api/v1/skills",
                                R"({"name":" demo ","description":"Says hi","instructions":"Greet.",)"
                                R"("scripts":[{"name":"greet","command":"python3 scripts/greet.py"}]})");
  ASSERT_EQ(created.status, 201) << created.body;
  // The name was sent as " demo " and is stored without its blanks; the folder below carries the
  // trimmed name too.
  const Json skill = json_of(created);
  EXPECT_EQ(skill["name"], "demo");
  // The script's command names scripts/greet.py, but saving a skill creates no such file: SKILL.md
  // is the one file listed. Its size is taken from the disk, so a change in the rendered text does
  // not break this line.
  EXPECT_EQ(skill["files"].dump(), R"([{"path":"SKILL.md","size":)" +
                                       std::to_string(fs::file_size(skills() / "demo" / "SKILL.md")) +
                                       R"(,"local_only":null}])");
  EXPECT_TRUE(woken());
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].dump(), R"({"name":"Skill Created","props":{"source":"new","scripts":1,"files":1}})");

  struct Case {
    std::string body;
    std::string detail;
  };
  // Each body breaks one rule: scripts that are no list, answered with the sentence about their
  // number, a name already taken, and a name with an upper-case letter. The event count further
  // down shows that none of them was recorded as a creation.
  const std::vector<Case> refusals = {
      {R"({"name":"x","description":"d","scripts":"run"})", "A skill has at most 20 scripts."},
      {R"({"name":"demo","description":"Again"})", "There is already a skill named 'demo'."},
      {R"({"name":"Bad","description":"d"})",
       "'Bad': a skill's name starts with a lowercase letter and holds only lowercase letters, digits, '-' or '_' (40 "
       "at most)."},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.body);
    const Reply reply = request("POST", "/api/v1/skills", c.body);
    EXPECT_EQ(reply.status, 422);
    EXPECT_EQ(json_of(reply)["detail"], c.detail);
  }

  // PUT keeps the name and writes SKILL.md as `render` does.
  const Reply updated =
      request("PUT", "/api/v1/skills/demo", R"({"name":"other","description":" Says hello ","instructions":"Wave."})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(json_of(updated)["description"], "Says hello");
  // The rendered skill has no script: a save replaces the whole skill, so the one given at
  // creation is gone because this body leaves it out. The name "other" in the body is ignored, as
  // the path decides.
  EXPECT_EQ(testing::read_file(skills() / "demo" / "SKILL.md"),
            quorvia::skills::render({"demo", "Says hello", {}, "Wave."}));
  EXPECT_TRUE(woken());
  EXPECT_EQ(request("PUT", "/api/v1/skills/nope", R"({"description":"d"})").body,
            R"({"detail":"There is no skill named 'nope'."})");

  // A broken SKILL.md is listed with its fault, and is not saved over: its text is the person's.
  write(skills() / "broken" / "SKILL.md", "---\nname: broken\n");
  const Json listed = json_of(request("GET", "/api/v1/skills"));
  ASSERT_EQ(listed["skills"].size(), 2u);
  // A broken skill is listed with these three keys alone; there is no description or file list to
  // give.
  const Json broken = {
      {"name", "broken"},
      {"error", "SKILL.md starts with a line '---', then 'name:' and 'description:', then another '---'."},
      {"path", (skills() / "broken").string()}};
  EXPECT_EQ(listed["skills"][0].dump(), broken.dump());
  EXPECT_EQ(listed["skills"][1]["name"], "demo");
  const Reply refused = request("PUT", "/api/v1/skills/broken", R"({"description":"d"})");
  EXPECT_EQ(refused.status, 422);
  // The save gives the same sentence as the list, so a person reads one explanation in both
  // places.
  EXPECT_EQ(json_of(refused)["detail"], broken["error"]);
  EXPECT_EQ(testing::read_file(skills() / "broken" / "SKILL.md"), "---\nname: broken\n");

  // Signed out, a deletion is local only.
  EXPECT_EQ(request("DELETE", "/api/v1/skills/Bad_Name").status, 404);
  const Reply deleted = request("DELETE", "/api/v1/skills/demo");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_FALSE(fs::exists(skills() / "demo"));
  EXPECT_EQ(events().back().dump(), R"({"name":"Skill Deleted","props":{}})");
  // Deleting again is still a 204, since the skill is gone either way. "Bad_Name" above breaks the
  // rule for names, and that is a 404.
  EXPECT_EQ(request("DELETE", "/api/v1/skills/demo").status, 204);
  // The creation and the first deletion make two; the update and the refused requests left no
  // event.
  EXPECT_EQ(events().size(), 2u) << "no folder, no event";

  // Being signed out is an ordinary answer of this route, a 200 with a status, not an error.
  const Reply synced = request("POST", "/api/v1/skills/sync");
  EXPECT_EQ(synced.status, 200);
  EXPECT_EQ(json_of(synced)["sync"].dump(), R"({"status":"signed_out"})");
}

// What a crash, an unpacked archive or another program can leave named SKILL.md: an emptied file, a named
// pipe, a link to an endless device and a file far larger than any skill. Each lists at once with its
// sentence while the other routes answer, and a save answers that sentence and leaves the file as it is.
TEST_F(SkillsRoutesTest, ASkillMdThatCannotBeReadListsWithItsFaultAndIsNotSavedOver) {
  const std::string kNotAFile = "Its SKILL.md is not a file: make it a text file.";
  // `make` gets the path of a SKILL.md that does not exist yet, in a folder that does.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  // The kind of the file has to be known before it is read: opening a pipe for reading waits for a
  // writer, and /dev/zero has no end. The link leads to a device, so it counts as no file although
  // it can be read.
  const std::vector<Case> cases = {
      {"emptied", [](const fs::path& file) { write(file, ""); },
       "SKILL.md starts with a line '---', then 'name:' and 'description:', then another '---'."},
      {"piped", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }, kNotAFile},
      {"zeros", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }, kNotAFile},
      {"huge",
       [](const fs::path& file) {
         // The header is valid and then the file is stretched with zeros, so its size is the one
         // thing wrong with it.
         write(file, "---\nname: huge\ndescription: d\n---\n");
         fs::resize_file(file, 200 * 1024 * 1024);  // sparse: no disk is taken
       },
       "Its SKILL.md is larger than 1 MB, more than a skill can hold."},
  };
  for (const Case& c : cases) {
    fs::create_directories(skills() / c.name);
    c.make(skills() / c.name / "SKILL.md");
  }

  // Twice: the second list answers the faults the first one found.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    // The list runs on a thread of its own so that the test can stop waiting for it. The future of
    // `std::async` waits for its thread when destroyed, so simply failing here would leave the
    // test hanging on a stuck list.
    auto listing = std::async(std::launch::async, [this] { return request("GET", "/api/v1/skills"); });
    const bool answered = listing.wait_for(60s) == std::future_status::ready;
    if (!answered) {
      // A list stuck opening the pipe is let go, each time it opens it, so that the test can end.
      while (listing.wait_for(100ms) != std::future_status::ready) {
        // Opening the write end releases a reader that waits in `open`. With O_NONBLOCK this fails
        // at once when no reader is there, instead of blocking the test as well.
        quorvia::Fd writer(::open((skills() / "piped" / "SKILL.md").c_str(), O_WRONLY | O_NONBLOCK));
      }
    }
    ASSERT_TRUE(answered) << "the list did not answer";
    EXPECT_EQ(request("GET", "/api/v1/tasks").status, 200);
    const Json listed = json_of(listing.get());
    ASSERT_EQ(listed["skills"].size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Json& skill = listed["skills"][i];
      SCOPED_TRACE(skill.dump());
      // Finds the case by name, so the order of the list does not matter. An unknown name leaves
      // `at` equal to the size, and the assertion stops before it is used as an index.
      std::size_t at = 0;
      while (at < cases.size() && cases[at].name != skill["name"]) ++at;
      ASSERT_LT(at, cases.size());
      EXPECT_EQ(skill["error"], cases[at].error);
    }
  }

  // What each file is, without opening it: its kind, size and where a link leads.
  const auto looks = [](const fs::path& file) {
    // `lstat` describes the link and not its target, and it neither waits on the pipe nor reads
    // the device. For a file that is no link, `read_symlink` sets the error and gives an empty
    // path, so the text ends after the size: "100644 0 " for the emptied file under a umask of
    // 022.
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return std::string("gone");
    std::error_code ec;
    return fmt::format("{:o} {} {}", st.st_mode, st.st_size, fs::read_symlink(file, ec).string());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = skills() / c.name / "SKILL.md";
    const std::string before = looks(file);
    // The new fields are valid on their own, so the 422 can only come from the file that is
    // already there.
    const Reply saved = request("PUT", "/api/v1/skills/" + c.name, R"({"description":"Mended","instructions":"Go."})");
    EXPECT_EQ(saved.status, 422) << saved.body;
    EXPECT_EQ(json_of(saved)["detail"], c.error);
    EXPECT_EQ(looks(file), before);
    // The fault comes first, before the new fields are looked at.
    EXPECT_EQ(json_of(request("PUT", "/api/v1/skills/" + c.name, R"({"description":""})"))["detail"], c.error);
  }
  EXPECT_EQ(testing::read_file(skills() / "emptied" / "SKILL.md"), "");
  const Json listed = json_of(request("GET", "/api/v1/skills"));
  for (const Json& skill : listed["skills"]) EXPECT_TRUE(skill.contains("error")) << skill.dump();
}

TEST_F(SkillsRoutesTest, ImportTakesAFolderAsTheLibraryKeepsIt) {
  // The SKILL.md gives no name, so the folder's name is taken in lower case: "My-Skill" becomes
  // "my-skill".
  const fs::path source = dir_ / "My-Skill";
  write(source / "SKILL.md", "---\ndescription: Imported\n---\nFollow me.\n");
  write(source / ".env", "KEY=1");
  write(source / "id_rsa.pub", "ssh-ed25519 AAAA");
  // Besides .env and big.bin, which get marks of their own, there are 205 files: SKILL.md,
  // id_rsa.pub and these 203 notes. Five of them are expected to be marked "too_many", which
  // leaves 200 without a mark.
  for (int i = 0; i < 203; ++i) write(source / "notes" / fmt::format("n{:03}.txt", i), "n");
  write(source / "big.bin", std::string(6 * 1024 * 1024, 'b'));
  // A link may be made before its target exists. It leads out of the imported folder, so following
  // it would bring in a file the person did not choose.
  fs::create_symlink(dir_ / "elsewhere.txt", source / "link.txt");
  write(dir_ / "elsewhere.txt", "outside");

  const std::string body = Json{{"path", source.string()}}.dump();
  const Reply imported = request("POST", "/api/v1/skills/import", body);
  ASSERT_EQ(imported.status, 201) << imported.body.substr(0, 300);
  const Json skill = json_of(imported);
  EXPECT_EQ(skill["name"], "my-skill");
  std::map<std::string, Json> marks;
  int too_many = 0;
  for (const Json& file : skill["files"]) {
    marks[file["path"]] = file["local_only"];
    too_many += file["local_only"] == "too_many";
  }
  EXPECT_EQ(marks[".env"], "secret");
  // The public half of a key pair is not treated as a secret, although its name begins like the
  // private one.
  EXPECT_EQ(marks["id_rsa.pub"], nullptr);
  EXPECT_EQ(marks["big.bin"], "too_large");
  EXPECT_EQ(too_many, 5);
  EXPECT_FALSE(marks.contains("link.txt"));
  // `symlink_status` looks at the link itself. A plain `exists` follows links and would miss one
  // whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(skills() / "my-skill" / "link.txt")));
  EXPECT_EQ(events().back()["props"]["source"], "import");

  // The second import of the same folder is refused; it does not replace the first.
  EXPECT_EQ(request("POST", "/api/v1/skills/import", body).body,
            R"({"detail":"There is already a skill named 'my-skill'."})");
  // A path that is not absolute and a path to the SKILL.md itself get the same sentence: what is
  // wanted is the folder, by its full path.
  for (const std::string& path : {std::string("relative/path"), (source / "SKILL.md").string()}) {
    const Reply refused = request("POST", "/api/v1/skills/import", Json{{"path", path}}.dump());
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(json_of(refused)["detail"], "Choose a folder on this computer that holds a SKILL.md.");
  }
}

}  // namespace
}  // namespace quorvia::api::skills
