#pragma once
// The developer tool's `serve`: the page files and the route table of an opened backend over plain HTTP on
// 127.0.0.1, for the page in a browser and for scripted runs. A web page of another site must not reach it:
// only the Host values of this address are served, a request whose Origin is another site's is refused,
// and a body keeps the content type its client gave it (a form post is not read as JSON). The route
// table's body limits hold before a body is buffered.
//
// Nor may another account of the computer reach it, though 127.0.0.1 is open to every account: each run
// has a secret key, given only to its starter inside the address it prints (`address`). A request carries
// the key in its query ("dev_key=...") or in the cookie that such a request sets (HttpOnly, SameSite=Strict,
// Path=/, named after the port so that servers on other ports keep theirs); any other request, page file
// or route, is answered 401 with a JSON "detail" before its body is read. A page file asked for with the
// key in its query is answered 303 to the same target without the key, with the cookie set, so that the
// key stays out of the address bar and the history; a route asked for so is answered as usual, with the
// cookie set. The key never reaches the route table or the page files.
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

// A fresh key: 32 random bytes in lower-case hexadecimal (64 characters).
[[nodiscard]] std::string new_key();

// What the starter opens: "http://127.0.0.1:<port>/?dev_key=<key>".
[[nodiscard]] std::string address(std::uint16_t port, std::string_view key);

// The name of the cookie that carries the key of the server on `port`.
[[nodiscard]] std::string cookie_name(std::uint16_t port);

// Listens on 127.0.0.1:`port` (not 0: the accepted Host and Origin values name it), answering only
// requests that carry `key` (not empty; see `new_key`). `limits` gives the connection limits (header,
// idle, open connections); its other fields are set here. Without `pages`, every target goes to the route
// table. Fails with a sentence when the port cannot be had.
[[nodiscard]] std::expected<std::unique_ptr<http_server::Server>, std::string> serve(std::shared_ptr<App> app,
                                                                                     std::uint16_t port,
                                                                                     std::string key,
                                                                                     PageFiles pages = {},
                                                                                     http_server::Options limits = {});

}  // namespace quorvia::dev_server
