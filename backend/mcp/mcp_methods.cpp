/*
 * Answers one JSON-RPC request for one agent, giving either a result object or an error object as
 * the unexpected value. `dispatch` is the entry: it refuses names in neither method table, then
 * settles absent params, then checks a list's cursor, and only then picks the branch for the
 * method. Short answers are built in place, while the handshake and tool calls have their own
 * helpers. A tool call is checked against the agent's offer before it is handed to `run_offered`.
 * Nothing is kept here between requests; the offer, the tool runners and the usage events come in
 * as arguments.
 */
#include "backend/mcp/mcp_methods.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>

namespace quorvia::mcp_local {

namespace {

using Answer = std::expected<Json, Json>;

// Methods that may come with null params, which `dispatch` then treats as {}. Any other known
// method sent without params is answered -32602.
constexpr std::array<std::string_view, 6> kWithoutParams = {
    "ping", "tools/list", "tasks/list", "prompts/list", "resources/list", "resources/templates/list"};
// Methods whose "cursor" is checked for its type.
constexpr std::array<std::string_view, 5> kLists = {"tools/list", "tasks/list", "prompts/list", "resources/list",
                                                    "resources/templates/list"};
// Names that are known but not offered. They pass through the same params checks as served ones
// before being refused: "tasks/get" without params is -32602, with {} it is -32601.
constexpr std::array<std::string_view, 7> kUnsupported = {
    "resources/subscribe", "resources/unsubscribe", "completion/complete", "tasks/list",
    "tasks/get",           "tasks/result",          "tasks/cancel"};
// A name added here also needs its own branch in `dispatch`, or it falls through to the closing
// `method_not_found`.
constexpr std::array<std::string_view, 10> kServed = {
    "ping",           "initialize",      "tools/list",     "tools/call",
    "prompts/list",   "prompts/get",     "resources/list", "resources/templates/list",
    "resources/read", "logging/setLevel"};
constexpr std::array<std::string_view, 8> kLevels = {"debug", "info",     "notice", "warning",
                                                     "error", "critical", "alert",  "emergency"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The pointer leads into `object`, so it is good only while that object lives and the member stays
// in place.
const Json* string_member(const Json& object, std::string_view key) {
  const Json* value = json::find(object, key);
  return value != nullptr && value->is_string() ? value : nullptr;
}

Json empty_list(std::string_view member) {
  Json out = Json::object();
  out[std::string(member)] = Json::array();
  return out;
}

// Checks the whole handshake before recording the connection, so a malformed one leaves no usage
// event.
Answer initialize(const Json& params, const Served& served, const MethodDeps& deps, usage::McpCaller caller) {
  const Json* version = json::find(params, "protocolVersion");
  const Json* caps = json::find(params, "capabilities");
  const Json* client = json::find(params, "clientInfo");
  // Each null test stands before the use of its pointer, and the order must stay so. An integer
  // protocolVersion is accepted as well formed, though it can never match a spoken version.
  const bool valid = version != nullptr && (version->is_string() || fits_int64(*version)) && caps != nullptr &&
                     caps->is_object() && client != nullptr && client->is_object() &&
                     string_member(*client, "name") != nullptr && string_member(*client, "version") != nullptr;
  if (!valid) return std::unexpected(invalid_params());
  if (deps.usage != nullptr) {
    usage::mcp_connected(*deps.usage, string_member(*client, "name")->get_ref<const std::string&>(), caller);
  }
  // Starts from the newest version and gives way only to an exact match: "2025-03-26" is echoed
  // back, while "2024-01-01" or the integer 1 is answered with "2025-11-25".
  std::string spoken(kVersions[std::size(kVersions) - 1]);
  if (version->is_string() && supported_version(version->get_ref<const std::string&>())) {
    spoken = version->get<std::string>();
  }
  Json info = Json::object();
  info["name"] = "Quorvia";
  info["version"] = "3.4.5";
  Json out = Json::object();
  out["protocolVersion"] = spoken;
  out["capabilities"] = capabilities();
  out["serverInfo"] = std::move(info);
  out["instructions"] = served.instructions;
  return out;
}

// `served` is held by reference across the tool's run, so the caller must keep the offer alive
// until this finishes. `params` is owned here, which lets the arguments be moved out of it.
asio::awaitable<Answer> call_tool(Json params, const Served& served, MethodDeps deps, usage::McpCaller caller) {
  const Json* name = string_member(params, "name");
  if (name == nullptr) co_return std::unexpected(invalid_params());
  Json arguments = Json::object();
  // Absent or null arguments become {}; any other value that is not an object, such as [1], is
  // -32602.
  if (auto given = params.find("arguments"); given != params.end() && !given->is_null()) {
    if (!given->is_object()) co_return std::unexpected(invalid_params());
    arguments = std::move(*given);
  }
  std::string tool = name->get<std::string>();
  Json out = Json::object();
  // `run_offered` does not check the offer itself, so this test keeps a tool outside it from
  // running. The refusal is a result with "isError" true, not a JSON-RPC error, and it returns
  // before any usage event.
  if (tools::find_in(served.tools, tool) == nullptr) {
    out["content"] = Json::array({text_block("Unknown tool: " + py_repr(tool))});
    out["isError"] = true;
    co_return out;
  }
  const auto started = std::chrono::steady_clock::now();
  // `tool` is passed as a copy because the usage event below still needs the name.
  const auto output = co_await run_offered(deps.tools, served, tool, std::move(arguments));
  // Failed runs are recorded too, with their error flag and the time taken just before the run.
  if (deps.usage != nullptr) usage::mcp_tool_called(*deps.usage, pack_of(tool), tool, output.is_error, started, caller);
  out["content"] = content_of(output);
  out["isError"] = output.is_error;
  co_return out;
}

}  // namespace

bool fits_int64(const Json& value) {
  // Unsigned values are tested first because `is_number_integer` is true for them as well:
  // 9223372036854775807 fits, 9223372036854775808 does not. A number parsed as floating point,
  // such as 1.0, is refused by the last line.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max();
  return value.is_number_integer();
}

bool supported_version(std::string_view version) {
  return std::find(std::begin(kVersions), std::end(kVersions), version) != std::end(kVersions);
}

Json error(std::int64_t code, std::string_view message) {
  Json out = Json::object();
  out["code"] = code;
  out["message"] = std::string(message);
  return out;
}

Json invalid_params() {
  Json out = error(-32602, "Invalid request parameters");
  out["data"] = "";
  return out;
}

Json method_not_found() { return error(-32601, "Method not found"); }

Json capabilities() {
  Json out = Json::object();
  out["experimental"] = Json::object();
  out["logging"] = Json::object();
  // A braced list of pairs that each begin with a string becomes a JSON object, so this is
  // {"listChanged": true} and not an array.
  out["prompts"] = Json{{"listChanged", true}};
  // "subscribe" is false in step with `kUnsupported`, which holds "resources/subscribe" and
  // "resources/unsubscribe".
  out["resources"] = Json{{"subscribe", false}, {"listChanged", true}};
  out["tools"] = Json{{"listChanged", true}};
  out["extensions"] = Json{{"io.modelcontextprotocol/ui", Json::object()}};
  return out;
}

// `method` and `params` are taken by value so they live as long as the coroutine; `served` is a
// reference and must outlive the await.
asio::awaitable<std::expected<Json, Json>> dispatch(std::string method, Json params, const Served& served,
                                                    MethodDeps deps, usage::McpCaller caller) {
  // Comes before the params checks so that an unknown name is -32601 even when its params are
  // missing too.
  if (!one_of(kServed, method) && !one_of(kUnsupported, method)) co_return std::unexpected(method_not_found());
  if (params.is_null()) {
    if (!one_of(kWithoutParams, method)) co_return std::unexpected(invalid_params());
    params = Json::object();
  }
  // A cursor may be absent, null or a string. Its text is not used: "tools/list" answers the whole
  // offer at once.
  if (one_of(kLists, method)) {
    const Json* cursor = json::find(params, "cursor");
    if (cursor != nullptr && !cursor->is_null() && !cursor->is_string()) co_return std::unexpected(invalid_params());
  }
  if (method == "ping") co_return Json::object();
  if (method == "initialize") co_return initialize(params, served, deps, caller);
  // Tools keep the order of the offer, browser tools before skill tools.
  if (method == "tools/list") {
    Json listed = Json::array();
    for (const auto& def : served.tools) listed.push_back(tool_definition(def));
    Json out = Json::object();
    out["tools"] = std::move(listed);
    co_return out;
  }
  if (method == "tools/call") co_return co_await call_tool(std::move(params), served, std::move(deps), caller);
  if (method == "prompts/list") co_return empty_list("prompts");
  if (method == "resources/list") co_return empty_list("resources");
  if (method == "resources/templates/list") co_return empty_list("resourceTemplates");
  // No prompt exists, so a well-formed request is answered with an error naming the prompt; only a
  // missing or non-string name is -32602.
  if (method == "prompts/get") {
    const Json* name = string_member(params, "name");
    if (name == nullptr) co_return std::unexpected(invalid_params());
    co_return std::unexpected(error(0, "Unknown prompt: " + py_repr(name->get_ref<const std::string&>())));
  }
  if (method == "resources/read") {
    const Json* uri = string_member(params, "uri");
    if (uri == nullptr) co_return std::unexpected(invalid_params());
    co_return std::unexpected(
        error(-32002, "Resource not found: Unknown resource: " + py_repr(uri->get_ref<const std::string&>())));
  }
  if (method == "logging/setLevel") {
    const Json* level = string_member(params, "level");
    // Levels are matched exactly and in lower case: "warning" passes, "warn" and "Warning" are
    // -32602.
    if (level == nullptr || !one_of(kLevels, level->get_ref<const std::string&>())) {
      co_return std::unexpected(invalid_params());
    }
    co_return Json::object();
  }
  // Reached by the names in `kUnsupported` whose params passed the checks above.
  co_return std::unexpected(method_not_found());
}

}  // namespace quorvia::mcp_local
