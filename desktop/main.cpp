// The program's entry: resolves the data folder, starts logging to standard error and quorvia.log, opens
// the backend with background work on, and runs until SIGINT or SIGTERM, when it shuts the backend down
// within 2 seconds.
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <filesystem>
#include <iostream>

#include "backend/app/app.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"

namespace {
constexpr std::string_view kModule = "quorvia::desktop";
constexpr auto kShutdownLimit = std::chrono::seconds(2);
}  // namespace

int main() {
  using namespace quorvia;
  auto options = Options::defaults();
  {
    std::error_code ec;
    std::filesystem::create_directories(options.data_dir.parent_path(), ec);
    if (!std::filesystem::exists(options.data_dir, ec)) std::filesystem::create_directory(options.data_dir, ec);
    std::filesystem::permissions(options.data_dir, std::filesystem::perms::owner_all, ec);
  }
  log::to_file(options.data_dir / "quorvia.log");
  log::event(log::Level::info, kModule, "starting", {{"version", QUORVIA_VERSION}});

  auto app = App::open(std::move(options));
  if (!app) {
    log::event(log::Level::error, kModule, "backend_open_failed", {{"error", app.error().message}});
    runtime::shutdown_shared();
    return 1;
  }
  log::event(log::Level::info, kModule, "backend_ready");

  runtime::block_on([]() -> asio::awaitable<void> {
    asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
    co_await signals.async_wait(asio::use_awaitable);
  }());

  const bool done = runtime::block_on(runtime::with_timeout((*app)->shutdown(), kShutdownLimit));
  if (!done) log::event(log::Level::warn, kModule, "shutdown_timed_out");
  log::event(log::Level::info, kModule, "stopped");
  app->reset();
  runtime::shutdown_shared();
  return 0;
}
