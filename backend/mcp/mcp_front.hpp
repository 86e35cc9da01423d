#pragma once
// The one handler of the local MCP server: a stateless form of MCP's streamable HTTP transport. Each POST
// carries one JSON-RPC 2.0 message and is answered with one JSON body; there are no sessions, no event
// streams and no batches. Before a message reaches the methods, the handler checks the caller (Host and
// Origin), serves the protected-resource metadata, maps the path to an agent, checks the sign-in token
// when asked to, and checks the method, the content headers, the JSON-RPC shape and the protocol version.
// Every answer, each refusal included, is made here; the texts and codes are what MCP clients see.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/common/async.hpp"
#include "backend/common/json.hpp"
#include "backend/mcp/mcp_auth.hpp"
#include "backend/mcp/mcp_methods.hpp"
#include "backend/net/http_server.hpp"

namespace quorvia::mcp_local {

// The largest request body read; a larger one is answered 413 unread (see `too_large`).
inline constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;
// The most JSON values a request body may hold. A request names one method with its parameters, a tool
// call's arguments at most, which come nowhere near this; a body past it is a parse error.
inline constexpr std::size_t kMaxBodyValues = 100'000;

// What the handler needs of the rest of the program. The pointers in `methods` outlive every request.
struct FrontDeps {
  MethodDeps methods;
  // The signed-in account's subject, nothing when nobody is signed in.
  std::function<std::optional<std::string>()> subject;
  // The token check: Authorization header value, subject, resource address, now (seconds since 1970).
  std::function<asio::awaitable<mcp_auth::Checked>(std::optional<std::string>, std::optional<std::string>, std::string,
                                                   std::int64_t)>
      check;
  // The sign-in service's issuer, nothing when it cannot be learned.
  std::function<asio::awaitable<std::optional<std::string>>()> issuer;
};

// Answers one request; never fails. `screen`, then `handle_screened`.
asio::awaitable<http_server::ServerResponse> handle(FrontDeps deps, http_server::ServerRequest request);
// The checks that need only the request's head, run before its body is read: Host and Origin, the
// protected-resource metadata (answered here), the path, and the token. The answer when one of them
// decides the request; nothing when it goes on to `handle_screened`.
asio::awaitable<std::optional<http_server::ServerResponse>> screen(FrontDeps deps, http_server::ServerRequest head);
// The rest of `handle`, for a request that `screen` let through.
asio::awaitable<http_server::ServerResponse> handle_screened(FrontDeps deps, http_server::ServerRequest request);

// A response with `status`, a Content-Type when given, and `body`.
[[nodiscard]] http_server::ServerResponse respond(std::uint16_t status, std::optional<std::string_view> content_type,
                                                  std::string body);
// 202 with Content-Type "application/json" and an empty body.
[[nodiscard]] http_server::ServerResponse respond_accepted();
// `status` with the compact JSON text of `value`.
[[nodiscard]] http_server::ServerResponse json_response(std::uint16_t status, const Json& value);
// {"jsonrpc": "2.0", "id": "server-error", "error": {"code", "message"}} with `status`.
[[nodiscard]] http_server::ServerResponse server_error(std::uint16_t status, std::int64_t code,
                                                       std::string_view message);
// The answer to a body over `kBodyLimit`: 413 with the server-error envelope.
[[nodiscard]] http_server::ServerResponse too_large();
// The response to a token check that did not accept; `metadata` is the metadata address to advertise.
[[nodiscard]] http_server::ServerResponse refused(const mcp_auth::Checked& answer, std::string_view metadata);

// The agent a path names: "/mcp" the built-in agent, "/mcp/<name>" and "/<name>/mcp" that agent (trailing
// "/" ignored); nothing for any other path or a name that is not a valid agent name.
[[nodiscard]] std::optional<std::string> agent_of_path(std::string_view path);

// The largest integer id, in magnitude, that a request may carry: JSON-RPC peers commonly hold numbers as
// doubles, which keep integers exact only up to here.
inline constexpr std::int64_t kIdMagnitude = std::int64_t{1} << 53;

// One JSON-RPC message as the server sees it.
struct Message {
  // `other`: a notification or a response. `bad_id`: a request whose id is neither a string, an integer of
  // at most `kIdMagnitude` in magnitude, nor null; it is answered -32600 "Invalid Request" with id null.
  enum class Kind { request, other, bad_id, invalid };
  Kind kind = Kind::invalid;
  std::string method;
  Json id;      // a string or an integer
  Json params;  // the object sent, or null
};
// Reads a parsed body; never fails (anything that is not a message is `invalid`). Safe on any JSON value.
[[nodiscard]] Message classify(const Json& value);

}  // namespace quorvia::mcp_local
