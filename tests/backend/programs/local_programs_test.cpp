/*
 * Exercises tools that a person sets up from programs on the computer, from the saved setting to
 * the finished process. An entry is checked when it is saved, parsed into a Program, offered to
 * the model under a `local_` name, and found again by that name when called; the model's arguments
 * then fill its blanks and the program runs with a time limit. The first tests work on plain
 * values, while those of the fixture start real processes in a temporary folder, so they need
 * /proc and common command line tools.
 */
#include "backend/programs/local_programs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "backend/app/app.hpp"
#include "backend/chat/tool_runner.hpp"
#include "backend/chat/turn_tools.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/paths.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::local_programs {
namespace {

using namespace std::chrono_literals;
using quorvia::testing::TempDir;
namespace fs = std::filesystem;

// Spelled for entry 1, so it fits cases whose bad name comes first in the list. The case with a
// bad second entry writes out its own text with "Tool 2".
constexpr std::string_view kBadName =
    "Tool 1: its name is lowercase letters, digits and _, starting with a letter (up to 40).";
// Expected after the missing-program message when arguments were typed into the command, as in `ls
// -la`. A plain unknown name and `./echo` expect the message without it. The leading space joins
// it to that sentence.
constexpr std::string_view kHint =
    " Put only the program in Program (like 'open'), and each argument in a row of its own.";

// The defaults make an entry that passes the check, so a case can change one thing and know what
// failed. The check looks the command up on this machine, so `echo` has to be on the search path.
Json program_json(std::string name, Json args = Json::array(), std::string command = "echo") {
  return Json{{"name", std::move(name)},
              {"description", "Says it."},
              {"command", std::move(command)},
              {"args", std::move(args)}};
}

Json many(std::size_t n, const Json& element) {
  Json list = Json::array();
  for (std::size_t i = 0; i < n; ++i) list.push_back(element);
  return list;
}

std::string repeat(std::size_t n, std::string_view piece) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// Turns a pass into nullopt and a failure into its message, so that one comparison in the table
// covers both outcomes.
std::optional<std::string> checked(const Json& setting) {
  auto result = check(&setting);
  if (result) return std::nullopt;
  return result.error();
}

// A missing setting, a JSON null and an empty list all mean that no programs are set up. An empty
// object is different: the table below expects it to be refused as not being a list.
TEST(LocalProgramsCheck, AbsentAndEmptySettingsPass) {
  EXPECT_TRUE(check(nullptr));
  EXPECT_EQ(checked(Json(nullptr)), std::nullopt);
  EXPECT_EQ(checked(Json::array()), std::nullopt);
}

// Settings at a limit stand beside settings one step past it, such as names of 40 and 41
// characters. Where a setting has two faults, the expected message fixes the order of the checks:
// 21 entries all named `say` are reported as too long a list, not as two tools of one name.
TEST(LocalProgramsCheck, FirstFailureAnswers) {
  struct Case {
    std::string label;
    Json setting;
    std::optional<std::string> failure;
  };
  Json described = program_json("say");
  described["description"] = repeat(1000, "\u00e9");  // counted in characters, not bytes
  // One character past the limit, yet fewer bytes than the 2000 of the accepted text above, so a
  // limit counted in bytes could not satisfy both cases.
  Json too_long = program_json("say");
  too_long["description"] = repeat(1001, "a");
  Json undescribed = program_json("say");
  undescribed["description"] = "  ";
  // The helper always sets `args`, so the key has to be erased to test an entry that lacks it.
  Json no_args = program_json("say");
  no_args.erase("args");
  const std::string list_message = "'local_programs' is a list of at most 20 tools.";
  // Positions in messages count from 1, and a tool is called by its number until its name is known
  // to be valid. Names are compared after trimming, so "say" and " say" collide, as do the blanks
  // "text" and " text ". A fixed value that equals a blank's name is no collision, since it names
  // nothing.
  const std::vector<Case> cases = {
      {"an object", Json::object(), list_message},
      {"21 programs", many(21, program_json("say")), list_message},
      {"spaces around a name", Json::array({program_json("  say ")}), std::nullopt},
      {"capital", Json::array({program_json("Say")}), std::string(kBadName)},
      {"leading digit", Json::array({program_json("1say")}), std::string(kBadName)},
      {"dash", Json::array({program_json("say-it")}), std::string(kBadName)},
      {"41 characters", Json::array({program_json(repeat(41, "a"))}), std::string(kBadName)},
      {"40 characters", Json::array({program_json(repeat(40, "a"))}), std::nullopt},
      {"second entry counts", Json::array({program_json("ok"), program_json("Bad")}),
       "Tool 2: its name is lowercase letters, digits and _, starting with a letter (up to 40)."},
      {"not an object", Json::array({program_json("ok"), "echo"}), "Tool 2 could not be read."},
      {"1000 characters", Json::array({described}), std::nullopt},
      {"1001 characters", Json::array({too_long}), "'say': describe what it does, in 1 to 1000 characters."},
      {"blank description", Json::array({undescribed}), "'say': describe what it does, in 1 to 1000 characters."},
      {"empty command", Json::array({program_json("say", Json::array(), " ")}), "'say': choose the program to run."},
      {"long command", Json::array({program_json("say", Json::array(), repeat(1001, "e"))}),
       "'say': choose the program to run."},
      {"args left out", Json::array({no_args}), std::nullopt},
      {"30 args", Json::array({program_json("say", many(30, Json{{"value", "x"}}))}), std::nullopt},
      {"31 args", Json::array({program_json("say", many(31, Json{{"value", "x"}}))}), "'say': at most 30 arguments."},
      {"args as text", Json::array({program_json("say", "-n")}), "'say': at most 30 arguments."},
      {"blank named Text", Json::array({program_json("say", Json::array({Json{{"param", "Text"}}}))}),
       "'say': Argument 1: a blank's name is lowercase letters, digits and _, starting with a letter (up to 40)."},
      {"param wins over value", Json::array({program_json("say", Json::array({Json{{"param", "x"}, {"value", "y"}}}))}),
       std::nullopt},
      {"empty fixed value", Json::array({program_json("say", Json::array({Json{{"value", ""}}}))}), std::nullopt},
      {"no value", Json::array({program_json("say", Json::array({Json{{"value", "a"}}, Json::object()}))}),
       "'say': Argument 2 needs a value, or a name to be filled in."},
      {"number value", Json::array({program_json("say", Json::array({Json{{"value", 5}}}))}),
       "'say': Argument 1 needs a value, or a name to be filled in."},
      {"argument not an object", Json::array({program_json("say", Json::array({"x"}))}),
       "'say': Argument 1 could not be read."},
      {"long fixed value", Json::array({program_json("say", Json::array({Json{{"value", repeat(1001, "v")}}}))}),
       "'say': Argument 1 is at most 1000 characters."},
      {"long blank description",
       Json::array({program_json("say", Json::array({Json{{"param", "t"}, {"description", repeat(1001, "d")}}}))}),
       "'say': Argument 1: the description is at most 1000 characters."},
      {"two blanks named text",
       Json::array({program_json("say", Json::array({Json{{"param", "text"}}, Json{{"param", " text "}}}))}),
       "'say': two blanks have the same name."},
      {"fixed value like a blank's name",
       Json::array({program_json("say", Json::array({Json{{"value", "text"}}, Json{{"param", "text"}}}))}),
       std::nullopt},
      {"two tools of one name", Json::array({program_json("say"), program_json(" say")}), "Two tools are named 'say'."},
      {"command with its arguments", Json::array({program_json("say", Json::array(), "echo -n hello")}),
       "'say': there is no program 'echo -n hello' on this computer." + std::string(kHint)},
      {"a command line typed as in a terminal", Json::array({program_json("list", Json::array(), "ls -la")}),
       "'list': there is no program 'ls -la' on this computer." + std::string(kHint)},
      {"unknown program", Json::array({program_json("say", Json::array(), "no-such-program-quorvia")}),
       "'say': there is no program 'no-such-program-quorvia' on this computer."},
      {"relative path", Json::array({program_json("say", Json::array(), "./echo")}),
       "'say': there is no program './echo' on this computer."},
      {"absolute path", Json::array({program_json("say", Json::array(), "/bin/sh")}), std::nullopt},
  };
  for (const Case& c : cases) {
    // Adds the label to a failure's output, without which the cases could not be told apart. The
    // loop goes on after a failed case.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(checked(c.setting), c.failure);
  }
}

// Saving through the app must apply the same check and hand its message back as the detail of a
// 422. The two requests differ just in the command, `echo hello` against `echo`, so the lookup of
// the program decides the outcome.
TEST(LocalProgramsCheck, SavingAnAgentRunsTheCheck) {
  TempDir dir;
  auto app = testing::open_local_app(dir);
  ASSERT_TRUE(app);
  const Reply refused = runtime::block_on(
      app->request("PUT", "/agent/agents/quorvia",
                   R"({"config":{"local_programs":[{"name":"say","description":"Says.","command":"echo hello"}]}})"));
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(
      refused.body,
      json::dump(Json{{"detail", "'say': there is no program 'echo hello' on this computer." + std::string(kHint)}}));
  const Reply passed = runtime::block_on(
      app->request("PUT", "/agent/agents/quorvia",
                   R"({"config":{"local_programs":[{"name":"say","description":"Says.","command":"echo"}]}})"));
  EXPECT_NE(passed.status, 422) << passed.body;  // past the checks (storing it needs the cloud)
}

// Name, description and command are trimmed, as are a blank's name and description, but a fixed
// value keeps its spaces because they may matter to the program. The unknown key `extra` is
// ignored.
TEST(LocalProgramsCheck, ParsedProgramKeepsFixedValuesAsWritten) {
  const auto program = parse_one(
      Json{{"name", " say "},
           {"description", " Says it. "},
           {"command", " echo "},
           {"extra", 1},
           {"args", Json::array({Json{{"value", " -n "}}, Json{{"param", " text "}, {"description", " What. "}}})}},
      1);
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ(*program, (Program{"say", "Says it.", "echo", {Fixed{" -n "}, Blank{"text", "What."}}}));
}

TEST(LocalProgramsTools, DefinitionsAndLookup) {
  // Four entries: one with a fixed value and two blanks, one with an invalid name, one without
  // arguments, and a second one named `say`. Both of that name stay in the list of definitions,
  // which leaves three.
  const Json config = {
      {"local_programs",
       Json::array({program_json("say", Json::array({Json{{"value", "-r"}},
                                                     Json{{"param", "text"}, {"description", "What to say."}},
                                                     Json{{"param", "voice"}}})),
                    program_json("Broken"), program_json("plain"),
                    Json{{"name", "say"}, {"description", "Second."}, {"command", "true"}}})}};
  const auto defs = tools_for(config);
  ASSERT_EQ(defs.size(), 3u);  // the entry that does not read is skipped
  EXPECT_EQ(defs[0].name, "local_say");
  EXPECT_EQ(defs[0].pack, "local");
  EXPECT_EQ(defs[0].description,
            "Says it.\n\nRuns a program on this computer that the person set up (`echo`). Fill in each parameter; it "
            "is passed to the program as one argument, as is.");
  // Comparing the dumped text also pins the order of the properties, which follows the order of
  // the blanks. The fixed `-r` is absent because the model has no say in it, and a blank without a
  // description gets an empty one.
  EXPECT_EQ(json::dump(defs[0].input_schema),
            R"({"type":"object","properties":{"text":{"type":"string","description":"What to say."},)"
            R"("voice":{"type":"string","description":""}},"required":["text","voice"]})");
  EXPECT_EQ(json::dump(defs[1].input_schema), R"({"type":"object","properties":{},"required":[]})");

  // A lookup needs the prefix and a known name after it: the bare prefix, an unknown name and an
  // unprefixed name all find nothing.
  EXPECT_FALSE(find(config, "local_"));
  EXPECT_FALSE(find(config, "local_x"));
  EXPECT_FALSE(find(config, "say"));
  const auto found = find(config, "local_say");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->description, "Says it.");  // the first of that name wins
  // A setting that is not a list yields no tools instead of an error.
  EXPECT_TRUE(tools_for(Json{{"local_programs", "say"}}).empty());

  // Offered to the model with the other families.
  const auto offered = chat::turn_tools(config);
  EXPECT_TRUE(std::any_of(offered.begin(), offered.end(), [](const auto& d) { return d.name == "local_plain"; }));
}

// The result follows the order of the program's arguments, not that of the model's keys, and
// unknown keys are ignored. Text goes in without quotes; other values go in as their JSON text, so
// 3 becomes "3" and [1,2] becomes "[1,2]". Null counts as missing, the first missing blank is the
// one reported, and arguments that are not an object leave all blanks missing.
TEST(LocalProgramsFill, BlanksFromTheModelsArguments) {
  const Program program{"say", "Says.", "echo", {Fixed{"-r"}, Blank{"text", ""}, Blank{"count", ""}}};
  EXPECT_EQ(fill(program, Json{{"text", "a b"}, {"count", 3}, {"other", "x"}}),
            (std::vector<std::string>{"-r", "a b", "3"}));
  EXPECT_EQ(fill(program, Json{{"text", Json::array({1, 2})}, {"count", true}}),
            (std::vector<std::string>{"-r", "[1,2]", "true"}));
  EXPECT_EQ(fill(program, Json{{"text", nullptr}, {"count", 1}}).error(), "Fill in 'text'.");
  EXPECT_EQ(fill(program, Json{{"text", "x"}}).error(), "Fill in 'count'.");
  EXPECT_EQ(fill(program, Json::array({"x"})).error(), "Fill in 'text'.");
}

TEST(LocalProgramsResolve, AbsolutePathsAndSearchPath) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "a" / "tool_dir");
  // Written without execute permission and still found below: the lookup asks for a file, and a
  // lack of permission shows when the program is started.
  std::ofstream(dir / "b" / "tool") << "x";
  std::ofstream(dir / "a" / "tool2") << "x";
  // The doubled colon leaves an empty entry between the two folders. It must not keep the search
  // from reaching `b`.
  const std::string search = (dir / "a").string() + "::" + (dir / "b").string();
  EXPECT_EQ(resolve("tool", search), dir / "b" / "tool");
  EXPECT_EQ(resolve("tool2", search), dir / "a" / "tool2");
  EXPECT_EQ(resolve("tool_dir", search), std::nullopt);  // folders are no programs
  EXPECT_EQ(resolve("tool", std::nullopt), std::nullopt);
  // An absolute path needs no search path, and with one given it is still not searched for
  // elsewhere.
  EXPECT_EQ(resolve((dir / "b" / "tool").string(), std::nullopt), dir / "b" / "tool");
  EXPECT_EQ(resolve((dir / "b" / "none").string(), search), std::nullopt);
  // A name with a slash in it is not joined to the search folders, although `b/tool` exists below
  // this one.
  EXPECT_EQ(resolve("b/tool", dir.path().string()), std::nullopt);
  EXPECT_EQ(resolve("", search), std::nullopt);
}

// A byte that is not valid UTF-8 becomes the replacement character. The limit counts characters:
// 20000 two-byte ones pass unchanged, and one more is replaced by the marker on a line of its own.
TEST(LocalProgramsCut, RepairsAndCuts) {
  EXPECT_EQ(cut("ok\xff"), "ok\ufffd");
  const std::string exact = repeat(20000, "\u00e9");
  EXPECT_EQ(cut(exact), exact);
  EXPECT_EQ(cut(exact + "z"), exact + "\n\u2026[cut at 20000 characters]");
}

// Programs written by the test into its own folder.
class LocalProgramsRun : public ::testing::Test {
 protected:
  // Returns the path of an executable shell script. The temporary stream closes at the end of its
  // statement, so the whole text is written and no writer is left when the script is started.
  fs::path script(std::string_view name, std::string_view body) {
    const fs::path file = dir_ / name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
    return file;
  }
  // Waits for the run to end, with the fixture's folder as working folder. The default limit is
  // far above what the scripts need, so tests that expect a timeout pass a shorter one.
  tools::ToolOutput run_now(const Program& program, const Json& arguments, runtime::Clock::duration limit = 20s) {
    return runtime::block_on(run(program, arguments, dir_.path(), limit));
  }
  // Made anew for each test along with the fixture, so files such as `pid` from one test cannot be
  // mistaken for those of another.
  TempDir dir_;
};

TEST_F(LocalProgramsRun, EachArgumentArrivesWholeWithoutAShell) {
  // Brackets around each argument make a split, joined or lost one visible. The other commands
  // report the working folder, write to stderr and end with a code other than zero.
  const fs::path file = script("args", R"(pwd; for a in "$@"; do printf '[%s]\n' "$a"; done; echo warned >&2; exit 3)");
  const Program program{"args", "Lists.", file.string(), {Fixed{"-x"}, Blank{"text", ""}, Fixed{""}}};
  // Holds separators, substitutions, quotes, a wildcard and a redirection. A shell reading it
  // would change the text between the brackets and could create `out` in the working folder, which
  // is looked for at the end.
  const std::string nasty = "a b; echo pwned $(id) `id` 'q' \"d\" | cat && * > out";
  const auto output = run_now(program, Json{{"text", nasty}});
  EXPECT_FALSE(output.is_error);  // a non-zero exit is a normal result
  const Json expected = {{"exit_code", 3},
                         {"stdout", fs::canonical(dir_.path()).string() + "\n[-x]\n[" + nasty + "]\n[]\n"},
                         {"stderr", "warned\n"}};
  EXPECT_EQ(output.text, json::dump(expected));
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

// The largest resident size this process has had, in KiB.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The children of this process whose program is `name`, from /proc.
std::vector<pid_t> children_named(std::string_view name) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = testing::read_file(entry.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == ::getpid() && state != 'Z' && stat.substr(open + 1, close - open - 1) == name) {
      out.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return out;
}

TEST_F(LocalProgramsRun, DebianProgramsRunAsListed) {
  // The bar after `%s` marks the end of each argument printf receives, so a single bar shows that
  // the quotes and blanks did not split the text.
  const Program printf_program{"fmt", "Formats.", "printf", {Fixed{"%s|"}, Blank{"text", ""}}};
  EXPECT_EQ(run_now(printf_program, Json{{"text", R"(a b "q")"}}).text,
            R"({"exit_code":0,"stdout":"a b \"q\"|","stderr":""})");

  // `yes` never ends by itself: it is stopped at the limit, what it wrote is not all kept, and nothing of
  // it is left.
  const long before = peak_kib();
  const auto output = run_now(Program{"yes", "Agrees.", "yes", {}}, Json::object(), 2s);
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(output.text, "'yes' did not finish within 2 seconds and was stopped.");
  EXPECT_LT(peak_kib() - before, 64 * 1024);
  EXPECT_TRUE(children_named("yes").empty());
}

// `$$` is the script's own shell, so it dies by a signal and has no exit code to report. That
// gives null, which no real code can be confused with, and still counts as a normal result.
TEST_F(LocalProgramsRun, SignalGivesNoExitCode) {
  const fs::path file = script("killed", "kill -9 $$");
  const auto output = run_now(Program{"killed", "Dies.", file.string(), {}}, Json::object());
  EXPECT_FALSE(output.is_error);
  EXPECT_EQ(output.text, R"({"exit_code":null,"stdout":"","stderr":""})");
}

TEST_F(LocalProgramsRun, TimeLimitStopsTheProgram) {
  // `exec` puts sleep in the shell's place under the same process number, so the number written to
  // the file is that of the process the limit has to stop.
  const fs::path file = script("slow", "echo $$ > \"$1\"; exec sleep 30");
  const fs::path pid_file = dir_ / "pid";
  const auto output = run_now(Program{"slow", "Waits.", file.string(), {Fixed{pid_file.string()}}}, Json::object(), 1s);
  EXPECT_TRUE(output.is_error);
  EXPECT_EQ(output.text, "'" + file.string() + "' did not finish within 1 seconds and was stopped.");
  const pid_t pid = std::stoi(testing::read_file(pid_file));
  // Signal 0 delivers nothing and just asks whether the process exists. One that was killed but
  // not waited for would still be found, so ESRCH shows that it was also reaped.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(LocalProgramsRun, DroppedCallKillsTheProgram) {
  const fs::path file = script("slow", "echo $$ > \"$1\"; exec sleep 30");
  const fs::path pid_file = dir_ / "pid";
  process::Stop stop;
  // Requested before the start, so the run has to end long before its 20 seconds. A requested stop
  // is reported as TimedOut, the same as an elapsed limit.
  stop.request();
  const Ran ran = process::run_blocking(file, {pid_file.string()}, dir_.path(), 20s, &stop);
  EXPECT_TRUE(std::holds_alternative<TimedOut>(ran));
  // The program is gone (it may not have got as far as writing its number).
  const std::string pid_text = testing::read_file(pid_file);
  if (!pid_text.empty()) {
    EXPECT_EQ(::kill(std::stoi(pid_text), 0), -1);
  }
}

TEST_F(LocalProgramsRun, AbortedCallKillsTheProgramAtOnce) {
  // Reports its number on the named pipe it is given, then waits with a child of its own.
  const fs::path file = script("slow", "echo $$ > \"$1\"; sleep 900 & sleep 900");
  const fs::path fifo = dir_ / "started";
  // Has to exist before the script starts, or its redirection would create an ordinary file.
  // Reading from the pipe then waits until the script has written, so the abort comes while the
  // program is running.
  testing::make_fifo(fifo);
  const Program program{"slow", "Waits.", file.string(), {Fixed{fifo.string()}}};
  // The program and folder are parameters taken by value, which the coroutine keeps in its own
  // frame. Captures would live in the temporary lambda, which is gone once this statement ends.
  // The limit of 15 minutes is too long to be what ends the program here.
  auto task = testing::spawn_watched([](Program program, fs::path folder) -> asio::awaitable<void> {
    co_await run(std::move(program), Json::object(), std::move(folder), 15min);
  }(program, dir_.path()));
  testing::expect_abort_ends_group(task, std::stoi(testing::read_line(fifo)));
}

TEST_F(LocalProgramsRun, OutputIsBoundedAndCut) {
  // Writes as many letters `a` as its argument says, so the lengths on both sides of the limit are
  // exact.
  const fs::path file = script("chatty", R"(head -c "$1" /dev/zero | tr '\0' a)");
  const Program program{"chatty", "Talks.", file.string(), {Blank{"bytes", ""}}};
  const Json whole = json::parse(run_now(program, Json{{"bytes", 20000}}).text).value();
  EXPECT_EQ(whole["stdout"], repeat(20000, "a"));
  const Json cut_off = json::parse(run_now(program, Json{{"bytes", 25000}}).text).value();
  EXPECT_EQ(cut_off["stdout"], repeat(20000, "a") + "\n\u2026[cut at 20000 characters]");

  // Far more than is kept in memory: the head is kept, the rest drained, and the program ends normally.
  const Ran ran = process::run_blocking(file, {"9000000"}, dir_.path(), 20s);
  const auto* finished = std::get_if<Finished>(&ran);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->exit_code, 0);
  EXPECT_EQ(finished->out.size(), kOutputKeep);
}

TEST_F(LocalProgramsRun, FailuresAreMarked) {
  const Program blank{"needs", "Needs.", "/bin/echo", {Blank{"text", ""}}};
  EXPECT_EQ(run_now(blank, Json::object()).text, "Fill in 'text'.");
  EXPECT_TRUE(run_now(blank, Json::object()).is_error);

  // The file was never created, which stands for a program removed after its tool was saved.
  const Program gone{"gone", "Gone.", (dir_ / "removed").string(), {}};
  const auto missing = run_now(gone, Json::object());
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.text, "There is no program '" + (dir_ / "removed").string() +
                              "' on this computer any more. The person can change the tool in Quorvia's settings, on "
                              "Tools.");

  // The file exists but has no execute permission, so the lookup succeeds and starting it fails,
  // with the system's reason in the message.
  std::ofstream(dir_ / "plain") << "not a program";
  const Program plain{"plain", "Plain.", (dir_ / "plain").string(), {}};
  const auto refused = run_now(plain, Json::object());
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.text, "'" + (dir_ / "plain").string() + "' could not be run: Permission denied");
}

// Takes the path of a model's tool call: the runner finds the program from the agent's config by
// the prefixed name. Here the working folder is the home folder, not the fixture's as in run_now,
// and the first line the script prints shows it.
TEST_F(LocalProgramsRun, ThroughTheToolRunnerInTheHomeFolder) {
  const fs::path file = script("where", R"(pwd; printf '%s\n' "$@")");
  const Json agent = {{"local_programs", Json::array({Json{{"name", "where"},
                                                           {"description", "Shows."},
                                                           {"command", file.string()},
                                                           {"args", Json::array({Json{{"param", "text"}}})}}})}};
  EXPECT_EQ(chat::pack_of(agent, "local_where"), "local");
  const Json call = {{"id", "c1"}, {"name", "local_where"}, {"arguments", Json{{"text", "two words"}}}};
  const Json result =
      runtime::block_on(chat::run_tool(chat::TurnDeps{}, agent, call, std::string(chat::kSurfaceChat), nullptr));
  EXPECT_EQ(result["name"], "local_where");
  EXPECT_EQ(result["is_error"], false);
  const Json expected = {
      {"exit_code", 0}, {"stdout", fs::canonical(paths::home()).string() + "\ntwo words\n"}, {"stderr", ""}};
  EXPECT_EQ(result["content"], json::dump(expected));

  // A blank left unfilled comes back as an ordinary result marked as an error, so the model can
  // read what is missing.
  const Json unfilled = runtime::block_on(chat::run_tool(
      chat::TurnDeps{}, agent, Json{{"id", "c2"}, {"name", "local_where"}, {"arguments", Json::object()}},
      std::string(chat::kSurfaceChat), nullptr));
  EXPECT_EQ(unfilled["content"], "Fill in 'text'.");
  EXPECT_EQ(unfilled["is_error"], true);
}

}  // namespace
}  // namespace quorvia::local_programs
