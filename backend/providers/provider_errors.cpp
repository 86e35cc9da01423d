/*
 * Turns failed provider calls into error codes and English sentences. For an answer with a status,
 * classify tries the specific causes first and falls back to a general API error, taking the
 * provider's own words from the body through error_message. The context check works on the whole
 * body, lowercased by lower. When no server could be reached there is no body, and unreachable
 * words the sentence by the provider's catalog row. The functions share only constants.
 */
#include "backend/providers/provider_errors.hpp"

#include <fmt/format.h>

#include <array>

#include "backend/common/json.hpp"
#include "backend/common/text.hpp"
#include "backend/providers/anthropic_errors.hpp"
#include "backend/providers/models.hpp"
#include "backend/providers/providers.hpp"

namespace quorvia::providers {
namespace {

// Limits only a body quoted as it came, such as an HTML page; a message found in the JSON is
// returned in full.
constexpr std::size_t kMessageChars = 500;

// Must be written in lower case, since is_context_full searches a lowercased body. Spelling
// counts: "context length" does not match "context_length_exceeded", so both are listed.
constexpr std::array<std::string_view, 10> kContextFullPhrases = {
    "context_length_exceeded", "context length",    "context window",  "context size",        "maximum context",
    "prompt is too long",      "input is too long", "too many tokens", "exceeds the context", "request_too_large",
};

}  // namespace

// Takes the first source that yields something: error.message, error as a plain string, the start
// of the body, the reason phrase, then an empty string. With status 503, the body {"error":"busy"}
// gives "busy" and an empty body gives "Service Unavailable".
std::string error_message(std::uint16_t status, std::string_view body, NonStringMessage non_string) {
  if (auto parsed = json::parse(body)) {
    if (const Json* error = json::find(*parsed, "error")) {
      if (error->is_object()) {
        const Json* message = json::find(*error, "message");
        if (message != nullptr && json::truthy(*message)) {
          if (message->is_string()) return message->get<std::string>();
          // Without as_json, a message that is no string is passed over and the start of the body
          // is quoted instead.
          if (non_string == NonStringMessage::as_json) return json::dump(*message);
        }
      } else if (error->is_string() && json::truthy(*error)) {
        return error->get<std::string>();
      }
    }
  }
  if (!body.empty()) return std::string(text::first_chars(body, kMessageChars));
  if (status >= 100 && status <= 999) return std::string(reason_phrase(status));
  return {};
}

// Lowercases ASCII and the two non-ASCII capitals whose lower case contains an ASCII letter, so a
// word spelled with the Kelvin sign still matches "token". The result can be longer than the
// input, so positions in it do not carry over to the original.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Near the end substr returns fewer bytes and the comparison simply fails, so no length check
    // is needed.
    if (s.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      out += 'k';
      // The loop's own increment adds the third byte of the sequence.
      i += 2;
    } else if (s.substr(i, 2) == "\xC4\xB0") {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
      out += "i\xCC\x87";
      i += 1;
    } else {
      out += text::ascii_lower(s[i]);
    }
  }
  return out;
}

// A TLS failure shares the name of a failed connection; kinds without a case of their own become
// "HTTPError".
std::string_view error_class(const http::HttpError& failure) {
  switch (failure.kind) {
    case http::ErrorKind::timeout:
      return "ReadTimeout";
    case http::ErrorKind::connect:
    case http::ErrorKind::tls:
      return "ConnectError";
    default:
      return "HTTPError";
  }
}

std::string unreachable(std::string_view base, std::string_view provider) {
  const models::ProviderSpec* spec = models::provider(provider);
  // A provider outside the catalog takes the model_server wording. This also keeps the null spec
  // away from the two cases that read message_label.
  switch (spec != nullptr ? spec->unreachable : models::Unreachable::model_server) {
    case models::Unreachable::internet:
      return fmt::format("Could not reach {} at {}. Check this computer's internet connection.", spec->message_label,
                         base);
    case models::Unreachable::region:
      return fmt::format(
          "Could not reach {} at {}. Check the region and workspace ID, and this computer's internet connection.",
          spec->message_label, base);
    case models::Unreachable::model_server:
      break;
  }
  return fmt::format("Could not reach a model server at {}. Is Ollama or LM Studio running, and is the address right?",
                     base);
}

// The views point at string literals and so stay valid for the whole run. A status not listed,
// such as 306, gives an empty view.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// Searches the raw body rather than the extracted message, so a phrase that appears only in an
// error code field counts too.
bool is_context_full(std::string_view body) {
  const std::string lowered = lower(body);
  for (std::string_view phrase : kContextFullPhrases) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::string context_full(std::string_view model) {
  return fmt::format(
      "This is more than {} can read at once — its context window is full. Start a new chat to carry on (for a "
      "task, ask for less in one run).",
      model);
}

std::string no_tool_support(std::string_view model) {
  return fmt::format(
      "{} does not support tool calls, which this agent's tools need. Pick a model that does — in Ollama, for "
      "example qwen3 or llama3.1.",
      model);
}

// The order decides the result: a 400 that matches both the tool and the context test is reported
// as no_tool_support. Nullopt means the status is no error.
std::optional<ProviderError> classify(const Wording& wording, std::uint16_t status, std::string_view body) {
  // A lambda, so the body is parsed for its message only on the branches that quote it.
  auto message = [&] {
    return wording.anthropic ? anthropic::error_message(status, body) : error_message(status, body);
  };
  // Matches, for example, "llama2 does not support tools" in any letter case. The generic
  // error_message is used here whatever wording.anthropic says.
  if (wording.local_tools && status == 400 &&
      lower(error_message(400, body)).find("support tools") != std::string::npos) {
    return ProviderError{ProviderErrorCode::no_tool_support, no_tool_support(wording.model), status};
  }
  // The status alone is not enough: a 413 without one of the phrases goes on to the general API
  // error.
  if ((status == 400 || status == 413) && is_context_full(body)) {
    return ProviderError{ProviderErrorCode::context_full, context_full(wording.model), status};
  }
  if (status == 401 || status == 403) {
    // The sentence below adds its own full stop, so those at the end of the quoted message are
    // dropped: "Invalid key." would otherwise end in two.
    std::string said = message();
    while (said.ends_with('.')) said.pop_back();
    return ProviderError{ProviderErrorCode::key_rejected,
                         fmt::format("{} rejected the API key ({}): {}.", wording.label, status, said), status};
  }
  // Redirects count as no error as well: 302 gives nullopt, 404 goes on to the general sentence.
  if (status < 400) return std::nullopt;
  return ProviderError{ProviderErrorCode::api_error,
                       fmt::format("{} API error ({}): {}", wording.label, status, message()), status};
}

}  // namespace quorvia::providers
