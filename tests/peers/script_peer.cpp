#include "tests/peers/script_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "backend/common/fd.hpp"
#include "tests/support/build_tree.hpp"

namespace quorvia::testing {

ScriptPeer::ScriptPeer(std::string_view script, std::vector<std::string> args, std::filesystem::path interpreter) {
  std::vector<std::string> argv_text = {interpreter.string(),
                                        (source_dir() / "tests" / "peers" / std::string(script)).string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the test
    ::dup2(to_child[0], STDIN_FILENO);
    ::dup2(from_child[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
}

ScriptPeer::~ScriptPeer() { (void)stop(); }

void ScriptPeer::send(const Json& command) {
  if (in_ >= 0) (void)write_all(in_, json::dump(command) + "\n");
}

void ScriptPeer::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::optional<Json> ScriptPeer::next_event(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const auto end = buffered_.find('\n'); end != std::string::npos) {
      auto event = json::parse(buffered_.substr(0, end));
      buffered_.erase(0, end + 1);
      if (!event) continue;
      seen_.push_back(*event);
      return event;
    }
    if (out_ < 0) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{.fd = out_, .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[65536];
    const auto n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      continue;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<Json> ScriptPeer::wait_event(const std::function<bool(const Json&)>& match,
                                           std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto event = next_event(std::max(left, std::chrono::milliseconds(0)));
    if (!event) return std::nullopt;
    if (match(*event)) return event;
  }
}

std::vector<Json> ScriptPeer::stop() {
  close_input();
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  while (next_event(std::chrono::seconds(5))) {
  }
  return seen_;
}

}  // namespace quorvia::testing
