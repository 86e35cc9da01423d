#include "backend/app/dev_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/core/settings.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 2min;  // only ends a hang: far beyond any limit under test

// A TCP connection to 127.0.0.1 whose reads wait at most a given time.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  [[nodiscard]] int fd() const { return fd_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Everything until the server closes; nothing when `limit` passes first.
  std::optional<std::string> until_closed(std::chrono::milliseconds limit) {
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return bytes;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

struct Answer {
  int status = 0;
  std::string body;
  std::string head;  // the status line and the header fields
  // The value of the first header field called `name` (as the server spells it), or "".
  [[nodiscard]] std::string header(std::string_view name) const {
    const auto at = head.find("\r\n" + std::string(name) + ": ");
    if (at == std::string::npos) return "";
    const auto from = at + name.size() + 4;
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

// Sends one request that asks to close, and reads its answer.
Answer round_trip(std::uint16_t port, const std::string& request) {
  Connection conn(port);
  if (!conn.connected() || !conn.send(request)) return {};
  const auto bytes = conn.until_closed(kPatience);
  if (!bytes || bytes->size() < 12) return {};
  const auto head_end = bytes->find("\r\n\r\n");
  return Answer{std::stoi(bytes->substr(9, 3)), head_end == std::string::npos ? "" : bytes->substr(head_end + 4),
                bytes->substr(0, head_end == std::string::npos ? std::string::npos : head_end + 2)};
}

std::string request(std::string_view method, std::string_view target, std::string_view host,
                    std::string_view extra_headers = "", std::string_view body = "") {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
                    "\r\nConnection: close\r\n" + std::string(extra_headers);
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + std::string(body);
}

class DevServer : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = testing::open_local_app(dir_);
    ASSERT_TRUE(app_);
    port_ = testing::free_port();
    ASSERT_NE(port_, 0);
    auto served = dev_server::serve(app_, port_, key_, {}, {.header_limit = 200ms, .idle_limit = 500ms});
    ASSERT_TRUE(served) << served.error();
    server_ = std::move(*served);
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  [[nodiscard]] std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The header field a browser sends once it has opened the printed address.
  [[nodiscard]] std::string cookie() const { return "Cookie: " + dev_server::cookie_name(port_) + "=" + key_ + "\r\n"; }
  [[nodiscard]] std::string language() const {
    auto stored = settings::stored(*app_->state()->db);
    return stored && stored->is_object() ? stored->value("language", "") : "";
  }
  [[nodiscard]] bool onboarded() const {
    auto stored = settings::stored(*app_->state()->db);
    return stored && stored->is_object() && stored->value("onboarding_completed", false);
  }

  testing::TempDir dir_;
  std::string key_ = dev_server::new_key();
  std::shared_ptr<App> app_;
  std::uint16_t port_ = 0;
  std::unique_ptr<http_server::Server> server_;
};

TEST_F(DevServer, CrossSiteRequestsAreRefusedAndTheContentTypeIsKept) {
  // A listener the cross-site request names as its PostgreSQL server; nothing may dial it.
  const int lure = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(lure, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(lure, 4), 0);
  ASSERT_EQ(::getsockname(lure, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string dial = json::dump(Json{{"connection",
                                            {{"name", "x"},
                                             {"host", "127.0.0.1"},
                                             {"port", ntohs(address.sin_port)},
                                             {"database", "d"},
                                             {"user", "u"},
                                             {"ssl", "disable"}}}});

  // Each request carries the key, so that only its origin and content type decide.
  const std::string own = cookie() + "Origin: http://" + host() + "\r\n";
  const std::string other_site = cookie() + "Origin: https://pages.example\r\n";
  const std::string plain = cookie() + "Content-Type: text/plain\r\n";
  const std::string typed = "Content-Type: application/json\r\n";
  struct Case {
    std::string name, method, target, headers, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"another site's form post", "POST", "/api/v1/config/onboarding/complete", other_site + plain, "{}", 403},
      {"another site's post to the PostgreSQL test", "POST", "/api/v1/config/postgres/test", other_site + plain, dial,
       403},
      {"another site's JSON", "PUT", "/api/v1/config/system-settings", other_site + typed, R"({"language":"fr"})", 403},
      {"an opaque origin", "POST", "/api/v1/config/onboarding/complete", cookie() + "Origin: null\r\n", "", 403},
      {"text from no page is still not JSON", "POST", "/api/v1/config/postgres/test", plain, dial, 415},
      {"a body without a type", "POST", "/api/v1/config/postgres/test", cookie(), dial, 415},
      {"the page's own request", "PUT", "/api/v1/config/system-settings", own + typed, R"({"language":"fr"})", 200},
      {"the page's own read", "GET", "/health", own, "", 200},
      {"a lower-case method", "get", "/health", own, "", 405},
      {"a lower-case method with a body", "put", "/api/v1/config/system-settings", own + typed, "{}", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = round_trip(port_, request(c.method, c.target, host(), c.headers, c.body));
    EXPECT_EQ(answer.status, c.status) << answer.body;
  }
  EXPECT_FALSE(onboarded());
  EXPECT_LT(::accept(lure, nullptr, nullptr), 0) << "the PostgreSQL test dialled the page's host";
  ::close(lure);
  // The page served from the other name of this address is the same server.
  EXPECT_EQ(round_trip(port_, request("POST", "/api/v1/config/onboarding/complete?dev_key=" + key_,
                                      "localhost:" + std::to_string(port_),
                                      "Origin: http://localhost:" + std::to_string(port_) + "\r\n"))
                .status,
            200);
  EXPECT_TRUE(onboarded());
}

// Another account of the computer reaches 127.0.0.1 too, but never sees the key: whatever it sends
// without the key, page or route, read or change, is refused before the body is read.
TEST_F(DevServer, OnlyRequestsCarryingTheKeyAreServed) {
  const std::string typed = "Content-Type: application/json\r\n";
  const std::string name = dev_server::cookie_name(port_);
  std::string wrong = key_;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Case {
    std::string name, method, target, headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"no key", "GET", "/health", "", 401},
      {"no key, a change", "PUT", "/api/v1/config/system-settings", typed, 401},
      {"no key, an agent route", "GET", "/agent/agents", "", 401},
      {"a wrong key in the query", "PUT", "/api/v1/config/system-settings?dev_key=" + wrong, typed, 401},
      {"an empty key", "GET", "/health?dev_key=", "", 401},
      {"a prefix of the key", "GET", "/health?dev_key=" + key_.substr(0, 32), "", 401},
      {"the key under another parameter", "GET", "/health?key=" + key_, "", 401},
      {"a wrong cookie", "GET", "/health", "Cookie: " + name + "=" + wrong + "\r\n", 401},
      {"the key under another server's cookie", "GET", "/health",
       "Cookie: " + dev_server::cookie_name(port_ + 1) + "=" + key_ + "\r\n", 401},
      {"the key in the cookie", "GET", "/health", cookie(), 200},
      {"the key among other cookies", "GET", "/health", "Cookie: a=b; " + name + "=" + key_ + "; c=d\r\n", 200},
      {"the key in a second cookie field", "GET", "/health", "Cookie: a=b\r\n" + cookie(), 200},
      {"the key beside other parameters", "GET", "/api/v1/tasks?limit=5&dev_key=" + key_, "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = round_trip(
        port_, request(c.method, c.target, host(), c.headers, c.method == "PUT" ? R"({"language":"fr"})" : ""));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 401) {
      EXPECT_EQ(answer.header("Content-Type"), "application/json");
      EXPECT_TRUE(json::parse(answer.body).value().contains("detail")) << answer.body;
      EXPECT_EQ(answer.header("Set-Cookie"), "");
    }
  }
  EXPECT_EQ(language(), "");

  // A client that keeps its cookies: the key in the query sets the cookie, which alone is enough from then on.
  const Answer first = round_trip(
      port_, request("PUT", "/api/v1/config/system-settings?dev_key=" + key_, host(), typed, R"({"language":"fr"})"));
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("Set-Cookie"), name + "=" + key_ + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(language(), "fr");
  const Answer next = round_trip(
      port_, request("PUT", "/api/v1/config/system-settings", host(),
                     "Cookie: " + first.header("Set-Cookie").substr(0, name.size() + 1 + key_.size()) + "\r\n" + typed,
                     R"({"language":"ja"})"));
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(next.header("Set-Cookie"), "");
  EXPECT_EQ(language(), "ja");
}

// The printed address opens the page: the key moves into the cookie and out of the address, and the page
// files see neither it nor anything else of the key.
TEST_F(DevServer, ThePrintedAddressOpensThePageWithoutKeepingTheKey) {
  const std::uint16_t port = testing::free_port();
  auto served = dev_server::serve(app_, port, key_, [](std::string_view target) {
    return std::optional<dev_server::PageFile>(dev_server::PageFile{std::string(target), "text/plain"});
  });
  ASSERT_TRUE(served) << served.error();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string address = dev_server::address(port, key_);
  EXPECT_EQ(address, "http://" + host + "/?dev_key=" + key_);
  const std::string set_cookie = dev_server::cookie_name(port) + "=" + key_ + "; Path=/; HttpOnly; SameSite=Strict";
  const std::string cookie = "Cookie: " + dev_server::cookie_name(port) + "=" + key_ + "\r\n";
  struct Case {
    std::string name, method, target, headers;
    int status;
    std::string location, set_cookie, body;
  };
  const std::vector<Case> cases = {
      {"the printed address", "GET", address.substr(("http://" + host).size()), "", 303, "/", set_cookie, ""},
      {"a page with its own query", "GET", "/settings?tab=a&dev_key=" + key_ + "&b=1", "", 303, "/settings?tab=a&b=1",
       set_cookie, ""},
      {"a head request", "HEAD", "/?dev_key=" + key_, "", 303, "/", set_cookie, ""},
      {"the page once the cookie is set", "GET", "/", cookie, 200, "", "", "/"},
      {"a page file with a query", "GET", "/app.js?v=2", cookie, 200, "", "", "/app.js?v=2"},
      {"the page without the key", "GET", "/", "", 401, "", "", ""},
      {"a page file without the key", "GET", "/app.js", "", 401, "", "", ""},
      {"a parameter of the page's own called key", "GET", "/x?key=abc", cookie, 200, "", "", "/x?key=abc"},
      {"a route with the key is answered, not moved", "GET", "/health?dev_key=" + key_, "", 200, "", set_cookie, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = round_trip(port, request(c.method, c.target, host, c.headers));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.header("Location"), c.location);
    EXPECT_EQ(answer.header("Set-Cookie"), c.set_cookie);
    if (!c.body.empty()) EXPECT_EQ(answer.body, c.body);
  }
  (*served)->stop();
}

TEST_F(DevServer, IdleSocketsDoNotKeepOthersOut) {
  constexpr std::size_t kIdle = 1'100;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 4 * kIdle) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4 * kIdle);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  ASSERT_GE(files.rlim_cur, 2 * kIdle + 64) << "this test needs its sockets and the server's";

  // Limits no silent socket reaches during the test: the only way in for another is the room the server
  // makes by closing the socket that has waited longest.
  constexpr std::size_t kOpen = 128;
  const std::uint16_t port = testing::free_port();
  auto served =
      dev_server::serve(app_, port, key_, {}, {.header_limit = 10min, .idle_limit = 10min, .max_connections = kOpen});
  ASSERT_TRUE(served) << served.error();
  std::vector<std::unique_ptr<Connection>> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Connection>(port));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  EXPECT_EQ(round_trip(port, request("GET", "/health?dev_key=" + key_, "127.0.0.1:" + std::to_string(port))).status,
            200);
  // The oldest silent sockets were closed, without a word, to make that room: all but the newest kOpen. The
  // server closes one more for the health request unless that request was answered and gone before it
  // looked, which a busy machine may well do.
  for (std::size_t i = 0; i + kOpen < kIdle; ++i) {
    const auto heard = idle[i]->until_closed(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
    ASSERT_TRUE(heard.has_value()) << "socket " << i << " is still open";
    EXPECT_EQ(*heard, "");
  }
  (*served)->stop();
}

}  // namespace
}  // namespace quorvia
