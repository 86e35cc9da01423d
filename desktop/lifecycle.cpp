/*
 * Recognises a probe-host launch and, at quit, blocks the calling thread while the backend's
 * shutdown runs on the shared runtime.
 */
#include "desktop/lifecycle.hpp"

#include <algorithm>
#include <future>

#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"

namespace quorvia::desktop {
namespace {
constexpr std::string_view kModule = "quorvia_desktop";
}

bool probe_host_mode(const std::vector<std::string>& args) {
  return std::ranges::find(args, "--browser-probe-host") != args.end();
}

bool quit_backend(asio::awaitable<void> shutdown, std::chrono::milliseconds limit) {
  log::event(log::Level::info, kModule, "desktop_quitting");
  // Not raced inside the runtime: a shutdown that ignores cancellation would hold the race open.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The handler shares ownership of the promise, so a shutdown that ends after the limit still has
  // one to set. A shutdown that throws counts as finished; its exception is dropped.
  asio::co_spawn(runtime::io(), std::move(shutdown), [done](std::exception_ptr) { done->set_value(); });
  if (finished.wait_for(limit) == std::future_status::ready) return true;
  log::event(log::Level::warn, kModule, "shutdown_timed_out");
  return false;
}

}  // namespace quorvia::desktop
