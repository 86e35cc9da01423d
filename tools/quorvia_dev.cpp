// quorvia-dev: a developer's driver of the backend. It opens the backend on the data folder the
// environment names, with background work off unless asked, and runs requests through the same
// in-process entry the page's bridge uses.
//
//   quorvia-dev request METHOD PATH [BODY | @FILE]   prints "HTTP <status>", then the body
//   quorvia-dev paths                                prints the resolved folders, one name=path per line
//   quorvia-dev serve --port N [--background]        serves the page files and the entry over HTTP on 127.0.0.1
//                                                    until SIGINT/SIGTERM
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
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/net/http_server.hpp"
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

// The backend's paths; every other one is a page file.
bool is_backend_path(std::string_view target) {
  const auto path = target.substr(0, target.find_first_of("?#"));
  return path == "/health" || path.starts_with("/api/") || path.starts_with("/agent/");
}

// A page file from the table compiled into the program, as the shell's page scheme answers it.
http_server::ServerResponse page_response(std::string_view target) {
  http_server::ServerResponse response;
  auto served = page_assets::serve(target);
  if (!served) {
    response.status = 404;
    return response;
  }
  response.status = 200;
  response.headers.add("Content-Type", served->content_type);
  response.body = std::move(served->bytes);
  return response;
}

// Serves the page files and the in-process entry over plain HTTP on 127.0.0.1 only, refusing any other Host header,
// with the route table's own body limits enforced before a body is buffered.
std::expected<std::unique_ptr<http_server::Server>, std::string> serve_app(std::shared_ptr<App> app,
                                                                           std::uint16_t port) {
  http_server::Options options;
  options.port = port;
  options.allowed_hosts = {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)};
  options.body_limit = [app](std::string_view method, std::string_view target) {
    return app->router().body_limit(method, target);
  };
  options.handler = [app](http_server::ServerRequest request) -> asio::awaitable<http_server::ServerResponse> {
    http_server::ServerResponse response;
    if (!is_backend_path(request.target)) {
      co_return page_response(request.target);
    }
    auto [status, body] =
        co_await app->request(std::move(request.method), std::move(request.target), std::move(request.body));
    response.status = static_cast<std::uint16_t>(status);
    // The route table answers JSON documents, and plain text for the rejections of malformed requests.
    if (!body.empty())
      response.headers.add("Content-Type", json::parse(body) ? "application/json" : "text/plain; charset=utf-8");
    response.body = std::move(body);
    co_return response;
  };
  auto server = http_server::Server::start(options);
  if (!server)
    return std::unexpected("could not listen on 127.0.0.1:" + std::to_string(port) + ": " + server.error().message);
  return std::move(*server);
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
  auto server = serve_app(app, static_cast<std::uint16_t>(*port));
  if (!server) {
    std::cerr << "quorvia-dev: " << server.error() << "\n";
    runtime::block_on(app->shutdown());
    return 1;
  }
  log::event(log::Level::info, kModule, "dev_server_listening", {{"port", (*server)->port()}});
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
