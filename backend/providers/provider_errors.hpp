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

// What kind of failure a model call ended in. Callers branch on the code, never on the message.
enum class ProviderErrorCode {
  unreachable,       // no answer came back: no connection, a failed TLS handshake, a request that broke off
  timed_out,         // no answer within the call's time limit
  key_rejected,      // a 401 or 403: the provider refused the key
  context_full,      // a 400 or 413 saying the request is more than the model can read at once
  no_tool_support,   // a 400 of the local server saying its model takes no tools
  api_error,         // any other answer of 400 or more
  bad_answer,        // a success answer that is not JSON or holds no answer
  too_large,         // an answer longer than a model call reads; its connection was dropped
  unknown_provider,  // a provider without a message label: nothing was sent
  relayed,           // the round relayed through another desktop failed, in the queue or in its job
};

// The failure of a model call, of a turn and of a relayed round: the code, the sentence for the person,
// and the HTTP status of the answer that caused it (for a relayed round, the status the queue answered).
struct ProviderError {
  ProviderErrorCode code;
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

// How a non-string "error.message" is read: as its compact JSON text, or not at all (the message then falls
// through to the raw body).
enum class NonStringMessage { as_json, skipped };

// The provider's own error text from an error answer: the JSON "error.message" when truthy (a value that
// is not a string as `non_string` says), else a non-empty "error" string, else the first 500 characters
// of the raw body, else the status's reason phrase (empty when it has none).
[[nodiscard]] std::string error_message(std::uint16_t status, std::string_view body,
                                        NonStringMessage non_string = NonStringMessage::as_json);
// The standard reason phrase of `status` ("Too Many Requests" for 429); empty when it has none.
[[nodiscard]] std::string_view reason_phrase(std::uint16_t status);

// Whether the body (in any letter case) says the request was more than the model can read.
[[nodiscard]] bool is_context_full(std::string_view body);

// The sentences of the model call's failures.
[[nodiscard]] std::string context_full(std::string_view model);
[[nodiscard]] std::string no_tool_support(std::string_view model);

// How one dialect words the failures of its answers.
struct Wording {
  std::string label;  // "Anthropic", or providers::label(provider)
  std::string model;
  bool anthropic = false;    // error texts are read as anthropic::error_message reads them
  bool local_tools = false;  // chat completions to the provider "local": a 400 may mean "no tool support"
};

// The failure that an answer with `status` and `body` means, or nothing when the body is to be read as the
// reply (a status below 400 that is none of the failures).
[[nodiscard]] std::optional<ProviderError> classify(const Wording& wording, std::uint16_t status,
                                                    std::string_view body);

}  // namespace quorvia::providers
