#include "backend/net/http_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "backend/net/http.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia {
namespace {

using tcp = asio::ip::tcp;
using http_server::ServerRequest;
using http_server::ServerResponse;

using testing::RawConnection;

std::unique_ptr<http_server::Server> start(http_server::Options options) {
  if (!options.handler) {
    options.handler = [](ServerRequest r) -> asio::awaitable<ServerResponse> {
      co_return http_server::text(200, r.method + " " + r.target + " " + std::to_string(r.body.size()));
    };
  }
  auto server = http_server::Server::start(std::move(options));
  if (!server) throw std::runtime_error(server.error().message);
  EXPECT_NE((*server)->port(), 0);
  return std::move(*server);
}

std::string post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

std::string post_chunked(std::string_view target, std::string_view first, std::string_view second) {
  auto chunk = [](std::string_view data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", data.size());
    return std::string(size) + "\r\n" + std::string(data) + "\r\n";
  };
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(first) +
         chunk(second) + "0\r\n\r\n";
}

TEST(HttpServer, BodyLimitHoldsExactlyAtTheBoundary) {
  std::atomic<int> handled{0};
  auto server = start({.body_limit = [](std::string_view method, std::string_view target) -> std::size_t {
                         return method == "POST" && target == "/small" ? 16 : 1024;
                       },
                       .handler = [&handled](ServerRequest r) -> asio::awaitable<ServerResponse> {
                         ++handled;
                         co_return http_server::text(200, std::to_string(r.body.size()));
                       }});
  const std::string at_limit(16, 'a');
  const std::string over_limit(17, 'a');
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"length at the limit", post("/small", at_limit), 200, "16"},
      {"length one over", post("/small", over_limit), 413, std::string(http_server::kBodyTooLarge)},
      {"chunked at the limit", post_chunked("/small", at_limit.substr(0, 9), at_limit.substr(9)), 200, "16"},
      {"chunked one over", post_chunked("/small", over_limit.substr(0, 9), over_limit.substr(9)), 413,
       std::string(http_server::kBodyTooLarge)},
      {"limit picked per target", post("/other", over_limit), 200, "17"},
  };
  int want_handled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server->port());
    conn.write(c.request);
    auto answer = conn.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    if (c.status == 413) {
      EXPECT_NE(answer->head.find("text/plain"), std::string::npos);
      EXPECT_TRUE(conn.closed_by_server());
    } else {
      ++want_handled;
    }
  }
  EXPECT_EQ(handled.load(), want_handled);

  // A client that waits for the go-ahead gets it only for a body within the limit.
  {
    RawConnection conn(server->port());
    conn.write("POST /small HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 17\r\n\r\n");
    auto answer = conn.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
  }
  {
    RawConnection conn(server->port());
    conn.write("POST /small HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 16\r\n\r\n");
    auto go_ahead = conn.read();
    ASSERT_TRUE(go_ahead);
    EXPECT_EQ(go_ahead->status, 100);
    conn.write(at_limit);
    auto answer = conn.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "16");
  }

  // A real client still reads the refusal while it is sending a large body.
  auto client = http::Client::create();
  ASSERT_TRUE(client);
  http::Request big;
  big.method = "POST";
  big.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/small";
  big.body.assign(4 * 1024 * 1024, 'x');
  auto answer = runtime::block_on((*client)->send(big));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 413);
  EXPECT_EQ(answer->body, http_server::kBodyTooLarge);
}

TEST(HttpServer, OnlyListedHostsAreServed) {
  auto server = start({.allowed_hosts = {"127.0.0.1:8790", "localhost:8790"}});
  struct Case {
    std::string name;
    std::string host_lines;
    int status;
  };
  const Case cases[] = {
      {"listed", "Host: 127.0.0.1:8790\r\n", 200},
      {"letter case ignored", "Host: LOCALHOST:8790\r\n", 200},
      {"other host", "Host: attacker.example:8790\r\n", 421},
      {"other port", "Host: localhost:8791\r\n", 421},
      {"no host", "", 400},
      {"two hosts", "Host: localhost:8790\r\nHost: localhost:8790\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server->port());
    conn.write("GET /mcp HTTP/1.1\r\n" + c.host_lines + "\r\n");
    auto answer = conn.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer->body, "GET /mcp 0");
    } else {
      EXPECT_TRUE(conn.closed_by_server());
    }
  }
}

TEST(HttpServer, KeepsConnectionsOpenUntilStopped) {
  auto server = start({});
  const auto port = server->port();
  RawConnection conn(port);
  for (const char* target : {"/one", "/two", "/three"}) {
    SCOPED_TRACE(target);
    conn.write(post(target, "xy"));
    auto answer = conn.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, std::string("POST ") + target + " 2");
  }
  // A request that asks to close is answered, then the connection ends.
  RawConnection once(port);
  once.write("GET /last HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(once.read());
  EXPECT_TRUE(once.closed_by_server());

  server->stop();
  EXPECT_TRUE(conn.closed_by_server());
}

TEST(HttpServer, OneRequestListenerClosesWhatIsNotHttpWithoutAWord) {
  using namespace std::chrono_literals;
  auto server = start({.header_limit = 200ms, .keep_alive = false, .head_limit = 256, .answer_malformed = false});
  struct Case {
    std::string name;
    std::string request;
    int status;  // 0: closed without an answer
  };
  const Case cases[] = {
      {"a request", "GET /a HTTP/1.1\r\nHost: t\r\n\r\n", 200},
      {"no version", "GET /a\r\n\r\n", 0},
      {"a head over the limit", "GET /a HTTP/1.1\r\nX: " + std::string(300, 'x') + "\r\n\r\n", 0},
      {"a head that never ends", "GET /a HTTP/1.1\r\nHost: t\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server->port());
    conn.write(c.request);
    auto answer = conn.read();
    if (c.status == 0) {
      EXPECT_FALSE(answer.has_value());
      continue;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_NE(answer->head.find("Connection: close"), std::string::npos) << answer->head;
    EXPECT_TRUE(conn.closed_by_server());
  }
}

TEST(HttpServer, StopAcceptingLetsTheOpenRequestFinish) {
  using namespace std::chrono_literals;
  std::promise<void> entered;
  runtime::Notify release;
  auto server = start({.handler = [&](ServerRequest r) -> asio::awaitable<ServerResponse> {
    entered.set_value();
    co_await release.wait_for(10s);
    co_return http_server::text(200, r.target);
  }});
  const auto port = server->port();
  RawConnection conn(port);
  conn.write("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  std::promise<void> closed;
  server->stop_accepting([&closed] { closed.set_value(); });
  ASSERT_EQ(closed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_THROW(RawConnection{port}, boost::system::system_error);  // the port is closed
  server.reset();  // nor does destroying the server now cut the open request

  release.notify();
  auto answer = conn.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "/slow");
  EXPECT_TRUE(conn.closed_by_server());  // and the connection carries no further request
}

// A stop after a drain cuts what the drain left open, an idle keep-alive connection too, rather than
// leaving it to its idle limit.
TEST(HttpServer, AStopAfterADrainClosesWhatTheDrainLeftOpen) {
  using namespace std::chrono_literals;
  auto server = start({.idle_limit = 20s});
  RawConnection kept(server->port());
  kept.write("GET /a HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(kept.read());
  server->stop_accepting();
  server->stop();
  auto closed = std::async(std::launch::async, [&kept] { return kept.closed_by_server(); });
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closed.get());
}

TEST(HttpServer, OnlyListedOriginsAreServed) {
  auto server = start({.allowed_origins = {"http://127.0.0.1:8790", "http://localhost:8790"}});
  struct Case {
    std::string name;
    std::string origin_lines;
    int status;
  };
  const Case cases[] = {
      {"no origin", "", 200},
      {"listed", "Origin: http://127.0.0.1:8790\r\n", 200},
      {"letter case ignored", "Origin: HTTP://LOCALHOST:8790\r\n", 200},
      {"another site", "Origin: https://attacker.example\r\n", 403},
      {"same host, other port", "Origin: http://127.0.0.1:8791\r\n", 403},
      {"opaque origin", "Origin: null\r\n", 403},
      {"two origins", "Origin: http://127.0.0.1:8790\r\nOrigin: http://127.0.0.1:8790\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server->port());
    conn.write("POST /state HTTP/1.1\r\nHost: t\r\n" + c.origin_lines +
               "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}");
    auto answer = conn.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer->body, "POST /state 2");
    } else {
      EXPECT_TRUE(conn.closed_by_server());
    }
  }
}

// A client socket whose reads wait at most a given time, so that a server that never closes fails the
// test instead of hanging it.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  [[nodiscard]] int fd() const { return fd_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  struct Heard {
    std::string bytes;
    bool closed = false;
  };
  // Reads until `want` has come (when not empty), the server closes, or `limit` passes.
  Heard read_until(std::string_view want, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (!want.empty() && heard_.bytes.find(want) != std::string::npos) break;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        heard_.closed = true;
        break;
      }
      heard_.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return heard_;
  }
  Heard until_closed(std::chrono::milliseconds limit) { return read_until("", limit); }

 private:
  int fd_;
  bool connected_ = false;
  Heard heard_;
};

constexpr std::chrono::milliseconds kPatience{10'000};  // far beyond any limit under test

TEST(HttpServer, SilentSlowAndIdleConnectionsAreClosed) {
  using namespace std::chrono_literals;
  auto server = start({.header_limit = 150ms, .body_time_limit = 300ms, .idle_limit = 300ms});
  const auto port = server->port();
  struct Case {
    std::string name;
    std::string sent;
    std::string_view answered;  // the start of what comes back before the close
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {
      {"silent", "", "", 150ms},
      {"header cut short", "GET /slow HTTP/1.1\r\nHost: t\r\n", "", 150ms},
      {"idle after an answer", "GET /one HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200", 300ms},
      {"body that never comes", "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", "HTTP/1.1 408", 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    Client client(port);
    ASSERT_TRUE(client.connected());
    if (!c.sent.empty()) {
      ASSERT_TRUE(client.send(c.sent));
    }
    const auto heard = client.until_closed(kPatience);
    EXPECT_TRUE(heard.closed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.at_least);
    EXPECT_TRUE(heard.bytes.starts_with(c.answered)) << heard.bytes;
    if (c.answered.empty()) {
      EXPECT_EQ(heard.bytes, "");
    }
  }

  // A kept-alive connection whose next request comes within the idle limit is served again.
  Client client(port);
  for (const char* target : {"/one", "/two"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(client.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto heard = client.read_until(std::string("GET ") + target + " 0", kPatience);
    EXPECT_FALSE(heard.closed);
  }
  EXPECT_TRUE(client.until_closed(kPatience).closed);
}

// The first of `clients` that the server closes within `limit`; -1 when none is.
int first_closed(const std::vector<std::unique_ptr<Client>>& clients, std::chrono::milliseconds limit) {
  std::vector<pollfd> fds;
  for (const auto& c : clients) fds.push_back(pollfd{c->fd(), POLLIN, 0});
  if (::poll(fds.data(), fds.size(), static_cast<int>(limit.count())) <= 0) return -1;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents != 0 && clients[i]->until_closed(std::chrono::milliseconds(0)).closed) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The first of `clients` that has heard from the server (bytes or a close) within `limit`; -1 when none has.
int first_heard(const std::vector<std::unique_ptr<Client>>& clients, std::chrono::milliseconds limit) {
  std::vector<pollfd> fds;
  for (const auto& c : clients) fds.push_back(pollfd{c->fd(), POLLIN, 0});
  if (::poll(fds.data(), fds.size(), static_cast<int>(limit.count())) <= 0) return -1;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents != 0) return static_cast<int>(i);
  }
  return -1;
}

TEST(HttpServer, OverTheCapTheConnectionWaitingLongestMakesRoom) {
  auto server = start({.max_connections = 3});
  const auto port = server->port();
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<Client>(port));

  // A fourth connection is served at once, and one silent connection is closed for it.
  Client fourth(port);
  ASSERT_TRUE(fourth.send("GET /fourth HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_FALSE(fourth.read_until("GET /fourth 0", kPatience).closed);
  const int closed = first_closed(silent, kPatience);
  ASSERT_GE(closed, 0);
  silent.erase(silent.begin() + closed);
  EXPECT_EQ(first_closed(silent, std::chrono::milliseconds(0)), -1) << "only one made room";
}

TEST(HttpServer, WhileEveryConnectionIsBusyTheNextWaitsItsTurn) {
  std::promise<void> started_a;
  std::promise<void> started_b;
  runtime::Notify release_a;
  runtime::Notify release_b;
  auto server = start({.max_connections = 1, .handler = [&](ServerRequest r) -> asio::awaitable<ServerResponse> {
                         if (r.target == "/a") {
                           started_a.set_value();
                           co_await release_a.wait_for(std::chrono::seconds(30));
                         } else if (r.target == "/b") {
                           started_b.set_value();
                           co_await release_b.wait_for(std::chrono::seconds(30));
                         }
                         co_return http_server::text(200, r.target);
                       }});
  const auto port = server->port();
  Client a(port);
  ASSERT_TRUE(a.send("GET /a HTTP/1.1\r\nHost: t\r\n\r\n"));
  started_a.get_future().wait();
  Client b(port);  // one over the cap, still accepted
  ASSERT_TRUE(b.send("GET /b HTTP/1.1\r\nHost: t\r\n\r\n"));
  started_b.get_future().wait();
  Client c(port);  // waits until a connection makes room
  ASSERT_TRUE(c.send("GET /c HTTP/1.1\r\nHost: t\r\n\r\n"));

  // /a is answered, then waits for a request: it is closed to make room for /c.
  release_a.notify();
  const auto heard_a = a.until_closed(kPatience);
  EXPECT_TRUE(heard_a.closed);
  EXPECT_TRUE(heard_a.bytes.ends_with("\r\n\r\n/a")) << heard_a.bytes;
  EXPECT_FALSE(c.read_until("\r\n\r\n/c", kPatience).closed);
  release_b.notify();
  EXPECT_FALSE(b.read_until("\r\n\r\n/b", kPatience).closed);
}

TEST(HttpServer, ABodyMustArriveWithinItsTimeLimit) {
  using namespace std::chrono_literals;
  // Only the body's own limit can close the connection within the test's patience.
  auto server = start({.header_limit = 10min, .body_time_limit = 200ms, .idle_limit = 10min});
  // The client is told, whether it waits or goes on sending too slowly, and whether it asked for a go-ahead.
  struct Case {
    std::string name;
    std::string sent;
    std::string_view more;  // sent after the go-ahead, or after the first byte of the answer
  };
  const Case cases[] = {
      {"waiting", "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", ""},
      {"still sending", "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\nabc", "more"},
      {"after a go-ahead", "POST /b HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server->port());
    ASSERT_TRUE(client.send(c.sent));
    if (!c.more.empty()) {
      client.read_until("HTTP/1.1 ", kPatience);
      client.send(c.more);  // may meet the server's close: only what it said counts
    }
    const auto heard = client.until_closed(kPatience);
    EXPECT_TRUE(heard.closed);
    const auto answer = heard.bytes.substr(std::min(heard.bytes.find("HTTP/1.1 4"), heard.bytes.size()));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408")) << heard.bytes;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << heard.bytes;
  }
}

// Over the cap, silent connections make room before those whose requests are on their way, and those
// before busy ones; none of the limits is reached during the test.
TEST(HttpServer, OverTheCapSilentConnectionsGoBeforeRequestsOnTheirWay) {
  using namespace std::chrono_literals;
  auto server = start({.header_limit = 10min,
                       .body_time_limit = 10min,
                       .idle_limit = 10min,
                       .max_connections = 4,
                       .first_bytes_grace = 0s});  // the silent ones count as silent at once
  const auto port = server->port();
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(std::make_unique<Client>(port));
  // Newer than those two: a header cut short, and a body of which a part has come.
  Client header(port);
  ASSERT_TRUE(header.send("GET /header HTTP/1.1\r\nHost: t\r\n"));
  Client body(port);
  ASSERT_TRUE(body.send("POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nab"));
  // Four more silent ones: each makes room by closing the oldest silent one.
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(silent[static_cast<std::size_t>(i)]->until_closed(kPatience).closed) << i;
  }
  ASSERT_TRUE(header.send("\r\n"));
  EXPECT_FALSE(header.read_until("GET /header 0", kPatience).closed);
  ASSERT_TRUE(body.send("cd"));
  EXPECT_FALSE(body.read_until("POST /body 4", kPatience).closed);

  // With nobody silent left, requests on their way cannot hold every place: the one on its way longest
  // makes room.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(slow.back()->send("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  }
  // The newcomer writes only once room is made: answered before, it would itself be idle, and so the first
  // to go.
  Client next(port);
  // The one closed (which of them depends on the order the server read them in) is told to come back
  // rather than reset.
  const int cut = first_heard(slow, kPatience);
  ASSERT_GE(cut, 0);
  const Client::Heard told = slow[static_cast<std::size_t>(cut)]->until_closed(kPatience);
  EXPECT_TRUE(told.closed);
  EXPECT_TRUE(told.bytes.starts_with("HTTP/1.1 503")) << told.bytes;
  EXPECT_NE(told.bytes.find("Retry-After: 1\r\n"), std::string::npos) << told.bytes;
  ASSERT_TRUE(next.send("GET /next HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_FALSE(next.read_until("GET /next 0", kPatience).closed);
}

// At the cap, a client that has connected but whose request has not come yet is never closed while a stalled
// request can make room, however many rounds pass; each stalled one that makes room is told to come back,
// and the client's request is answered. Only the cap can close a connection during the test.
TEST(HttpServer, AtTheCapAJustConnectedClientOutlastsStalledRequests) {
  using namespace std::chrono_literals;
  constexpr std::size_t kCap = 4;
  auto server = start({.header_limit = 10min,
                       .body_time_limit = 10min,
                       .idle_limit = 10min,
                       .max_connections = kCap,
                       .first_bytes_grace = 10min});
  const auto port = server->port();
  std::vector<std::unique_ptr<Client>> stalled;
  const auto add_stalled = [&] {
    stalled.push_back(std::make_unique<Client>(port));
    return stalled.back()->send("POST /stalled HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
  };
  // Waits until one of the stalled connections is closed; it must have been told to come back.
  const auto one_stalled_told_to_come_back = [&] {
    const int i = first_heard(stalled, kPatience);
    if (i < 0) return false;
    const Client::Heard heard = stalled[static_cast<std::size_t>(i)]->until_closed(kPatience);
    EXPECT_TRUE(heard.closed);
    EXPECT_TRUE(heard.bytes.starts_with("HTTP/1.1 503")) << heard.bytes;
    EXPECT_NE(heard.bytes.find("Retry-After: 1\r\n"), std::string::npos) << heard.bytes;
    stalled.erase(stalled.begin() + i);
    return true;
  };
  for (std::size_t i = 0; i < kCap; ++i) ASSERT_TRUE(add_stalled());

  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // A client connects; before its request comes, another stalled request comes: over the cap, twice.
    Client client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(add_stalled());
    ASSERT_TRUE(one_stalled_told_to_come_back());
    ASSERT_TRUE(client.send("GET /normal HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    const Client::Heard answer = client.until_closed(kPatience);
    EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 200")) << answer.bytes;
    EXPECT_TRUE(answer.bytes.ends_with("GET /normal 0")) << answer.bytes;
    // Those closed meanwhile were stalled ones, told to come back too; the rest are topped up to the cap.
    while (first_heard(stalled, 0ms) >= 0) ASSERT_TRUE(one_stalled_told_to_come_back());
    while (stalled.size() < kCap) ASSERT_TRUE(add_stalled());
  }
}

// Under a flood of stalled requests whose clients come back as soon as they are closed, a client that keeps
// its connection and sends each request right after the answer to the last loses none of them: between an
// answer and its next request, the connection is not the one closed for room. Only the cap can close a
// connection during the test.
TEST(HttpServer, UnderAFloodOfStalledRequestsAKeptConnectionLosesNoRequest) {
  using namespace std::chrono_literals;
  constexpr std::size_t kStalled = 48;
  auto server = start({.header_limit = 10min,
                       .body_time_limit = 10min,
                       .idle_limit = 10min,
                       .max_connections = 8,
                       .first_bytes_grace = 10min});
  const auto port = server->port();
  const std::string stalled_request = "POST /stalled HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc";

  // The flood: each stalled client that the server closes comes back at once; `closes` counts them.
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::condition_variable closed;
  std::uint64_t closes = 0;  // guarded by `mutex`
  std::thread flood([&] {
    std::vector<std::unique_ptr<Client>> stalled;
    const auto connect = [&] {
      auto client = std::make_unique<Client>(port);
      client->send(stalled_request);
      return client;
    };
    for (std::size_t i = 0; i < kStalled; ++i) stalled.push_back(connect());
    while (!done.load()) {
      std::vector<pollfd> fds;
      for (const auto& c : stalled) fds.push_back(pollfd{c->fd(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;  // a bound only for noticing `done`
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0 || !stalled[i]->until_closed(0ms).closed) continue;
        stalled[i] = connect();
        {
          std::lock_guard lock(mutex);
          ++closes;
        }
        closed.notify_all();
      }
    }
  });
  const auto churn = [&](std::uint64_t more) {
    std::unique_lock lock(mutex);
    const auto want = closes + more;
    return closed.wait_for(lock, kPatience, [&] { return closes >= want; });
  };
  ASSERT_TRUE(churn(kStalled));  // the flood is on

  Client client(port);
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const std::string target = "/kept" + std::to_string(i);
    ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto heard = client.read_until("GET " + target + " 0", kPatience);
    ASSERT_FALSE(heard.closed) << heard.bytes;
    ASSERT_NE(heard.bytes.find("GET " + target + " 0"), std::string::npos) << heard.bytes;
    // Connections are closed for room between the answer and the next request.
    ASSERT_TRUE(churn(3));
  }
  done.store(true);
  flood.join();
}

// A request cut by a stop is the stop it is: logged as such, and left unanswered rather than answered 500.
TEST(HttpServer, ARequestCutByAStopIsLoggedAsAStopAndNotAnswered) {
  struct Case {
    std::string name;
    std::function<void()> fail;  // what the handler does once started; empty: wait until stopped
    bool stop_server;
    std::string_view answered;
    std::size_t stopped_events;
  };
  const Case cases[] = {
      {"the server stops", {}, true, "", 1},
      {"a channel the handler waits on is cancelled",
       [] { throw boost::system::system_error(asio::experimental::error::channel_cancelled); }, false, "", 1},
      {"a wait the handler awaits is aborted",
       [] { throw boost::system::system_error(asio::error::operation_aborted); }, false, "", 1},
      {"a fault", [] { throw std::runtime_error("boom"); }, false, "HTTP/1.1 500", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    std::promise<void> started;
    auto server = start({.handler = [&](ServerRequest) -> asio::awaitable<ServerResponse> {
      started.set_value();
      if (c.fail) c.fail();
      runtime::Notify never;
      co_await never.wait_for(std::chrono::minutes(10));
      co_return http_server::text(200, "not stopped");
    }});
    Client client(server->port());
    ASSERT_TRUE(client.send("GET /held HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    started.get_future().wait();
    if (c.stop_server) server->stop();
    const auto heard = client.until_closed(kPatience);
    EXPECT_TRUE(heard.closed);
    EXPECT_TRUE(heard.bytes.starts_with(c.answered)) << heard.bytes;
    if (c.answered.empty()) {
      EXPECT_EQ(heard.bytes, "");
    }
    // A stop closes the connection before the handler's end is logged.
    if (c.stopped_events > 0) {
      EXPECT_TRUE(capture.wait_for("request_stopped", kPatience));
    }
    server.reset();
    EXPECT_EQ(capture.named("request_stopped").size(), c.stopped_events);
    EXPECT_EQ(capture.named("handler_failed").size(), 1 - c.stopped_events);
  }
}

}  // namespace
}  // namespace quorvia
