/*
 * Carries one model call from its JSON body to a parsed reply or a ProviderError, and checks the
 * keys, addresses and model choices it is set up with. fixed_parts writes the system prompt and
 * the tools as JSON text once, body_text splices that text into the body of a call, complete adds
 * address, headers and limits, and exchange sends it and sorts the failures. The provider's
 * catalog entry picks the dialect at each of these steps, so prepared parts must be used with a
 * provider of the dialect they were made for. The relay functions turn a round and its reply into
 * plain JSON and back. Nothing here keeps state between calls.
 */
#include "backend/providers/providers.hpp"

#include <fmt/format.h>

#include "backend/common/json_splice.hpp"
#include "backend/common/text.hpp"
#include "backend/common/try.hpp"
#include "backend/common/url.hpp"
#include "backend/providers/chat_completions.hpp"
#include "backend/providers/models.hpp"
#include "backend/providers/openai.hpp"
#include "backend/providers/request_text.hpp"

// g++ 12 reports Asio's frame allocator as mismatched new/delete for the larger coroutine frames below; the
// frames are allocated and freed by the same class, so the report is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvia::providers {
namespace {

// Counted in characters by text::char_count, not in bytes. The first two numbers are also written
// out in kKeyTooLong and kAddressTooLong, so the limit and its sentence must change together.
constexpr std::size_t kMaxKeyChars = 1024;
constexpr std::size_t kMaxAddressChars = 500;
constexpr std::size_t kMaxModelName = 300;
constexpr std::size_t kMaxCodingChars = 40;  // of a content coding named in a sentence

constexpr std::string_view kKeyEmpty = "The API key is empty.";
constexpr std::string_view kKeyTooLong = "The API key is longer than 1024 characters.";
constexpr std::string_view kAddressEmpty = "The server address is empty.";
constexpr std::string_view kAddressTooLong = "The server address is longer than 500 characters.";
constexpr std::string_view kAddressNotHttp = "The server address must start with http:// or https:// and name a host.";
constexpr std::string_view kAddressHasKey = "Put the key in the key field, not in the address.";
constexpr std::string_view kAddressNotBase =
    "The server address should be just the base, e.g. http://localhost:11434/v1.";

using json::Splice;

// Anthropic's API requires this version header on a request, and the version named decides the
// shape of the answer, which calls_in and anthropic::reply must be able to read.
constexpr std::string_view kAnthropicVersion = "2023-06-01";

}  // namespace

// Anthropic and OpenAI have one address each, so a later catalog entry of the same dialect would
// replace an earlier one. Chat-completions addresses are kept by provider id, where emplace lets
// the first entry stand. A provider without an endpoint is left out, and its calls then depend on
// their own base_url.
Endpoints Endpoints::defaults() {
  Endpoints e;
  for (const models::ProviderSpec& p : models::PROVIDERS) {
    if (p.endpoint.empty()) continue;
    switch (p.dialect) {
      case models::Dialect::anthropic:
        e.anthropic = p.endpoint;
        break;
      case models::Dialect::openai:
        e.openai = p.endpoint;
        break;
      case models::Dialect::chat_completions:
        e.bases.emplace(p.id, p.endpoint);
        break;
    }
  }
  return e;
}

std::optional<std::string_view> label(std::string_view id) {
  const models::ProviderSpec* spec = models::provider(id);
  if (spec == nullptr) return std::nullopt;
  return spec->message_label;
}

// An empty key adds no header at all rather than a bare "Bearer ", so servers that need no key can
// be called the same way.
http::Request with_auth(http::Request request, std::string_view key) {
  if (!key.empty()) request.headers.add("authorization", fmt::format("Bearer {}", key));
  return request;
}

// Why an answer that came could not be read: a content coding that was not asked for, a bound passed, or
// text that is no JSON.
std::string unreadable(std::string_view label, const json::ParseError& error,
                       const std::optional<std::string>& coding) {
  // Asked first because a body still in its content coding also fails to parse, and "not JSON"
  // would hide the cause. The coding's name comes from the server, so it is cut to 40 characters.
  if (coding) {
    return fmt::format("{} answered in the content coding '{}', which was not asked for; the answer could not be read.",
                       label, text::first_chars(*coding, kMaxCodingChars));
  }
  if (error.code == json::ParseErrorCode::too_many) {
    return fmt::format("{} returned a response of {}; it was dropped.", label, error.detail);
  }
  return fmt::format("{} returned a response that is not JSON.", label);
}

const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

// Failures are settled in a fixed order: no usable answer, then an error status or text that
// classify knows, then text that does not parse. The caller sets the time limit and max_body on
// the request beforehand. Client and request are taken by value because the coroutine frame must
// own them while it is suspended.
asio::awaitable<std::expected<Json, ProviderError>> exchange(std::shared_ptr<http::Client> client,
                                                             http::Request request, Exchange how) {
  // Read before the request is moved into send; the too_large sentence below needs it.
  const std::size_t bound = request.max_body;
  http::Result sent = co_await client->send(std::move(request));
  std::uint16_t status = 0;
  std::string body;
  std::optional<std::string> coding;
  if (sent) {
    status = sent->status;
    coding = http::content_coding(sent->headers);
    // Models write broken text now and then: invalid UTF-8, or half of a surrogate pair escaped. Either
    // becomes U+FFFD rather than failing the whole answer.
    body = json::replace_lone_surrogates(text::to_valid_utf8(std::move(sent->body)));
  } else if (sent.error().kind == http::ErrorKind::too_large) {
    // Settled before the head is looked at, so an overlong answer is not taken for one whose body
    // merely broke off. The shift turns bytes into whole MiB, rounding down: 8388608 >> 20 is 8.
    co_return std::unexpected(ProviderError{
        ProviderErrorCode::too_large,
        fmt::format("{} answered more than {} MiB; the answer was dropped.", how.wording.label, bound >> 20),
        std::nullopt});
  } else if (sent.error().head && sent.error().kind != http::ErrorKind::cancelled) {
    // The answer's head came but its body broke off: the status stands, with an empty body.
    status = sent.error().head->status;
  } else {
    // A caller that knows a better sentence, such as one naming the server's address, passes it in
    // `how`. Otherwise a time-out reads, for example, "Could not reach Anthropic: ReadTimeout."
    std::string message = how.unreachable
                              ? std::move(*how.unreachable)
                              : fmt::format("Could not reach {}: {}.", how.wording.label, error_class(sent.error()));
    // A time-out gets here only if no head had come; with a head, the branch above kept its
    // status. A cancelled request ends here too and is reported as unreachable.
    const auto code =
        sent.error().kind == http::ErrorKind::timeout ? ProviderErrorCode::timed_out : ProviderErrorCode::unreachable;
    co_return std::unexpected(ProviderError{code, std::move(message), std::nullopt});
  }
  // Must come before the parse: an error answer may be plain text or HTML, and its status says
  // more than "not JSON" would. A 200 whose body broke off passes this step with empty text and
  // becomes bad_answer below.
  if (auto failed = classify(how.wording, status, body)) co_return std::unexpected(std::move(*failed));
  auto answer = json::read(body);
  if (!answer) {
    co_return std::unexpected(ProviderError{ProviderErrorCode::bad_answer,
                                            unreadable(how.wording.label, answer.error(), coding), std::nullopt});
  }
  co_return std::move(*answer);
}

namespace {

using models::Dialect;

// A POST of JSON text already written.
http::Request text_request(std::string url, std::string body) {
  http::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.add("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// A provider outside the catalog is written to as chat completions.
Dialect dialect_of(std::string_view provider) {
  const models::ProviderSpec* spec = models::provider(provider);
  return spec != nullptr ? spec->dialect : Dialect::chat_completions;
}

}  // namespace

// The texts are written once so that calls sharing a prompt and tools need not serialize them
// again; the result is const and can be shared between calls. system_text is a complete JSON
// string, quotes and escapes included, ready to stand as a value. tools_text has the form of this
// provider's dialect and stays empty when there are no tools.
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
  // Moved last, because the JSON texts above are written from these two values.
  parts->system = std::move(system);
  parts->tools = std::move(tools);
  return parts;
}

// `parts` must come from fixed_parts for a provider of the same dialect, as tools_text is inserted
// unchecked. The messages are written anew on each call. A provider outside the catalog gets the
// chat-completions form.
std::string body_text(std::string_view provider, std::string_view model, const FixedParts& parts,
                      const Json& messages) {
  // The body is built with placeholders where the fixed parts go; "tools" is there only when there are any.
  const Json tools = parts.tools.empty() ? Json() : Json::array();
  switch (dialect_of(provider)) {
    case Dialect::anthropic: {
      // The paths are JSON Pointers to the placeholders that the body builder lays out, so a
      // change of layout there must be followed here. The "/tools" entry is handed over even when
      // the body has no such member.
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
  // Chat completions carry the system prompt as the first message, so local_body_with has to keep
  // that message at index 0 for the prompt to land in the right place.
  const Splice splices[] = {{"/messages/0/content", parts.system_text}, {"/tools", parts.tools_text}};
  return json::dump_spliced(local_body_with(model, Json(), messages, tools, Variants::of(provider)), splices);
}

// The tool calls an answer of the dialect holds, counted in the answer as it came.
std::size_t calls_in(Dialect dialect, const Json& answer) {
  // Anything of an unexpected shape counts as no calls rather than as an error. For Anthropic, a
  // content list of one text block and two "tool_use" blocks gives 2.
  std::size_t calls = 0;
  switch (dialect) {
    case Dialect::anthropic:
      if (const Json* content = json::find(answer, "content"); content != nullptr && content->is_array()) {
        for (const Json& block : *content) calls += json::string_at(block, "type") == "tool_use" ? 1 : 0;
      }
      return calls;
    case Dialect::openai:
      if (const Json* output = json::find(answer, "output"); output != nullptr && output->is_array()) {
        for (const Json& item : *output) calls += json::string_at(item, "type") == "function_call" ? 1 : 0;
      }
      return calls;
    case Dialect::chat_completions:
      break;
  }
  // Only the first choice is counted, and each entry of its "tool_calls" counts, whatever its
  // shape.
  const Json* choices = json::find(answer, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return 0;
  const Json* message = json::find(choices->front(), "message");
  const Json* listed = message != nullptr ? json::find(*message, "tool_calls") : nullptr;
  return listed != nullptr && listed->is_array() ? listed->size() : 0;
}

asio::awaitable<Outcome> complete(std::shared_ptr<http::Client> client, Endpoints endpoints, Call call) {
  const models::ProviderSpec* spec = models::provider(call.provider);
  // Must be settled first: `spec` is dereferenced below, and body_text would write an unknown
  // provider's body as chat completions instead of refusing it.
  if (spec == nullptr) {
    co_return std::unexpected(ProviderError{ProviderErrorCode::unknown_provider,
                                            fmt::format("Unknown provider: {}.", call.provider), std::nullopt});
  }
  // `call.parts` must not be null. The body is finished before the switch, which then only moves
  // it into the request.
  std::string body = body_text(call.provider, call.model, *call.parts, call.messages);
  Wording wording{std::string(spec->message_label), call.model, false, false};
  std::optional<std::string> unreachable_text;
  http::Request request;
  switch (spec->dialect) {
    case Dialect::anthropic:
      request = text_request(endpoints.anthropic, std::move(body));
      // Anthropic takes the key in its own header, not as a bearer token.
      request.headers.add("x-api-key", call.key);
      request.headers.add("anthropic-version", std::string(kAnthropicVersion));
      wording.anthropic = true;
      break;
    case Dialect::openai:
      request = text_request(endpoints.openai, std::move(body));
      request.headers.add("authorization", fmt::format("Bearer {}", call.key));
      break;
    case Dialect::chat_completions: {
      // The call's own address wins over the one in `endpoints`. The path is simply appended, so a
      // base ending in "/v1" gives "/v1/chat/completions"; a trailing slash would be doubled,
      // which is why clean_base_url strips it.
      std::string base = call.base_url;
      if (base.empty()) {
        auto known = endpoints.bases.find(call.provider);
        if (known != endpoints.bases.end()) base = known->second;
      }
      request = with_auth(text_request(base + "/chat/completions", std::move(body)), call.key);
      wording.local_tools = spec->local;
      // Built in this branch because the address may be the person's own, and naming it shows what
      // to check. The other two dialects leave it unset and get the general sentence from
      // exchange.
      unreachable_text = unreachable(base, call.provider);
      break;
    }
  }
  request.timeout = call.timeout;
  // Has to be set before exchange, which both relies on this bound and names it in its sentence.
  request.max_body = kMaxAnswerBytes;
  Exchange how{std::move(wording), std::move(unreachable_text)};
  QV_CO_ASSIGN_OR_RETURN(Json answer, co_await exchange(std::move(client), std::move(request), std::move(how)));
  // Counted on the raw answer, before a reader converts any call. Exactly kMaxToolCalls is
  // accepted; one more drops the whole answer, text included, instead of cutting the list short.
  if (const std::size_t calls = calls_in(spec->dialect, answer); calls > kMaxToolCalls) {
    co_return std::unexpected(
        ProviderError{ProviderErrorCode::bad_answer, too_many_calls(spec->message_label, calls), std::nullopt});
  }
  switch (spec->dialect) {
    case Dialect::anthropic: {
      anthropic::Answer read = anthropic::reply(answer);
      co_return Reply{std::move(read.text), std::move(read.tool_calls), std::nullopt};
    }
    case Dialect::openai:
      co_return openai_reply(answer, call.provider, call.model);
    case Dialect::chat_completions:
      break;
  }
  co_return local_reply(answer, call.provider, call.model);
}

std::string too_many_calls(std::string_view label, std::size_t calls) {
  return fmt::format(
      "{} answered with {} tool calls at once, more than the {} an answer may hold; the answer was "
      "dropped.",
      label, calls, kMaxToolCalls);
}

// A failed request, a status other than 200 (a 204 too) and text that does not parse all give
// nothing, so a probe cannot tell them apart here and has to look at `sent` itself.
std::optional<Json> json_of(const http::Result& sent) {
  if (!sent || sent->status != 200) return std::nullopt;
  return json::parse(sent->body);
}

// The tools go in Anthropic's form whatever the provider is, so the relayed request has one shape
// for all dialects. The system prompt is the plain text, not the prepared JSON of FixedParts, and
// without tools the list is present but empty.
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

// Reads what relay_result writes, and tolerates gaps: a missing text becomes empty, and
// "tool_calls" that is not an array leaves none. A null "raw" is read as unset, so a reply without
// one comes back the same after the round trip.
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

bool has_blank_or_control(std::string_view s) {
  if (text::has_white_space(s)) return true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Without the cast, a signed char would make the bytes from 0x80 up negative, and all
    // non-ASCII text would count as control characters.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// Blanks around a pasted key are forgiven, blanks inside it are not: " abc\n" gives "abc", but "a
// bc" is refused. The key ends up in a request header, where a line break would end the value. The
// length is measured after trimming.
std::expected<std::string, std::string> clean_key(std::string_view key) {
  const std::string_view trimmed = text::trim(key);
  if (trimmed.empty()) return std::unexpected(std::string(kKeyEmpty));
  if (text::char_count(trimmed) > kMaxKeyChars) {
    return std::unexpected(std::string(kKeyTooLong));
  }
  if (has_blank_or_control(trimmed)) return std::unexpected(std::string(kKeyHasBlanks));
  return std::string(trimmed);
}

// Returns the address without outer blanks and trailing slashes, so paths such as "/models" can be
// appended directly. An address of slashes alone is reported as empty.
std::expected<std::string, std::string> clean_base_url(std::string_view address) {
  std::string_view cleaned = text::trim(address);
  while (cleaned.ends_with('/')) cleaned.remove_suffix(1);
  if (cleaned.empty()) return std::unexpected(std::string(kAddressEmpty));
  if (text::char_count(cleaned) > kMaxAddressChars) {
    return std::unexpected(std::string(kAddressTooLong));
  }
  const auto parsed = url::parse_http(cleaned);
  if (!parsed) return std::unexpected(std::string(kAddressNotHttp));
  // A user name or password before the host is refused because the address is shown in sentences,
  // such as those of list_models, where a key must not appear.
  if (!parsed->username.empty() || !parsed->password.empty()) {
    return std::unexpected(std::string(kAddressHasKey));
  }
  // A path is appended to the base later; after "/v1?x=1" it would become part of the query,
  // giving "/v1?x=1/models".
  if (parsed->has_query || parsed->has_fragment || text::has_white_space(cleaned)) {
    return std::unexpected(std::string(kAddressNotBase));
  }
  return std::string(cleaned);
}

// A provider without an address_domain accepts whatever clean_base_url does, plain http included.
// Otherwise the host must end in the domain: with ".example.com", "API.Example.com" passes and
// "notexample.com" does not, thanks to the leading dot. Only the host is lowered, so the catalog
// must write the domain in lower case.
std::expected<std::string, std::string> clean_provider_url(const models::ProviderSpec& provider,
                                                           std::string_view address) {
  std::string cleaned = QV_TRY(clean_base_url(address));
  if (!provider.address_domain) return cleaned;
  const std::string_view domain = *provider.address_domain;
  const auto parsed = url::parse_http(cleaned);
  if (!parsed || parsed->scheme != "https" || !text::ascii_lower(parsed->host).ends_with(domain)) {
    std::string_view shown = domain;
    while (shown.starts_with('.')) shown.remove_prefix(1);
    return std::unexpected(fmt::format("The {} address must be https:// on {}.", provider.label, shown));
  }
  return cleaned;
}

// Splits at the first colon, so the model's name may hold more of them: "local:llama3:8b" gives
// the provider "local" and the model "llama3:8b". An empty half or an unknown provider gives
// nothing. The pointer refers to the catalog's entry and is not owned by the caller.
std::optional<std::pair<const models::ProviderSpec*, std::string>> model_choice(std::string_view choice) {
  const auto colon = choice.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == choice.size()) return std::nullopt;
  const auto* provider = models::provider(choice.substr(0, colon));
  if (provider == nullptr) return std::nullopt;
  return std::pair{provider, std::string(choice.substr(colon + 1))};
}

namespace {

// With open_models any name that is not blank and has at most 300 characters passes, without
// asking a server whether it exists. Otherwise the name must equal a catalog id exactly, letter
// case included.
std::expected<void, std::string> check_model(const models::ProviderSpec& provider, std::string_view model) {
  if (provider.open_models) {
    if (!text::trim(model).empty() && text::char_count(model) <= kMaxModelName) return {};
    return std::unexpected(std::string(provider.local ? "Pick a local model." : "Pick a model."));
  }
  for (const auto& spec : provider.models) {
    if (spec.id == model) return {};
  }
  return std::unexpected(fmt::format("Unknown {} model '{}'.", provider.id, model));
}

}  // namespace

// Settings that are no object, and a choice that is missing, null or empty, all pass as "nothing
// chosen". Any other value must be a string that model_choice can split and check_model accepts.
std::expected<void, std::string> check_model_choice(const Json& settings) {
  const Json* choice = settings.is_object() ? json::find(settings, "chat_model") : nullptr;
  if (choice == nullptr || choice->is_null()) return {};
  if (!choice->is_string()) return std::unexpected(std::string("'chat_model' must be a string."));
  const auto& text = choice->get_ref<const std::string&>();
  if (text.empty()) return {};
  auto split = model_choice(text);
  if (!split) return std::unexpected(fmt::format("'{}' is not a model Quorvia can use.", text));
  return check_model(*split->first, split->second);
}

}  // namespace quorvia::providers
