/*
 * Checks what callers of the local MCP server receive, mostly over raw sockets and byte for byte.
 * The fixture opens an app, writes the settings, lets sync start the server and then reads the
 * chosen port from its status, in that order. Tests change settings in the database or skills
 * through the app's routes and expect the next request to follow, without another sync. Two tests
 * skip the socket and hand a request to handle, with the sign-in parts of its dependencies
 * replaced by lambdas. The flood tests hold more connections open than the server keeps, to see
 * whom it turns away.
 */
#include "backend/mcp/mcp_front.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "backend/api/mcp_state.hpp"
#include "backend/app/state.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/settings.hpp"
#include "backend/mcp/mcp_local.hpp"
#include "backend/skills/skills.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::mcp_local {
namespace {

using testing::TempDir;

// A valid request, used as the body in many refusal cases so that the fault lies in the headers or
// the path.
constexpr std::string_view kList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
constexpr std::string_view kVersionsText = "2024-11-05, 2025-03-26, 2025-06-18, 2025-11-25";

// The form of refusals made before a JSON-RPC message is accepted. Their id is the text
// "server-error", since no id of the caller's has been taken over yet.
std::string envelope(int code, std::string_view message) {
  return json::dump(
      Json{{"jsonrpc", "2.0"}, {"id", "server-error"}, {"error", Json{{"code", code}, {"message", message}}}});
}

// A backend whose local MCP server listens on a port of the system's choice.
class LocalServer : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = testing::open_local_app(dir_, {.skills_dir = dir_ / "skills"});
    ASSERT_TRUE(app_);
    set(Json{{"mcp_local_enabled", true}, {"mcp_local_port", 0}, {"mcp_local_auth", false}});
    // The state is passed as a parameter, so the coroutine holds its own reference while it is
    // suspended. sync has to finish before status can tell the address.
    const std::string local = runtime::block_on([](std::shared_ptr<State> s) -> asio::awaitable<std::string> {
      co_await s->mcp_local.sync(s);
      co_return s->mcp_local.status("").local;
    }(state()));
    ASSERT_FALSE(local.empty());
    // Takes what follows the last colon. stoi stops at the first character that is not a digit, so
    // a path after the port does no harm: ":8790/mcp" gives 8790.
    port_ = static_cast<std::uint16_t>(std::stoi(local.substr(local.rfind(':') + 1)));
  }
  void TearDown() override {
    // The server is closed while the app still exists. app_ is empty when SetUp failed to open it,
    // and googletest runs TearDown even then.
    if (app_) runtime::block_on(state()->mcp_local.aclose());
  }
  const std::shared_ptr<State>& state() { return app_->state(); }
  // A failed ASSERT here returns from this helper and not from the test, which goes on with the
  // failure recorded.
  void set(const Json& changes) { ASSERT_TRUE(settings::write(*state()->db, changes)); }

  // One request on its own connection; `head` holds the request's header lines after Host.
  testing::RawConnection::Answer exchange(std::string_view method, std::string_view target, std::string_view head,
                                          std::string_view body = "", std::string host = "") {
    if (host.empty()) host = "127.0.0.1:" + std::to_string(port_);
    testing::RawConnection conn(port_);
    // Adds Content-Length and Connection itself, so head must not repeat them, and each line in
    // head has to end in CRLF.
    conn.write(std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host + "\r\n" +
               std::string(head) + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
               std::string(body));
    auto answer = conn.read();
    // A function that returns a value cannot use ASSERT, so a missing answer is recorded and an
    // empty one returned for the caller's own checks.
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(testing::RawConnection::Answer{});
  }

  // Declared before app_ so that it is destroyed after it: the app keeps its skills under this
  // directory.
  TempDir dir_;
  std::shared_ptr<App> app_;
  std::uint16_t port_ = 0;
};

const std::string kJsonHeads = "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
// Unlike envelope, this is the answer to a message that was read but whose id cannot be used, so
// the id is null.
const std::string kInvalidRequest =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})";

TEST_F(LocalServer, RefusalsAreAnsweredWordForWord) {
  // An empty want_header checks no header, and an empty host makes exchange use the server's own
  // address.
  struct Case {
    std::string_view name, method, target;
    std::string head;
    std::string_view body;
    int status;
    std::string want_body;
    std::string_view want_header = "";
    std::string host = "";
  };
  const std::string not_found = R"({"error": "Not found"})";
  // Ids must be integers within 2^53 either way, the range in which a double holds each integer
  // exactly: 9007199254740992 is answered and 9007199254740993 refused. A null id makes the
  // message a notification, so it gets 202 and no body, as a response does. Some bodies have a
  // space after the colon and others do not, and the comparison is exact, so keep the spacing as
  // it is.
  const Case cases[] = {
      {"foreign host", "POST", "/mcp", kJsonHeads, kList, 403,
       R"({"error": "Only this computer may call this server."})", "", "evil.example.com"},
      {"origin null", "POST", "/mcp", std::string(kJsonHeads) + "Origin: null\r\n", kList, 403,
       R"({"error": "Only this computer may call this server."})"},
      // A check of the first could pass what a reader of the second would refuse.
      {"second host", "POST", "/mcp", std::string(kJsonHeads) + "Host: evil.example.com\r\n", kList, 400,
       "Repeated Host header"},
      {"second origin", "POST", "/mcp",
       std::string(kJsonHeads) + "Origin: http://127.0.0.1\r\nOrigin: https://evil.example.com\r\n", kList, 400,
       "Repeated Origin header"},
      {"foreign host, metadata", "GET", "/.well-known/oauth-protected-resource", "", "", 403,
       R"({"error": "Only this computer may call this server."})", "", "evil.example.com"},
      {"GET", "GET", "/mcp", "", "", 405, "Method Not Allowed", "Allow: POST, DELETE"},
      {"DELETE", "DELETE", "/mcp/", "", "", 405,
       envelope(-32600, "Method Not Allowed: Session termination not supported")},
      {"no content type", "POST", "/mcp", "Accept: application/json\r\n", kList, 400, "Invalid Content-Type header"},
      {"capitalised type", "POST", "/mcp", "Content-Type: Application/JSON\r\nAccept: application/json\r\n", kList, 415,
       envelope(-32600, "Unsupported Media Type: Content-Type must be application/json")},
      {"any accept", "POST", "/mcp", "Content-Type: application/json\r\nAccept: */*\r\n", kList, 406,
       envelope(-32600, "Not Acceptable: Client must accept application/json")},
      {"no accept", "POST", "/mcp", "Content-Type: application/json\r\n", kList, 406,
       envelope(-32600, "Not Acceptable: Client must accept application/json")},
      {"batch", "POST", "/mcp", kJsonHeads, "[]", 400,
       envelope(-32602, "Validation error: the body is not a JSON-RPC 2.0 request, notification or response")},
      {"params array", "POST", "/mcp", kJsonHeads, R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[]})", 400,
       envelope(-32602, "Validation error: the body is not a JSON-RPC 2.0 request, notification or response")},
      {"result not an object", "POST", "/mcp", kJsonHeads, R"({"jsonrpc":"2.0","id":7,"result":5})", 400,
       envelope(-32602, "Validation error: the body is not a JSON-RPC 2.0 request, notification or response")},
      {"version 1.0", "POST", "/mcp", kJsonHeads, R"({"jsonrpc":1.0,"id":1,"method":"ping"})", 400,
       envelope(-32602, "Validation error: the body is not a JSON-RPC 2.0 request, notification or response")},
      {"fractional id", "POST", "/mcp", kJsonHeads, R"({"jsonrpc":"2.0","id":1.5,"method":"tools/list"})", 400,
       kInvalidRequest},
      {"boolean id", "POST", "/mcp", kJsonHeads, R"({"jsonrpc":"2.0","id":true,"method":"ping"})", 400,
       kInvalidRequest},
      {"id past 2^53", "POST", "/mcp", kJsonHeads, R"({"jsonrpc":"2.0","id":9007199254740993,"method":"ping"})", 400,
       kInvalidRequest},
      {"id below -2^53", "POST", "/mcp", kJsonHeads, R"({"jsonrpc":"2.0","id":-9007199254740993,"method":"ping"})", 400,
       kInvalidRequest},
      {"id past 2^63", "POST", "/mcp", kJsonHeads, R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
       400, kInvalidRequest},
      {"array id", "POST", "/mcp", kJsonHeads, R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", 400, kInvalidRequest},
      {"id 2^53", "POST", "/mcp", kJsonHeads, R"({"jsonrpc":"2.0","id":9007199254740992,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":9007199254740992,"result":{}})"},
      {"unknown method", "POST", "/mcp", kJsonHeads, R"({"jsonrpc":"2.0","id":"u","method":"no/such"})", 200,
       R"({"jsonrpc":"2.0","id":"u","error":{"code":-32601,"message":"Method not found"}})"},
      {"null id", "POST", "/mcp", kJsonHeads, R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 202, ""},
      {"response", "POST", "/mcp", kJsonHeads, R"({"jsonrpc":"2.0","id":7,"result":{}})", 202, ""},
      {"bad version", "POST", "/mcp", std::string(kJsonHeads) + "mcp-protocol-version: 1999-01-01\r\n", kList, 400,
       envelope(-32600, "Bad Request: Unsupported protocol version: 1999-01-01. Supported versions: " +
                            std::string(kVersionsText))},
      {"bad name", "POST", "/mcp/Sales", kJsonHeads, kList, 404, not_found},
      {"nested", "POST", "/mcp/a/b", kJsonHeads, kList, 404, not_found},
      {"no such agent", "POST", "/mcp/nobody", kJsonHeads, kList, 404, not_found},
      {"metadata POST", "POST", "/.well-known/oauth-protected-resource", kJsonHeads, kList, 404, not_found},
      {"metadata of a bad path", "GET", "/.well-known/oauth-protected-resource/mcpx", "", "", 404, not_found},
      {"metadata, cloud away", "GET", "/.well-known/oauth-protected-resource/mcp/sales/", "", "", 503,
       R"({"error": "Quorvia's sign-in could not be reached to check the token."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = exchange(c.method, c.target, c.head, c.body, c.host);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.want_body);
    if (!c.want_header.empty()) {
      // The line end is part of the search, so a header with more after the expected value does
      // not match.
      EXPECT_NE(answer.head.find(std::string(c.want_header) + "\r\n"), std::string::npos);
    }
    // Of these answers, just the one that refuses a missing Content-Type comes without a
    // Content-Type of its own. Even the empty 202 answers carry one.
    const bool has_type = answer.head.find("Content-Type:") != std::string::npos;
    EXPECT_EQ(has_type, c.status != 400 || c.want_body != "Invalid Content-Type header") << answer.head;
  }
  // Guards the space after the colon in the expected text: without it the length would be 21.
  EXPECT_EQ(std::string_view(R"({"error": "Not found"})").size(), 22u);
}

TEST_F(LocalServer, RequestsReachTheBuiltInAgentOnEveryOfItsPaths) {
  // Extra slashes at the end are ignored, the agent's name may stand before or after "mcp", and
  // the query plays no part in finding the agent.
  for (std::string_view target : {"/mcp", "/mcp/", "/mcp///", "/quorvia/mcp", "/mcp/quorvia?x=1"}) {
    SCOPED_TRACE(target);
    const auto answer = exchange("POST", target, kJsonHeads, kList);
    EXPECT_EQ(answer.status, 200);
    // The agent has no skills yet, so the list of tools is empty but present.
    EXPECT_EQ(answer.body, R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})");
  }
  // "initialize" is served whatever version header it carries; the charset parameter passes.
  const auto init = exchange(
      "POST", "/mcp",
      "Content-Type: application/json; charset=utf-8\r\nAccept: application/json\r\nmcp-protocol-version: x\r\n",
      R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  EXPECT_EQ(init.status, 200);
  const Json result = json::parse(init.body).value()["result"];
  EXPECT_EQ(result["protocolVersion"], "2025-06-18");
  EXPECT_EQ(json::dump(result["serverInfo"]), R"({"name":"Quorvia","version":"3.4.5"})");
}

// What a request reads is kept between requests, yet each change made through the page's routes shows at
// the next request, and in what a chat turn of the agent is told of its skills.
TEST_F(LocalServer, ChangesThroughTheRoutesShowAtTheNextRequest) {
  // Goes to the app's own routes within the process, not through the MCP port, and keeps just the
  // status of the answer.
  const auto route = [&](std::string method, std::string target, std::string body) {
    return runtime::block_on(app_->request(std::move(method), std::move(target), std::move(body))).first;
  };
  // Returns the instructions the server gives a client, or the status as text when the request is
  // refused, so one comparison covers both outcomes.
  const auto initialize = [&] {
    const auto answer = exchange(
        "POST", "/mcp", kJsonHeads,
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    return answer.status == 200 ? json::parse(answer.body).value()["result"]["instructions"].get<std::string>()
                                : std::to_string(answer.status);
  };
  const auto listed = [&] {
    const Json answer = json::parse(exchange("POST", "/mcp", kJsonHeads, kList).body).value();
    std::vector<std::string> names;
    for (const Json& tool : answer["result"]["tools"]) names.push_back(tool["name"]);
    return names;
  };
  const Json config = {{"label", "Quorvia"}, {"skills", {"demo"}}};
  // Builds the skills section of a chat turn from the same config, so the two readers of the
  // skills can be checked side by side.
  const auto turn_section = [&] { return skills::prompt_with(state()->skills_dir, config, true).value_or("none"); };
  set(Json{{"agent_upload", Json{{"config", config}}}});
  // The config already names demo, but no such skill exists yet. A name without a skill is passed
  // over and causes no error.
  EXPECT_EQ(listed(), std::vector<std::string>{});

  ASSERT_EQ(route("POST", "/api/v1/skills", R"({"name":"demo","description":"Says hi","instructions":"Greet."})"), 201);
  EXPECT_TRUE(initialize().ends_with("- demo: Says hi")) << initialize();
  // These tools appear because the agent now has a skill. Nothing in the settings changed between
  // the two lists.
  EXPECT_EQ(listed(), (std::vector<std::string>{"load_skill", "skill_read_file"}));
  // A cache that told versions apart by file size or by a coarse modification time would miss the
  // second change, so both descriptions are checked straight after their writes.
  for (std::string_view description : {"Says ho", "Says he"}) {  // the same length, written at once
    ASSERT_EQ(route("PUT", "/api/v1/skills/demo", json::dump(Json{{"description", description}})), 200);
    EXPECT_TRUE(initialize().ends_with("- demo: " + std::string(description))) << initialize();
    EXPECT_TRUE(turn_section().ends_with("- demo: " + std::string(description))) << turn_section();
  }
  // Deletes the skill but leaves its name in the config, which must lead back to the state before
  // it was created.
  ASSERT_EQ(route("DELETE", "/api/v1/skills/demo", ""), 204);
  EXPECT_EQ(listed(), std::vector<std::string>{});
  EXPECT_EQ(turn_section(), "none");

  ASSERT_EQ(route("PUT", "/api/v1/config/system-settings", R"({"mcp_local_auth":true})"), 200);
  // initialize turns the refusal's status into text, hence the quotes.
  EXPECT_EQ(initialize(), "403");  // signed out, with sign-in asked for
  ASSERT_EQ(route("PUT", "/api/v1/config/system-settings", R"({"mcp_local_auth":false})"), 200);
  EXPECT_EQ(initialize().find("- demo"), std::string::npos);
}

TEST_F(LocalServer, AnOversizedBodyIsRefusedUnread) {
  // exchange would send a Content-Length that fits its body, so the request is written by hand: it
  // declares one byte over the limit and sends nothing after the headers.
  testing::RawConnection conn(port_);
  conn.write(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAccept: application/json\r\n"
      "Content-Length: " +
      std::to_string(kBodyLimit + 1) + "\r\n\r\n");
  const auto answer = conn.read();
  ASSERT_TRUE(answer);
  // With no body sent, the answer can rest on the declared length alone.
  EXPECT_EQ(answer->status, 413);
  EXPECT_EQ(answer->body, envelope(-32600, "Payload Too Large: the body is larger than 16 MiB"));
}

TEST_F(LocalServer, ABodyOfTooManyValuesIsAParseError) {
  // The envelope, the method, the tool's name and the arguments' object and array hold 8 values.
  const auto call = [](std::size_t items) {
    // Starts with one value and adds the rest, so items must be at least 1.
    std::string list = "0";
    for (std::size_t i = 1; i < items; ++i) list += ",0";
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"load_skill","arguments":{"rows":[)" +
           list + "]}}}";
  };
  // With the bound of 100000 this sends 99992 zeros plus the 8 values around them, exactly the
  // bound. The second call sends one zero more, which makes 100001.
  const auto at_bound = exchange("POST", "/mcp", kJsonHeads, call(kMaxBodyValues - 8));
  EXPECT_EQ(at_bound.status, 200);
  // Whether the tool call itself succeeds does not matter here. What counts is that the body was
  // parsed.
  EXPECT_EQ(at_bound.body.find("-32700"), std::string::npos) << at_bound.body.substr(0, 200);
  const auto past = exchange("POST", "/mcp", kJsonHeads, call(kMaxBodyValues - 7));
  EXPECT_EQ(past.status, 400);
  EXPECT_EQ(past.body, envelope(-32700, "Parse error: more than 100000 values"));
}

TEST_F(LocalServer, TheTokenIsCheckedBeforeTheBodyIsRead) {
  set(Json{{"mcp_local_auth", true}});
  // Written by hand because exchange sends the body along with the headers.
  testing::RawConnection conn(port_);
  // The body never comes: the refusal cannot be waiting for it.
  conn.write("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + kJsonHeads +
             "Content-Length: 100\r\n\r\n");
  const auto answer = conn.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);  // nobody is signed in here
  EXPECT_EQ(answer->body, R"({"error": "Sign in to Quorvia Desktop to use its MCP server."})");
}

TEST_F(LocalServer, SlowBodiesDoNotKeepOthersOut) {
  // More connections than the server keeps open, each in the middle of its body, as one sending a byte a
  // second is.
  std::vector<std::unique_ptr<testing::RawConnection>> slow;
  for (int i = 0; i < 130; ++i) {
    // Kept in the vector so that the connections stay open until the test ends. Letting one go
    // would free a place for the request below.
    slow.push_back(std::make_unique<testing::RawConnection>(port_));
    slow.back()->write("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + kJsonHeads +
                       "Content-Length: 1000\r\n\r\n{");
  }
  const auto start = std::chrono::steady_clock::now();
  // The connection is opened last, when the server has more than it keeps, and it still has to be
  // served.
  EXPECT_EQ(exchange("POST", "/mcp", kJsonHeads, kList).status, 200);
  // Sooner than any of the slow ones reaches the time a body may take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

// While a flood keeps more connections than the server holds stalled in their bodies, opening a new one
// for each the server closes, every normal request (a client that connects and writes at once) is
// answered, and the stalled ones that make room are told to come back.
TEST_F(LocalServer, AFloodOfStalledBodiesNeverCostsANormalRequestItsAnswer) {
  // Declares 1000 bytes and sends one, so the server is left waiting for the other 999.
  const std::string stalled = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + kJsonHeads +
                              "Content-Length: 1000\r\n\r\n{";
  // Returns a connected socket with the unfinished request sent, or -1 after closing whatever was
  // opened. Plain descriptors are used because the flooding thread has to poll them together.
  const auto open_stalled = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // MSG_NOSIGNAL turns a write to a connection the server has already closed into an error.
    // Otherwise SIGPIPE would end the test process.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, stalled.data(), stalled.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(stalled.size())) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  };
  std::atomic<bool> done{false};
  std::atomic<int> told_to_come_back{0};
  std::atomic<int> reset{0};
  // Needs no lock: the main thread fills it before the flooder starts and touches it again after
  // join, and in between it belongs to the flooder.
  std::vector<int> flood;
  for (int i = 0; i < 130; ++i) flood.push_back(open_stalled());
  // Has to come before the thread starts. Leaving the test with a thread still joinable would
  // terminate the process.
  ASSERT_EQ(std::count(flood.begin(), flood.end(), -1), 0);
  std::thread flooder([&] {
    while (!done.load()) {
      std::vector<pollfd> polled;
      // Built anew each round, because sockets are replaced as the server closes them.
      for (const int fd : flood) polled.push_back(pollfd{fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 100) <= 0) continue;  // the tick only looks at `done` again
      for (std::size_t i = 0; i < polled.size(); ++i) {
        // The server owes these requests nothing while their bodies are incomplete, so an event
        // means it has given up on the connection.
        if (polled[i].revents == 0) continue;
        // Closed by the server: what it said, then a new stalled connection in its place.
        std::string heard;
        // Reads until the server's close gives 0 or a reset gives an error. What was heard before
        // that decides which counter goes up.
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::recv(flood[i], buffer, sizeof buffer, 0)) > 0) heard.append(buffer, static_cast<std::size_t>(n));
        if (heard.starts_with("HTTP/1.1 503") && heard.find("Retry-After: 1\r\n") != std::string::npos) {
          ++told_to_come_back;
        } else {
          // Counts whatever is not a 503 with Retry-After, including a connection cut without a
          // word.
          ++reset;
        }
        ::close(flood[i]);
        // Reopened at once in the same slot, so the pressure stays at 130 connections while the
        // normal requests run.
        flood[i] = open_stalled();
        // Ends the flood if a connection cannot be opened. The slot keeps -1, which the clean-up
        // after join skips.
        if (flood[i] < 0) return;
      }
    }
  });

  constexpr int kRequests = 300;
  int answered = 0;
  for (int i = 0; i < kRequests; ++i) {
    // The requests run one after another, and each opens a new connection that has to find a place
    // among the stalled ones.
    if (exchange("POST", "/mcp", kJsonHeads, kList).status == 200) ++answered;
  }
  done.store(true);
  // Must come before the loop below, as the flooder may still be closing and replacing sockets in
  // the vector.
  flooder.join();
  for (const int fd : flood) {
    if (fd >= 0) ::close(fd);
  }
  EXPECT_EQ(answered, kRequests);
  // Shows that the server really had to make room. Without this the test could pass with no
  // pressure at all.
  EXPECT_GT(told_to_come_back.load(), 0);
  EXPECT_EQ(reset.load(), 0) << "stalled connections closed without an answer";
}

// The token check through the handler itself, with the check and the sign-in given as lambdas.
TEST_F(LocalServer, TheTokenCheckDecidesBeforeTheAgentIsLookedUp) {
  set(Json{{"mcp_local_auth", true}, {"mcp_local_forward", "https://mcp.example.com"}});
  // checked is the verdict the replaced check returns, and challenge is the expected
  // WWW-Authenticate header, empty where none may be sent.
  struct Case {
    std::string_view name;
    std::optional<std::string> subject;
    mcp_auth::Checked checked;
    std::string target, host;
    int status;
    std::string body, challenge;
  };
  const std::string local = "127.0.0.1:" + std::to_string(port_);
  const std::string meta = "http://" + local + "/.well-known/oauth-protected-resource";
  // The agent "nobody" gives 401 without a token and 404 once the token is accepted, so a caller
  // without a token cannot tell which agents exist. The challenge points to the metadata of the
  // path asked for, without its trailing slash: "/mcp/" leads to ".../mcp". It uses http for the
  // local address and https for the forwarded one. An error code is added just where a token was
  // sent and refused.
  const Case cases[] = {
      {"signed out",
       std::nullopt,
       {mcp_auth::Verdict::signed_out, ""},
       "/mcp",
       local,
       403,
       R"({"error": "Sign in to Quorvia Desktop to use its MCP server."})",
       ""},
      {"no token",
       "p1",
       {mcp_auth::Verdict::no_token, ""},
       "/mcp/",
       local,
       401,
       R"({"error":"Sign in required."})",
       "Bearer resource_metadata=\"" + meta + "/mcp\""},
      {"no token, unknown agent",
       "p1",
       {mcp_auth::Verdict::no_token, ""},
       "/mcp/nobody",
       local,
       401,
       R"({"error":"Sign in required."})",
       "Bearer resource_metadata=\"" + meta + "/mcp/nobody\""},
      {"refused",
       "p1",
       {mcp_auth::Verdict::refused, "The token has expired."},
       "/mcp",
       "mcp.example.com",
       401,
       R"({"error":"The token has expired."})",
       "Bearer error=\"invalid_token\", resource_metadata=\"https://mcp.example.com/.well-known/"
       "oauth-protected-resource/mcp\""},
      {"unreachable",
       "p1",
       {mcp_auth::Verdict::unreachable, ""},
       "/mcp",
       local,
       503,
       R"({"error": "Quorvia's sign-in could not be reached to check the token."})",
       ""},
      {"accepted, unknown agent",
       "p1",
       {mcp_auth::Verdict::accepted, ""},
       "/mcp/nobody",
       local,
       404,
       R"({"error": "Not found"})",
       ""},
      {"accepted",
       "p1",
       {mcp_auth::Verdict::accepted, ""},
       "/mcp",
       local,
       200,
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string resource_seen;
    // Starts from the real dependencies and replaces two of them, so the rest of the handler works
    // on the app's own state.
    auto deps = api::mcp::front_deps(state());
    deps.subject = [&] { return c.subject; };
    // The lambda refers to the loop's variables. That holds because block_on below does not return
    // before the handler has finished with it.
    deps.check = [&](std::optional<std::string> authorization, std::optional<std::string> subject, std::string resource,
                     std::int64_t) -> asio::awaitable<mcp_auth::Checked> {
      // The check receives the header's value whole, with its scheme, and takes the token out
      // itself.
      EXPECT_EQ(authorization, std::optional<std::string>("Bearer t"));
      resource_seen = resource;
      if (!subject) co_return mcp_auth::Checked{mcp_auth::Verdict::signed_out, ""};
      co_return c.checked;
    };
    http_server::ServerRequest request{"POST", c.target, {}, std::string(kList)};
    request.headers.add("Host", c.host);
    request.headers.add("Authorization", "Bearer t");
    request.headers.add("Content-Type", "application/json");
    request.headers.add("Accept", "application/json");
    const auto answer = runtime::block_on(handle(std::move(deps), std::move(request)));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    // A missing header is turned into empty text, so cases without a challenge check that none was
    // sent.
    EXPECT_EQ(std::string(answer.headers.get("WWW-Authenticate").value_or("")), c.challenge);
  }

  // With sign-in off, callers on this computer skip the check, and forwarded ones still need a token.
  set(Json{{"mcp_local_auth", false}});
  EXPECT_EQ(exchange("POST", "/mcp", kJsonHeads, kList).status, 200);
  // This Host is the one in mcp_local_forward, set at the top of the test, and not the local
  // address, so turning local sign-in off does not open it.
  const auto forwarded = exchange("POST", "/mcp", kJsonHeads, kList, "mcp.example.com");
  EXPECT_EQ(forwarded.status, 403);  // nobody is signed in here
}

TEST_F(LocalServer, MetadataNamesTheIssuerAndTheResource) {
  auto deps = api::mcp::front_deps(state());
  // Replaces the lookup of the issuer, which without a cloud to ask leads to the 503 seen among
  // the refusals.
  deps.issuer = []() -> asio::awaitable<std::optional<std::string>> { co_return "https://id.example.com/"; };
  // No agent called sales is set up here, and the metadata is still given: it describes the
  // address and does not look the agent up.
  http_server::ServerRequest request{"GET", "/.well-known/oauth-protected-resource/mcp/sales/", {}, ""};
  request.headers.add("Host", "localhost:9");
  const auto answer = runtime::block_on(handle(std::move(deps), std::move(request)));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.get("Cache-Control"), std::optional<std::string_view>("no-cache"));
  // The resource is built from the request's Host, port included, and loses its trailing slash.
  // The issuer keeps its own, as clients compare that text exactly.
  EXPECT_EQ(answer.body,
            R"({"resource":"http://localhost:9/mcp/sales","resource_name":"Quorvia","authorization_servers":)"
            R"(["https://id.example.com/"],"scopes_supported":["openid","profile","email","offline_access"],)"
            R"("bearer_methods_supported":["header"]})");
}

// A control character may not stand in a header value, so the whole resource_metadata part is left
// out and the scheme remains.
TEST(Refused, AChallengeWithAControlCharacterIsBare) {
  const auto answer = refused({mcp_auth::Verdict::no_token, ""}, "http://x/\x01");
  EXPECT_EQ(answer.headers.get("WWW-Authenticate"), std::optional<std::string_view>("Bearer"));
}

}  // namespace
}  // namespace quorvia::mcp_local
