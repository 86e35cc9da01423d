/*
 * Checks what the sysinfo functions report against independent sources: the output of `uname`, the
 * C library's own name for the program, and processes whose state the tests control. The process
 * tests start real children, so the expected ids, names and parents are known rather than assumed.
 */
#include "backend/common/sysinfo.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/processes.hpp"
#include "tests/support/test_support.hpp"

extern char** environ;

namespace quorvia::sysinfo {
namespace {

namespace fs = std::filesystem;
using testing::output_of;

// Command output ends in a newline that the values under test lack; only the end is stripped.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST(Sysinfo, NamesTheSystemAsUnameDoes) {
  const Kernel k = kernel();
  EXPECT_EQ(k.name, trimmed(output_of("/bin/uname", {"-s"})));
  EXPECT_EQ(k.release, trimmed(output_of("/bin/uname", {"-r"})));
  EXPECT_EQ(k.machine, trimmed(output_of("/bin/uname", {"-m"})));
  EXPECT_EQ(host_name(), trimmed(output_of("/bin/uname", {"-n"})));
  EXPECT_EQ(os_name(), "linux");
}

TEST(Sysinfo, FindsTheRunningExecutable) {
  auto path = executable_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->filename(), program_invocation_short_name);  // as the process was started
  EXPECT_TRUE(path->is_absolute());
}

TEST(Sysinfo, TellsWhetherAProcessIdIsInUse) {
  EXPECT_TRUE(process_exists(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(process_exists(1));  // the service manager, whoever owns it
  EXPECT_FALSE(process_exists(0));
  // As a signed `pid_t` this is -1, which `kill` and `waitpid` take as a wildcard, not as one
  // process.
  EXPECT_FALSE(process_exists(4'294'967'295u));

  pid_t ended = -1;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  ASSERT_EQ(::posix_spawn(&ended, "/bin/true", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  // Reaping has to come first: until then the ended child stays a zombie and its id remains in
  // use.
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  EXPECT_FALSE(process_exists(static_cast<std::uint32_t>(ended)));
}

TEST(Sysinfo, NamesAncestorsAndCompletesANameTheKernelCut) {
  testing::TempDir dir;
  const fs::path program = dir / "chromium-browser";
  fs::create_symlink("/bin/sh", program);
  testing::ShellChain chain(program, dir.path());

  // The kernel keeps 15 bytes of a name, so the 16 of "chromium-browser" lose the final "r".
  EXPECT_EQ(trimmed(testing::read_file(fs::path("/proc") / std::to_string(chain.shell()) / "comm")), "chromium-browse");
  EXPECT_EQ(process_name(chain.shell()), "chromium-browser");
  EXPECT_EQ(parent_of(chain.child()), chain.shell());

  // Nearest ancestor first, without the process itself: the shell, then this test program.
  auto names = ancestor_names(chain.child(), 4);
  ASSERT_GE(names.size(), 2u);
  EXPECT_LE(names.size(), 4u);
  EXPECT_EQ(names[0], "chromium-browser");
  EXPECT_EQ(names[1], process_name(::getpid()));
  EXPECT_EQ(ancestor_names(chain.child(), 1), std::vector<std::string>{"chromium-browser"});
  EXPECT_TRUE(ancestor_names(1, 4).empty());
}

}  // namespace
}  // namespace quorvia::sysinfo
