/*
 * Drives the HTTP router in two ways: through the app's own in-process entry, which uses the real
 * route table, and through small routers a test builds from its own handlers. Both share the app's
 * state, so a request to a test's own router reaches the same usage tracker as one to the app. The
 * calls are coroutines, and `runtime::block_on` waits for each result before the test goes on.
 * Bodies are largely compared as whole texts, so the order of keys in a reply matters as much as
 * its values.
 */
#include "backend/api/routes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/channel_error.hpp>
#include <mutex>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::api {
namespace {

// `props` is the dumped JSON text, so a comparison also covers the order and the number kinds of
// the properties.
struct Event {
  std::string name;
  std::string props;
};

// An opened backend on a private data folder, with a tracker that records usage events.
class RoutesTest : public ::testing::Test {
 protected:
  // The tracker gets its properties as a `Json` value and stores them as text under the lock, the
  // same lock `events` takes to read them.
  void SetUp() override {
    app_ = testing::open_local_app(dir_);
    ASSERT_TRUE(app_);
    app_->state()->usage.set_tracker([this](std::string_view name, Json props) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), json::dump(props)});
    });
  }

  // Goes through the app and its real table. No body and an empty body are the same here, since
  // nullopt is turned into an empty text.
  Reply call(std::string method, std::string target, std::optional<std::string> body = std::nullopt) {
    return runtime::block_on(app_->request(std::move(method), std::move(target), std::move(body).value_or("")));
  }

  // Calls a given router directly, so the test decides the content type; `call` has no say in it.
  // The router must live until the call returns, which it does because `block_on` waits.
  Response call_router(const Router& router, std::string method, std::string target, std::string body = {},
                       std::string content_type = "application/json") {
    return runtime::block_on(
        router.handle(std::move(method), std::move(target), std::move(content_type), std::move(body)));
  }

  // Returns a copy made under the lock, so a test can walk the list without holding the mutex.
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Declared before the app: members are destroyed in reverse order, so the fixture lets go of its
  // app before the folder goes.
  testing::TempDir dir_;
  std::shared_ptr<App> app_;
  std::mutex mutex_;
  std::vector<Event> events_;
};

// A handler that answers which route ran and with which parameters.
Handler echo(std::string name, std::uint16_t status = 200) {
  // The name and status are captured by value because the arguments of `echo` are gone when a
  // request comes. A coroutine lambda reads its captures from the closure, not from its own frame,
  // so the router that holds the handler has to outlive the call.
  return [name, status](std::shared_ptr<State>, Request request) -> asio::awaitable<Response> {
    Json out = Json::object();
    out["handler"] = name;
    // Parameters follow "handler" in the order of the pattern, and the dump keeps it: "task_id"
    // comes before "run_id" in the expected text below.
    for (const auto& [k, v] : request.params) out[k] = v;
    if (!request.json.is_null()) out["json"] = request.json;
    co_return json_response(out, status);
  };
}

TEST_F(RoutesTest, FallbacksAnswerTheSharedErrorShape) {
  struct Case {
    std::string_view method, target;
    std::uint16_t status;
    std::string_view body;
  };
  // A path no route has is a 404, while a known path with a method it does not serve is a 405.
  // "/health/" shows that a trailing slash makes another path.
  const Case kCases[] = {
      {"GET", "/nope", 404, R"({"detail":"Not Found"})"},
      {"POST", "/api/v1/nope", 404, R"({"detail":"Not Found"})"},
      {"GET", "/health/", 404, R"({"detail":"Not Found"})"},
      {"PATCH", "/api/v1/tasks", 405, R"({"detail":"Method Not Allowed"})"},
      {"DELETE", "/api/v1/desktops/this", 405, R"({"detail":"Method Not Allowed"})"},
      {"BREW", "/api/v1/tasks", 405, R"({"detail":"Method Not Allowed"})"},
      {"GET", "no-slash", 400, R"({"detail":"Bad request: invalid uri character"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    auto reply = call(std::string(c.method), std::string(c.target));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  // A method text that is no HTTP method runs as GET, as the page's bridge sends it.
  const auto as_get = call("GET", "/api/v1/tasks");
  // BREW above is a well-formed method token, so it keeps its name and gets a 405. A token cannot
  // hold a blank, so this text is no method at all and takes the other way.
  const auto odd = call("GE T", "/api/v1/tasks");
  EXPECT_EQ(odd.status, as_get.status);
  EXPECT_EQ(odd.body, as_get.body);
  EXPECT_TRUE(events().empty()) << "neither fallback is counted";
  // The size of the app's route table: adding or removing a route means changing this number too.
  EXPECT_EQ(app_->router().size(), 87u);
}

TEST_F(RoutesTest, LiteralSegmentsWinAndParametersAreDecoded) {
  // "this" stands as a literal beside `{install_id}`, with different methods on each, so the cases
  // can tell whether the path or the method is settled first.
  Router router(app_->state(), {
                                   {"GET", "/api/v1/desktops/this", Body::none, echo("this")},
                                   {"DELETE", "/api/v1/desktops/{install_id}", Body::none, echo("forget")},
                                   {"POST", "/api/v1/desktops/{install_id}/disconnect", Body::none, echo("disconnect")},
                                   {"GET", "/api/v1/tasks/{task_id}/runs/{run_id}", Body::none, echo("run")},
                               });
  struct Case {
    std::string_view method, target;
    std::uint16_t status;
    std::string_view body;
  };
  // The path is settled first: DELETE on ".../this" finds the literal route, which has no DELETE,
  // and is a 405 although the parameter route would take it. With "/disconnect" behind it, no
  // literal route fits and "this" becomes the parameter. %20 gives a blank, the two bytes %C3%A9
  // give one "é", and "?x=1" is no part of the last parameter. An empty segment matches no
  // parameter, hence the last 404.
  const Case kCases[] = {
      {"GET", "/api/v1/desktops/this", 200, R"({"handler":"this"})"},
      {"DELETE", "/api/v1/desktops/this", 405, R"({"detail":"Method Not Allowed"})"},
      {"DELETE", "/api/v1/desktops/abc", 200, R"({"handler":"forget","install_id":"abc"})"},
      {"POST", "/api/v1/desktops/this/disconnect", 200, R"({"handler":"disconnect","install_id":"this"})"},
      {"GET", "/api/v1/tasks/a%20b/runs/%C3%A9?x=1", 200, R"({"handler":"run","task_id":"a b","run_id":"é"})"},
      {"GET", "/api/v1/tasks//runs/x", 404, R"({"detail":"Not Found"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    auto response = call_router(router, std::string(c.method), std::string(c.target));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
  // The byte FF occurs in no UTF-8 text, so the decoded parameter is refused, in plain text and
  // not in the JSON error shape.
  auto bad = call_router(router, "GET", "/api/v1/tasks/%FF/runs/x");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.content_type, "text/plain; charset=utf-8");
}

TEST_F(RoutesTest, JsonBodiesAreReadOrRefusedInPlainText) {
  Router router(app_->state(), {{"PUT", "/things/{id}", Body::json, echo("put")}});
  // 2.0 has to come back as 2.0 and not as 2: the number's kind survives reading and writing.
  auto ok = call_router(router, "PUT", "/things/1", R"({"a":[1,2.0]})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"handler":"put","id":"1","json":{"a":[1,2.0]}})");

  auto malformed = call_router(router, "PUT", "/things/1", "{nope");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.content_type, "text/plain; charset=utf-8");
  EXPECT_TRUE(malformed.body.starts_with("Failed to parse the request body as JSON")) << malformed.body;

  // With both the body and its type missing, the type decides: 415, not the 400 of a body that
  // does not parse.
  auto untyped = call_router(router, "PUT", "/things/1", "", "");
  EXPECT_EQ(untyped.status, 415);
  EXPECT_EQ(untyped.body, "Expected request with `Content-Type: application/json`");

  // Through the in-process entry: a body is sent as JSON, no body means no content type.
  auto reply = call("PUT", "/api/v1/config/system-settings", "{nope");
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(reply.body.starts_with("Failed to parse the request body as JSON"));
  EXPECT_EQ(call("PUT", "/api/v1/config/system-settings").status, 415);
}

TEST_F(RoutesTest, AHandlerThatThrowsIsAnswered500AndLogged) {
  auto throwing = [](std::function<void()> f) -> Handler {
    return [f](std::shared_ptr<State>, Request) -> asio::awaitable<Response> {
      f();
      // Never reached, but the `co_return` makes the lambda a coroutine. The exception then comes
      // while the handler is awaited, not while it is being called.
      co_return text_response(200, "not reached");
    };
  };
  // Three kinds of throw: a standard exception with a message, the type error Json raises when a
  // number is read as text, and an int, which is no `std::exception` and has no message.
  Router router(app_->state(), {
                                   {"GET", "/standard", Body::none, throwing([] { throw std::runtime_error("boom"); })},
                                   {"GET", "/json", Body::none, throwing([] { (void)Json(1).get<std::string>(); })},
                                   {"GET", "/other", Body::none, throwing([] { throw 7; })},
                                   {"GET", "/fine", Body::none, echo("fine")},
                               });
  log::Capture capture;
  for (const char* target : {"/standard", "/json", "/other"}) {
    SCOPED_TRACE(target);
    auto response = call_router(router, "GET", target);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, R"({"detail":"Something went wrong. Please try again."})");
    // The same router still answers after each failure.
    EXPECT_EQ(call_router(router, "GET", "/fine").status, 200);
  }
  // Entries stand in the order of the calls, so [0] is "/standard" and [2] is "/other"; the calls
  // to "/fine" add none.
  const auto failed = capture.named("handler_failed");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].field("error"), "boom");
  EXPECT_EQ(failed[2].field("route"), "/other");
}

TEST_F(RoutesTest, AHandlerCutByAStopIsLoggedAsAStopAndNotAnswered) {
  auto throwing = [](boost::system::error_code code) -> Handler {
    return [code](std::shared_ptr<State>, Request) -> asio::awaitable<Response> {
      throw boost::system::system_error(code);
      co_return text_response(200, "not reached");
    };
  };
  // Asio ends a cancelled channel wait with `channel_cancelled` and other cancelled waits with
  // `operation_aborted`. Both codes have to count as a stop.
  Router router(app_->state(),
                {
                    {"GET", "/chat/{name}", Body::none, throwing(asio::experimental::error::channel_cancelled)},
                    {"GET", "/tasks", Body::none, throwing(asio::error::operation_aborted)},
                });
  log::Capture capture;
  for (const char* target : {"/chat/a", "/tasks"}) {
    SCOPED_TRACE(target);
    // The exception passes through the router and out of `block_on`; no 500 is made up for a
    // request that was cut.
    EXPECT_THROW(call_router(router, "GET", target), boost::system::system_error);
  }
  EXPECT_TRUE(capture.named("handler_failed").empty());
  const auto stopped = capture.named("request_stopped");
  ASSERT_EQ(stopped.size(), 2u);
  // The log names the pattern, not the "/chat/a" that was asked for, so the parameter's value
  // stays out of it.
  EXPECT_EQ(stopped[0].field("route"), "/chat/{name}");
  EXPECT_EQ(stopped[0].level, log::Level::info);
  EXPECT_EQ(stopped[1].field("route"), "/tasks");
}

// The two quotes count towards the size: 5 gives "aaa" in its quotes. A size below 2 would wrap
// around, as the type is unsigned.
std::string json_string_of_size(std::size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; }
// About the most values a body of `size` bytes can hold: [0,0,...,0] padded with blanks, size / 2 values.
std::string dense_array_of_size(std::size_t size) {
  // For size 10 the loop runs (10 - 4) / 2 = 3 times, which makes [0,0,0,0], 9 characters, and one
  // blank fills it up to 10. Blanks after the bracket are still valid JSON. The size must be at
  // least 4, or the subtraction wraps around.
  std::string out = "[";
  for (std::size_t i = 0; i < (size - 4) / 2; ++i) out += "0,";
  out += "0]";
  return out + std::string(size - out.size(), ' ');
}

TEST_F(RoutesTest, BodyLimitsHoldExactlyAtTheirBoundaries) {
  struct Case {
    std::string_view target;
    std::size_t size;
    std::uint16_t status;
  };
  // A 422 shows that the body was read and parsed and only its content refused, since neither a
  // text nor an array is what these routes take. One byte more and it is a 413.
  const Case kCases[] = {
      {"/api/v1/config/system-settings", kDefaultBodyLimit, 422},
      {"/api/v1/config/system-settings", kDefaultBodyLimit + 1, 413},
      {"/api/v1/conversations/chat", kConversationBodyLimit, 422},  // read whole, then refused: no "messages"
      {"/api/v1/conversations/chat", kConversationBodyLimit + 1, 413},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.size));
    auto reply = call("PUT", std::string(c.target), json_string_of_size(c.size));
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 413) {
      EXPECT_TRUE(reply.body.starts_with("Failed to buffer the request body")) << reply.body;
    }
    // The same length holding as many values as it can: only the length decides, never the count.
    reply = call("PUT", std::string(c.target), dense_array_of_size(c.size));
    EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
    if (c.status == 413) {
      EXPECT_TRUE(reply.body.starts_with("Failed to buffer the request body")) << reply.body;
    }
  }
  // The limit is looked up for a target as it arrives, query included, and depends on the route it
  // matches.
  EXPECT_EQ(app_->router().body_limit("PUT", "/api/v1/conversations/x?y=1"), kConversationBodyLimit);
  EXPECT_EQ(app_->router().body_limit("PUT", "/api/v1/tasks/x"), kDefaultBodyLimit);
}

TEST_F(RoutesTest, ChangingRequestsAreCountedWithTheirPattern) {
  Router router(app_->state(), {
                                   {"POST", "/api/v1/tasks", Body::none, echo("create")},
                                   {"GET", "/api/v1/tasks", Body::none, echo("list")},
                                   {"PUT", "/api/v1/tasks/{task_id}", Body::none, echo("update", 422)},
                               });
  call_router(router, "POST", "/api/v1/tasks");
  call_router(router, "GET", "/api/v1/tasks");
  // The handler answers 422 on purpose: a refused change is still counted, with "ok" false, and
  // under the pattern, so "abc123" appears in no event.
  call_router(router, "PUT", "/api/v1/tasks/abc123");
  call_router(router, "PATCH", "/api/v1/tasks");
  call("POST", "/api/v1/tasks", "{}");  // the real table: no name, 422
  // Over HTTP methods are case-sensitive (the page's bridge upper-cases them first); a 405 is not counted.
  EXPECT_EQ(call_router(app_->router(), "post", "/api/v1/tasks", "{}").status, 405);
  // Six requests leave three events: the POST and the PUT on the test's router, and the POST on
  // the app's. The GET and the two 405s leave none.
  const auto seen = events();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].name, "App Action");
  EXPECT_EQ(seen[0].props, R"({"method":"POST","route":"/api/v1/tasks","status":200,"ok":true,"via":"app"})");
  EXPECT_EQ(seen[1].props, R"({"method":"PUT","route":"/api/v1/tasks/{task_id}","status":422,"ok":false,"via":"app"})");
  EXPECT_EQ(seen[2].props, R"({"method":"POST","route":"/api/v1/tasks","status":422,"ok":false,"via":"app"})");
}

TEST_F(RoutesTest, QueryParametersAreDecoded) {
  // A bare request is enough, as the query is decoded when it is asked for. The first of two equal
  // names wins, "+" is a blank, and a name without "=" gives an empty text, which differs from the
  // nullopt of a missing name.
  Request request;
  request.query = "a=1&name=J%C3%B6rg+B&flag&a=2";
  EXPECT_EQ(request.query_param("a"), "1");
  EXPECT_EQ(request.query_param("name"), "Jörg B");
  EXPECT_EQ(request.query_param("flag"), "");
  EXPECT_EQ(request.query_param("missing"), std::nullopt);
}

}  // namespace
}  // namespace quorvia::api
