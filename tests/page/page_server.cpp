// The backend that the page's browser tests drive: `quorvia-dev serve` in one process with a fake cloud,
// signed in as a seeded person whose built-in agent answers through a scripted model. Prints
// "page_server_listening port=<port>" once it serves, and stops on SIGINT or SIGTERM.
//
// The model answers by what the person last said:
//   "please fail"     a 500 of the provider
//   "take your time"  an answer that starts only after 30 s (for stopping a turn)
//   anything else     a short Markdown answer
//
//   page_server --port N
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <iostream>
#include <string>

#include "backend/app/dev_server.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "desktop/page_assets.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/scripted_model.hpp"
#include "tests/peers/signed_in_app.hpp"

using namespace quorvia;

namespace {

constexpr std::string_view kKey = "sk-ant-page";
constexpr std::string_view kModel = "claude-sonnet-5";
constexpr std::string_view kAnswer = "**Hello!** I can help with:\n\n- plans\n- lists";

// The built-in agent gets a model of the scripted provider, whose key is stored like a person would.
bool seed_model(testing::FakeCloud& cloud, testing::SignedInApp& desktop, testing::ScriptedModel& model) {
  model.expect_key(std::string(kKey));
  desktop.state()->endpoints = model.endpoints();
  Json data = Json::object();
  data["AGENT_NAME"] = "quorvia";
  data["CONFIG"] = json::dump(Json{{"chat_model", "anthropic:" + std::string(kModel)}});
  cloud.put_item_as("elsewhere",
                    Json{{"kind", "agent"}, {"item_id", "id-quorvia"}, {"name", "quorvia"}, {"data", data}});
  auto [status, body] = runtime::block_on(desktop.app().request("PUT", "/api/v1/config/ai-providers/anthropic",
                                                                json::dump(Json{{"api_key", std::string(kKey)}})));
  if (status != 200) std::cerr << "page_server: the provider key was refused: " << body << "\n";
  return status == 200;
}

}  // namespace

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
  testing::ScriptedModel model(
      {
          {"please fail", testing::anthropic_error(500, "api_error", "Internal server error")},
          {"take your time",
           [] {
             auto slow = testing::ScriptedModel::text("Done at last.");
             slow.delay = std::chrono::seconds(30);
             return slow;
           }()},
      },
      testing::ScriptedModel::text(kAnswer));
  if (!seed_model(cloud, desktop, model)) return 1;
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
