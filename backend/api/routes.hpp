#pragma once
// The in-process HTTP route table: method plus path pattern with `{name}` segments, the usage-counting
// middleware around every matched route, per-route body limits, and the 404/405 fallbacks. The page's
// bridge, the developer tool and the tests all enter through `Router::handle`.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/api/error.hpp"
#include "backend/common/async.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/turns.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::api {

inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;        // 2 MiB
inline constexpr std::size_t kConversationBodyLimit = 16 * 1024 * 1024;  // 16 MiB

struct Request {
  std::string method;  // upper case
  std::string path;    // without the query
  std::string query;   // raw query string, without "?"
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> params;  // path parameters, percent-decoded
  Json json;                                                // the parsed body on routes that take JSON

  [[nodiscard]] const std::string& param(std::string_view name) const;  // "" when absent
  // A query parameter, percent-decoded ("+" is a blank); nothing when absent.
  [[nodiscard]] std::optional<std::string> query_param(std::string_view name) const;
};

struct Response {
  std::uint16_t status = 200;
  std::string content_type = "application/json";
  std::string body;
};

[[nodiscard]] Response json_response(const Json& body, std::uint16_t status = 200);
[[nodiscard]] Response error_response(const ApiError& error);
// A plain-text rejection of a request the table could not read (bad JSON, wrong shape, bad query).
[[nodiscard]] Response text_response(std::uint16_t status, std::string text);
// The answer of a handler that returns a JSON document or an ApiError.
[[nodiscard]] Response respond(std::expected<Json, ApiError> result);
// 422 for a JSON body of the wrong shape, worded as the table's own rejection.
[[nodiscard]] Response shape_error(std::string_view reason);
// The name those rejections give a JSON value's type: "null", "boolean", "integer", "floating point",
// "string", "sequence" or "map".
[[nodiscard]] std::string_view kind_of(const Json& value);
// Whether `key` is written more than once as a member of the top-level object of the JSON text `body`; the
// parsed value keeps only one of them, so a key given twice is found here.
[[nodiscard]] bool repeated_at_top(std::string_view body, std::string_view key);

using Handler = std::function<asio::awaitable<Response>(std::shared_ptr<State>, Request)>;

// A handler written as a plain function of the state and the request.
template <typename F>
Handler sync_handler(F f) {
  return [f = std::move(f)](std::shared_ptr<State> state, Request request) -> asio::awaitable<Response> {
    co_return respond(f(*state, request));
  };
}

// `optional_json`: a JSON body when the request names a content type, else no body at all.
enum class Body { none, json, optional_json };

struct Route {
  std::string_view method;
  std::string_view pattern;
  Body body = Body::none;
  Handler handler;
  std::size_t body_limit = kDefaultBodyLimit;
  // A path parameter that orders requests: those of the routes of this pattern that name it run one at a
  // time per value of it, in the order they reached `Router::handle`. Empty: requests run side by side.
  std::string_view in_turn_by = {};
};

class Router {
 public:
  Router(std::shared_ptr<State> state, std::vector<Route> routes);
  ~Router();

  // A request as `line_up` left it: matched, and in line when its route orders requests, or refused by the
  // table (a bad method or target, 404, 405).
  class Lined {
   public:
    enum class Refusal : std::uint8_t { none, bad_method, bad_target, not_found, not_allowed };
    Lined(Lined&&) noexcept = default;
    Lined& operator=(Lined&&) noexcept = default;
    ~Lined();

   private:
    friend class Router;
    Lined() = default;
    Refusal refused = Refusal::none;  // why the table refused the request; none when `route` takes it
    const Route* route = nullptr;
    Request request;  // its parameters raw, as matched, until the run decodes them
    runtime::Turns::Turn turn;
  };

  // The part of `handle` that happens during the call: the request is checked and matched, and lined up
  // when its route orders requests, so that the order of the calls is the order of arrival. Does not wait.
  [[nodiscard]] Lined line_up(std::string method, std::string target, std::string content_type, std::string body) const;
  // The rest: body limit and JSON extraction, the handler, and the usage middleware. Every outcome is a
  // response (a handler that throws is answered 500), except a stop: a handler cut by one (see
  // `runtime::is_stop`) is logged as `request_stopped` and its exception passes on unanswered. Takes `lined` by
  // reference, to keep the coroutine's frame small: await it at once, from the frame that owns `lined`.
  asio::awaitable<Response> run(Lined& lined) const;

  // `run(line_up(...))`: one request through the table.
  asio::awaitable<Response> handle(std::string method, std::string target, std::string content_type,
                                   std::string body) const;

  // The body limit that applies to `method` and `target` (for servers that must not buffer more).
  [[nodiscard]] std::size_t body_limit(std::string_view method, std::string_view target) const;

  [[nodiscard]] std::size_t size() const { return routes_.size(); }

 private:
  struct Node;
  using Params = std::vector<std::pair<std::string, std::string>>;
  // The node where `path` ends, with the parameters met on the way in `params`; null when none.
  [[nodiscard]] const Node* match(std::string_view path, Params& params) const;
  [[nodiscard]] const Route* route_for(const Node& node, std::string_view method) const;

  std::shared_ptr<State> state_;
  std::vector<Route> routes_;
  std::unique_ptr<Node> root_;
  mutable runtime::Turns turns_;
};

// The whole table of the backend, bound to `state`.
[[nodiscard]] std::unique_ptr<Router> router(std::shared_ptr<State> state);

// The handler of a route whose domain is not part of this build yet.
[[nodiscard]] Handler unavailable();

// Whether `method` counts as a changing request ("App Action").
[[nodiscard]] bool is_changing(std::string_view method);

}  // namespace quorvia::api
