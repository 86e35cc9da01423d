#include "backend/app/dev_server.hpp"

#include <optional>
#include <utility>

#include "backend/api/routes.hpp"
#include "backend/app/app.hpp"

namespace quorvia::dev_server {

std::expected<std::unique_ptr<http_server::Server>, std::string> serve(std::shared_ptr<App> app, std::uint16_t port,
                                                                       http_server::Options limits) {
  http_server::Options options = std::move(limits);
  options.address = "127.0.0.1";
  options.port = port;
  const std::string authority = std::to_string(port);
  options.allowed_hosts = {"127.0.0.1:" + authority, "localhost:" + authority};
  options.allowed_origins = {"http://127.0.0.1:" + authority, "http://localhost:" + authority};
  options.body_limit = [app](std::string_view method, std::string_view target) {
    return app->router().body_limit(method, target);
  };
  options.handler = [app](http_server::ServerRequest request) -> asio::awaitable<http_server::ServerResponse> {
    std::optional<std::string> body;
    if (!request.body.empty()) body = std::move(request.body);
    // As sent, or none: a route that takes JSON refuses anything else.
    std::string content_type(request.headers.get("content-type").value_or(""));
    auto reply = co_await app->request(std::move(request.method), std::move(request.target), std::move(body),
                                       std::move(content_type));
    http_server::ServerResponse response;
    response.status = reply.status;
    response.headers.add("Content-Type", std::move(reply.content_type));
    response.body = std::move(reply.body);
    co_return response;
  };
  auto server = http_server::Server::start(std::move(options));
  if (!server) return std::unexpected("could not listen on 127.0.0.1:" + authority + ": " + server.error().message);
  return std::move(*server);
}

}  // namespace quorvia::dev_server
