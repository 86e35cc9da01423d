#pragma once
// What the tests of program runs look at: which processes of a group are still there, and a started
// program's own word that it is running.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/runtime.hpp"

namespace quorvia::testing {

// The processes of process group `group` that have not ended, read from /proc (a zombie has ended).
[[nodiscard]] std::vector<pid_t> live_in_group(pid_t group);

// Waits for the process `pid` to end, at most `limit`, on a descriptor the kernel makes readable when it
// does. True when it has ended (or is not there at all).
[[nodiscard]] bool ends_within(pid_t pid, std::chrono::milliseconds limit);

// The children of this process (of any of its threads) that run a program file named `program`.
[[nodiscard]] std::vector<pid_t> children_running(std::string_view program);

// A named pipe at `path` for a program to write one line to, which `read_line` waits for.
void make_fifo(const std::filesystem::path& path);
// Blocks until a writer opens the pipe and closes it again; what it wrote, without the last newline.
[[nodiscard]] std::string read_line(const std::filesystem::path& fifo);

// Runs `file` with `args` (time limit 30 s) and answers what it wrote on standard output; a test failure,
// and an empty answer, when it could not run, ran out of time or exited other than 0.
[[nodiscard]] std::string output_of(const std::filesystem::path& file, const std::vector<std::string>& args);

// What `work` answers, run in a child process whose memory is its own, so that its peak can be measured
// apart from this process's. With `headroom`, the child's address space may grow by at most that many bytes
// more, so that work that is not bounded fails there instead of taking the machine's memory.
std::string in_child(const std::function<std::string()>& work, std::optional<std::uint64_t> headroom = std::nullopt);

// Runs `work` in a forked child that dies by SIGKILL, as a crash would: when a file it writes would grow
// past `limit` bytes (part-way through that write), else once `work` returns. True when the child died so.
[[nodiscard]] bool killed_in_child(const std::function<void()>& work,
                                   std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

// A real parent and child: a shell started through `program` (a link to /bin/sh, so that the system names
// the process after the link) that starts a long sleep and waits for it. Both are ended and reaped when
// this is destroyed. `fifo_dir` holds the pipe the shell reports its child's id through.
class ShellChain {
 public:
  ShellChain(const std::filesystem::path& program, const std::filesystem::path& fifo_dir);
  ~ShellChain();
  ShellChain(const ShellChain&) = delete;
  ShellChain& operator=(const ShellChain&) = delete;
  [[nodiscard]] pid_t shell() const { return shell_; }
  [[nodiscard]] pid_t child() const { return child_; }

 private:
  pid_t shell_ = -1;
  pid_t child_ = -1;
};

// A task started on the runtime, with a future that is ready once it has ended, however it ended.
struct WatchedTask {
  runtime::AbortHandle handle;
  std::future<void> ended;
};
[[nodiscard]] WatchedTask spawn_watched(asio::awaitable<void> task);

// Aborts the task that runs the program whose group is `group`, and expects the task to end before the program
// could have ended by itself (the programs run for minutes) and nothing of the group to be left.
void expect_abort_ends_group(WatchedTask& task, pid_t group);

}  // namespace quorvia::testing
