#pragma once
// The developer tool's `serve`: the in-process entry of an opened backend over plain HTTP on 127.0.0.1,
// for the page in a browser and for scripted runs. A web page of another site must not reach it: only
// the Host values of this address are served, a request whose Origin is another site's is refused, and
// a body keeps the content type its client gave it (a form post is not read as JSON). The route table's
// body limits hold before a body is buffered.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "backend/net/http_server.hpp"

namespace quorvia {
class App;
}

namespace quorvia::dev_server {

// Listens on 127.0.0.1:`port` (not 0: the accepted Host and Origin values name it). `limits` gives the
// connection limits (header, idle, open connections); its other fields are set here. Fails with a
// sentence when the port cannot be had.
[[nodiscard]] std::expected<std::unique_ptr<http_server::Server>, std::string> serve(std::shared_ptr<App> app,
                                                                                     std::uint16_t port,
                                                                                     http_server::Options limits = {});

}  // namespace quorvia::dev_server
