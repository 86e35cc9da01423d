// Running a program file with an argument vector (never a shell), under a time limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "backend/skills.hpp"
#include "backend/text.hpp"

// Finds a program file, runs it and shortens text for display. execute takes a ready file path, so
// any look-up by resolve_program comes first. It starts the program in its own process group with
// both outputs on pipes, then blocks the calling thread, draining the pipes and watching the
// deadline, until it can return Finished, TimedOut or CouldNotRun. cut is separate: execute bounds
// raw bytes, cut bounds characters.
extern char** environ;

namespace quorvia::skills {
namespace fs = std::filesystem;
namespace {

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

// Owns both ends and closes them on every return path. -1 means there is nothing to close. A copy
// would close the same descriptors twice, so pass it by reference.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

bool open_pipe(Pipe& p) {
  int fds[2];
  // Close-on-exec keeps these ends out of other programs started meanwhile; one holding a write
  // end would delay the end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = fds[0];
  p.write = fds[1];
  return true;
}

}  // namespace

// Accepts an absolute path or a bare name; "bin/tool" is refused. The first directory with a
// regular file of that name wins.
std::optional<fs::path> resolve_program(std::string_view command, const std::optional<std::string>& search_path) {
  std::error_code ec;
  const fs::path path(command);
  if (path.is_absolute()) {
    if (fs::is_regular_file(path, ec)) return path;
    return std::nullopt;
  }
  if (command.empty() || command.find('/') != std::string_view::npos || command == "." || command == "..") {
    return std::nullopt;
  }
  if (!search_path) return std::nullopt;
  std::string_view rest = *search_path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // Empty entries are skipped rather than read as the current directory: "/usr/bin::/bin" tries
    // /usr/bin, then /bin.
    if (!dir.empty()) {
      const fs::path candidate = fs::path(dir) / path;
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Converts to valid UTF-8 before counting, so the cut falls between characters. The marker comes
// on top of kCutChars.
std::string cut(std::string bytes) {
  std::string out = text::to_valid_utf8(std::move(bytes));
  if (text::char_count(out) <= kCutChars) return out;
  std::string head(text::first_chars(out, kCutChars));
  head += "\n\u2026[cut at 20000 characters]";
  return head;
}

Ran execute(const fs::path& file, const std::vector<std::string>& args, const fs::path& folder,
            runtime::Clock::duration limit) {
  const auto started = runtime::Clock::now();
  Pipe out;
  Pipe err;
  if (!open_pipe(out) || !open_pipe(err)) return CouldNotRun{os_error(errno)};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that reads its input gets end of file at once instead of waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a time-out also ends what the program started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group numbered like the child's pid, which is why kill(-pid) reaches the
  // whole group.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored SIGPIPE would be inherited through exec, so it is set back to its default.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(file.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken once all strings are in place, as a growing vector would move them.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, file.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return CouldNotRun{os_error(spawned)};
  ::close(out.write);
  // The parent gives up its write ends, or the reads would never see end of file. -1 stops Pipe
  // from closing the number again.
  out.write = -1;
  ::close(err.write);
  err.write = -1;

  const auto deadline = started + limit;
  std::array<std::string, 2> kept;
  std::array<int, 2> fds = {out.read, err.read};
  std::array<char, 65536> buffer{};
  bool timed_out = false;
  bool exited = false;
  int status = 0;
  while (fds[0] >= 0 || fds[1] >= 0) {
    // Once the program itself has ended, what it left running in its group is ended too, so the pipes
    // close and the run ends with the program.
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      ::kill(-pid, SIGKILL);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - runtime::Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    std::array<pollfd, 2> polled{};
    for (std::size_t i = 0; i < 2; ++i) polled[i] = pollfd{fds[i], POLLIN, 0};
    // Polling alone may not show that the program ended, because a child it started can hold the
    // pipes open. Until then the wait is at most 50 ms: 30 ms left waits 31, 5000 left waits 50.
    const int wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, exited ? 1000 : 50));
    const int ready = ::poll(polled.data(), polled.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return CouldNotRun{os_error(code)};
    }
    for (std::size_t i = 0; i < 2; ++i) {
      // Any event leads to a read, including a hang-up without data, which then returns 0 and ends
      // that stream.
      if (fds[i] < 0 || polled[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i], buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i] = -1;  // closed by Pipe
        continue;
      }
      // Keep a bounded head of each output and drain the rest, so a chatty program neither blocks nor
      // fills this process's memory.
      const std::size_t room = kOutputKeep - std::min(kOutputKeep, kept[i].size());
      // With 10 bytes of room, a read of 64 adds 10 and drops 54.
      kept[i].append(buffer.data(), std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
  }
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    // Reaps the killed child unless the loop already did.
    if (!exited) ::waitpid(pid, nullptr, 0);
    return TimedOut{};
  }
  // Both pipes can close before the loop has seen the exit, so the status is collected here.
  while (!exited && ::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return CouldNotRun{os_error(errno)};
  }
  Finished finished;
  // A program ended by a signal has no exit code, so the field keeps its initial value.
  if (WIFEXITED(status)) finished.exit_code = WEXITSTATUS(status);
  finished.out = std::move(kept[0]);
  finished.err = std::move(kept[1]);
  return finished;
}

}  // namespace quorvia::skills
