#pragma once
// Runs one program file as a child process: no shell, its own process group, standard input from the null
// device (or a file the caller opened), both outputs captured through pipes, under a time limit. Local programs,
// skill scripts and the document text worker run through it; their calls wait on the runtime's loop, holding no thread.
//
// The group is killed when the time limit passes and when the call is dropped (a stop request, or the
// cancellation of the coroutine that awaits `run`). A program that ends by itself is answered with what it
// wrote, and what it left running is left alone: its pipes are read for at most `kDrainAfterExit` more, in
// case something it started still holds them.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backend/common/async.hpp"

namespace quorvia::process {

inline constexpr std::size_t kKeepBytes = 4 * 1024 * 1024;  // bytes kept of each output stream
inline constexpr std::chrono::seconds kDrainAfterExit{1};

struct Finished {
  std::optional<int> exit_code;  // none when a signal ended it
  std::string out;
  std::string err;
};
// The limit passed, or the run was stopped; the group was killed. `out` is what it wrote before (within
// `kKeepBytes`).
struct TimedOut {
  std::string out;
};
struct CouldNotRun {
  std::string error;  // the operating system's text
};
using Ran = std::variant<Finished, TimedOut, CouldNotRun>;

// A request to stop a run, from any thread; the run notices it at once (not at its next time check).
class Stop {
 public:
  Stop();
  ~Stop();
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;

  void request();
  [[nodiscard]] bool requested() const { return requested_.load(); }
  // Readable once a stop was requested; -1 when no pipe could be made (the run then looks every 50 ms).
  [[nodiscard]] int wake_fd() const { return wake_[0]; }

 private:
  std::atomic<bool> requested_{false};
  int wake_[2] = {-1, -1};
};

// Runs `file` with `args` (each one argument) in `folder`, the environment unchanged. Both outputs are
// read as they come; the first `kKeepBytes` of each are kept and the rest is dropped, so a chatty program
// neither blocks nor fills memory. A `limit` too large to add to the current time means no limit. `input`,
// when not -1, is given to the program as its standard input (the caller keeps it).
// Blocking: for a thread that may wait for the program's whole run.
[[nodiscard]] Ran run_blocking(const std::filesystem::path& file, const std::vector<std::string>& args,
                               const std::filesystem::path& folder, runtime::Clock::duration limit,
                               const Stop* stop = nullptr, int input = -1);

// The same without holding a thread: the program's pipes and its end (a pidfd) are waited for on the
// caller's loop. Cancelling the awaiting coroutine kills the program's group at once, and the coroutine
// answers `TimedOut` as soon as the program is reaped (its next wait then throws, as any cancelled one does).
asio::awaitable<Ran> run(std::filesystem::path file, std::vector<std::string> args, std::filesystem::path folder,
                         runtime::Clock::duration limit, int input = -1);

}  // namespace quorvia::process
