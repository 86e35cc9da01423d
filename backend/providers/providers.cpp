#include "backend/providers/providers.hpp"

#include <fmt/format.h>

#include "backend/common/json_splice.hpp"
#include "backend/common/text.hpp"
#include "backend/common/try.hpp"
#include "backend/providers/chat_completions.hpp"
#include "backend/providers/openai.hpp"
#include "backend/providers/request_text.hpp"

// g++ 12 reports Asio's frame allocator as mismatched new/delete for the larger coroutine frames below; the
// frames are allocated and freed by the same class, so the report is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvia::providers {
namespace {

using json::Splice;

constexpr std::string_view kAnthropicVersion = "2023-06-01";

bool speaks_chat_completions(std::string_view provider) {
  return provider == "local" || provider == "sakana" || provider == "sakura" || provider == "gemini" ||
         provider == "alibaba" || provider == "mistral" || provider == "deepseek";
}

}  // namespace

Endpoints Endpoints::defaults() {
  Endpoints e;
  e.anthropic = "https://api.anthropic.com/v1/messages";
  e.openai = "https://api.openai.com/v1/responses";
  e.bases = {
      {"deepseek", "https://api.deepseek.com"},
      {"mistral", "https://api.mistral.ai/v1"},
      {"sakana", "https://api.sakana.ai/v1"},
      {"sakura", "https://api.ai.sakura.ad.jp/v1"},
      {"gemini", "https://generativelanguage.googleapis.com/v1beta/openai"},
  };
  return e;
}

std::optional<std::string_view> label(std::string_view id) {
  if (id == "openai") return "OpenAI";
  if (id == "anthropic") return "Anthropic";
  if (id == "gemini") return "Google Gemini";
  if (id == "alibaba") return "Alibaba Cloud";
  if (id == "deepseek") return "DeepSeek";
  if (id == "mistral") return "Mistral AI";
  if (id == "sakana") return "Sakana AI";
  if (id == "sakura") return "Sakura AI Engine";
  if (id == "local") return "The local model server";
  return std::nullopt;
}

http::Request with_auth(http::Request request, std::string_view key) {
  if (!key.empty()) request.headers.add("authorization", fmt::format("Bearer {}", key));
  return request;
}

const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

asio::awaitable<std::expected<Json, ProviderError>> exchange(std::shared_ptr<http::Client> client,
                                                             http::Request request, Exchange how) {
  http::Result sent = co_await client->send(std::move(request));
  std::uint16_t status = 0;
  std::string body;
  if (sent) {
    status = sent->status;
    body = text::to_valid_utf8(std::move(sent->body));
  } else if (sent.error().head && sent.error().kind != http::ErrorKind::cancelled) {
    // The answer's head came but its body broke off: the status stands, with an empty body.
    status = sent.error().head->status;
  } else {
    std::string message = how.unreachable
                              ? std::move(*how.unreachable)
                              : fmt::format("Could not reach {}: {}.", how.wording.label, error_class(sent.error()));
    const auto code =
        sent.error().kind == http::ErrorKind::timeout ? ProviderErrorCode::timed_out : ProviderErrorCode::unreachable;
    co_return std::unexpected(ProviderError{code, std::move(message), std::nullopt});
  }
  if (auto failed = classify(how.wording, status, body)) co_return std::unexpected(std::move(*failed));
  auto answer = json::parse(body);
  if (!answer) {
    co_return std::unexpected(ProviderError{ProviderErrorCode::bad_answer,
                                            fmt::format("{} returned a response that is not JSON.", how.wording.label),
                                            std::nullopt});
  }
  co_return std::move(*answer);
}

namespace {

enum class Dialect { anthropic, openai, chat_completions };

// A POST of JSON text already written.
http::Request text_request(std::string url, std::string body) {
  http::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.add("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

Dialect dialect_of(std::string_view provider) {
  if (provider == "anthropic") return Dialect::anthropic;
  if (provider == "openai") return Dialect::openai;
  return Dialect::chat_completions;
}

}  // namespace

std::shared_ptr<const FixedParts> fixed_parts(std::string_view provider, std::string system,
                                              std::vector<anthropic::ToolSpec> tools) {
  auto parts = std::make_shared<FixedParts>();
  parts->system_text = json::dump(Json(system));
  if (!tools.empty()) {
    switch (dialect_of(provider)) {
      case Dialect::anthropic:
        parts->tools_text = json::dump(anthropic::tool_forms(tools));
        break;
      case Dialect::openai:
        parts->tools_text = json::dump(openai_tool_forms(tools));
        break;
      case Dialect::chat_completions:
        parts->tools_text = json::dump(local_tool_forms(tools));
        break;
    }
  }
  parts->system = std::move(system);
  parts->tools = std::move(tools);
  return parts;
}

std::string body_text(std::string_view provider, std::string_view model, const FixedParts& parts,
                      const Json& messages) {
  // The body is built with placeholders where the fixed parts go; "tools" is there only when there are any.
  const Json tools = parts.tools.empty() ? Json() : Json::array();
  switch (dialect_of(provider)) {
    case Dialect::anthropic: {
      const Splice splices[] = {{"/system", parts.system_text}, {"/tools", parts.tools_text}};
      return json::dump_spliced(anthropic::body_with(model, Json(), messages, tools), splices);
    }
    case Dialect::openai: {
      const Splice splices[] = {{"/instructions", parts.system_text}, {"/tools", parts.tools_text}};
      return json::dump_spliced(openai_body_with(model, Json(), messages, tools), splices);
    }
    case Dialect::chat_completions:
      break;
  }
  const Splice splices[] = {{"/messages/0/content", parts.system_text}, {"/tools", parts.tools_text}};
  return json::dump_spliced(local_body_with(model, Json(), messages, tools, Variants::of(provider)), splices);
}

asio::awaitable<Outcome> complete(std::shared_ptr<http::Client> client, Endpoints endpoints, std::string provider,
                                  std::string model, std::string key, std::string base_url, std::string system,
                                  Json messages, std::vector<anthropic::ToolSpec> tools,
                                  std::chrono::milliseconds timeout) {
  auto parts = fixed_parts(provider, std::move(system), std::move(tools));
  Outcome outcome =
      co_await complete(std::move(client), std::move(endpoints), std::move(provider), std::move(model), std::move(key),
                        std::move(base_url), std::move(parts), std::move(messages), timeout);
  co_return outcome;
}

asio::awaitable<Outcome> complete(std::shared_ptr<http::Client> client, Endpoints endpoints, std::string provider,
                                  std::string model, std::string key, std::string base_url,
                                  std::shared_ptr<const FixedParts> parts, Json messages,
                                  std::chrono::milliseconds timeout) {
  if (provider == "anthropic") {
    http::Request request = text_request(endpoints.anthropic, body_text(provider, model, *parts, messages));
    request.headers.add("x-api-key", key);
    request.headers.add("anthropic-version", std::string(kAnthropicVersion));
    request.timeout = timeout;
    Exchange how{Wording{"Anthropic", model, true, false}, std::nullopt};
    QV_CO_ASSIGN_OR_RETURN(Json answer, co_await exchange(std::move(client), std::move(request), std::move(how)));
    anthropic::Answer read = anthropic::reply(answer);
    co_return Reply{std::move(read.text), std::move(read.tool_calls), std::nullopt};
  }
  const auto name = label(provider);
  if (!name) {
    co_return std::unexpected(ProviderError{ProviderErrorCode::unknown_provider,
                                            fmt::format("Unknown provider: {}.", provider), std::nullopt});
  }

  if (speaks_chat_completions(provider)) {
    std::string base = base_url;
    if (base.empty()) {
      auto known = endpoints.bases.find(provider);
      if (known != endpoints.bases.end()) base = known->second;
    }
    http::Request request =
        with_auth(text_request(base + "/chat/completions", body_text(provider, model, *parts, messages)), key);
    request.timeout = timeout;
    Exchange how{Wording{std::string(*name), model, false, provider == "local"}, unreachable(base, provider)};
    QV_CO_ASSIGN_OR_RETURN(Json answer, co_await exchange(std::move(client), std::move(request), std::move(how)));
    co_return local_reply(answer, provider, model);
  }

  http::Request request = text_request(endpoints.openai, body_text(provider, model, *parts, messages));
  request.headers.add("authorization", fmt::format("Bearer {}", key));
  request.timeout = timeout;
  Exchange how{Wording{std::string(*name), model, false, false}, std::nullopt};
  QV_CO_ASSIGN_OR_RETURN(Json answer, co_await exchange(std::move(client), std::move(request), std::move(how)));
  co_return openai_reply(answer, model);
}

std::optional<Json> json_of(const http::Result& sent) {
  if (!sent || sent->status != 200) return std::nullopt;
  return json::parse(sent->body);
}

Json relay_request(std::string_view provider, std::string_view model, std::string_view system, const Json& messages,
                   const std::vector<anthropic::ToolSpec>& tools) {
  Json out = Json::object();
  out["provider"] = provider;
  out["model"] = model;
  out["system"] = system;
  out["messages"] = messages;
  Json forms = Json::array();
  for (const auto& tool : tools) forms.push_back(anthropic::tool_form(tool));
  out["tools"] = std::move(forms);
  return out;
}

Reply relay_reply(const Json& result) {
  Reply reply;
  reply.text = json::string_at(result, "text").value_or("");
  if (const Json* calls = json::find(result, "tool_calls"); calls != nullptr && calls->is_array()) {
    reply.tool_calls.assign(calls->begin(), calls->end());
  }
  if (const Json* raw = json::find(result, "raw"); raw != nullptr && !raw->is_null()) reply.raw = *raw;
  return reply;
}

Json relay_result(const Reply& reply) {
  Json out = Json::object();
  out["text"] = reply.text;
  out["tool_calls"] = Json(reply.tool_calls);
  out["raw"] = reply.raw ? *reply.raw : Json(nullptr);
  return out;
}

}  // namespace quorvia::providers

namespace quorvia::anthropic {

asio::awaitable<providers::Outcome> complete(std::shared_ptr<http::Client> client, providers::Endpoints endpoints,
                                             std::string model, std::string key, std::string system, Json messages,
                                             std::vector<ToolSpec> tools, std::chrono::milliseconds timeout) {
  providers::Outcome outcome = co_await providers::complete(
      std::move(client), std::move(endpoints), "anthropic", std::move(model), std::move(key), "",
      providers::fixed_parts("anthropic", std::move(system), std::move(tools)), std::move(messages), timeout);
  co_return outcome;
}

}  // namespace quorvia::anthropic
