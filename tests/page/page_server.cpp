// The backend that the page's browser tests drive: `quorvia-dev serve` in one process with a fake cloud,
// signed in as a seeded person whose built-in agent answers through a scripted model. Prints
// "page_server_listening port=<port>" once it serves, and stops on SIGINT or SIGTERM.
//
// The model answers by `testing::chat_rules`.
//
//   page_server --port N
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <iostream>
#include <string>

#include "backend/app/dev_server.hpp"
#include "backend/common/runtime.hpp"
#include "desktop/page_assets.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/scripted_model.hpp"
#include "tests/peers/signed_in_app.hpp"

using namespace quorvia;

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--port") {
    std::cerr << "usage: page_server --port N\n";
    return 2;
  }
  unsigned long port = 0;
  try {
    port = std::stoul(argv[2]);
  } catch (const std::exception&) {
    port = 0;
  }
  if (port == 0 || port > 65535) {
    std::cerr << "page_server: the port must be a number from 1 to 65535\n";
    return 2;
  }
  testing::FakeCloud cloud;
  testing::SignedInApp desktop(cloud);
  testing::ScriptedModel model(testing::chat_rules(), testing::ScriptedModel::text(testing::kChatAnswer));
  if (!testing::seed_chat_model(cloud, desktop.app(), model)) return 1;
  auto pages = [](std::string_view target) -> std::optional<dev_server::PageFile> {
    auto served = page_assets::serve(target);
    if (!served) return std::nullopt;
    return dev_server::PageFile{std::move(served->bytes), std::move(served->content_type)};
  };
  auto server = dev_server::serve(desktop.shared_app(), static_cast<std::uint16_t>(port), pages);
  if (!server) {
    std::cerr << "page_server: " << server.error() << "\n";
    return 1;
  }
  std::cout << "page_server_listening port=" << port << std::endl;
  runtime::block_on([]() -> asio::awaitable<void> {
    asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
    co_await signals.async_wait(asio::use_awaitable);
  }());
  (*server)->stop();
  return 0;
}
