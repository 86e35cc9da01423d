#pragma once
// How a failed model call reaches the person: one sentence, naming the provider by its short label, and the
// provider's HTTP status when an answer came back with an error status. The helpers are pure functions and
// never fail; the key routes, the model listing and the desktop record use them for their own requests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/net/http.hpp"

namespace quorvia {

// The failure of a model call, of a turn and of a relayed round. There is no kind field: callers tell the
// kinds apart by `status` and, for a full context window, by comparing `message` with
// `providers::context_full(model)`.
struct ProviderError {
  std::string message;
  std::optional<std::uint16_t> status;
  friend bool operator==(const ProviderError&, const ProviderError&) = default;
};

}  // namespace quorvia

namespace quorvia::providers {

// "ReadTimeout" for a time-out (also while connecting), "ConnectError" for a failure to connect (the TLS
// handshake included), else "HTTPError".
[[nodiscard]] std::string_view error_class(const http::HttpError& failure);

// The sentence for a provider server that could not be reached at `base`.
[[nodiscard]] std::string unreachable(std::string_view base, std::string_view provider);

// `s` in lower case as far as matching ASCII phrases needs it: the ASCII capitals, the Kelvin sign (to
// "k") and the capital I with dot above (to "i" and a combining dot); other text is kept.
[[nodiscard]] std::string lower(std::string_view s);

// The provider's own error text from an error answer: the JSON "error.message" (its compact text when it is
// not a string), else a non-empty "error" string, else the first 500 characters of the raw body, else the
// status's reason phrase (empty when it has none).
[[nodiscard]] std::string error_message(std::uint16_t status, std::string_view body);
// The standard reason phrase of `status` ("Too Many Requests" for 429); empty when it has none.
[[nodiscard]] std::string_view reason_phrase(std::uint16_t status);

// Whether the body (in any letter case) says the request was more than the model can read.
[[nodiscard]] bool is_context_full(std::string_view body);

// The sentences of the model call's failures. Callers rebuild `context_full` to recognise it.
[[nodiscard]] std::string context_full(std::string_view model);
[[nodiscard]] std::string no_tool_support(std::string_view model);

// How one dialect words the failures of its answers.
struct Wording {
  std::string label;  // "Anthropic", or providers::label(provider)
  std::string model;
  bool anthropic = false;    // error texts are read with anthropic::error_message
  bool local_tools = false;  // chat completions to the provider "local": a 400 may mean "no tool support"
};

// The failure that an answer with `status` and `body` means, or nothing when the body is to be read as the
// reply (a status below 400 that is none of the failures).
[[nodiscard]] std::optional<ProviderError> classify(const Wording& wording, std::uint16_t status,
                                                    std::string_view body);

}  // namespace quorvia::providers

namespace quorvia::anthropic {

// `providers::error_message` as the Anthropic dialect reads it: only a non-empty string "error.message" is
// taken; any other "message" falls through to the raw body.
[[nodiscard]] std::string error_message(std::uint16_t status, std::string_view body);

// Whether a failed call says the model refused images: a status of 400, 415, 422 or 500 and a message that
// mentions image, vision, multimodal or multi-modal (any letter case). Used for every dialect.
[[nodiscard]] bool refused_images(const ProviderError& error);

}  // namespace quorvia::anthropic
