#include "backend/common/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <string>

#include "tests/support/processes.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::process {
namespace {

using namespace std::chrono_literals;
using quorvia::testing::TempDir;
namespace fs = std::filesystem;

// Shell scripts written into the test's folder. `kStarted` reports the script's own number on the named
// pipe given as its first argument, which `started` waits for.
constexpr std::string_view kStarted = "echo $$ > \"$1\"\n";

class ProcessRun : public ::testing::Test {
 protected:
  ProcessRun() { testing::make_fifo(fifo_); }
  fs::path script(std::string_view body) {
    const fs::path file = dir_ / "script";
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
    return file;
  }
  // The program's number, once it has started.
  pid_t started() { return std::stoi(testing::read_line(fifo_)); }
  TempDir dir_;
  fs::path fifo_ = dir_ / "started";
};

TEST_F(ProcessRun, CancellingTheCallKillsTheGroupAtOnce) {
  const fs::path file = script(std::string(kStarted) + "sleep 900 & sleep 900; echo late");
  auto task = testing::spawn_watched([](fs::path file, fs::path fifo, fs::path folder) -> asio::awaitable<void> {
    std::vector<std::string> args{fifo.string()};
    co_await run(file, std::move(args), folder, 15min);
  }(file, fifo_, dir_.path()));
  testing::expect_abort_ends_group(task, started());
}

TEST_F(ProcessRun, AStopRequestEndsABlockingRun) {
  const fs::path file = script(std::string(kStarted) + "exec sleep 5");
  Stop stop;
  auto ran =
      std::async(std::launch::async, [&] { return run_blocking(file, {fifo_.string()}, dir_.path(), 20s, &stop); });
  const pid_t group = started();
  stop.request();
  ASSERT_EQ(ran.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<TimedOut>(ran.get()));
  EXPECT_TRUE(testing::live_in_group(group).empty());
}

TEST_F(ProcessRun, TimeOutKillsWhatTheProgramStarted) {
  // Only the files the script got as far as writing are looked at: the limit may come first.
  const fs::path file = script("echo $$ > \"$1\"; sleep 30 & echo $! > \"$2\"; wait");
  const fs::path leader = dir_ / "leader";
  const fs::path child = dir_ / "child";
  EXPECT_TRUE(
      std::holds_alternative<TimedOut>(run_blocking(file, {leader.string(), child.string()}, dir_.path(), 300ms)));
  for (const fs::path& pid_file : {leader, child}) {
    const std::string pid = testing::read_file(pid_file);
    if (!pid.empty()) {
      EXPECT_TRUE(testing::ends_within(std::stoi(pid), 1000ms)) << pid_file.filename();
    }
  }
  if (const std::string group = testing::read_file(leader); !group.empty()) {
    EXPECT_TRUE(testing::live_in_group(std::stoi(group)).empty());
  }
}

// A program that ends at once but leaves a server running, in its own group and in a new session: the run
// answers with what the program wrote, soon, and does not touch what it left running.
TEST_F(ProcessRun, AProgramThatEndedIsAnsweredAndItsChildrenKeepRunning) {
  const fs::path file = script(std::string(kStarted) +
                               "sleep 30 </dev/null >/dev/null 2>&1 & echo $! > \"$2\"\n"
                               "setsid sleep 30 & echo $! > \"$3\"\n"  // holds both pipes
                               "echo ready; exit 4");
  const fs::path in_group = dir_ / "in-group";
  const fs::path own_session = dir_ / "own-session";
  const auto begun = runtime::Clock::now();
  auto ran = std::async(std::launch::async, [&] {
    return run_blocking(file, {fifo_.string(), in_group.string(), own_session.string()}, dir_.path(), 20s);
  });
  static_cast<void>(started());
  const Ran result = ran.get();
  // Well short of the 20 s limit, which waiting for the pipes the children hold open would run into.
  EXPECT_LT(runtime::Clock::now() - begun, 15s);
  const auto* finished = std::get_if<Finished>(&result);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->exit_code, 4);
  EXPECT_EQ(finished->out, "ready\n");
  for (const fs::path& pid_file : {in_group, own_session}) {
    const pid_t pid = std::stoi(testing::read_file(pid_file));
    EXPECT_EQ(::kill(pid, 0), 0) << pid_file.filename();
    ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace quorvia::process
