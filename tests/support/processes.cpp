/*
 * Starts, watches and ends real processes for the tests, mostly through fork, signals and /proc.
 * Work that needs its own memory or a violent death runs in a forked child, whose result comes
 * back over a pipe or as its wait status. The abort check ties the rest together: it needs a task
 * from spawn_watched and a group that is already running, then follows both the task's future and
 * the group's processes to their end.
 */
#include "tests/support/processes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "backend/common/process.hpp"

// Passed to posix_spawn so that the shell gets this process's environment.
extern char** environ;

namespace quorvia::testing {
namespace fs = std::filesystem;

// The answer travels through a pipe because the child's memory is a separate copy. The child
// leaves by _exit, so neither the exit handlers nor the buffered output inherited from the parent
// run a second time.
std::string in_child(const std::function<std::string()>& work, std::optional<std::uint64_t> headroom) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    rlimit space{};
    if (headroom && ::getrlimit(RLIMIT_AS, &space) == 0) {
      std::ifstream status("/proc/self/status");
      std::string line;
      while (std::getline(status, line)) {
        // The limit counts the whole address space, so the present size is added to the headroom:
        // "VmSize: 10240 kB" with a headroom of 1048576 gives 10485760 + 1048576 = 11534336 bytes.
        if (line.starts_with("VmSize:")) space.rlim_cur = std::stoull(line.substr(7)) * 1024 + *headroom;
      }
      ::setrlimit(RLIMIT_AS, &space);
    }
    const std::string answer = work();
    [[maybe_unused]] const auto written = ::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buffer[4096];
  // Reading to the end comes before waitpid, because a child with more to write than the pipe
  // holds would otherwise block forever. The end is seen only because the parent has closed its
  // own writing side.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return answer;
}

bool killed_in_child(const std::function<void()>& work, std::uint64_t limit) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A write past the limit raises SIGXFSZ, and the child dies there by SIGKILL.
    ::signal(SIGXFSZ, [](int) { ::raise(SIGKILL); });
    const rlimit bound{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    // The largest value stands for no limit. Exit code 3 is an ordinary exit, so a limit that
    // can't be set makes the caller see false.
    if (limit != std::numeric_limits<std::uint64_t>::max() && ::setrlimit(RLIMIT_FSIZE, &bound) != 0) ::_exit(3);
    work();
    ::raise(SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  // Only death by SIGKILL counts; an exit or another signal, such as that of a crash inside
  // `work`, gives false.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::vector<pid_t> live_in_group(pid_t group) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process folders have purely numeric names; the other entries of /proc are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;  // ended while we looked
    // "pid (comm) state ppid pgrp ...": the command may hold spaces and parentheses, so read after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // For "42 (a) b) S 7 40 ..." the rest is " S 7 40 ...", giving state S, parent 7 and group 40.
    std::istringstream fields(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    pid_t pgrp = 0;
    if (!(fields >> state >> parent >> pgrp)) continue;
    if (pgrp == group && state != 'Z' && state != 'X') found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  // glibc 2.36 declares pidfd_open without C linkage.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means there is no such process, which counts as ended; other errors do not.
  if (fd < 0) return errno == ESRCH;
  pollfd polled{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&polled, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  ::close(fd);
  return ready == 1;
}

void make_fifo(const fs::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
}

std::string read_line(const fs::path& fifo) {
  std::ifstream in(fifo);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string output_of(const fs::path& file, const std::vector<std::string>& args) {
  using namespace std::chrono_literals;
  const process::Ran ran = process::run_blocking(file, args, fs::current_path(), 30s);
  const auto* finished = std::get_if<process::Finished>(&ran);
  // A run without an exit code also lands here, since an empty optional never equals 0.
  if (finished == nullptr || finished->exit_code != 0) {
    ADD_FAILURE() << file << " did not run to a clean end"
                  << (finished != nullptr ? ": " + finished->err : std::string());
    return {};
  }
  return finished->out;
}

ShellChain::ShellChain(const fs::path& program, const fs::path& fifo_dir) {
  const fs::path fifo = fifo_dir / "chain.fifo";
  make_fifo(fifo);
  // The script ends in `wait`, so the shell stays the sleep's parent; "$0" is the pipe.
  std::vector<std::string> args = {program.string(), "-c", "sleep 300 & echo $! > \"$0\"; wait", fifo.string()};
  // These pointers lead into the strings of `args`, which must stay unchanged until the spawn;
  // posix_spawn needs the closing null.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&shell_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("could not start " + program.string());
  }
  // Waits for the shell's echo, so the sleep is already running and its id known when the
  // constructor returns.
  child_ = static_cast<pid_t>(std::stol(read_line(fifo)));
}

ShellChain::~ShellChain() {
  // The sleep needs its own signal, since killing the shell would not end it. The guard matters
  // because kill with -1 addresses every process it may signal. Only the shell is a direct child,
  // so only it can be waited for here.
  if (child_ > 0) ::kill(child_, SIGKILL);
  ::kill(shell_, SIGKILL);
  int status = 0;
  ::waitpid(shell_, &status, 0);
}

namespace {

// The guard lives in the coroutine's frame, so its destructor fulfils the promise whether the task
// returns, throws or is destroyed while suspended.
asio::awaitable<void> watched(asio::awaitable<void> task, std::shared_ptr<std::promise<void>> ended) {
  struct Ended {
    std::shared_ptr<std::promise<void>> promise;
    ~Ended() { promise->set_value(); }
  } guard{std::move(ended)};
  co_await std::move(task);
}

}  // namespace

std::vector<pid_t> children_running(std::string_view program) {
  std::vector<pid_t> found;
  // The kernel lists children per thread, so the threads' lists are all read to find those started
  // from any of them.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid = 0; children >> pid;) {
      std::error_code ec;
      if (std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec).filename() == program) {
        found.push_back(pid);
      }
    }
  }
  return found;
}

WatchedTask spawn_watched(asio::awaitable<void> task) {
  auto ended = std::make_shared<std::promise<void>>();
  WatchedTask watched_task{{}, ended->get_future()};
  watched_task.handle = runtime::spawn_task("watched", watched(std::move(task), ended));
  return watched_task;
}

void expect_abort_ends_group(WatchedTask& task, pid_t group) {
  // Without this check a program that never started would pass the checks below.
  ASSERT_FALSE(live_in_group(group).empty()) << "the program is not running";
  task.handle.abort();
  // Generous for a busy machine, yet shorter than the programs' own runs and limits (a minute or more), so
  // that only the abort can end the task in time.
  ASSERT_EQ(task.ended.wait_for(std::chrono::seconds(45)), std::future_status::ready);
  // What was killed may take a moment to be gone.
  for (const pid_t pid : live_in_group(group)) EXPECT_TRUE(ends_within(pid, std::chrono::minutes(2))) << pid;
  EXPECT_TRUE(live_in_group(group).empty());
}

}  // namespace quorvia::testing
