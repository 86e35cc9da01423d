/*
 * Answers the HTTP requests of the local MCP server, from the first look at the head to the
 * JSON-RPC result. screen judges the head alone: who is calling, whether the path names an agent,
 * and whether a token is needed and accepted; it also serves the metadata that tells a client
 * where to sign in. handle_screened then checks method, headers and body in a fixed order, sorts
 * the message with classify and passes requests to dispatch. It does not repeat the token check,
 * so it must run only after screen has returned nothing, as handle arranges.
 */
#include "backend/mcp/mcp_front.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "backend/agents/agents.hpp"
#include "backend/common/log.hpp"
#include "backend/common/text.hpp"
#include "backend/mcp/mcp_origin.hpp"

namespace quorvia::mcp_local {

namespace {

constexpr std::string_view kModule = "quorvia::mcp::front";
constexpr std::string_view kMetadataPath = "/.well-known/oauth-protected-resource";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kOnlyThisComputer = "Only this computer may call this server.";
constexpr std::string_view kNotFound = "Not found";
constexpr std::string_view kSignIn = "Sign in to Quorvia Desktop to use its MCP server.";
constexpr std::string_view kUnreachable = "Quorvia's sign-in could not be reached to check the token.";

using http_server::ServerResponse;

// {"error": "<message>"}, with the one blank after the colon that these stored bodies have.
ServerResponse fixed(std::uint16_t status, std::string_view message) {
  // The message goes through the JSON writer so that quotes and backslashes in it are escaped;
  // only the frame around it is written by hand.
  return respond(status, kJson, "{\"error\": " + json::dump(Json(std::string(message))) + "}");
}

std::optional<std::string> lossy(const http::Headers& headers, std::string_view name) {
  const auto value = headers.get(name);
  if (!value) return std::nullopt;
  return text::to_valid_utf8(std::string(*value));
}

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

// The path of a request target: the query and trailing "/" dropped.
std::string path_of(std::string_view target) {
  // "/mcp/?x=1" becomes "/mcp", and "/" becomes an empty path. Without a "?" the find gives npos
  // and the whole target is kept.
  return std::string(without_trailing_slashes(target.substr(0, target.find('?'))));
}

// Some comma-separated piece of `header`, trimmed, passes `test`.
template <typename Test>
bool some_piece(std::string_view header, Test test) {
  for (;;) {
    const auto comma = header.find(',');
    if (test(text::trim(header.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) return false;
    header.remove_prefix(comma + 1);
  }
}

std::int64_t seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

ServerResponse metadata(std::string_view base, std::string_view mcp_path, std::string issuer) {
  Json out = Json::object();
  // Built from base and path like the resource that screen checks tokens against, so a token
  // issued for this value passes the audience check.
  out["resource"] = std::string(base) + std::string(mcp_path);
  out["resource_name"] = "Quorvia";
  out["authorization_servers"] = Json::array({std::move(issuer)});
  out["scopes_supported"] = Json::array({"openid", "profile", "email", "offline_access"});
  out["bearer_methods_supported"] = Json::array({"header"});
  auto response = json_response(200, out);
  response.headers.add("Cache-Control", "no-cache");
  return response;
}

// An id a request may carry: a string, or an integer that survives a trip through a double.
bool usable_id(const Json& id) {
  if (id.is_string()) return true;
  // Tested before the signed case because is_number_integer also holds for unsigned values: 2^64 -
  // 1 read as a signed number would become -1 and pass the range test.
  if (id.is_number_unsigned()) return id.get<std::uint64_t>() <= static_cast<std::uint64_t>(kIdMagnitude);
  if (id.is_number_integer()) {
    const std::int64_t n = id.get<std::int64_t>();
    return n >= -kIdMagnitude && n <= kIdMagnitude;
  }
  return false;
}

// JSON-RPC's answer to a request it cannot take: the id could not be read, so it is null.
ServerResponse invalid_request() {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = nullptr;
  out["error"] = error(-32600, "Invalid Request");
  return json_response(400, out);
}

}  // namespace

ServerResponse respond(std::uint16_t status, std::optional<std::string_view> content_type, std::string body) {
  ServerResponse r{status, {}, std::move(body)};
  if (content_type) r.headers.add("Content-Type", std::string(*content_type));
  return r;
}

ServerResponse respond_accepted() { return respond(202, kJson, ""); }

ServerResponse json_response(std::uint16_t status, const Json& value) {
  return respond(status, kJson, json::dump(value));
}

ServerResponse server_error(std::uint16_t status, std::int64_t code, std::string_view message) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  // A fixed text stands in for the request's id, since these answers also go out before a body has
  // been read.
  out["id"] = "server-error";
  out["error"] = error(code, message);
  return json_response(status, out);
}

ServerResponse too_large() { return server_error(413, -32600, "Payload Too Large: the body is larger than 16 MiB"); }

ServerResponse refused(const mcp_auth::Checked& answer, std::string_view metadata) {
  using mcp_auth::Verdict;
  // Builds the 401 answers. `prefix` opens the challenge and the metadata address follows it, from
  // which a client can find the sign-in service; `message` goes into the body only.
  const auto with_challenge = [&](std::string_view message, std::string_view prefix) {
    Json body = Json::object();
    body["error"] = std::string(message);
    auto response = json_response(401, body);
    std::string challenge = std::string(prefix) + "resource_metadata=\"" + std::string(metadata) + "\"";
    for (const char c : challenge) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 32 && c != '\t') || byte == 127) challenge = "Bearer";
    }
    response.headers.add("WWW-Authenticate", std::move(challenge));
    return response;
  };
  switch (answer.verdict) {
    case Verdict::signed_out:
      return fixed(403, kSignIn);
    case Verdict::no_token:
      return with_challenge("Sign in required.", "Bearer ");
    case Verdict::unreachable:
      return fixed(503, kUnreachable);
    case Verdict::accepted:  // not a refusal; answered as the refusal it would be without a token
    case Verdict::refused:
      break;
  }
  if (answer.verdict == Verdict::accepted) return with_challenge("Sign in required.", "Bearer ");
  log::event(log::Level::info, kModule, "mcp_local_token_refused", {{"why", answer.message}});
  return with_challenge(answer.message, "Bearer error=\"invalid_token\", ");
}

// The agent's name stands after "/mcp/" or before "/mcp", and the first form is tried first. A
// result only means that the name is well formed; handle_screened finds out whether such an agent
// exists.
std::optional<std::string> agent_of_path(std::string_view path) {
  path = without_trailing_slashes(path);
  if (path == "/mcp") return std::string(agents::kBuiltinName);
  std::string_view candidate;
  if (path.starts_with("/mcp/")) {
    candidate = path.substr(5);
  } else if (path.starts_with('/') && path.size() >= 5 && path.ends_with("/mcp")) {
    // "/writer/mcp" has 11 characters, so 11 - 5 = 6 of them from index 1 give "writer". The size
    // test keeps this subtraction from wrapping below zero.
    candidate = path.substr(1, path.size() - 5);
  } else {
    return std::nullopt;
  }
  if (!agents::valid_name(candidate)) return std::nullopt;
  return std::string(candidate);
}

// Sorts a parsed body by its JSON-RPC shape. A string "method" decides first, so a message that
// has one is never taken for a response, even if it also carries a result. The early returns give
// back the Message as constructed, and only a request has its method, id and params filled in.
Message classify(const Json& value) {
  Message m;
  if (!value.is_object()) return m;
  const Json* version = json::find(value, "jsonrpc");
  if (version == nullptr || !version->is_string() || version->get_ref<const std::string&>() != "2.0") return m;
  const Json* params = json::find(value, "params");
  const bool params_ok = params == nullptr || params->is_null() || params->is_object();
  const Json* id = json::find(value, "id");
  const bool has_id = id != nullptr && (id->is_string() || id->is_number_integer());
  const Json* method = json::find(value, "method");
  if (method != nullptr && method->is_string()) {
    if (!params_ok) return m;
    // A missing or null id makes a notification. An id of 7 or "a" makes a request, while 1.5,
    // true or an integer beyond kIdMagnitude makes a bad id.
    if (id == nullptr || id->is_null()) {
      m.kind = Message::Kind::other;
    } else if (!usable_id(*id)) {
      m.kind = Message::Kind::bad_id;
    } else {
      m.kind = Message::Kind::request;
      m.method = method->get<std::string>();
      m.id = *id;
      m.params = params != nullptr && params->is_object() ? *params : Json();
    }
    return m;
  }
  const Json* result = json::find(value, "result");
  // A result must carry the id of the request it answers. The error form below is taken without
  // one, because JSON-RPC gives an error a null id when the request's own could not be read.
  if (has_id && result != nullptr && result->is_object()) {
    m.kind = Message::Kind::other;
    return m;
  }
  if (const Json* error = json::find(value, "error"); error != nullptr && error->is_object()) {
    const Json* code = json::find(*error, "code");
    const Json* message = json::find(*error, "message");
    if (code != nullptr && fits_int64(*code) && message != nullptr && message->is_string())
      m.kind = Message::Kind::other;
  }
  return m;
}

asio::awaitable<std::optional<ServerResponse>> screen(FrontDeps deps, http_server::ServerRequest head) {
  // Read once, so that the address checks and the sign-in rule below follow the same settings.
  const RequestSettings read = request_settings(*deps.methods.tools.db);
  const std::string& forward = read.forward;
  if (!names_this_computer(head.headers, forward)) co_return fixed(403, kOnlyThisComputer);

  const std::string base = base_of(head.headers, forward);
  const std::string path = path_of(head.target);

  if (path.starts_with(kMetadataPath)) {
    // The agent's path follows the metadata path:
    // "/.well-known/oauth-protected-resource/mcp/writer" leaves "/mcp/writer", and nothing after
    // it stands for "/mcp". This branch comes before the token check because a client needs the
    // document in order to get a token.
    std::string mcp_path = path.substr(kMetadataPath.size());
    if (mcp_path.empty()) mcp_path = "/mcp";
    if (head.method != "GET" || !agent_of_path(mcp_path)) co_return fixed(404, kNotFound);
    auto issuer = co_await deps.issuer();
    if (!issuer) co_return fixed(503, kUnreachable);
    co_return metadata(base, mcp_path, std::move(*issuer));
  }

  if (!agent_of_path(path)) co_return fixed(404, kNotFound);

  // Callers through the forwarding address always bring a token: turning sign-in off is meant for programs
  // on this computer only.
  if (is_forwarded(head.headers, forward) || read.auth_required) {
    auto answer = co_await deps.check(lossy(head.headers, "Authorization"), deps.subject(), base + path, seconds_now());
    if (answer.verdict != mcp_auth::Verdict::accepted) {
      // This address leads back to the metadata branch above, which cuts the prefix off and
      // recovers `path`.
      co_return refused(answer, base + std::string(kMetadataPath) + path);
    }
  }
  co_return std::nullopt;
}

asio::awaitable<ServerResponse> handle(FrontDeps deps, http_server::ServerRequest request) {
  http_server::ServerRequest head{request.method, request.target, request.headers, {}};
  auto early = co_await screen(deps, std::move(head));
  if (early) co_return std::move(*early);
  co_return co_await handle_screened(std::move(deps), std::move(request));
}

asio::awaitable<ServerResponse> handle_screened(FrontDeps deps, http_server::ServerRequest request) {
  db::Db& db = *deps.methods.tools.db;
  const auto name = agent_of_path(path_of(request.target));
  if (!name) co_return fixed(404, kNotFound);
  auto agent = co_await agents::get_any(db, *deps.methods.tools.cloud_store, *name);
  if (!agent) co_return fixed(404, kNotFound);
  const usage::McpCaller caller{*name == agents::kBuiltinName, is_forwarded(request.headers, forward_of(db))};

  if (request.method == "DELETE") {
    co_return server_error(405, -32600, "Method Not Allowed: Session termination not supported");
  }
  if (request.method != "POST") {
    auto response = respond(405, "text/plain; charset=utf-8", "Method Not Allowed");
    response.headers.add("Allow", "POST, DELETE");
    co_return response;
  }

  const auto served = offer_of(*agent, deps.methods.tools.skills_dir);

  const std::string content_type = lossy(request.headers, "Content-Type").value_or("");
  // Only the beginning is compared here, so "application/json-patch+json" gets past and is turned
  // away by the exact comparison further down, with 415 instead of 400.
  if (!text::ascii_lower(content_type).starts_with(kJson)) {
    co_return respond(400, std::nullopt, "Invalid Content-Type header");
  }
  const std::string accept = lossy(request.headers, "Accept").value_or("");
  // A matching beginning is enough, so a piece with parameters such as "application/json;q=0.9"
  // passes. A missing header reads as "" and gets 406.
  if (!some_piece(accept, [](std::string_view piece) { return piece.starts_with(kJson); })) {
    co_return server_error(406, -32600, "Not Acceptable: Client must accept application/json");
  }
  const std::string_view media = std::string_view(content_type).substr(0, content_type.find(';'));
  if (!some_piece(media, [](std::string_view piece) { return piece == kJson; })) {
    co_return server_error(415, -32600, "Unsupported Media Type: Content-Type must be application/json");
  }

  auto value = json::read(request.body, {}, {.max_values = kMaxBodyValues});
  if (!value) co_return server_error(400, -32700, "Parse error: " + value.error().detail);
  Message message = classify(*value);
  if (message.kind == Message::Kind::invalid) {
    co_return server_error(400, -32602,
                           "Validation error: the body is not a JSON-RPC 2.0 request, notification or response");
  }
  if (message.kind == Message::Kind::bad_id) co_return invalid_request();
  // The version is agreed on during "initialize", so that request is exempt. A missing header is
  // let through; only a version that is named and not supported is refused.
  if (!(message.kind == Message::Kind::request && message.method == "initialize")) {
    if (auto version = lossy(request.headers, "mcp-protocol-version"); version && !supported_version(*version)) {
      std::string list;
      for (const auto v : kVersions) list += (list.empty() ? "" : ", ") + std::string(v);
      co_return server_error(
          400, -32600, "Bad Request: Unsupported protocol version: " + *version + ". Supported versions: " + list);
    }
  }
  // Notifications and responses end here, after the version check, so one that names an
  // unsupported version still gets 400.
  if (message.kind == Message::Kind::other) co_return respond_accepted();

  // The method, the params and `deps.methods` are moved away here, so nothing below may read them;
  // the id stays behind for the answer.
  auto answer =
      co_await dispatch(std::move(message.method), std::move(message.params), *served, std::move(deps.methods), caller);
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = std::move(message.id);
  // A failed dispatch is still sent with HTTP status 200, as the "error" member tells the client
  // about it.
  if (answer) {
    out["result"] = std::move(*answer);
  } else {
    out["error"] = std::move(answer.error());
  }
  co_return json_response(200, out);
}

}  // namespace quorvia::mcp_local
