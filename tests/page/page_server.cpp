// The backend that the page's browser tests drive: `quorvia-dev serve` in one process with a fake cloud,
// signed in as a seeded person whose built-in agent answers through a scripted model. Prints
// "page_server_listening port=<port>" once it serves, and stops on SIGINT or SIGTERM.
//
// The model answers by `testing::chat_rules`.
//
// Each `--approval PACK:TOOL` queues, in the order given, a tool call from the browser extension's side
// panel that waits (up to an hour) for the person's decision; when it is answered the server prints
// "approval_answered tool=<TOOL> allowed=<0|1>".
//
// `--browser-setup` readies the browser set-up for a browser played by tests/peers/fake_ext.py: the server
// records itself as the running desktop, so that the probe host that the set-up's launcher starts (this
// same program, with "--browser-probe-host") stays, and prints "page_server_browser_setup home=<folder>
// probe_home=<folder>": the set-up writes the browsers' native host manifests under the home folder, and
// the extension's host needs the probe home as QUORVIA_BROWSER_PROBE_HOME.
//
//   page_server --port N [--approval PACK:TOOL]... [--browser-setup]
#include <unistd.h>

#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/app/dev_server.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/host/host.hpp"
#include "backend/host/presence.hpp"
#include "desktop/page_assets.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/scripted_model.hpp"
#include "tests/peers/signed_in_app.hpp"

using namespace quorvia;

namespace {

struct SeededApproval {
  std::string pack;
  std::string tool;
};

// Queues the calls one after another, each visible in the waiting list before the next is asked, so that
// the list holds them in the order given.
void seed_approvals(approvals::Approvals& store, const std::vector<SeededApproval>& calls) {
  for (const auto& call : calls) {
    auto queued = std::make_shared<std::promise<void>>();
    store.set_request_hook([queued] { queued->set_value(); });
    Json arguments = Json::object();
    arguments["path"] = "/home/ann/notes.txt";
    asio::co_spawn(runtime::io(),
                   store.ask("browser_panel", call.pack, call.tool, std::move(arguments), std::chrono::hours(1)),
                   [tool = call.tool](std::exception_ptr, std::optional<std::string> refusal) {
                     std::cout << "approval_answered tool=" << tool << " allowed=" << (refusal ? 0 : 1) << std::endl;
                   });
    queued->get_future().wait();
  }
  store.set_request_hook({});
}

}  // namespace

int main(int argc, char** argv) {
  // A browser set up through this server starts it, through the launcher, as its probe host.
  const std::vector<std::string> args(argv, argv + argc);
  if (std::ranges::find(args, "--browser-probe-host") != args.end()) return host::main(args);

  const char* kUsage = "usage: page_server --port N [--approval PACK:TOOL]... [--browser-setup]\n";
  std::string port_text;
  std::vector<SeededApproval> approvals;
  bool browser_setup = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--browser-setup") {
      browser_setup = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << kUsage;
      return 2;
    }
    const std::string value = argv[++i];
    const auto colon = value.find(':');
    if (flag == "--port") {
      port_text = value;
    } else if (flag == "--approval" && colon != std::string::npos && colon > 0 && colon + 1 < value.size()) {
      approvals.push_back({value.substr(0, colon), value.substr(colon + 1)});
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  unsigned long port = 0;
  try {
    port = std::stoul(port_text);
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
  seed_approvals(desktop.state()->approvals, approvals);
  if (browser_setup) {
    const auto& state = *desktop.state();
    if (auto announced = host::presence::announce(state.probe_home, static_cast<std::uint32_t>(::getpid()));
        !announced) {
      std::cerr << "page_server: " << announced.error().text() << "\n";
      return 1;
    }
    std::cout << "page_server_browser_setup home=" << state.home.string() << " probe_home=" << state.probe_home.string()
              << std::endl;
  }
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
