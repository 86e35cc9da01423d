#pragma once
// The JSON-RPC methods of the local MCP server, for one request that the HTTP front accepted for one
// agent. The server offers tools only: prompts and resources are empty lists, and tasks, completions and
// subscriptions are not supported.
#include <expected>
#include <string>
#include <string_view>

#include "backend/common/async.hpp"
#include "backend/common/json.hpp"
#include "backend/core/usage.hpp"
#include "backend/mcp/mcp_offer.hpp"

namespace quorvia::mcp_local {

// The protocol versions spoken, oldest first; the last is offered to clients that ask for another.
inline constexpr std::string_view kVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
[[nodiscard]] bool supported_version(std::string_view version);

// An integer from -2^63 to 2^63-1 (written without fraction or exponent).
[[nodiscard]] bool fits_int64(const Json& value);

// {"code", "message"}.
[[nodiscard]] Json error(std::int64_t code, std::string_view message);
// {"code": -32602, "message": "Invalid request parameters", "data": ""}.
[[nodiscard]] Json invalid_params();
// {"code": -32601, "message": "Method not found"}: a method this server does not know, or does not offer.
[[nodiscard]] Json method_not_found();
// The capabilities answered by "initialize".
[[nodiscard]] Json capabilities();

// What a method needs beyond the request: the tool runners and the usage events.
struct MethodDeps {
  ToolDeps tools;
  usage::Usage* usage = nullptr;
};

// Runs one request. `params` is the object sent, or null when it was absent or null. Answers the result
// object, or the error object as the unexpected value: `method_not_found` for a name it does not know,
// whatever the params. A tool that fails is still a result (with "isError": true). Never fails otherwise.
asio::awaitable<std::expected<Json, Json>> dispatch(std::string method, Json params, const Served& served,
                                                    MethodDeps deps, usage::McpCaller caller);

}  // namespace quorvia::mcp_local
