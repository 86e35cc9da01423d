#include "backend/providers/providers.hpp"

#include <fmt/format.h>

#include "backend/common/text.hpp"
#include "backend/common/try.hpp"
#include "backend/providers/chat_completions.hpp"
#include "backend/providers/openai.hpp"

// g++ 12 reports Asio's frame allocator as mismatched new/delete for the larger coroutine frames below; the
// frames are allocated and freed by the same class, so the report is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvia::providers {
namespace {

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

asio::awaitable<Outcome> complete(std::shared_ptr<http::Client> client, Endpoints endpoints, std::string provider,
                                  std::string model, std::string key, std::string base_url, std::string system,
                                  Json messages, std::vector<anthropic::ToolSpec> tools,
                                  std::chrono::milliseconds timeout) {
  if (provider == "anthropic") {
    Outcome outcome =
        co_await anthropic::complete(std::move(client), std::move(endpoints), std::move(model), std::move(key),
                                     std::move(system), std::move(messages), std::move(tools), timeout);
    co_return outcome;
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
        with_auth(http::json_request("POST", base + "/chat/completions",
                                     local_body(model, system, messages, tools, Variants::of(provider))),
                  key);
    request.timeout = timeout;
    Exchange how{Wording{std::string(*name), model, false, provider == "local"}, unreachable(base, provider)};
    QV_CO_ASSIGN_OR_RETURN(Json answer, co_await exchange(std::move(client), std::move(request), std::move(how)));
    co_return local_reply(answer, provider, model);
  }

  http::Request request = http::json_request("POST", endpoints.openai, openai_body(model, system, messages, tools));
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
  http::Request request = http::json_request("POST", endpoints.anthropic, body(model, system, messages, tools));
  request.headers.add("x-api-key", key);
  request.headers.add("anthropic-version", std::string(providers::kAnthropicVersion));
  request.timeout = timeout;
  providers::Exchange how{providers::Wording{"Anthropic", model, true, false}, std::nullopt};
  QV_CO_ASSIGN_OR_RETURN(Json answer,
                         co_await providers::exchange(std::move(client), std::move(request), std::move(how)));
  Answer read = reply(answer);
  co_return providers::Reply{std::move(read.text), std::move(read.tool_calls), std::nullopt};
}

}  // namespace quorvia::anthropic
