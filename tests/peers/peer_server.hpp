#pragma once
// The HTTP/1.1 loop the loopback peers share (only their .cpp files include this): an io_context on a
// thread of its own, a listener on 127.0.0.1 at a free port, and on each connection one request after
// another, each read whole and handed to the peer, which writes its answer on the socket itself.
//
//   PeerServer server;                                   // bound; nothing is accepted yet
//   server.start([](PeerServer::Socket s, IncomingRequest r) -> asio::awaitable<bool> {
//     ... write an answer on *s ...
//     co_return r.keep_alive;                            // true: read the connection's next request
//   });
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "backend/net/http.hpp"

namespace quorvia::testing {

struct IncomingRequest {
  std::string method;
  std::string target;  // as sent: path and query
  http::Headers headers;
  std::string body;
  bool keep_alive = true;  // the client lets the connection carry another request
  bool head = false;       // a HEAD request: the answer has no body
};

class PeerServer {
 public:
  using Socket = std::shared_ptr<boost::asio::ip::tcp::socket>;
  // Answers one request; true to read the next request of the same connection, false when the
  // connection is done (the peer has closed it, or shut down its sending side).
  using Respond = std::function<boost::asio::awaitable<bool>(Socket, IncomingRequest)>;
  // Told when a connection ends because its next request could not be read: the client closed or reset
  // it, or sent something that is not HTTP.
  using Ended = std::function<void()>;

  PeerServer();  // listening on 127.0.0.1, any free port
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  // Starts accepting, and the thread that runs `io()`.
  void start(Respond respond, Ended ended = {});
  // Stops `io()` and joins its thread; open connections are left as they are. Idempotent.
  void stop();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url() const;  // "http://127.0.0.1:<port>"
  [[nodiscard]] boost::asio::io_context& io() { return io_; }
  // The CPU time the server's thread has used so far, in seconds.
  [[nodiscard]] double cpu_seconds();

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(Socket socket);

  boost::asio::io_context io_{1};  // run by one thread
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  Respond respond_;
  Ended ended_;
  std::thread thread_;
};

// "HTTP/1.1 <status> <reason>", the header fields, then `framing` (whole "Name: value\r\n" lines) and the
// blank line.
[[nodiscard]] std::string head_text(std::uint16_t status, const http::Headers& headers, std::string_view framing);

// Ends the connection at once, in both directions.
void close_now(boost::asio::ip::tcp::socket& socket);

}  // namespace quorvia::testing
