#pragma once
// The developer tool's `serve`: the page files and the route table of an opened backend over plain HTTP on
// 127.0.0.1, for the page in a browser and for scripted runs. A web page of another site must not reach it:
// only the Host values of this address are served, a request whose Origin is another site's is refused,
// and a body keeps the content type its client gave it (a form post is not read as JSON). The route
// table's body limits hold before a body is buffered.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/net/http_server.hpp"

namespace quorvia {
class App;
}

namespace quorvia::dev_server {

struct PageFile {
  std::string bytes;
  std::string content_type;
};

// The page file for a request target that is no backend path; nothing answers 404.
using PageFiles = std::function<std::optional<PageFile>(std::string_view target)>;

// "/health", "/api/..." and "/agent/..." (query and fragment ignored); every other target is a page file.
[[nodiscard]] bool is_backend_path(std::string_view target);

// Listens on 127.0.0.1:`port` (not 0: the accepted Host and Origin values name it). `limits` gives the
// connection limits (header, idle, open connections); its other fields are set here. Without `pages`,
// every target goes to the route table. Fails with a sentence when the port cannot be had.
[[nodiscard]] std::expected<std::unique_ptr<http_server::Server>, std::string> serve(std::shared_ptr<App> app,
                                                                                     std::uint16_t port,
                                                                                     PageFiles pages = {},
                                                                                     http_server::Options limits = {});

}  // namespace quorvia::dev_server
