#pragma once
// A scripted HTTP/1.1 peer on a loopback port, for tests of anything that talks HTTP.
//
// It records every request and answers each one with, in this order of preference: the next queued
// script step (`push`), the handler registered for the request's path (`on`, `on_async`), or the default
// answer (200, empty body, until `set_default`). An answer can wait before it starts, stream its body in
// chunks with pauses between them, or drop the connection without a word. The peer runs on a thread of
// its own, so a test may block on it; handlers run on that thread and must not block.
//
//   testing::HttpPeer peer;
//   peer.push({.status = 503, .body = R"({"detail":"busy"})"});
//   peer.on("/api/v1/items", [](const testing::PeerRequest& r) { return testing::PeerAnswer{.body = r.body}; });
//   ... client->send({.url = peer.url() + "/api/v1/items"}) ...
//   EXPECT_EQ(peer.requests().at(0).headers.get("X-Quorvia-Client"), id);
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/net/http.hpp"

namespace quorvia::testing {

struct PeerRequest {
  std::string method;
  std::string target;  // path and query, as sent
  http::Headers headers;
  std::string body;
  [[nodiscard]] std::string path() const;  // the target without its query
};

struct PeerChunk {
  std::chrono::milliseconds delay{0};  // pause before this chunk is written
  std::string data;
};

struct PeerAnswer {
  std::uint16_t status = 200;
  http::Headers headers;               // Content-Length / Transfer-Encoding are added by the peer
  std::string body;                    // ignored when `chunks` is set
  std::chrono::milliseconds delay{0};  // pause before anything is written
  // When set, the body goes out with chunked transfer encoding, one HTTP chunk per element.
  std::vector<PeerChunk> chunks;
  bool drop = false;  // after the delay, close the connection without answering
};

class HttpPeer {
 public:
  using Handler = std::function<PeerAnswer(const PeerRequest&)>;
  using AsyncHandler = std::function<boost::asio::awaitable<PeerAnswer>(PeerRequest)>;

  HttpPeer();  // listens on 127.0.0.1, any free port
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url() const;  // "http://127.0.0.1:<port>"

  void push(PeerAnswer answer);         // answers the next unanswered request
  void set_default(PeerAnswer answer);  // for requests nothing else answers
  void on(std::string path, Handler handler);
  void on_async(std::string path, AsyncHandler handler);

  [[nodiscard]] std::vector<PeerRequest> requests() const;
  [[nodiscard]] std::size_t request_count() const;
  // Connections that the other side closed (or reset), counted as the peer notices them: while waiting
  // for a request, during an answer's pauses, or on a failed write.
  [[nodiscard]] std::size_t closed_by_client() const;

  // Blocks until at least `n` requests arrived / `n` connections were closed by the client, or `limit`
  // passed; true when the count was reached.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;
  bool wait_for_closed(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace quorvia::testing
