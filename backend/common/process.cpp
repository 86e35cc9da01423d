#include "backend/common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>
#if __has_include(<sys/syscall.h>)
#include <sys/syscall.h>
#endif

#include "backend/common/fd.hpp"
#include "backend/common/runtime.hpp"

extern char** environ;

namespace quorvia::process {
namespace fs = std::filesystem;
using runtime::Clock;
namespace {

constexpr std::chrono::milliseconds kTick{50};  // how often to look when no descriptor can tell

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

struct Pipe {
  Fd read;
  Fd write;
};

bool open_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return true;
}

// Whether the child has ended, without reaping it: while it is not reaped its number, and so its group's,
// cannot be given to another process, which keeps a later kill of the group aimed at the right one.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Kills the whole group, then reaps the program.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  reap(pid);
}

int wait_ms(Clock::duration left) {
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 24 * 3600 * 1000));
}

pid_t spawn(const fs::path& file, const std::vector<std::string>& args, const fs::path& folder, int input, int out,
            int err, int& error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0) {
    posix_spawn_file_actions_adddup2(&actions, input, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a time-out or a stop also ends what the program started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(file.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  error = ::posix_spawn(&pid, file.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return error == 0 ? pid : -1;
}

}  // namespace

Stop::Stop() {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

Stop::~Stop() {
  for (const int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void Stop::request() {
  if (requested_.exchange(true)) return;
  if (wake_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
  }
}

Ran run_blocking(const fs::path& file, const std::vector<std::string>& args, const fs::path& folder,
                 Clock::duration limit, const Stop* stop, int input) {
  const auto started = Clock::now();
  if (stop != nullptr && stop->requested()) return TimedOut{};
  Pipe out;
  Pipe err;
  if (!open_pipe(out) || !open_pipe(err)) return CouldNotRun{os_error(errno)};
  int spawn_error = 0;
  const pid_t pid = spawn(file, args, folder, input, out.write.get(), err.write.get(), spawn_error);
  if (pid < 0) return CouldNotRun{os_error(spawn_error)};
  out.write.reset();
  err.write.reset();

  // Readable once the program has ended; without it the run looks every tick.
  Fd ended_fd;
#ifdef SYS_pidfd_open
  ended_fd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
  const int wake = stop != nullptr ? stop->wake_fd() : -1;
  const bool tick = ended_fd.get() < 0 || (stop != nullptr && wake < 0);

  const auto deadline = limit >= Clock::time_point::max() - started ? Clock::time_point::max() : started + limit;
  std::optional<Clock::time_point> drain_until;  // set once the program has ended
  std::array<std::string, 2> kept;
  std::array<int, 2> fds = {out.read.get(), err.read.get()};
  std::array<char, 65536> buffer{};
  while (true) {
    if (!drain_until && has_ended(pid)) drain_until = std::min(Clock::now() + kDrainAfterExit, deadline);
    if (stop != nullptr && stop->requested()) {
      kill_group(pid);
      return TimedOut{std::move(kept[0])};
    }
    const auto now = Clock::now();
    if (drain_until) {
      // Ended by itself: answer once both pipes are closed or the drain time is over. Whatever the
      // program left running keeps running.
      if ((fds[0] < 0 && fds[1] < 0) || now >= *drain_until) break;
    } else if (now >= deadline) {
      kill_group(pid);
      return TimedOut{std::move(kept[0])};
    }

    std::array<pollfd, 4> polled{};
    nfds_t count = 0;
    for (const int fd : fds) {
      if (fd >= 0) polled[count++] = pollfd{fd, POLLIN, 0};
    }
    if (!drain_until && ended_fd.get() >= 0) polled[count++] = pollfd{ended_fd.get(), POLLIN, 0};
    if (wake >= 0) polled[count++] = pollfd{wake, POLLIN, 0};
    Clock::duration left = (drain_until ? *drain_until : deadline) - now;
    if (tick && !drain_until) left = std::min<Clock::duration>(left, kTick);
    if (::poll(polled.data(), count, wait_ms(left)) < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      kill_group(pid);
      return CouldNotRun{os_error(code)};
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] < 0) continue;
      const auto it =
          std::find_if(polled.begin(), polled.begin() + count, [&](const pollfd& p) { return p.fd == fds[i]; });
      if (it == polled.begin() + count || it->revents == 0) continue;
      const ssize_t n = ::read(fds[i], buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i] = -1;  // closed by its Pipe
        continue;
      }
      const std::size_t room = kKeepBytes - std::min(kKeepBytes, kept[i].size());
      kept[i].append(buffer.data(), std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
  }
  const int status = reap(pid);
  Finished finished;
  if (WIFEXITED(status)) finished.exit_code = WEXITSTATUS(status);
  finished.out = std::move(kept[0]);
  finished.err = std::move(kept[1]);
  return finished;
}

namespace {

// Completes once `stream` is readable, or never when there is no stream: each of the waits that `run`
// races has the same shape, whichever of its descriptors are still open.
auto readable(std::optional<asio::posix::stream_descriptor>& stream, asio::steady_timer& never) {
  return asio::async_initiate<const asio::deferred_t, void(boost::system::error_code)>(
      [&stream, &never](auto handler) {
        if (stream) {
          stream->async_wait(asio::posix::descriptor_base::wait_read, std::move(handler));
        } else {
          never.async_wait(std::move(handler));
        }
      },
      asio::deferred);
}

// A started program and its group, killed and reaped when the run is dropped before it has reaped them
// itself (its loop destroyed at shutdown).
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) kill_group(pid);
  }
};

// Kills the program's group and waits, without holding the thread, until the program has ended; then reaps
// it. Deaf to cancellation: a stopped run is one whose program is gone.
asio::awaitable<void> kill_and_reap(Child& child, std::optional<asio::posix::stream_descriptor>& ended) {
  ::kill(-child.pid, SIGKILL);
  boost::system::error_code ec;
  // Named: see the g++ 12 note in runtime.hpp.
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, ec));
  if (ended) {
    co_await ended->async_wait(asio::posix::descriptor_base::wait_read, token);
  } else {
    asio::steady_timer tick{co_await asio::this_coro::executor};
    while (!has_ended(child.pid)) {
      tick.expires_after(kTick);
      co_await tick.async_wait(token);
    }
  }
  reap(std::exchange(child.pid, -1));
}

}  // namespace

asio::awaitable<Ran> run(fs::path file, std::vector<std::string> args, fs::path folder, Clock::duration limit,
                         int input) {
  const auto started = Clock::now();
  const auto executor = co_await asio::this_coro::executor;
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return TimedOut{};
  Pipe out;
  Pipe err;
  if (!open_pipe(out) || !open_pipe(err)) co_return CouldNotRun{os_error(errno)};
  for (const Pipe* pipe : {&out, &err}) ::fcntl(pipe->read.get(), F_SETFL, O_NONBLOCK);
  int spawn_error = 0;
  Child child{spawn(file, args, folder, input, out.write.get(), err.write.get(), spawn_error)};
  if (child.pid < 0) co_return CouldNotRun{os_error(spawn_error)};
  out.write.reset();
  err.write.reset();

  // Both outputs and, readable once the program has ended, its pidfd (without one the run looks every tick),
  // each waited for on the caller's loop.
  std::array<std::optional<asio::posix::stream_descriptor>, 2> streams;
  streams[0].emplace(executor, out.read.release());
  streams[1].emplace(executor, err.read.release());
  std::optional<asio::posix::stream_descriptor> ended;
#ifdef SYS_pidfd_open
  if (const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)); pidfd >= 0) {
    ended.emplace(executor, pidfd);
  }
#endif
  std::optional<asio::posix::stream_descriptor> no_stream;
  asio::steady_timer never{executor, Clock::time_point::max()};
  asio::steady_timer timer{executor};

  const auto deadline = limit >= Clock::time_point::max() - started ? Clock::time_point::max() : started + limit;
  std::optional<Clock::time_point> drain_until;  // set once the program has ended
  std::array<std::string, 2> kept;
  std::array<char, 65536> buffer{};
  bool stopped = false;  // past the time, or the caller was cancelled
  while (true) {
    if (!drain_until && has_ended(child.pid)) drain_until = std::min(Clock::now() + kDrainAfterExit, deadline);
    const auto now = Clock::now();
    if (drain_until) {
      // Ended by itself: answer once both pipes are closed or the drain time is over. Whatever the
      // program left running keeps running.
      if ((!streams[0] && !streams[1]) || now >= *drain_until) break;
    } else if (now >= deadline) {
      stopped = true;
      break;
    }
    Clock::time_point wake = drain_until ? *drain_until : deadline;
    if (!ended && !drain_until) wake = std::min(wake, now + kTick);
    timer.expires_at(wake);
    // The first of: output on either pipe, the program's end, the time. The others are cancelled.
    auto group = asio::experimental::make_parallel_group(readable(streams[0], never), readable(streams[1], never),
                                                         readable(drain_until ? no_stream : ended, never),
                                                         timer.async_wait(asio::deferred));
    auto first = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)co_await std::move(first);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      stopped = true;
      break;
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (!streams[i]) continue;
      const ssize_t n = ::read(streams[i]->native_handle(), buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        streams[i].reset();
        continue;
      }
      const std::size_t room = kKeepBytes - std::min(kKeepBytes, kept[i].size());
      kept[i].append(buffer.data(), std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
  }
  if (stopped) {
    // The group is killed and what the program wrote so far is answered once it is reaped, even when the
    // caller's cancellation would make every wait throw.
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await kill_and_reap(child, ended);
    co_await asio::this_coro::throw_if_cancelled(throws);
    co_return TimedOut{std::move(kept[0])};
  }
  const int status = reap(std::exchange(child.pid, -1));
  Finished finished;
  if (WIFEXITED(status)) finished.exit_code = WEXITSTATUS(status);
  finished.out = std::move(kept[0]);
  finished.err = std::move(kept[1]);
  co_return finished;
}

}  // namespace quorvia::process
