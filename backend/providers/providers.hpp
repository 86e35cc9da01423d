#pragma once
// The model call: one request to one provider, in the provider's dialect (Anthropic messages, OpenAI
// Responses, or OpenAI-compatible chat completions), read back into the common `Reply`. Also what the call
// reads of the provider catalog (message labels, default addresses) and the key header, the image
// capability of a model, the context window a local server states, and the model lists of servers with
// open model lists.
//
// A call keeps no state, writes no log entry and never retries; every failure comes back as a
// `ProviderError` and the caller decides. Every request has a time-out, and cancelling the caller's task
// drops the request in flight.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/net/http.hpp"
#include "backend/providers/anthropic.hpp"
#include "backend/providers/provider_errors.hpp"

namespace quorvia::models {
struct ProviderSpec;
}

namespace quorvia::providers {

// The whole exchange of one model call, from connecting to the last byte of the answer.
inline constexpr std::chrono::milliseconds kCallTimeout = std::chrono::seconds(600);
// Each probe of a local server and each model listing.
inline constexpr std::chrono::milliseconds kProbeTimeout = std::chrono::seconds(5);
// The most of an answer the context-length probes read; a longer answer states nothing.
inline constexpr std::size_t kProbeBytes = std::size_t{1} << 20;
// The most of a model call's answer that is read. A longer one fails the call with `too_large` and its
// connection is dropped at once; one that declares a longer length fails before its body is read.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;
// The most tool calls one answer may hold. No model asks for hundreds of calls at once: an answer with
// more is broken, and the call fails with `bad_answer` before any of the calls is taken out of it.
inline constexpr std::size_t kMaxToolCalls = 128;
// The sentence of an answer of `calls` tool calls, more than `kMaxToolCalls`.
[[nodiscard]] std::string too_many_calls(std::string_view label, std::size_t calls);

// The vendors' API addresses, by default the catalog's. One instance lives in `State`; the Anthropic
// address comes from the options.
struct Endpoints {
  std::string anthropic;  // the full address of the messages API
  std::string openai;     // the full address of the Responses API
  // Chat-completions base address by provider id, used when no address is stored with the credential.
  std::map<std::string, std::string, std::less<>> bases;

  [[nodiscard]] static Endpoints defaults();
};

// The catalog's short name used inside error sentences ("Alibaba Cloud", "The local model server" ...);
// nothing for an id outside the catalog.
[[nodiscard]] std::optional<std::string_view> label(std::string_view id);

// The rules of a provider connection's fields. Each answers the value as stored, or the sentence the
// person reads.
inline constexpr std::string_view kKeyHasBlanks = "The API key contains spaces or line breaks. Paste just the key.";
// The key without white space at its ends: not empty, at most 1024 characters, without white space or
// control characters.
[[nodiscard]] std::expected<std::string, std::string> clean_key(std::string_view key);
// Whether some character is white space or a control character (C0, DEL, C1): such a key would break a
// header.
[[nodiscard]] bool has_blank_or_control(std::string_view s);
// The address without white space at its ends and trailing slashes: an http or https address of at most
// 500 characters with a host and nothing but a path (no user information, query, fragment or white space).
[[nodiscard]] std::expected<std::string, std::string> clean_base_url(std::string_view address);
// `clean_base_url`, and for a provider with an address domain: https on a host under that domain.
[[nodiscard]] std::expected<std::string, std::string> clean_provider_url(const models::ProviderSpec& provider,
                                                                         std::string_view address);

// The catalog provider and the model a chat model choice "{provider}:{model}" names: both parts non-empty
// and the provider in the catalog; the model is everything after the first ":".
[[nodiscard]] std::optional<std::pair<const models::ProviderSpec*, std::string>> model_choice(std::string_view choice);
// Whether the "chat_model" of an agent's or a task's settings (empty, null or missing passes) names a model
// the catalog offers: one of the provider's models, or for a provider with an open model list any name of
// 1 to 300 characters.
[[nodiscard]] std::expected<void, std::string> check_model_choice(const Json& settings);

// `request` with the header "authorization: Bearer {key}" added; unchanged when the key is empty.
[[nodiscard]] http::Request with_auth(http::Request request, std::string_view key);

// The one shared empty object that optional JSON fields are read as when missing or empty.
[[nodiscard]] const Json& empty_object();

// The common answer of one model call.
struct Reply {
  std::string text;              // the visible answer, may be empty
  std::vector<Json> tool_calls;  // {"id", "name", "arguments"}, in the provider's order
  std::optional<Json> raw;       // what a later request of the same dialect sends back; none for Anthropic
};

using Outcome = std::expected<Reply, ProviderError>;

// The system text and the tools of a model call, each also written as JSON text in the dialect of the
// call's provider. Made once per turn and shared by its rounds; immutable, so any thread may read it.
struct FixedParts {
  std::string system;
  std::vector<anthropic::ToolSpec> tools;
  std::string system_text;  // `system` as a JSON string
  std::string tools_text;   // the tools as the dialect's JSON array; empty when there are none
};
[[nodiscard]] std::shared_ptr<const FixedParts> fixed_parts(std::string_view provider, std::string system,
                                                            std::vector<anthropic::ToolSpec> tools);

// What one model call asks, of which provider and model.
struct Call {
  std::string provider;  // chooses the dialect
  std::string model;
  std::string key;  // may be empty
  // The address stored with the credential; read only for chat completions, which fall back to
  // `endpoints.bases` when it is empty.
  std::string base_url;
  std::shared_ptr<const FixedParts> parts;  // never null; made by `fixed_parts` for `provider`
  Json messages;                            // the conversation, a JSON array
  std::chrono::milliseconds timeout = kCallTimeout;
};

// One model call in the dialect of the call's provider. Fails at once, sending nothing, for a provider
// outside the catalog.
asio::awaitable<Outcome> complete(std::shared_ptr<http::Client> client, Endpoints endpoints, Call call);

// The sentence parts every dialect uses to judge an answer, and the message of a failed send.
struct Exchange {
  Wording wording;
  // The sentence for a failed send; when none, "Could not reach {label}: {class}.".
  std::optional<std::string> unreachable;
};
// Sends one model request and yields the answer's JSON body, or the failure the answer (or the send)
// means. A body that cannot be read counts as empty text. An answer longer than the request's
// `max_body` fails with `too_large`: "{label} answered more than {N} MiB; the answer was dropped.".
asio::awaitable<std::expected<Json, ProviderError>> exchange(std::shared_ptr<http::Client> client,
                                                             http::Request request, Exchange how);

// The answer body as JSON when the request was sent, the status is exactly 200 and the whole body parses;
// nothing in every other case, without saying why.
[[nodiscard]] std::optional<Json> json_of(const http::Result& sent);

// The job request of a model round relayed to another desktop: {provider, model, system, messages, tools},
// each tool as its Anthropic tool form.
[[nodiscard]] Json relay_request(std::string_view provider, std::string_view model, std::string_view system,
                                 const Json& messages, const std::vector<anthropic::ToolSpec>& tools);
// The `Reply` of a relayed job's result: a string "text", an array "tool_calls", a non-null "raw"; anything
// else reads as empty.
[[nodiscard]] Reply relay_reply(const Json& result);
// The job result a serving desktop writes: {"text", "tool_calls", "raw" (null when none)}.
[[nodiscard]] Json relay_result(const Reply& reply);

// --- Image capability --------------------------------------------------------------------------------

// Whether the model takes images, as the provider's catalog row says: fixed for some providers; otherwise
// remembered per (provider, base, model) for the life of the process, first decided by probing a local
// server where the row says so, and else by the model's name. Never fails.
asio::awaitable<bool> sees_images(std::shared_ptr<http::Client> client, std::string provider, std::string base,
                                  std::string key, std::string model);
// Asks LM Studio (GET {root}/api/v0/models), then Ollama (POST {root}/api/show) whether the model sees
// images; nothing when neither answers. {root} is `base` without trailing slashes and one "/v1". Each
// probe waits at most `limit`.
asio::awaitable<std::optional<bool>> local_vision(std::shared_ptr<http::Client> client, std::string base,
                                                  std::string key, std::string model,
                                                  std::chrono::milliseconds limit = kProbeTimeout);
// The context window, in tokens, that a local server states for the model, asked in this order: LM
// Studio's entry of it in GET {root}/api/v0/models ("loaded_context_length", else "max_context_length"),
// vLLM's entry of it in GET {root}/v1/models ("max_model_len"), Ollama's model information from POST
// {root}/api/show ("model_info" member "{general.architecture}.context_length"), llama.cpp's GET
// {root}/props ("default_generation_settings" member "n_ctx"). The first positive whole number found
// answers; nothing when none states one. The probes run side by side, each waiting at most `limit` and
// reading at most `kProbeBytes` of its answer; a shape's length answers once every shape before it has
// failed to state one, and the probes still running are then stopped. So the whole takes at most `limit`.
asio::awaitable<std::optional<std::uint64_t>> local_context_length(std::shared_ptr<http::Client> client,
                                                                   std::string base, std::string key, std::string model,
                                                                   std::chrono::milliseconds limit = kProbeTimeout);
// `local_context_length`, remembered for the life of the process per server ({root}) and model: a length,
// or that the server states none (its probes answered or timed out). A server that none of the probes
// reached is asked again next time.
asio::awaitable<std::optional<std::uint64_t>> stated_context_length(std::shared_ptr<http::Client> client,
                                                                    std::string base, std::string key,
                                                                    std::string model,
                                                                    std::chrono::milliseconds limit = kProbeTimeout);
// Whether the model's name says it sees images (vl, vision, llava, pixtral ... gemma3, qwen3.5).
[[nodiscard]] bool vision_by_name(std::string_view model);
// Records that the model refused images, replacing any earlier answer.
void remember_no_images(std::string_view provider, std::string_view model, std::string_view base);

// --- Model listing -------------------------------------------------------------------------------------

// The chat-capable model ids of an OpenAI-compatible server (GET {base}/models), sorted by their bytes
// without duplicates; or the one sentence that says why there is no list.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> list_models(
    std::shared_ptr<http::Client> client, std::string provider, std::string base, std::string key,
    std::chrono::milliseconds limit = kProbeTimeout);
// One element of a model list: its id when it is a chat model the provider can call tools with.
[[nodiscard]] std::optional<std::string> chat_model(std::string_view provider, const Json& element);

}  // namespace quorvia::providers
