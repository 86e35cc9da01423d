#pragma once
// The ends of the desktop process's life that do not need a display.
#include <chrono>
#include <string>
#include <vector>

#include "backend/common/runtime.hpp"

namespace quorvia::desktop {

// True when the arguments ask for the browser probe host: any of them, the program path included, is
// exactly "--browser-probe-host".
[[nodiscard]] bool probe_host_mode(const std::vector<std::string>& args);

// Logs "desktop_quitting", starts `shutdown` on the shared runtime and waits for it at most `limit`.
// False, after logging "shutdown_timed_out", when the limit passed; the shutdown then runs on unwatched.
bool quit_backend(asio::awaitable<void> shutdown, std::chrono::milliseconds limit);

}  // namespace quorvia::desktop
