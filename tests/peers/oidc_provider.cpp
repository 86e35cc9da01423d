/*
 * Launches a node script as a child process and turns the first line it announces into a ready
 * object. start() checks for the packages, forks, and reads one JSON line from a pipe the child
 * holds as fd 3; the "issuer" in that line is kept as the provider's address. The object then owns
 * the pid, and its destructor ends the process. Failures come back as error text, with a child
 * that was launched already stopped.
 */
#include "tests/peers/oidc_provider.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "backend/common/json.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::testing {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(30);

// Blocks until the child has exited; the wait also reaps it, so no zombie is left behind.
void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

std::expected<std::unique_ptr<OidcProvider>, std::string> OidcProvider::start() {
  const auto folder = source_dir() / "tests" / "peers" / "oidc";
  if (!std::filesystem::exists(folder / "node_modules" / "oidc-provider" / "package.json")) {
    return std::unexpected("The test provider's packages are not installed: run `npm ci` in " + folder.string() +
                           " (scripts/setup does).");
  }
  int out[2];
  // Close-on-exec keeps both ends out of other programs the tests launch; a leaked write end would
  // hold off the end-of-file seen when node dies early.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed"));
  const std::string script = (folder / "provider.mjs").string();
  const std::string node = node_program().string();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(std::string("fork failed"));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the test
    // The provider announces itself on fd 3; what it logs (development warnings) goes nowhere unless
    // QUORVIA_OIDC_LOG is set.
    if (out[1] == 3)
      ::fcntl(3, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
    else
      ::dup2(out[1], 3);
    if (std::getenv("QUORVIA_OIDC_LOG") == nullptr) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::execlp(node.c_str(), "node", script.c_str(), "0", "3", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);

  std::string line;
  // One deadline covers all the reads, so output arriving in pieces does not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{.fd = out[0], .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    const auto n = ::read(out[0], buffer, sizeof buffer);
    // Zero means the write end is closed, for example because node could not be run and the child
    // left with 127.
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  auto started = json::parse(line.substr(0, line.find('\n')));
  if (!started || !started->is_object() || !(*started)["issuer"].is_string()) {
    stop(pid);
    return std::unexpected("The test provider did not start (is node installed?); it printed: " + line);
  }
  return std::unique_ptr<OidcProvider>(new OidcProvider(pid, (*started)["issuer"].get<std::string>()));
}

OidcProvider::~OidcProvider() { stop(pid_); }

}  // namespace quorvia::testing
