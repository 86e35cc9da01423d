#include "backend/api/routes.hpp"

#include <algorithm>
#include <map>

#include "backend/app/state.hpp"
#include "backend/common/log.hpp"
#include "backend/common/memory.hpp"
#include "backend/common/text.hpp"

namespace quorvia::api {
namespace {

constexpr std::string_view kModule = "quorvia::api::routes";

bool is_tchar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_method(std::string_view method) {
  return !method.empty() && std::all_of(method.begin(), method.end(), is_tchar);
}

// A request target the table accepts: origin form, printable ASCII without blanks or a fragment.
bool valid_target(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '#';
  });
}

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 1;  // skip the leading "/"
  for (;;) {
    const auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool is_json_content_type(std::string_view content_type) {
  auto essence = content_type.substr(0, content_type.find(';'));
  while (!essence.empty() && essence.back() == ' ') essence.remove_suffix(1);
  const std::string lower = text::ascii_lower(essence);
  return lower == "application/json" || (lower.starts_with("application/") && lower.ends_with("+json"));
}

// The page's own bodies are bounded by their route's byte limit alone. A text of n bytes holds at most
// (n + 1) / 2 values (one character each and a comma between), so this count is never met by a body within
// the limit; it only keeps the reader's count from refusing what the byte limit accepts.
json::Limits body_limits(std::size_t bytes) { return {.max_values = bytes / 2 + 1}; }

// A JSON body up to this long is read where the request runs; a longer one on the blocking pool, so that the
// io thread goes on serving other requests meanwhile.
constexpr std::size_t kParseInPlace = 64 * 1024;

bool takes_json(const Route& route, const Request& request) {
  return route.body == Body::json || (route.body == Body::optional_json && !request.content_type.empty());
}

// Checks what the route needs from the request before its body is read (its path parameters decoded in
// place, a JSON body's type and size); the table's own rejection, plain text, when the request does not give it.
std::optional<Response> check_request(const Route& route, Request& request) {
  for (auto& [name, value] : request.params) {
    auto decoded = text::percent_decode(value, false);
    if (!text::valid_utf8(decoded)) {
      return text_response(400, "Invalid URL: Cannot parse `" + value + "` to a `String`");
    }
    value = std::move(decoded);
  }
  if (takes_json(route, request)) {
    if (!is_json_content_type(request.content_type)) {
      return text_response(415, "Expected request with `Content-Type: application/json`");
    }
    if (request.body.size() > route.body_limit) {
      return text_response(413, "Failed to buffer the request body: length limit exceeded");
    }
  }
  return std::nullopt;
}

// Reads the JSON body that `check_request` let through into `request.json`; the rejection of one that is
// not JSON.
std::optional<Response> read_json(const Route& route, Request& request) {
  auto parsed = json::read(request.body, {}, body_limits(route.body_limit));
  if (!parsed) return text_response(400, "Failed to parse the request body as JSON: " + parsed.error().detail);
  request.json = std::move(*parsed);
  return std::nullopt;
}

// The table's answer to a request it refused before any route took it, made once for each refusal.
Response refusal(Router::Lined::Refusal why) {
  using enum Router::Lined::Refusal;
  static const Response kBadMethod = error_response(ApiError::make(400, "Bad request: invalid HTTP method"));
  static const Response kNotFound = error_response(ApiError::make(404, "Not Found"));
  static const Response kNotAllowed = error_response(ApiError::make(405, "Method Not Allowed"));
  static const Response kBadTarget = error_response(ApiError::make(400, "Bad request: invalid uri character"));
  switch (why) {
    case bad_method:
      return kBadMethod;
    case not_found:
      return kNotFound;
    case not_allowed:
      return kNotAllowed;
    case bad_target:
    case none:
      break;
  }
  return kBadTarget;
}

// Owns the lined-up request while it runs, for callers that hand the awaitable on.
asio::awaitable<Response> run_owned(const Router& router, Router::Lined lined) { co_return co_await router.run(lined); }

}  // namespace

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::string pattern;              // set where a route ends
  std::vector<std::size_t> routes;  // indexes into routes_, one per method
};

const std::string& Request::param(std::string_view name) const {
  static const std::string kEmpty;
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return kEmpty;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    const auto key = text::percent_decode(pair.substr(0, eq), true);
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : text::percent_decode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

Response json_response(const Json& body, std::uint16_t status) {
  return Response{status, "application/json", json::dump(body)};
}

Response error_response(const ApiError& error) { return Response{error.status, "application/json", error.body()}; }

Response text_response(std::uint16_t status, std::string text) {
  return Response{status, "text/plain; charset=utf-8", std::move(text)};
}

Response respond(std::expected<Json, ApiError> result) {
  if (!result) return error_response(result.error());
  return json_response(*result);
}

Response shape_error(std::string_view reason) {
  return text_response(422, "Failed to deserialize the JSON body into the target type: " + std::string(reason));
}

std::string_view kind_of(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number_integer()) return "integer";
  if (value.is_number()) return "floating point";
  if (value.is_string()) return "string";
  if (value.is_array()) return "sequence";
  return "map";
}

bool repeated_at_top(std::string_view body, std::string_view key) {
  bool repeated = false;
  (void)json::read(
      body,
      [&repeated, key](std::size_t level, std::string_view name) {
        if (level == 1 && name == key) repeated = true;
      },
      body_limits(body.size()));
  return repeated;
}

bool is_changing(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH";
}

Handler unavailable() {
  return [](std::shared_ptr<State>, Request) -> asio::awaitable<Response> {
    co_return error_response(ApiError::make(501, "This part of Quorvia is not available in this build."));
  };
}

Router::Router(std::shared_ptr<State> state, std::vector<Route> routes)
    : state_(std::move(state)), routes_(std::move(routes)), root_(std::make_unique<Node>()) {
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    Node* node = root_.get();
    for (auto segment : segments(routes_[i].pattern)) {
      if (segment.size() > 2 && segment.front() == '{' && segment.back() == '}') {
        if (!node->param) {
          node->param = std::make_unique<Node>();
          node->param->param_name = std::string(segment.substr(1, segment.size() - 2));
        }
        node = node->param.get();
      } else {
        auto& child = node->literal[std::string(segment)];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
      }
    }
    node->pattern = std::string(routes_[i].pattern);
    node->routes.push_back(i);
  }
}

Router::~Router() = default;

namespace {

// The next segment of `rest` (a path without its leading "/"), and what follows it.
struct Split {
  std::string_view segment;
  std::string_view rest;
  bool last = false;
};

Split split(std::string_view rest) {
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {rest, {}, true};
  return {rest.substr(0, slash), rest.substr(slash + 1), false};
}

}  // namespace

// Depth-first: a literal segment wins over a parameter at the same place; the parameter is tried when the
// literal branch leads nowhere.
const Router::Node* Router::match(std::string_view path, Params& params) const {
  struct Walk {
    Params& params;
    const Node* operator()(const Node& node, std::string_view rest, bool done) const {
      if (done) return node.routes.empty() ? nullptr : &node;
      const auto [segment, next, last] = split(rest);
      if (auto it = node.literal.find(segment); it != node.literal.end()) {
        if (const Node* found = (*this)(*it->second, next, last)) return found;
      }
      if (node.param && !segment.empty()) {
        params.emplace_back(node.param->param_name, std::string(segment));
        if (const Node* found = (*this)(*node.param, next, last)) return found;
        params.pop_back();
      }
      return nullptr;
    }
  };
  return Walk{params}(*root_, path.empty() ? path : path.substr(1), false);
}

const Route* Router::route_for(const Node& node, std::string_view method) const {
  for (auto index : node.routes) {
    if (routes_[index].method == method) return &routes_[index];
  }
  return nullptr;
}

std::size_t Router::body_limit(std::string_view method, std::string_view target) const {
  Params params;
  if (const Node* node = match(target.substr(0, target.find('?')), params)) {
    if (const Route* route = route_for(*node, method)) return route->body_limit;
  }
  return kDefaultBodyLimit;
}

Router::Lined::~Lined() = default;

Router::Lined Router::line_up(std::string method, std::string target, std::string content_type,
                              std::string body) const {
  Lined lined;
  if (!valid_method(method)) {
    lined.refused = Lined::Refusal::bad_method;
    return lined;
  }
  Request& request = lined.request;
  request.method = std::move(method);
  if (!valid_target(target)) {
    lined.refused = Lined::Refusal::bad_target;
    return lined;
  }
  const auto question = target.find('?');
  if (question != std::string::npos) request.query = target.substr(question + 1);
  target.resize(std::min(question, target.size()));
  request.path = std::move(target);

  const Node* node = match(request.path, request.params);
  if (node == nullptr) {
    lined.refused = Lined::Refusal::not_found;
    return lined;
  }
  lined.route = route_for(*node, request.method);
  if (lined.route == nullptr) {
    lined.refused = Lined::Refusal::not_allowed;
    return lined;
  }
  if (!lined.route->in_turn_by.empty()) {
    std::string line(lined.route->pattern);
    for (const auto& [name, raw] : request.params) {
      if (name == lined.route->in_turn_by) line += "\n" + text::percent_decode(raw, false);
    }
    lined.turn = turns_.take(std::move(line));
  }
  request.content_type = std::move(content_type);
  request.body = std::move(body);
  return lined;
}

asio::awaitable<Response> Router::run(Lined& lined) const {
  const memory::Busy busy;  // the heap is trimmed once requests have stopped for a while
  if (lined.refused != Lined::Refusal::none) co_return refusal(lined.refused);
  const Route& route = *lined.route;
  if (!route.in_turn_by.empty()) co_await lined.turn.wait();
  Response response;
  std::optional<Response> rejected = check_request(route, lined.request);
  if (!rejected && takes_json(route, lined.request)) {
    if (lined.request.body.size() > kParseInPlace) {
      auto read = [&] { return read_json(route, lined.request); };
      rejected = co_await runtime::blocking(read);
    } else {
      rejected = read_json(route, lined.request);
    }
  }
  if (rejected) {
    response = std::move(*rejected);
  } else {
    std::optional<std::string> failure;
    std::exception_ptr stopped;
    try {
      // Made apart from the wait, so that the call's temporaries stay out of this coroutine's frame.
      auto handled = route.handler(state_, std::move(lined.request));
      response = co_await std::move(handled);
    } catch (const std::exception& e) {
      if (runtime::is_stop(e)) {
        stopped = std::current_exception();
      } else {
        failure = e.what();
      }
    } catch (...) {
      failure = "unknown exception";
    }
    if (stopped) {
      // Cut by a stop (the program quitting, the server closing the connection): there is nobody to
      // answer, and nothing went wrong. The stop goes on to the caller, which is being stopped too.
      log::event(log::Level::info, kModule, "request_stopped", {{"route", route.pattern}});
      std::rethrow_exception(stopped);
    }
    if (failure) {
      log::event(log::Level::error, kModule, "handler_failed", {{"route", route.pattern}, {"error", *failure}});
      response = error_response(ApiError::make(500, "Something went wrong. Please try again."));
    }
  }
  lined.turn = {};

  // Usage: changing requests that reached a route, whatever their answer except 405.
  if (is_changing(route.method) && response.status != 405) {
    Json props = Json::object();
    props["method"] = std::string(route.method);
    props["route"] = std::string(route.pattern);
    props["status"] = response.status;
    props["ok"] = response.status >= 200 && response.status <= 299;
    props["via"] = "app";
    state_->usage.track("App Action", std::move(props));
  }
  co_return response;
}

// Not a coroutine: the request takes its place in line during this call (see `line_up`).
asio::awaitable<Response> Router::handle(std::string method, std::string target, std::string content_type,
                                         std::string body) const {
  return run_owned(*this, line_up(std::move(method), std::move(target), std::move(content_type), std::move(body)));
}

}  // namespace quorvia::api
