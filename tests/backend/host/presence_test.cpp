/*
 * Checks how a desktop process makes itself known through a desktop.pid file, and how the host
 * decides from that file and a removal marker whether to stop. announce and withdraw write and
 * delete the file, read_pid parses it, and alive tells whether a process still runs. stop_reason
 * weighs the marker, the file and the process together. The tests use temporary folders and the
 * ids of real live and ended processes.
 */
#include "backend/host/presence.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

// POSIX leaves it to the program to declare environ; posix_spawn below needs it to hand on the
// environment.
extern char** environ;

namespace quorvia::host::presence {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// The id of a process that has ended and been reaped.
std::uint32_t ended_pid() {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  EXPECT_EQ(::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  // Until it is reaped, an ended child stays as a zombie that still holds its id, so this wait is
  // what makes the process truly gone.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return static_cast<std::uint32_t>(pid);
}

// The order of a directory iterator is unspecified; the callers are unaffected because they expect
// a single name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(Presence, AnnounceCreatesTheHomeAndLeavesOnlyThePidFile) {
  testing::TempDir tmp;
  const fs::path home = tmp / "new" / "probe-home";
  // Two missing folder levels have to be created. The id need not belong to a running process, as
  // announce just records it.
  ASSERT_TRUE(announce(home, 4242).has_value());
  EXPECT_EQ(read_file(home / "desktop.pid"), "4242");
  EXPECT_EQ(names_in(home), std::vector<std::string>{"desktop.pid"});
  EXPECT_EQ(testing::mode_of(home), 0700u);

  // A second desktop replaces the id; a stale temporary file of this process does not get in the way.
  write_file(home / ("desktop.pid." + std::to_string(::getpid()) + ".tmp"), "junk");
  // This is the largest 32-bit value; handled as a signed number it would be written as -1.
  ASSERT_TRUE(announce(home, 4294967295u).has_value());
  EXPECT_EQ(read_file(home / "desktop.pid"), "4294967295");
  EXPECT_EQ(names_in(home), std::vector<std::string>{"desktop.pid"});
}

TEST(Presence, AnnounceIntoAPlaceThatIsAFileFails) {
  testing::TempDir tmp;
  write_file(tmp / "file", "x");
  auto announced = announce(tmp / "file", 1);
  ASSERT_FALSE(announced.has_value());
  EXPECT_EQ(announced.error().code, IoErrorCode::io);
}

TEST(Presence, ReadPidAcceptsOnlyAnUnsignedDecimal) {
  struct Case {
    std::string content;
    std::optional<std::uint32_t> pid;
  };
  // Whitespace around the number and a single plus sign are accepted. 4294967296 is one past the
  // 32-bit range and is refused, not wrapped to 0. A plain 0 does parse, though alive says no such
  // process runs.
  const std::vector<Case> cases = {
      {"1234", 1234},
      {"  1234 \n", 1234},
      {"+77", 77},
      {"4294967295", 4294967295u},
      {"0", 0},
      {"4294967296", std::nullopt},
      {"-5", std::nullopt},
      {"++5", std::nullopt},
      {"+", std::nullopt},
      {"12ab", std::nullopt},
      {"abc", std::nullopt},
      {"1 2", std::nullopt},
      {"", std::nullopt},
  };
  testing::TempDir tmp;
  EXPECT_EQ(read_pid(tmp.path()), std::nullopt) << "no file";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(tmp / "desktop.pid", c.content);
    EXPECT_EQ(read_pid(tmp.path()), c.pid);
  }
}

TEST(Presence, StopReasonWeighsTheMarkerFirstThenTheDesktopProcess) {
  const std::string live = std::to_string(own_pid());
  const std::string ended = std::to_string(ended_pid());
  struct Case {
    std::string name;
    bool removed;
    std::optional<std::string> pid_file;
    std::optional<std::string_view> reason;
  };
  // The marker wins whether or not a desktop runs. Without it, a missing file, text that is no
  // number, id 0 and an ended process lead to the same answer.
  const std::vector<Case> cases = {
      {"marker while the desktop runs", true, live, kRemoved},
      {"marker without a desktop", true, std::nullopt, kRemoved},
      {"live desktop", false, " " + live + "\n", std::nullopt},
      {"ended desktop", false, ended, kDesktopClosed},
      {"id 0", false, "0", kDesktopClosed},
      {"no pid file", false, std::nullopt, kDesktopClosed},
      {"not a number", false, "desktop", kDesktopClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    // The marker belongs to one browser's identity folder, while the pid file lies in the home
    // that the browsers share.
    const fs::path identity_dir = home / "edge";
    fs::create_directory(identity_dir);
    if (c.removed) write_file(identity_dir / "removed", "");
    if (c.pid_file) write_file(home / "desktop.pid", *c.pid_file);
    EXPECT_EQ(stop_reason(home.path(), identity_dir), c.reason);
  }
}

// A pid file that is there but cannot be read tells nothing of the desktop: the host keeps serving.
TEST(Presence, StopReasonSaysNothingWhenThePidFileCannotBeRead) {
  testing::TempDir home;
  // A folder under the file's name exists but cannot be read as a file, which must not be mistaken
  // for a closed desktop.
  fs::create_directory(home / "desktop.pid");
  EXPECT_EQ(stop_reason(home.path(), home.path()), std::nullopt);
  fs::remove(home / "desktop.pid");

  // Out of descriptors: the live desktop's file cannot be opened.
  write_file(home / "desktop.pid", std::to_string(own_pid()));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  // Just the soft limit is lowered, so the process may raise it again without privileges. A small
  // number also keeps the loop below short.
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> held;
  // Duplicates a descriptor until none is free, so that opening the pid file has to fail.
  for (int fd = ::dup(STDERR_FILENO); fd >= 0; fd = ::dup(STDERR_FILENO)) held.push_back(fd);
  const auto reason = stop_reason(home.path(), home.path());
  // The descriptors are given back before the result is checked, so a failing assertion can still
  // open files for its report.
  for (const int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(reason, std::nullopt);
  EXPECT_EQ(stop_reason(home.path(), home.path()), std::nullopt);
  fs::remove(home / "desktop.pid");
  // A missing file, unlike an unreadable one, does count as a closed desktop.
  EXPECT_EQ(stop_reason(home.path(), home.path()), kDesktopClosed);
}

TEST(Presence, AliveKnowsLiveAndEndedProcesses) {
  EXPECT_TRUE(alive(own_pid()));
  // Process 1 usually belongs to root, so an ordinary user may not signal it; it must count as
  // live all the same.
  EXPECT_TRUE(alive(1));
  // To kill, 0 means the caller's own process group, so a plain signal probe would succeed; id 0
  // has to be turned down.
  EXPECT_FALSE(alive(0));
  EXPECT_FALSE(alive(ended_pid()));
}

TEST(Presence, WithdrawDeletesOnlyItsOwnId) {
  testing::TempDir home;
  ASSERT_TRUE(announce(home.path(), 100).has_value());
  // A desktop that quits after another has announced itself must not delete the newer one's file,
  // so an id that does not match leaves it alone.
  withdraw(home.path(), 101);
  EXPECT_EQ(read_file(home / "desktop.pid"), "100");
  withdraw(home.path(), 100);
  EXPECT_FALSE(fs::exists(home / "desktop.pid"));
  withdraw(home.path(), 100);  // no file: nothing happens
}

TEST(Presence, MarkRemovedLeavesAnEmptyMarker) {
  testing::TempDir tmp;
  const fs::path identity_dir = tmp / "home" / "chromium";
  // Neither folder exists yet, so marking has to create both.
  ASSERT_TRUE(mark_removed(identity_dir).has_value());
  EXPECT_TRUE(fs::exists(identity_dir / "removed"));
  write_file(identity_dir / "removed", "something");
  ASSERT_TRUE(mark_removed(identity_dir).has_value());
  // Marking again empties a marker that had content.
  EXPECT_EQ(fs::file_size(identity_dir / "removed"), 0u);
}

}  // namespace
}  // namespace quorvia::host::presence
