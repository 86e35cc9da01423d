#pragma once
// Time and peak resident memory of work run in a child process of its own, so that the peak is that work's
// alone: a function of this program (forked) or another program.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace quorvia::bench {

struct Measured {
  double millis = 0;
  long peak_kib = 0;
  bool ok = false;  // ended with exit code 0
};

// Waits for the child `pid`, started at `started`.
inline Measured finish(pid_t pid, std::chrono::steady_clock::time_point started) {
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return Measured{std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(),
                  usage.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// `work` in a forked child; it fails the run by answering false.
inline Measured in_child(const std::function<bool()>& work) {
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(work() ? 0 : 1);
  return finish(pid, started);
}

// A program (found on PATH) with `env`, its outputs to the null device.
inline Measured program(const std::vector<std::string>& argv, char** env = environ) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return Measured{};
  return finish(pid, started);
}

}  // namespace quorvia::bench
