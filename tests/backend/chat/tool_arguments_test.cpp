/*
 * Sends arguments with an embedded NUL through `run_tool` for folder, program, container, skill
 * and Docker tools, and checks that each call is answered with an error naming the fault. The
 * agent is given the folder, programs, skill and Docker rights that these tools use, so that a
 * refusal points at the argument and not at a missing grant. Afterwards the granted folder must be
 * as it was before the calls.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/chat/tool_runner.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/docker/docker_tools.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::chat {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A file that cannot be opened reads as an empty string, so a vanished file also fails a
// comparison with its expected text.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The system reads a path or a program argument only up to its first NUL: every family that takes one
// refuses it whole, before a file is touched, a program started or Docker asked.
TEST(ToolArguments, APathOrArgumentHoldingNulIsRefusedNeverCut) {
  testing::TempDir dir;
  const fs::path granted = dir / "files";
  fs::create_directories(granted);
  std::ofstream(granted / "keep.txt") << "kept";
  fs::create_directories(dir / "skills" / "demo");
  std::ofstream(dir / "skills" / "demo" / "SKILL.md")
      << "---\nname: demo\ndescription: Says things.\nscripts:\n  - name: say\n    command: echo\n---\n\nSay it.\n";

  const Json say_args = Json::array({Json{{"param", "text"}}});
  // The folder is writable and Docker changes are allowed, so the writing tools are not turned
  // away for lack of rights.
  const Json agent = {
      {"folders", Json::array({Json{{"path", granted.string()}, {"mode", "write"}}})},
      {"local_programs",
       Json::array({Json{{"name", "say"}, {"description", "Says."}, {"command", "echo"}, {"args", say_args}}})},
      {"container_programs",
       Json::array({Json{
           {"name", "say"}, {"description", "Says."}, {"container", "web"}, {"command", "echo"}, {"args", say_args}}})},
      {"skills", Json::array({"demo"})},
      {"docker_access", true},
      {"docker_changes", true},
  };
  // No Engine listens here: a call that reached Docker would fail with another sentence.
  const docker_tools::Docker docker{docker::Engine{.docker_host = "unix://" + (dir / "no-engine.sock").string()}};
  TurnDeps deps;
  deps.skills_dir = dir / "skills";
  // `deps` keeps a plain pointer, so `docker` has to outlive the calls made with it.
  deps.docker = &docker;

  const std::string path = "The path holds a NUL character, which no file name may hold.";
  const std::string first = "Argument 1 holds a NUL character, which no program argument may hold.";
  struct Case {
    std::string tool;
    Json arguments;
    std::string want;
  };
  // The `s` suffix keeps the bytes after the NUL: "keep.txt\0.draft"s has 15 characters, where a C
  // string would end after 8. Arguments are counted from 1, and for docker_run "echo" is the
  // first, so the faulty one is number 2.
  const Case kCases[] = {
      {"folder_write", {{"folder", 1}, {"path", "keep.txt\0.draft"s}, {"content", "replaced"}}, path},
      {"folder_read", {{"folder", 1}, {"path", "keep.txt\0.pdf"s}}, path},
      {"folder_list", {{"folder", 1}, {"path", ".\0x"s}}, path},
      {"folder_find", {{"query", "keep\0*"s}}, "The pattern holds a NUL character, which no file name may hold."},
      {"local_say", {{"text", "-n\0zz"s}}, first},
      {"container_say", {{"text", "-n\0zz"s}}, first},
      {"skill_run_script",
       {{"skill", "demo"}, {"script", "say"}, {"args", Json::array({"hi", "-n\0zz"s})}},
       "Argument 2 holds a NUL character, which no program argument may hold."},
      {"skill_read_file", {{"skill", "demo"}, {"path", "SKILL.md\0.txt"s}}, path},
      {"docker_read_file", {{"container", "web"}, {"path", "/etc/hosts\0.bak"s}}, path},
      {"docker_list_files", {{"container", "web"}, {"path", "/etc\0/x"s}}, path},
      {"docker_write_file", {{"container", "web"}, {"path", "/etc/hosts\0.x"s}, {"content", "x"}}, path},
      {"docker_run",
       {{"image", "busybox"}, {"command", Json::array({"echo", "-n\0zz"s})}},
       "Argument 2 holds a NUL character, which no program argument may hold."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tool);
    const Json answer = runtime::block_on(
        run_tool(deps, agent, Json{{"id", "1"}, {"name", c.tool}, {"arguments", c.arguments}}, "chat", nullptr));
    EXPECT_EQ(answer["is_error"], true);
    // Looks for the sentence inside the content, which leaves room for other words around it.
    EXPECT_NE(answer["content"].get<std::string>().find(c.want), std::string::npos) << answer["content"];
  }
  // A path cut at its NUL would have named keep.txt itself, and folder_write would have replaced
  // this text.
  EXPECT_EQ(contents(granted / "keep.txt"), "kept");
  // Still one entry, so no call left a new file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(granted), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace quorvia::chat
