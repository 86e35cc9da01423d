#include "backend/app/dev_server.hpp"

#include <utility>

#include "backend/api/routes.hpp"
#include "backend/app/app.hpp"
#include "backend/common/text.hpp"

namespace quorvia::dev_server {

bool is_backend_path(std::string_view target) {
  const auto path = target.substr(0, target.find_first_of("?#"));
  return path == "/health" || path.starts_with("/api/") || path.starts_with("/agent/");
}

std::expected<std::unique_ptr<http_server::Server>, std::string> serve(std::shared_ptr<App> app, std::uint16_t port,
                                                                       PageFiles pages, http_server::Options limits) {
  http_server::Options options = std::move(limits);
  options.address = "127.0.0.1";
  options.port = port;
  const std::string authority = std::to_string(port);
  options.allowed_hosts = {"127.0.0.1:" + authority, "localhost:" + authority};
  options.allowed_origins = {"http://127.0.0.1:" + authority, "http://localhost:" + authority};
  options.body_limit = [app](std::string_view method, std::string_view target) {
    return app->router().body_limit(method, target);
  };
  options.handler = [app, pages = std::move(pages)](
                        http_server::ServerRequest request) -> asio::awaitable<http_server::ServerResponse> {
    http_server::ServerResponse response;
    if (pages && !is_backend_path(request.target)) {
      auto file = pages(request.target);
      response.status = file ? 200 : 404;
      if (file) {
        response.headers.add("Content-Type", std::move(file->content_type));
        response.body = std::move(file->bytes);
      }
      co_return response;
    }
    // The method as sent (methods are case-sensitive over HTTP), and the content type as sent, or none:
    // a route that takes JSON refuses anything else. What a handler throws is answered 500 by the server.
    std::string content_type(request.headers.get("content-type").value_or(""));
    auto answer = co_await app->router().handle(std::move(request.method), std::move(request.target),
                                                std::move(content_type), std::move(request.body));
    response.status = answer.status;
    response.headers.add("Content-Type", std::move(answer.content_type));
    response.body = text::to_valid_utf8(std::move(answer.body));
    co_return response;
  };
  auto server = http_server::Server::start(std::move(options));
  if (!server) return std::unexpected("could not listen on 127.0.0.1:" + authority + ": " + server.error().message);
  return std::move(*server);
}

}  // namespace quorvia::dev_server
