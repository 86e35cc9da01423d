// quorvia-dev: a developer's driver of the backend. It opens the backend on the data folder the
// environment names, with background work off unless asked, and runs requests through the same
// in-process entry the page's bridge uses.
//
//   quorvia-dev request METHOD PATH [BODY | @FILE]   prints "HTTP <status>", then the body
//   quorvia-dev paths                                prints the resolved folders, one name=path per line
//   quorvia-dev serve --port N [--background]        serves the page files and the route table over HTTP on
//                                                    127.0.0.1 until SIGINT/SIGTERM (backend/app/dev_server.hpp);
//                                                    prints "Open http://127.0.0.1:N/?dev_key=KEY" once it serves:
//                                                    the only address it answers, with this run's key
//   quorvia-dev --browser-probe-host --browser NAME  what the launcher of a browser set up through this tool
//                                                    runs: the probe host's mode
#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "backend/api/routes.hpp"
#include "backend/app/app.hpp"
#include "backend/app/dev_server.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/host/host.hpp"
#include "desktop/page_assets.hpp"

namespace {

using namespace quorvia;
constexpr std::string_view kModule = "quorvia::dev";

int usage() {
  std::cerr << "usage: quorvia-dev request METHOD PATH [BODY | @FILE]\n"
               "       quorvia-dev paths\n"
               "       quorvia-dev serve --port N [--background]\n";
  return 2;
}

std::shared_ptr<App> open_app(bool background) {
  auto options = Options::defaults();
  options.start_background = background;
  auto app = App::open(std::move(options));
  if (!app) {
    std::cerr << "quorvia-dev: the backend did not open: " << app.error().message << "\n";
    return nullptr;
  }
  return *app;
}

// A page file from the table compiled into the program, as the shell's page scheme answers it.
std::optional<dev_server::PageFile> page_file(std::string_view target) {
  auto served = page_assets::serve(target);
  if (!served) return std::nullopt;
  return dev_server::PageFile{std::move(served->bytes), std::move(served->content_type)};
}

int run_request(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 3) return usage();
  std::string body;
  if (args.size() == 3) {
    if (args[2].starts_with("@")) {
      std::ifstream in(args[2].substr(1), std::ios::binary);
      if (!in) {
        std::cerr << "quorvia-dev: cannot read " << args[2].substr(1) << "\n";
        return 2;
      }
      std::ostringstream text;
      text << in.rdbuf();
      body = text.str();
    } else {
      body = args[2];
    }
  }
  auto app = open_app(false);
  if (!app) return 1;
  auto [status, reply] = runtime::block_on(app->request(args[0], args[1], std::move(body)));
  std::cout << "HTTP " << status << "\n" << reply << "\n" << std::flush;
  runtime::block_on(app->shutdown());
  return 0;
}

int run_paths() {
  const auto o = Options::defaults();
  std::cout << "data_dir=" << o.data_dir.string() << "\n"
            << "probe_home=" << o.probe_home.string() << "\n"
            << "home=" << o.home.string() << "\n"
            << "extensions_root=" << o.extensions_root.string() << "\n"
            << "recordings_dir=" << o.recordings_dir.string() << "\n"
            << "skills_dir=" << o.skills_dir.string() << "\n"
            << "cloud_url=" << o.cloud_url << "\n";
  return 0;
}

int run_serve(const std::vector<std::string>& args) {
  std::optional<unsigned> port;
  bool background = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--port" && i + 1 < args.size()) {
      try {
        const auto value = std::stoul(args[++i]);
        if (value == 0 || value > 65535) return usage();
        port = static_cast<unsigned>(value);
      } catch (const std::exception&) {
        return usage();
      }
    } else if (args[i] == "--background") {
      background = true;
    } else {
      return usage();
    }
  }
  if (!port) return usage();
  auto app = open_app(background);
  if (!app) return 1;
  const auto key = dev_server::new_key();
  auto server = dev_server::serve(app, static_cast<std::uint16_t>(*port), key, page_file);
  if (!server) {
    std::cerr << "quorvia-dev: " << server.error() << "\n";
    runtime::block_on(app->shutdown());
    return 1;
  }
  // The key goes only to the starter's own output, never to the log.
  log::event(log::Level::info, kModule, "dev_server_listening", {{"port", (*server)->port()}});
  std::cout << "Open " << dev_server::address((*server)->port(), key) << "\n" << std::flush;
  runtime::block_on([]() -> asio::awaitable<void> {
    asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
    co_await signals.async_wait(asio::use_awaitable);
  }());
  (*server)->stop();
  runtime::block_on(app->shutdown());
  log::event(log::Level::info, kModule, "dev_server_stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // A browser set up through this tool starts it, through the launcher, as its probe host.
  if (std::ranges::find(args, "--browser-probe-host") != args.end())
    return host::main(std::vector<std::string>(argv, argv + argc));
  if (args.empty()) return usage();
  const std::string command = args.front();
  args.erase(args.begin());
  int code = 2;
  if (command == "request")
    code = run_request(args);
  else if (command == "paths")
    code = run_paths();
  else if (command == "serve")
    code = run_serve(args);
  else
    return usage();
  runtime::shutdown_shared();
  return code;
}
