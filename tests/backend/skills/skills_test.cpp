#include "backend/skills/skills.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <variant>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/chat/skills_row.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/provider_peers.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::skills {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvia::testing::TempDir;

void write(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

void make_executable(const fs::path& file) { ::chmod(file.c_str(), 0755); }

std::string skill_md(std::string_view name, std::string_view description, std::string_view extra = "",
                     std::string_view body = "Do it.") {
  return fmt::format("---\nname: {}\ndescription: {}\n{}---\n\n{}\n", name, description, extra, body);
}

Manifest parsed(std::string_view text, std::string_view fallback = "demo") {
  auto m = parse(text, fallback);
  EXPECT_TRUE(m.has_value()) << m.error();
  return m.value_or(Manifest{});
}

// ---- SKILL.md ----

// The reading of SKILL.md texts: each text with the fallback name, and the manifest or the sentence it gives.
TEST(SkillParse, EdgeCases) {
  const std::string kDelims = "SKILL.md starts with a line '---', then 'name:' and 'description:', then another '---'.";
  const std::string kDescribe =
      "'demo': describe what it is for and when to use it, on one line of 1 to 1024 characters.";
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += fmt::format("  - name: s{}\n    command: run\n", i);
  const auto with_scripts = [](std::vector<Script> scripts) {
    return Manifest{"demo", "d", std::move(scripts), "Do it."};
  };
  struct Case {
    std::string what;
    std::string text;
    std::string fallback = "demo";
    std::variant<Manifest, std::string> want;  // the manifest, or the sentence
  };
  const std::vector<Case> cases = {
      {"no opening delimiter", "name: a\n", "demo", kDelims},
      {"only a delimiter", "---", "demo", kDelims},
      {"no closing delimiter", "---\nname: a\n", "demo", kDelims},
      {"an indented opening delimiter", "  ---\nname: a\n---\n", "demo", kDelims},
      {"an indented closing delimiter", "---\nname: a\n  ---\n", "demo", kDelims},
      {"byte order mark, Windows line ends, trailing blanks on the delimiters",
       "\xEF\xBB\xBF---  \r\nname: demo\r\ndescription: Says hi\r\n--- \r\n\r\n Run it. \r\n", "demo",
       Manifest{"demo", "Says hi", {}, "Run it."}},
      {"no name line takes the fallback", "---\ndescription: x\n---\n", "folder", Manifest{"folder", "x", {}, ""}},
      {"no name and no fallback", "---\ndescription: x\n---\n", "",
       "'': a skill's name starts with a lowercase letter and holds only lowercase letters, digits, '-' or '_' (40 at "
       "most)."},
      {"no description", "---\nname: demo\n---\nbody", "demo", kDescribe},
      {"a blank description", "---\nname: demo\ndescription: \"  \"\n---\n", "demo", kDescribe},
      {"escaped double quotes", skill_md("demo", "\"Say \\\"hi\\\" twice\""), "demo",
       Manifest{"demo", "Say \"hi\" twice", {}, "Do it."}},
      {"a doubled single quote", skill_md("demo", "'it''s here'"), "demo", Manifest{"demo", "it's here", {}, "Do it."}},
      {"a lone single quote", skill_md("demo", "'open"), "demo", Manifest{"demo", "'open", {}, "Do it."}},
      {"an unclosed double quote", skill_md("demo", "\"never closed"), "demo",
       "The value \"never closed could not be read."},
      {"a folded block", "---\nname: demo\ndescription: >\n  one\n  two\nother: x\n---\n", "demo",
       Manifest{"demo", "one two", {}, ""}},
      {"a literal block breaks the one-line rule", "---\nname: demo\ndescription: |-\n  one\n  two\n---\n", "demo",
       kDescribe},
      {"1024 characters", skill_md("demo", std::string(1024, 'x')), "",
       Manifest{"demo", std::string(1024, 'x'), {}, "Do it."}},
      {"1025 characters", skill_md("demo", std::string(1025, 'x')), "", kDescribe},
      {"nested lines under another key, a later line of one key",
       "---\nname: demo\nmetadata:\n  owner: me\n  - odd\ndescription: a\ndescription: b\n---\n", "demo",
       Manifest{"demo", "b", {}, ""}},
      {"a line that is no key", "---\nname: demo\nnot a key line\n---\n", "demo",
       "The line 'not a key line' of SKILL.md could not be read."},
      {"comments and blank lines inside the scripts",
       skill_md(
           "demo", "d",
           "scripts:\n  # a comment\n\n  - name: greet\n    command: python3 scripts/greet.py\n  -\n    name: bye\n"
           "    command: \"echo 'bye now'\"\n    description: >\n      says\n      bye\n"),
       "demo",
       with_scripts({Script{"greet", "python3 scripts/greet.py", ""}, Script{"bye", "echo 'bye now'", "says bye"}})},
      {"a dash glued to its key", skill_md("demo", "d", "scripts:\n  -name: x\n"), "demo",
       "The line '-name: x' of SKILL.md could not be read."},
      {"a line without indentation ends the scripts", skill_md("demo", "d", "scripts:\nother: 1\n  - name: x\n"),
       "demo", with_scripts({})},
      {"20 scripts", skill_md("demo", "d", "scripts:\n" + twenty), "demo",
       [] {
         std::vector<Script> scripts;
         for (int i = 0; i < 20; ++i) scripts.push_back(Script{fmt::format("s{}", i), "run", ""});
         return Manifest{"demo", "d", scripts, "Do it."};
       }()},
      {"21 scripts", skill_md("demo", "d", "scripts:\n" + twenty + "  - name: s20\n    command: run\n"), "demo",
       "A skill has at most 20 scripts."},
      {"a command of 1000 characters",
       skill_md("demo", "d", "scripts:\n  - name: run\n    command: " + std::string(1000, 'c') + "\n"), "demo",
       with_scripts({Script{"run", std::string(1000, 'c'), ""}})},
      {"a command of 1001 characters",
       skill_md("demo", "d", "scripts:\n  - name: run\n    command: " + std::string(1001, 'c') + "\n"), "demo",
       "Script 'run': give the command that runs it, like 'python3 scripts/run.py'."},
      {"script faults come before the skill's own", skill_md("demo", "", "scripts:\n  - name: Bad\n"), "demo",
       "Script 1: its name is lowercase letters, digits and _, starting with a letter (up to 40)."},
      {"instructions too long", skill_md("demo", "d", "", std::string(100001, 'i')), "demo",
       "'demo': the instructions are at most 100000 characters."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = parse(c.text, c.fallback);
    if (const auto* want = std::get_if<Manifest>(&c.want)) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), std::get<std::string>(c.want));
    }
  }
}

TEST(SkillCheckScripts, Faults) {
  struct Case {
    Json value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Json::object(), "A skill has at most 20 scripts."},
      {Json::parse(R"([{"name":"ok","command":"a"},"text"])"),
       "Script 2: its name is lowercase letters, digits and _, starting with a letter (up to 40)."},
      {Json::parse(R"([{"name":"my-run","command":"a"}])"),
       "Script 1: its name is lowercase letters, digits and _, starting with a letter (up to 40)."},
      {Json::parse(R"([{"name":"run","command":"  "}])"),
       "Script 'run': give the command that runs it, like 'python3 scripts/run.py'."},
      {Json::array({Json{{"name", "run"}, {"command", std::string(1001, 'c')}}}),
       "Script 'run': give the command that runs it, like 'python3 scripts/run.py'."},
      {Json::parse(R"([{"name":"run","command":"echo \"open"}])"),
       "Script 'run': a quote in its command is not closed."},
      {Json::array({Json{{"name", "run"}, {"command", "a"}, {"description", std::string(1001, 'd')}}}),
       "Script 'run': the description is at most 1000 characters."},
      {Json::parse(R"([{"name":"run","command":"a"},{"name":"run","command":"b"}])"), "Two scripts are named 'run'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::dump(c.value).substr(0, 80));
    auto scripts = check_scripts(c.value);
    ASSERT_FALSE(scripts.has_value());
    EXPECT_EQ(scripts.error(), c.message);
  }
  EXPECT_TRUE(check_scripts(Json::array({Json{{"name", "run"}, {"command", std::string(1000, 'c')}}})).has_value());
  EXPECT_TRUE(check_scripts(Json(nullptr))->empty());
}

TEST(SkillRender, ExactTextAndRoundTrip) {
  const Manifest demo{"demo", "Says hi", {Script{"greet", "python3 scripts/greet.py", ""}}, "Run it."};
  EXPECT_EQ(render(demo),
            "---\nname: demo\ndescription: \"Says hi\"\nscripts:\n  - name: greet\n"
            "    command: \"python3 scripts/greet.py\"\n    description: \"\"\n---\n\nRun it.\n");
  const std::vector<Manifest> manifests = {
      demo,
      Manifest{"x", "Quotes \" and \\ and 'single' and # and : colons \u00e9", {}, ""},
      Manifest{"multi-line_1",
               "d",
               {Script{"a", "run \"two words\" 'x y'", "tab\there"}, Script{"b", "b --flag=\"v\"", "---"}},
               "# Heading\n\n---\nmore\n  indented"},
  };
  for (const Manifest& m : manifests) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(parsed(render(m), "other"), m);
  }
}

TEST(SkillRender, InvalidUtf8ReadsAsReplacementAndRoundTrips) {
  const std::string text =
      "---\nname: demo\ndescription: Caf\xC3 au lait\nscripts:\n  - name: go\n    command: \"run \xFF\"\n---\n"
      "\nStep \xE2\x82 one\n";
  const Manifest m = parsed(text);
  EXPECT_EQ(m.description, "Caf\xEF\xBF\xBD au lait");
  ASSERT_EQ(m.scripts.size(), 1u);
  EXPECT_EQ(m.scripts[0].command, "run \xEF\xBF\xBD");
  EXPECT_EQ(m.instructions, "Step \xEF\xBF\xBD one");  // one U+FFFD for the cut-off sequence
  EXPECT_EQ(parsed(render(m)), m);
}

TEST(SkillRender, LinesEndingInCarriageReturnsRoundTrip) {
  const Manifest m = parsed("---\r\nname: demo\r\r\ndescription: d\r\n---\r\n\r\nStep one\r\r\nStep\rtwo\r\n");
  EXPECT_EQ(m.name, "demo");
  EXPECT_EQ(m.instructions, "Step one\nStep\rtwo");  // a carriage return inside a line stays
  EXPECT_EQ(parsed(render(m)), m);
}

// Random manifests that pass the checks read back unchanged from their rendered text.
TEST(SkillRender, RandomManifestsRoundTrip) {
  std::mt19937 rng(20261214);
  const auto pick = [&](std::string_view from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  const auto count = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // Printable pieces, quotes, backslashes, YAML-looking marks, tabs, line ends and non-ASCII text.
  const std::vector<std::string> pieces = {"a",  "Z",      "7",      " ",          "\"",  "'",      "\\",
                                           ":",  "#",      "-",      "|",          ">",   "{",      "}",
                                           "\t", "\u00e9", "\u2014", "\U0001F600", "---", "name: x"};
  const auto text = [&](int lo, int hi, bool lines) {
    std::string out;
    for (int i = count(lo, hi); i > 0; --i)
      out += lines && count(0, 5) == 0 ? "\n" : pieces[count(0, pieces.size() - 1)];
    return std::string(text::trim(out));
  };
  const std::string lower = "abcdefghijklmnopqrstuvwxyz";
  const auto name = [&](std::string_view tail_chars) {
    std::string out(1, pick(lower));
    for (int i = count(0, 39); i > 0; --i) out += pick(tail_chars);
    return out;
  };
  for (int round = 0; round < 300; ++round) {
    Manifest m;
    m.name = name("abcdefghijklmnopqrstuvwxyz0123456789-_");
    do m.description = text(1, 30, false);
    while (m.description.empty());
    std::set<std::string> seen;
    for (int i = count(0, 4); i > 0; --i) {
      Script script{name("abcdefghijklmnopqrstuvwxyz0123456789_"), "", text(0, 8, false)};
      if (!seen.insert(script.name).second) continue;
      script.command = name(lower) + (count(0, 1) ? " \"two words\" 'x y' --k=v" : "");
      m.scripts.push_back(std::move(script));
    }
    m.instructions = text(0, 60, true);
    SCOPED_TRACE(render(m));
    ASSERT_FALSE(check(m.name, m.description, m.instructions).has_value());
    EXPECT_EQ(parsed(render(m), "fallback"), m);
  }
}

TEST(SkillSplitCommand, Words) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(split_command("run \"a b\" 'c d'"), (Words{"run", "a b", "c d"}));
  EXPECT_EQ(split_command("--name=\"John Smith\""), (Words{"--name=John Smith"}));
  EXPECT_EQ(split_command("a '' b"), (Words{"a", "", "b"}));
  EXPECT_EQ(split_command("a\\b  $HOME;rm\u00a0x"), (Words{"a\\b", "$HOME;rm", "x"}));
  EXPECT_EQ(split_command("'it\"s'"), (Words{"it\"s"}));
  EXPECT_EQ(split_command(""), Words{});
  EXPECT_FALSE(split_command("run \"open").has_value());
}

// ---- The library ----

class SkillLibrary : public ::testing::Test {
 protected:
  fs::path root() const { return dir_ / "skills"; }
  void add(std::string_view folder, std::string_view text) { write(root() / folder / "SKILL.md", text); }
  TempDir dir_;
};

TEST_F(SkillLibrary, ListsSkillFoldersAndTheirFaults) {
  EXPECT_TRUE(list(root()).empty());
  add("demo", skill_md("demo", "Says hi"));
  add("Bad_Name", skill_md("bad", "x"));
  add("broken", "no front matter");
  add("other", skill_md("elsewhere", "x"));
  fs::create_directories(root() / "empty");
  fs::create_directory_symlink(root() / "demo", root() / "linked");

  const auto listed = list(root());
  std::vector<std::string> names;
  for (const auto& [name, result] : listed) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"broken", "demo", "linked", "other"}));
  EXPECT_FALSE(listed[0].second.has_value());
  ASSERT_TRUE(listed[1].second.has_value());
  EXPECT_EQ(listed[1].second->name, "demo");
  EXPECT_EQ(listed[2].second.error(), "Its SKILL.md is named 'demo', but its folder 'linked': make them the same.");
  EXPECT_EQ(listed[3].second.error(), "Its SKILL.md is named 'elsewhere', but its folder 'other': make them the same.");

  const auto skills = available(root(), Json::parse(R"({"skills":["other","demo",5,"missing","Bad_Name","demo"]})"));
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[0].name, "demo");
}

TEST_F(SkillLibrary, FilesWalkAndMarks) {
  const fs::path folder = root() / "demo";
  add("demo", skill_md("demo", "d"));
  for (int i = 0; i < 204; ++i) write(folder / "data" / fmt::format("f{:03}.txt", i), "x");
  write(folder / "big.bin", "");
  fs::resize_file(folder / "big.bin", 6 * 1024 * 1024);
  write(folder / ".env", "KEY=1");
  write(folder / "node_modules" / "a.js", "x");
  write(folder / ".git" / "HEAD", "x");
  fs::create_symlink("/etc/passwd", folder / "link");

  const auto files = files_of(folder);
  ASSERT_EQ(files.size(), 207u);  // SKILL.md, .env, big.bin and the 204 data files; nothing skipped listed
  EXPECT_EQ(files[0].path, ".env");
  EXPECT_EQ(files[0].local_only, "secret");
  EXPECT_EQ(files[1].path, "SKILL.md");
  EXPECT_EQ(files[1].local_only, std::nullopt);
  EXPECT_EQ(files[2].path, "big.bin");
  EXPECT_EQ(files[2].local_only, "too_large");
  EXPECT_EQ(files[2].size, 6u * 1024 * 1024);
  std::size_t plain = 0;
  std::vector<std::string> surplus;
  for (const auto& f : files) {
    if (!f.local_only) ++plain;
    if (f.local_only == "too_many") surplus.push_back(f.path);
  }
  EXPECT_EQ(plain, 200u);
  EXPECT_EQ(surplus, (std::vector<std::string>{"data/f199.txt", "data/f200.txt", "data/f201.txt", "data/f202.txt",
                                               "data/f203.txt"}));
}

// A listing kept from an earlier walk never hides a change made by another program: each folder is left
// alone until its times are old enough to be kept, listed once, changed, and listed again.
TEST_F(SkillLibrary, FilesFollowChangesMadeElsewhere) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"added", [](const fs::path& f) { write(f / "new.txt", "12"); },
       "SKILL.md new.txt:2 notes.txt:5 sub/deeper/a.txt:1"},
      {"grown", [](const fs::path& f) { std::ofstream(f / "notes.txt", std::ios::app) << "more"; },
       "SKILL.md notes.txt:9 sub/deeper/a.txt:1"},
      {"removed deep", [](const fs::path& f) { fs::remove(f / "sub" / "deeper" / "a.txt"); }, "SKILL.md notes.txt:5"},
      {"renamed deep", [](const fs::path& f) { fs::rename(f / "sub/deeper/a.txt", f / "sub/deeper/token.txt"); },
       "SKILL.md notes.txt:5 sub/deeper/token.txt:1!"},
      {"made a link",
       [](const fs::path& f) {
         fs::create_symlink("/etc/passwd", f / "link");
         fs::rename(f / "link", f / "notes.txt");
       },
       "SKILL.md sub/deeper/a.txt:1"},
      {"folder moved away", [](const fs::path& f) { fs::rename(f / "sub", f / "node_modules"); },
       "SKILL.md notes.txt:5"},
  };
  const auto listed = [](const fs::path& folder) {
    std::string out;
    for (const FileInfo& file : files_of(folder)) {
      out += (out.empty() ? "" : " ") + file.path;
      if (file.path != "SKILL.md") out += fmt::format(":{}", file.size);
      if (file.local_only) out += "!";
    }
    return out;
  };
  for (const auto& c : cases) {
    add(c.name, skill_md("x", "x"));
    write(root() / c.name / "notes.txt", "hello");
    write(root() / c.name / "sub" / "deeper" / "a.txt", "a");
  }
  // Times are stamped in clock ticks, so a listing is kept only once its folders are a while old.
  const auto old_enough = [&] {
    const auto now = std::chrono::system_clock::now();
    for (const auto& c : cases) {
      for (const fs::path& dir : {root() / c.name, root() / c.name / "sub", root() / c.name / "sub" / "deeper"}) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) return false;
        const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_ctim.tv_sec));
        if (now - changed < 4s) return false;
      }
    }
    return true;
  };
  while (!old_enough()) std::this_thread::sleep_for(100ms);
  for (const auto& c : cases) {
    ASSERT_EQ(listed(root() / c.name), "SKILL.md notes.txt:5 sub/deeper/a.txt:1") << c.name;
    ASSERT_EQ(listed(root() / c.name), "SKILL.md notes.txt:5 sub/deeper/a.txt:1") << c.name;
  }
  for (const auto& c : cases) {
    c.change(root() / c.name);
    EXPECT_EQ(listed(root() / c.name), c.want) << c.name;
  }
}

TEST(SkillSecret, Names) {
  for (std::string_view name : {".env", ".env.production", ".ENV", "id_rsa", "credentials.json", "api_token.txt",
                                "notes/server.key", "cert.PEM", ".netrc", "Passwords.csv"}) {
    EXPECT_TRUE(is_secret(name)) << name;
  }
  for (std::string_view name : {"id_rsa.pub", "prod.env.local", "README.md", "keys/readme.txt"}) {
    EXPECT_FALSE(is_secret(name)) << name;
  }
}

TEST_F(SkillLibrary, CreateUpdateRemoveImport) {
  const Manifest demo{"demo", "Says hi", {}, "Run it."};
  auto created = create(root(), demo);
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(created->path, root() / "demo");
  EXPECT_EQ(create(root(), demo).error(), "There is already a skill named 'demo'.");

  auto updated = update(root(), "demo", "  New words ", " Body ", {Script{"go", "run", ""}});
  ASSERT_TRUE(updated.has_value()) << updated.error();
  EXPECT_EQ(updated->description, "New words");
  EXPECT_EQ(updated->scripts.size(), 1u);
  EXPECT_EQ(update(root(), "nope", "d", "", {}).error(), "There is no skill named 'nope'.");

  EXPECT_EQ(remove(root(), "nope"), false);
  EXPECT_EQ(remove(root(), "demo"), true);
  EXPECT_FALSE(fs::exists(root() / "demo"));

  // Import takes the lowercased folder name when SKILL.md names none, and copies secret files too.
  const fs::path source = dir_ / "My-Skill";
  write(source / "SKILL.md", "---\ndescription: Imported\n---\nBody\n");
  write(source / ".env", "SECRET=1");
  write(source / "scripts" / "run.sh", "echo hi");
  fs::create_symlink("/etc/passwd", source / "link");
  auto imported = import(root(), source);
  ASSERT_TRUE(imported.has_value()) << imported.error();
  EXPECT_EQ(imported->name, "my-skill");
  EXPECT_TRUE(fs::exists(root() / "my-skill" / ".env"));
  EXPECT_TRUE(fs::exists(root() / "my-skill" / "scripts" / "run.sh"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "my-skill" / "link")));
  EXPECT_EQ(parse(testing::read_file(root() / "my-skill" / "SKILL.md"), "").value().name, "my-skill");
  EXPECT_EQ(import(root(), source).error(), "There is already a skill named 'my-skill'.");
  EXPECT_EQ(import(root(), dir_ / "none").error(),
            (dir_ / "none").string() + " has no SKILL.md: a skill is a folder with one.");
}

TEST_F(SkillLibrary, LibraryLimitCountsBrokenSkills) {
  for (int i = 0; i < 100; ++i)
    add(fmt::format("s{}", i), i % 2 == 0 ? "broken" : skill_md(fmt::format("s{}", i), "d"));
  EXPECT_EQ(create(root(), Manifest{"new", "d", {}, ""}).error(),
            "The library holds at most 100 skills. Delete one first.");
}

// ---- Saving SKILL.md ----

// A save of about 90,000 characters killed at any point of its writing (the process dies by SIGKILL when
// its file reaches a share of the new text) leaves SKILL.md holding the old text or the whole new one,
// never an empty or partial file; the skill reads and saves again afterwards, removing what the killed
// saves left and nothing of the person's, whatever its name.
TEST_F(SkillLibrary, ASaveKilledPartWayLeavesTheOldOrTheNewText) {
  const auto version = [](std::string_view mark) {
    std::string body;
    for (int i = 0; body.size() < 90000; ++i) body += fmt::format("{} step {}: keep going.\n", mark, i);
    body.resize(90000);
    return Manifest{"demo", fmt::format("Version {}", mark), {}, std::string(text::trim(body))};
  };
  const Manifest old = version("old");
  const Manifest next = version("new");
  ASSERT_TRUE(create(root(), old).has_value());
  const std::string want_old = render(old);
  const std::string want_new = render(next);
  const fs::path body = dir_ / "body.json";
  write(body, Json{{"description", next.description}, {"instructions", next.instructions}}.dump());

  const std::string program = (testing::build_dir() / "tests" / "skill_save_child").string();
  const auto save = [&](std::uint64_t kill_at) {
    std::vector<std::string> args = {program,       (dir_ / "data").string(), root().string(), "demo",
                                     body.string(), std::to_string(kill_at)};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    EXPECT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ), 0) << program;
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return status;
  };

  constexpr int kKills = 20;
  for (int k = 1; k <= kKills; ++k) {
    SCOPED_TRACE(k);
    const int status = save(want_new.size() * k / (kKills + 1));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the save ran to its end";
    const std::string on_disk = testing::read_file(root() / "demo" / "SKILL.md");
    EXPECT_TRUE(on_disk == want_old) << "SKILL.md holds " << on_disk.size() << " bytes, not the old text";
    const auto found = read(root(), "demo");
    ASSERT_TRUE(found && *found) << (found ? found->error() : "not listed");
    EXPECT_EQ((*found)->description, old.description);
  }

  const auto on_disk = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root() / "demo")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  ASSERT_GT(on_disk().size(), 1u) << "the killed saves left no temporary file";
  const auto found_now = read(root(), "demo");
  ASSERT_TRUE(found_now && *found_now);
  std::vector<std::string> files;
  for (const FileInfo& file : (*found_now)->files) files.push_back(file.path);
  EXPECT_EQ(files, std::vector<std::string>{"SKILL.md"}) << "what the killed saves left is no file of the skill";

  // The next save, in a program started again, removes what they left, and nothing of the person's.
  const std::string persons = ".quorvia-part-0123456789abcdef";
  write(root() / "demo" / persons, "the person's");
  ASSERT_EQ(save(std::uint64_t{1} << 40), 0);
  EXPECT_TRUE(testing::read_file(root() / "demo" / "SKILL.md") == want_new);
  EXPECT_EQ(on_disk(), (std::vector<std::string>{persons, "SKILL.md"}));
  EXPECT_EQ(testing::read_file(root() / "demo" / persons), "the person's");
}

// An import puts the skill in place whole or not at all: a file that cannot be copied (a named pipe here,
// which the copy must not wait on) is named, and nothing of the skill is left in the library.
TEST_F(SkillLibrary, AnImportThatCannotCopyAFileLeavesNothing) {
  const fs::path source = dir_ / "piped";
  write(source / "SKILL.md", skill_md("piped", "Has a pipe"));
  write(source / "a.txt", "first");
  write(source / "z" / "later.txt", "after the pipe");
  fs::create_directories(source / "data");
  ASSERT_EQ(::mkfifo((source / "data" / "pipe").c_str(), 0644), 0);
  add("other", skill_md("other", "Already here"));

  EXPECT_EQ(import(root(), source).error(),
            "The file data/pipe could not be copied: it is not a regular file (a pipe, device or socket).");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"other"});

  fs::remove(source / "data" / "pipe");
  auto imported = import(root(), source);
  ASSERT_TRUE(imported.has_value()) << imported.error();
  EXPECT_EQ(testing::read_file(root() / "piped" / "z" / "later.txt"), "after the pipe");
  names.clear();
  for (const auto& entry : fs::directory_iterator(root())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"other", "piped"}));
}

// ---- The tools ----

class SkillTools : public SkillLibrary {
 protected:
  SkillTools() {
    add("demo", skill_md("demo", "Says hi",
                         "scripts:\n"
                         "  - name: echo\n"
                         "    command: scripts/echo.sh fixed\n"
                         "    description: Echoes\n"
                         "  - name: fail\n"
                         "    command: scripts/echo.sh\n"
                         "  - name: slow\n"
                         "    command: scripts/slow.sh\n"
                         "  - name: up\n"
                         "    command: ../outside.sh\n"
                         "  - name: missing\n"
                         "    command: no-such-program-here\n",
                         "Greet people."));
    write(root() / "demo" / "templates" / "a.md", "Template A");
    write(root() / "demo" / ".env", "KEY=1");
    write(root() / "demo" / "bin.dat", std::string("a\0b", 3));
    // Prints its working folder's name, each argument on a line, then exits with the count of arguments.
    write(root() / "demo" / "scripts" / "echo.sh",
          "#!/bin/sh\nbasename \"$PWD\"\nfor a in \"$@\"; do echo \"[$a]\"; done\necho err >&2\nexit $#\n");
    write(root() / "demo" / "scripts" / "slow.sh", "#!/bin/sh\nsleep 30\n");
    make_executable(root() / "demo" / "scripts" / "echo.sh");
    make_executable(root() / "demo" / "scripts" / "slow.sh");
    write(dir_ / "outside.sh", "#!/bin/sh\necho escaped\n");
    make_executable(dir_ / "outside.sh");
    add("plain", skill_md("plain", "No scripts"));
    config_ = Json::parse(R"({"skills":["demo","plain","gone"]})");
  }

  tools::ToolOutput call(std::string tool, Json arguments, bool scripts_here = true) {
    return runtime::block_on(call_with(root(), std::move(tool), std::move(arguments), config_, scripts_here));
  }
  // A script of the library run under a short limit, as skill_run_script runs it.
  tools::ToolOutput run_for(std::string_view skill, std::string_view script, std::vector<std::string> extra,
                            runtime::Clock::duration limit) {
    auto found = read(root(), skill);
    EXPECT_TRUE(found && *found);
    const Skill s = **found;
    const auto it = std::find_if(s.scripts.begin(), s.scripts.end(), [&](const Script& x) { return x.name == script; });
    EXPECT_NE(it, s.scripts.end());
    return runtime::block_on(run_script(s, *it, std::move(extra), limit));
  }

  Json config_;
};

TEST_F(SkillTools, OfferedToolsAndPrompt) {
  auto names = [](const std::vector<tools::ToolDef>& defs) {
    std::vector<std::string> out;
    for (const auto& d : defs) out.push_back(d.name);
    return out;
  };
  const auto all = tools_for(root(), config_);
  EXPECT_EQ(names(all), (std::vector<std::string>{"load_skill", "skill_read_file", "skill_run_script"}));
  EXPECT_EQ(all[0].pack, "skill");
  EXPECT_EQ(json::dump(all[0].input_schema),
            R"({"type":"object","properties":{"name":{"type":"string","enum":["demo","plain"],)"
            R"("description":"The skill's name."}},"required":["name"]})");
  const auto read_only_tools = [&](const Json& config) {
    return read_only_tools_of(available_manifests(root(), config));
  };
  EXPECT_EQ(names(read_only_tools(config_)), (std::vector<std::string>{"load_skill", "skill_read_file"}));
  // Built again for other skills, and again after a skill is gone.
  const auto enum_of = [](const std::vector<tools::ToolDef>& defs) {
    return json::dump(defs.at(0).input_schema["properties"]["name"]["enum"]);
  };
  EXPECT_EQ(enum_of(read_only_tools(config_)), R"(["demo","plain"])");
  EXPECT_EQ(enum_of(read_only_tools(Json::parse(R"({"skills":["plain"]})"))), R"(["plain"])");
  fs::rename(root() / "demo" / "SKILL.md", root() / "demo" / "SKILL.old");
  EXPECT_EQ(enum_of(read_only_tools(config_)), R"(["plain"])");
  fs::rename(root() / "demo" / "SKILL.old", root() / "demo" / "SKILL.md");
  EXPECT_EQ(names(tools_for(root(), Json::parse(R"({"skills":["plain"]})"))),
            (std::vector<std::string>{"load_skill", "skill_read_file"}));
  EXPECT_TRUE(tools_for(root(), Json::parse(R"({"skills":["gone"]})")).empty());
  EXPECT_TRUE(tools_for(std::nullopt, config_).empty());
  EXPECT_TRUE(find("skill_run_script"));
  EXPECT_FALSE(find("skill_list"));

  EXPECT_EQ(prompt_with(root(), config_, true),
            "You have skills: written instructions for particular jobs, each in a folder with its files. When a "
            "request matches a skill's description, call `load_skill` with its name first and follow what it says; "
            "read its files with `skill_read_file`; run its scripts with `skill_run_script` when it tells you to. "
            "Your skills:\n- demo: Says hi\n- plain: No scripts");
  EXPECT_NE(prompt_with(root(), config_, false)
                ->find("its scripts run only in the agent's own chats in Quorvia "
                       "Desktop, not here. Your skills:"),
            std::string::npos);
  EXPECT_EQ(prompt_with(root(), Json::object(), true), std::nullopt);
}

// The offer keeps what it read of each SKILL.md, yet every change shows at the next call: rewrites of the
// same length in quick succession through this module, a file replaced beside it or edited in place by
// another program, a SKILL.md that becomes a folder, and a removed skill.
TEST_F(SkillTools, TheOfferFollowsEveryChangeToTheLibrary) {
  const Json config = Json::parse(R"({"skills":["plain"]})");
  const auto offered = [&] { return prompt_with(root(), config, true).value_or("none"); };
  const auto listed = [&](std::string_view description) {
    return "Your skills:\n- plain: " + std::string(description);
  };
  ASSERT_TRUE(offered().ends_with(listed("No scripts")));
  for (std::string_view description : {"First one", "Other one", "Third one"}) {
    ASSERT_TRUE(update(root(), "plain", description, "Do it.", {}).has_value());
    EXPECT_TRUE(offered().ends_with(listed(description))) << offered();
  }

  write(root() / "plain" / "SKILL.new", skill_md("plain", "Fourth one"));
  fs::rename(root() / "plain" / "SKILL.new", root() / "plain" / "SKILL.md");
  EXPECT_TRUE(offered().ends_with(listed("Fourth one"))) << offered();
  write(root() / "plain" / "SKILL.md", skill_md("plain", "Edited elsewhere"));
  EXPECT_TRUE(offered().ends_with(listed("Edited elsewhere"))) << offered();
  EXPECT_EQ(tools_for(root(), config).size(), 2u);

  write(root() / "plain" / "SKILL.md", skill_md("other", "Misnamed"));
  EXPECT_EQ(offered(), "none");
  fs::remove(root() / "plain" / "SKILL.md");
  fs::create_directories(root() / "plain" / "SKILL.md");
  EXPECT_EQ(offered(), "none");
  fs::remove(root() / "plain" / "SKILL.md");
  write(root() / "plain" / "SKILL.md", skill_md("plain", "Back again"));
  EXPECT_TRUE(offered().ends_with(listed("Back again"))) << offered();
  ASSERT_EQ(remove(root(), "plain"), true);
  EXPECT_EQ(offered(), "none");
  EXPECT_TRUE(tools_for(root(), config).empty());
}

TEST_F(SkillTools, CheckAttached) {
  const Json ok = Json::parse(R"(["a","b-c"])");
  EXPECT_EQ(check_attached(nullptr), std::nullopt);
  EXPECT_EQ(check_attached(&ok), std::nullopt);
  Json many = Json::array();
  for (int i = 0; i < 51; ++i) many.push_back(fmt::format("s{}", i));
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json("demo"), "'skills' is a list of at most 50 skill names."},
      {many, "'skills' is a list of at most 50 skill names."},
      {Json::parse(R"(["Bad"])"),
       "'skills' holds skill names: a skill's name starts with a lowercase letter and holds only lowercase letters, "
       "digits, '-' or '_' (40 at most)."},
      {Json::parse(R"(["a","a"])"), "'a' is in 'skills' twice."},
  };
  for (const auto& [value, message] : cases) EXPECT_EQ(check_attached(&value), message);
}

TEST_F(SkillTools, LoadSkill) {
  const auto out = call("load_skill", Json{{"name", " demo "}});
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(
      out.text,
      "# Skill: demo\n\nSays hi\n\nGreet people.\n\n## Files in its folder\n"
      "- .env (private: used by its scripts, not readable)\n- bin.dat (3 bytes)\n"
      "- scripts/echo.sh (" +
          std::to_string(fs::file_size(root() / "demo/scripts/echo.sh")) +
          " bytes)\n"
          "- scripts/slow.sh (" +
          std::to_string(fs::file_size(root() / "demo/scripts/slow.sh")) +
          " bytes)\n"
          "- templates/a.md (10 bytes)\n\n## Scripts (run with skill_run_script)\n"
          "- echo \u2014 `scripts/echo.sh fixed`: Echoes\n- fail \u2014 `scripts/echo.sh`\n"
          "- slow \u2014 `scripts/slow.sh`\n- up \u2014 `../outside.sh`\n- missing \u2014 `no-such-program-here`");

  EXPECT_EQ(call("load_skill", Json{{"name", "gone"}}).text,
            "The skill 'gone' is not on this computer (yet): it may still be on its way from Quorvia Cloud.");
  add("stranger", skill_md("stranger", "x"));
  EXPECT_EQ(call("load_skill", Json{{"name", "stranger"}}).text,
            "'stranger' is not one of your skills. The person adds skills to an agent in its settings, on Skills.");
  EXPECT_EQ(runtime::block_on(call_with(std::nullopt, "load_skill", Json{{"name", "demo"}}, config_, true)).text,
            "Skills are not available here.");
}

TEST_F(SkillTools, ReadFile) {
  struct Case {
    std::string path;
    std::string text;
    bool is_error;
  };
  const std::vector<Case> cases = {
      {"./templates/a.md", "Template A", false},
      {"templates\\a.md", "Template A", false},
      {"SKILL.md", testing::read_file(root() / "demo" / "SKILL.md"), false},
      {".env", "'.env' holds secrets for the skill's scripts: it is not read.", true},
      {"bin.dat", "'bin.dat' is not a text file.", true},
      {"../plain/SKILL.md", "There is no file '../plain/SKILL.md' in the skill 'demo'. load_skill lists its files.",
       true},
      {"/etc/passwd", "There is no file '/etc/passwd' in the skill 'demo'. load_skill lists its files.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto out = call("skill_read_file", Json{{"skill", "demo"}, {"path", c.path}});
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.is_error, c.is_error);
  }
}

TEST_F(SkillTools, ReadFileRefusesALinkSwappedInOutside) {
  // The listing is taken first; a file replaced by a link to outside the folder is refused at the read.
  auto skill = read(root(), "demo");
  ASSERT_TRUE(skill && *skill);
  fs::remove(root() / "demo" / "templates" / "a.md");
  fs::create_symlink(dir_ / "outside.sh", root() / "demo" / "templates" / "a.md");
  const auto out = read_file(**skill, "templates/a.md");
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, "That path leads outside the folder.");
}

TEST_F(SkillTools, RunScript) {
  auto run = [&](Json args) { return call("skill_run_script", std::move(args)); };
  const auto out = run(Json{{"skill", "demo"}, {"script", "echo"}, {"args", Json::array({"a b; rm -rf ~", 5, true})}});
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(out.text, R"({"exit_code":4,"stdout":"demo\n[fixed]\n[a b; rm -rf ~]\n[5]\n[true]\n","stderr":"err\n"})");

  Json thirty = Json::array();
  for (int i = 0; i < 30; ++i) thirty.push_back("x");
  EXPECT_EQ(run(Json{{"skill", "demo"}, {"script", "fail"}, {"args", thirty}}).text.substr(0, 15),
            R"({"exit_code":30)");
  thirty.push_back("x");
  struct Case {
    Json args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Json{{"skill", "demo"}, {"script", "fail"}, {"args", thirty}}, "'args' is a list of at most 30 arguments."},
      {Json{{"skill", "demo"}, {"script", "fail"}, {"args", "a b"}}, "'args' is a list of at most 30 arguments."},
      {Json{{"skill", "demo"}, {"script", "nope"}},
       "The skill 'demo' has no script 'nope'. load_skill lists its scripts."},
      {Json{{"skill", "demo"}, {"script", "up"}}, "There is no '../outside.sh' in the skill's folder."},
      {Json{{"skill", "demo"}, {"script", "missing"}},
       "There is no program 'no-such-program-here' on this computer: install it, or change the script's command in "
       "the skill."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto o = run(c.args);
    EXPECT_TRUE(o.is_error);
    EXPECT_EQ(o.text, c.text);
  }
}

TEST_F(SkillTools, ScriptTimeOutAndStartFailure) {
  const auto started = runtime::Clock::now();
  const auto out = run_for("demo", "slow", {}, 200ms);
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text, "'slow' did not finish within 60 seconds and was stopped.");
  EXPECT_LT(runtime::Clock::now() - started, 90s);  // the script alone would sleep 100 s

  ::chmod((root() / "demo" / "scripts" / "slow.sh").c_str(), 0644);
  const auto denied = call("skill_run_script", Json{{"skill", "demo"}, {"script", "slow"}});
  EXPECT_TRUE(denied.is_error);
  EXPECT_TRUE(denied.text.starts_with("'scripts/slow.sh' could not be run: ")) << denied.text;

  // Where scripts may not run, they are refused.
  EXPECT_TRUE(call("skill_run_script", Json{{"skill", "demo"}, {"script", "echo"}}, false).is_error);
}

// Python scripts of a fixture skill: the arguments arrive as given, the exit code is a normal result, and a
// script that outlives its limit is stopped together with what it started.
TEST_F(SkillTools, PythonScripts) {
  add("py", skill_md("py", "Python",
                     "scripts:\n"
                     "  - name: argv\n"
                     "    command: python3 scripts/argv.py\n"
                     "  - name: sleepy\n"
                     "    command: python3 scripts/sleepy.py\n"));
  write(root() / "py" / "scripts" / "argv.py", "import sys\nprint(sys.argv[1:])\nsys.exit(2)\n");
  // Starts a child, tells its own number and the child's, then sleeps; both carry the marker it is given.
  write(root() / "py" / "scripts" / "sleepy.py",
        "import os, sys, time\n"
        "child = os.fork()\n"
        "if child == 0:\n"
        "    os.execvp('sleep', ['sleep', '100', sys.argv[2]])\n"
        "with open(sys.argv[1], 'w') as f:\n"
        "    f.write(f'{os.getpid()} {child}')\n"
        "time.sleep(100)\n");
  config_["skills"].push_back("py");

  const auto out =
      call("skill_run_script", Json{{"skill", "py"}, {"script", "argv"}, {"args", Json::array({"a b", 5, true})}});
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(out.text, R"({"exit_code":2,"stdout":"['a b', '5', 'true']\n","stderr":""})");

  const fs::path pids = dir_ / "pids";
  const std::string marker = fmt::format("0.000{}", ::getpid());  // a duration `sleep` adds, unique to this run
  // The limit is injected; the sentence names the tool's own 60 seconds.
  const auto stopped = run_for("py", "sleepy", {pids.string(), marker}, 3s);
  EXPECT_TRUE(stopped.is_error);
  EXPECT_EQ(stopped.text, "'sleepy' did not finish within 60 seconds and was stopped.");
  // Neither the script nor its child is left, however far the script got on a busy machine.
  std::vector<pid_t> started;
  std::istringstream numbers(testing::read_file(pids));
  for (pid_t pid = 0; numbers >> pid;) started.push_back(pid);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    if (testing::read_file(entry.path() / "cmdline").find(marker) == std::string::npos) continue;
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) started.push_back(std::stoi(name));
  }
  for (const pid_t pid : started) EXPECT_TRUE(testing::ends_within(pid, 1000ms)) << pid;
}

TEST_F(SkillTools, AbortedScriptIsKilledAtOnce) {
  add("waiter", skill_md("waiter", "Waits", "scripts:\n  - name: wait\n    command: scripts/wait.sh\n"));
  // Reports its number on the named pipe it is given, then waits with a child of its own.
  write(root() / "waiter" / "scripts" / "wait.sh", "#!/bin/sh\necho $$ > \"$1\"\nsleep 900 & sleep 900\n");
  make_executable(root() / "waiter" / "scripts" / "wait.sh");
  config_["skills"].push_back("waiter");
  const fs::path fifo = dir_ / "started";
  testing::make_fifo(fifo);
  auto task = testing::spawn_watched([](fs::path root, Json arguments, Json config) -> asio::awaitable<void> {
    co_await call_with(root, "skill_run_script", std::move(arguments), std::move(config), true);
  }(root(), Json{{"skill", "waiter"}, {"script", "wait"}, {"args", Json::array({fifo.string()})}}, config_));
  testing::expect_abort_ends_group(task, std::stoi(testing::read_line(fifo)));
}

TEST(SkillExecute, BoundsOutputAndEndsWithTheProgram) {
  TempDir dir;
  // A program that writes far more than is kept, and leaves a child running that holds the pipes.
  auto ran =
      process::run_blocking("/bin/sh", {"-c", "head -c 6000000 /dev/zero; (sleep 30 &) ; exit 3"}, dir.path(), 20s);
  ASSERT_TRUE(std::holds_alternative<Finished>(ran));
  const auto& finished = std::get<Finished>(ran);
  EXPECT_EQ(finished.exit_code, 3);
  EXPECT_EQ(finished.out.size(), kOutputKeep);

  EXPECT_EQ(cut(std::string(20000, 'a')), std::string(20000, 'a'));
  EXPECT_EQ(cut(std::string(20001, 'a')), std::string(20000, 'a') + "\n\u2026[cut at 20000 characters]");
  EXPECT_EQ(cut("\xff"), "\ufffd");
}

TEST_F(SkillTools, ThroughTheToolRunner) {
  chat::TurnDeps deps;
  deps.skills_dir = root();
  Json call_json =
      Json{{"id", "c1"}, {"name", "skill_run_script"}, {"arguments", Json{{"skill", "demo"}, {"script", "echo"}}}};
  const Json result =
      runtime::block_on(chat::run_tool(deps, config_, call_json, std::string(chat::kSurfaceChat), nullptr));
  EXPECT_EQ(result["name"], "skill_run_script");
  EXPECT_EQ(result["is_error"], false);
  EXPECT_EQ(result["content"], R"({"exit_code":1,"stdout":"demo\n[fixed]\n","stderr":"err\n"})");
  EXPECT_EQ(chat::pack_of(config_, "load_skill"), "skill");

  deps.skills_dir.clear();
  const Json none = runtime::block_on(
      chat::run_tool(deps, config_, Json{{"id", "c2"}, {"name", "load_skill"}, {"arguments", Json{{"name", "demo"}}}},
                     std::string(chat::kSurfaceChat), nullptr));
  EXPECT_EQ(none["content"], "Skills are not available here.");
  EXPECT_EQ(none["is_error"], true);
}

// A chat turn of an agent with a skill: the prompt lists it, the tools offer it, and the model's call of
// load_skill is answered from the library.
TEST(SkillChatTurn, PromptToolsAndCall) {
  constexpr std::string_view kModel = "claude-sonnet-5";
  constexpr std::string_view kKey = "sk-ant-test";
  TempDir dir;
  testing::ProviderPeer peer;
  testing::FakeCloud cloud;
  auto app = testing::open_local_app(dir, {.cloud_url = cloud.url()});
  ASSERT_TRUE(app);
  auto& state = *app->state();
  state.endpoints = peer.endpoints();
  state.account.core().set_token(cloud.token(), std::chrono::steady_clock::now() + 1h);
  state.skills_dir = dir / "skills";
  write(state.skills_dir / "demo" / "SKILL.md", skill_md("demo", "Says hi"));
  const auto call = [&](std::string method, std::string target, std::string body) -> Reply {
    return runtime::block_on(app->request(std::move(method), std::move(target), std::move(body)));
  };
  peer.expect_key(std::string(kKey));
  ASSERT_EQ(call("PUT", "/api/v1/config/ai-providers/anthropic", json::dump(Json{{"api_key", kKey}})).status, 200);
  Json data = Json::object();
  data["AGENT_NAME"] = "ada";
  data["CONFIG"] = json::dump(Json{{"chat_model", "anthropic:" + std::string(kModel)}, {"skills", {"demo"}}});
  cloud.put_item_as("elsewhere", Json{{"kind", "agent"}, {"item_id", "id-ada"}, {"name", "ada"}, {"data", data}});

  peer.push(testing::json_answer(testing::anthropic_message(
      kModel, Json::array({Json{
                  {"type", "tool_use"}, {"id", "tu_1"}, {"name", "load_skill"}, {"input", Json{{"name", "demo"}}}}}))));
  peer.push(testing::json_answer(
      testing::anthropic_message(kModel, Json::array({Json{{"type", "text"}, {"text", "Done."}}}))));
  const auto reply = call("POST", "/api/v1/chat/ada",
                          json::dump(Json{{"messages", Json::array({Json{{"role", "user"}, {"content", "Hi"}}})}}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json messages = json::parse(reply.body).value()["messages"];
  ASSERT_EQ(messages.size(), 3u) << messages.dump();
  EXPECT_EQ(messages[1]["name"], "load_skill");
  EXPECT_EQ(messages[1]["is_error"], false);
  EXPECT_EQ(messages[1]["content"], "# Skill: demo\n\nSays hi\n\nDo it.");

  const Json first = peer.body(0);
  EXPECT_TRUE(first.dump().find("call `load_skill` with its name first") != std::string::npos);
  EXPECT_TRUE(first.dump().find("\\n- demo: Says hi") != std::string::npos) << first.dump().substr(0, 3000);
  std::vector<std::string> tool_names;
  for (const auto& t : first["tools"]) tool_names.push_back(t["name"]);
  EXPECT_NE(std::find(tool_names.begin(), tool_names.end(), "load_skill"), tool_names.end());
  EXPECT_EQ(std::find(tool_names.begin(), tool_names.end(), "skill_run_script"), tool_names.end());
}

}  // namespace
}  // namespace quorvia::skills
