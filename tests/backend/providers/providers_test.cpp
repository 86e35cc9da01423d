#include "backend/providers/providers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "backend/providers/chat_completions.hpp"
#include "backend/providers/openai.hpp"
#include "backend/providers/request_text.hpp"
#include "tests/peers/flood_peer.hpp"
#include "tests/peers/http_peer.hpp"
#include "tests/peers/provider_peers.hpp"

namespace quorvia::providers {
namespace {

using namespace std::chrono_literals;
using testing::Family;
using testing::PeerAnswer;
using testing::ProviderPeer;

std::shared_ptr<http::Client> client() {
  static const std::shared_ptr<http::Client> shared = http::Client::create().value();
  return shared;
}

Outcome call(const ProviderPeer& peer, std::string provider, std::string model, std::string key,
             std::string base_url = "", std::chrono::milliseconds timeout = kCallTimeout) {
  auto parts = fixed_parts(provider, "Be brief.", testing::canned_tools());
  return runtime::block_on(complete(client(), peer.endpoints(),
                                    Call{.provider = std::move(provider),
                                         .model = std::move(model),
                                         .key = std::move(key),
                                         .base_url = std::move(base_url),
                                         .parts = std::move(parts),
                                         .messages = testing::canned_conversation(),
                                         .timeout = timeout}));
}

// A call with no system text, no tools and no messages.
Call bare_call(std::string provider, std::string base_url, std::chrono::milliseconds timeout) {
  auto parts = fixed_parts(provider, "", {});
  return Call{.provider = std::move(provider),
              .model = "m",
              .key = "k",
              .base_url = std::move(base_url),
              .parts = std::move(parts),
              .messages = Json::array(),
              .timeout = timeout};
}

Json provider_json(std::string_view text) { return json::parse(text).value(); }

// The headers a request carries beyond the ones the transfer itself sends, names in lower case.
std::vector<std::pair<std::string, std::string>> own_headers(const testing::PeerRequest& request) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : request.headers) {
    const std::string lowered = text::ascii_lower(name);
    if (lowered == "host" || lowered == "accept" || lowered == "content-length") continue;
    out.emplace_back(lowered, value);
  }
  return out;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The tool call arguments of the canned conversation as argument JSON text.
constexpr std::string_view kArgsA1 = R"({\"url\": \"https://example.com/a\", \"full\": true})";
constexpr std::string_view kArgsB2 = R"({\"path\": \"notes/\\u00e9.txt\", \"lines\": [1, 2.5]})";

TEST(ModelCall, AnthropicRequestAndReply) {
  ProviderPeer peer;
  peer.expect_key("sk-ant-1");
  peer.answer(Family::anthropic, testing::anthropic_message("claude-sonnet-5", provider_json(R"([
      {"type": "thinking", "thinking": "Hmm.", "signature": "EqQB"},
      {"type": "text", "text": "Both pages "},
      {"type": "tool_use", "id": "toolu_01", "name": "browser_screenshot", "input": {"url": "https://example.com/b"}},
      {"type": "text", "text": "show a form."},
      {"type": "tool_use", "id": "toolu_02", "name": "read_file", "input": null}])")));

  const Outcome reply = call(peer, "anthropic", "claude-sonnet-5", "sk-ant-1");
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->text, "Both pages show a form.");
  ASSERT_EQ(reply->tool_calls.size(), 2u);
  EXPECT_EQ(json::dump(reply->tool_calls[0]),
            R"({"id":"toolu_01","name":"browser_screenshot","arguments":{"url":"https://example.com/b"}})");
  EXPECT_EQ(json::dump(reply->tool_calls[1]), R"({"id":"toolu_02","name":"read_file","arguments":{}})");
  EXPECT_FALSE(reply->raw.has_value());

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/messages");
  EXPECT_EQ(
      own_headers(requests[0]),
      (Headers{{"content-type", "application/json"}, {"x-api-key", "sk-ant-1"}, {"anthropic-version", "2023-06-01"}}));
  EXPECT_EQ(json::dump(peer.body(0)), json::dump(provider_json(R"({
    "model": "claude-sonnet-5", "max_tokens": 16000, "system": "Be brief.",
    "messages": [
      {"role": "user", "content": [{"type": "text", "text": "What is on the two pages?"}]},
      {"role": "assistant", "content": [
        {"type": "tool_use", "id": "call_a1", "name": "browser_screenshot",
         "input": {"url": "https://example.com/a", "full": true}},
        {"type": "tool_use", "id": "call_b2", "name": "read_file", "input": {"path": "notes/é.txt", "lines": [1, 2.5]}}]},
      {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "call_a1", "content": [
          {"type": "text", "text": "Screenshot taken."},
          {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBORw0KGgo="}}],
         "is_error": false},
        {"type": "tool_result", "tool_use_id": "call_b2", "content": [
          {"type": "text", "text": "Two lines."},
          {"type": "image", "source": {"type": "base64", "media_type": "image/jpeg", "data": "/9j/4AAQ"}}],
         "is_error": true},
        {"type": "text", "text": "Thanks. Summarise them."}]}],
    "tools": [{"name": "browser_screenshot", "description": "Take a screenshot.",
               "input_schema": {"type": "object", "properties": {"url": {"type": "string"}}, "required": ["url"]}}]
  })")));
}

TEST(ModelCall, OpenAiRequestAndReply) {
  ProviderPeer peer;
  peer.expect_key("sk-proj-1");
  const Json output = provider_json(R"([
      {"type": "reasoning", "id": "rs_1", "summary": [], "encrypted_content": "gAAAAAB"},
      {"type": "message", "id": "msg_1", "status": "completed", "role": "assistant",
       "content": [{"type": "output_text", "text": "Both pages", "annotations": []},
                   {"type": "refusal", "refusal": "no"}]},
      {"type": "message", "id": "msg_2", "role": "assistant", "content": [{"type": "output_text", "text": " match."}]},
      {"type": "function_call", "id": "fc_1", "call_id": "call_9", "name": "read_file",
       "arguments": "{\"path\": \"a.txt\"}", "status": "completed"}])");
  peer.answer(Family::responses, testing::responses_object("gpt-6-sol", output));

  const Outcome reply = call(peer, "openai", "gpt-6-sol", "sk-proj-1", "http://ignored.example");
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->text, "Both pages match.");
  ASSERT_EQ(reply->tool_calls.size(), 1u);
  EXPECT_EQ(json::dump(reply->tool_calls[0]), R"({"id":"call_9","name":"read_file","arguments":{"path":"a.txt"}})");
  ASSERT_TRUE(reply->raw.has_value());
  EXPECT_EQ(json::dump(*reply->raw),
            json::dump(Json{{"provider", "openai"}, {"model", "gpt-6-sol"}, {"items", output}}));

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/responses");
  EXPECT_EQ(own_headers(requests[0]),
            (Headers{{"content-type", "application/json"}, {"authorization", "Bearer sk-proj-1"}}));
  EXPECT_EQ(json::dump(peer.body(0)), json::dump(provider_json(fmt::format(R"({{
    "model": "gpt-6-sol", "instructions": "Be brief.",
    "input": [
      {{"role": "user", "content": "What is on the two pages?"}},
      {{"type": "function_call", "call_id": "call_a1", "name": "browser_screenshot", "arguments": "{}"}},
      {{"type": "function_call", "call_id": "call_b2", "name": "read_file", "arguments": "{}"}},
      {{"type": "function_call_output", "call_id": "call_a1", "output": [
        {{"type": "input_text", "text": "Screenshot taken."}},
        {{"type": "input_image", "image_url": "data:image/png;base64,iVBORw0KGgo="}}]}},
      {{"type": "function_call_output", "call_id": "call_b2", "output": [
        {{"type": "input_text", "text": "Two lines."}},
        {{"type": "input_image", "image_url": "data:image/jpeg;base64,/9j/4AAQ"}}]}},
      {{"role": "user", "content": "Thanks. Summarise them."}}],
    "max_output_tokens": 16000, "store": false, "include": ["reasoning.encrypted_content"],
    "tools": [{{"type": "function", "name": "browser_screenshot", "description": "Take a screenshot.",
               "parameters": {{"type": "object", "properties": {{"url": {{"type": "string"}}}}, "required": ["url"]}},
               "strict": false}}]
  }})",
                                                                           kArgsA1, kArgsB2))));
}

// The chat-completions body of the canned conversation; `assistant` is the converted assistant message and
// `bridge` whether Mistral's bridge message precedes the image message.
std::string chat_body(std::string_view model, std::string_view assistant, std::string_view tool_a,
                      std::string_view tool_b, bool bridge) {
  return fmt::format(R"({{
    "model": "{}",
    "messages": [
      {{"role": "system", "content": "Be brief."}},
      {{"role": "user", "content": "What is on the two pages?"}},
      {},
      {{"role": "tool", "tool_call_id": "{}", "content": "Screenshot taken."}},
      {{"role": "tool", "tool_call_id": "{}", "content": "Two lines."}},
      {}
      {{"role": "user", "content": [
        {{"type": "text", "text": "The image(s) returned by the tool calls above, in order:"}},
        {{"type": "image_url", "image_url": {{"url": "data:image/png;base64,iVBORw0KGgo="}}}},
        {{"type": "image_url", "image_url": {{"url": "data:image/jpeg;base64,/9j/4AAQ"}}}}]}},
      {{"role": "user", "content": "Thanks. Summarise them."}}],
    "tools": [{{"type": "function", "function": {{"name": "browser_screenshot", "description": "Take a screenshot.",
               "parameters": {{"type": "object", "properties": {{"url": {{"type": "string"}}}}, "required": ["url"]}}}}}}]
  }})",
                     model, assistant, tool_a, tool_b,
                     bridge ? R"x({"role": "assistant", "content": "(The tool results above are in.)"},)x" : "");
}

std::string tool_call(std::string_view id, std::string_view name, std::string_view args, std::string_view extra = "") {
  return fmt::format(R"({{"id": "{}", "type": "function", "function": {{"name": "{}", "arguments": "{}"}}{}}})", id,
                     name, args, extra);
}

TEST(ModelCall, ChatCompletionsRequestsAndRepliesPerVendor) {
  const std::string placeholder =
      R"(, "extra_content": {"google": {"thought_signature": "wywr_nrlgvgw_mgmymfbqw_gbhdxbdwx"}})";
  const auto plain_calls =
      tool_call("call_a1", "browser_screenshot", kArgsA1) + ", " + tool_call("call_b2", "read_file", kArgsB2);
  struct Case {
    std::string provider, model, key;
    bool stored_address;  // the local server's address comes from the credential
    std::string assistant;
    std::string tool_a = "call_a1", tool_b = "call_b2";
    bool bridge = false;
    Json answer_message;
    std::string want_raw;  // compact JSON, or "" for none
    std::string want_calls;
  };
  const std::vector<Case> cases = {
      {"deepseek", "deepseek-v4-pro", "sk-ds", false,
       R"({"role": "assistant", "content": "", "reasoning_content": "Look at both pages.", "tool_calls": [)" +
           plain_calls + "]}",
       "call_a1", "call_b2", false,
       provider_json(R"({"role": "assistant", "content": "Both show a form.", "reasoning_content": "Compared them.",
                  "tool_calls": [{"id": "call_0_x", "type": "function",
                                  "function": {"name": "read_file", "arguments": "{\"path\": \"b\"}"}}]})"),
       R"({"provider":"deepseek","model":"deepseek-v4-pro","reasoning_content":"Compared them."})",
       R"([{"id":"call_0_x","name":"read_file","arguments":{"path":"b"}}])"},
      {"gemini", "gemini-pro-latest", "AIza-1", false,
       R"({"role": "assistant", "content": "", "tool_calls": [)" +
           tool_call("call_a1", "browser_screenshot", kArgsA1, placeholder) + ", " +
           tool_call("call_b2", "read_file", kArgsB2, placeholder) + "]}",
       "call_a1", "call_b2", false,
       provider_json(
           R"({"role": "assistant", "content": [{"type": "text", "text": "Both show "}, {"type": "text", "text": "a form."}],
                  "tool_calls": [{"id": "function-call-1", "type": "function",
                                  "function": {"name": "read_file", "arguments": "{}"},
                                  "extra_content": {"google": {"thought_signature": "CiQB"}}},
                                 {"type": "function", "function": {"name": "browser_screenshot", "arguments": "{}"}}]})"),
       R"({"provider":"gemini","model":"gemini-pro-latest","extra":{"function-call-1":{"google":{"thought_signature":"CiQB"}}}})",
       R"([{"id":"function-call-1","name":"read_file","arguments":{}},{"id":"call_1","name":"browser_screenshot","arguments":{}}])"},
      {"mistral", "mistral-large-latest", "mk-1", false,
       R"({"role": "assistant", "content": "", "tool_calls": [)" +
           tool_call("WJpR8BStC", "browser_screenshot", kArgsA1) + ", " + tool_call("P2K8EuDFB", "read_file", kArgsB2) +
           "]}",
       "WJpR8BStC", "P2K8EuDFB", true,
       provider_json(R"({"role": "assistant", "content": "Both show a form.", "tool_calls": [
                  {"id": "D681ebqIo", "type": "function", "function": {"name": "read_file", "arguments": {"path": "c"}}}]})"),
       "", R"([{"id":"D681ebqIo","name":"read_file","arguments":{"path":"c"}}])"},
      {"local", "qwen3:8b", "", true, R"({"role": "assistant", "content": "", "tool_calls": [)" + plain_calls + "]}",
       "call_a1", "call_b2", false,
       provider_json(R"({"role": "assistant", "content": "Both show a form.", "reasoning_content": "x",
                  "tool_calls": [{"id": 7, "function": {"name": "read_file", "arguments": "[1]"}}]})"),
       "", R"([{"id":"7","name":"read_file","arguments":null}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    ProviderPeer peer;
    if (!c.key.empty()) peer.expect_key(c.key);
    peer.answer(Family::chat, testing::chat_completion(c.model, c.answer_message));
    const std::string base = c.stored_address ? peer.local_base() : "";
    const Outcome reply = call(peer, c.provider, c.model, c.key, base);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->text, "Both show a form.");
    EXPECT_EQ(json::dump(Json(reply->tool_calls)), c.want_calls);
    EXPECT_EQ(reply->raw ? json::dump(*reply->raw) : "", c.want_raw);

    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target,
              c.stored_address ? "/v1/chat/completions" : "/" + c.provider + "/v1/chat/completions");
    Headers want_headers = {{"content-type", "application/json"}};
    if (!c.key.empty()) want_headers.emplace_back("authorization", "Bearer " + c.key);
    EXPECT_EQ(own_headers(requests[0]), want_headers);
    EXPECT_EQ(json::dump(peer.body(0)),
              json::dump(provider_json(chat_body(c.model, c.assistant, c.tool_a, c.tool_b, c.bridge))));
  }
}

// A round's body is written with the turn's system text and tools spliced in as text written once; the
// bytes are those of writing the whole body, for every dialect and variant, with and without tools.
TEST(ModelCall, SplicedBodiesAreTheWrittenBodies) {
  const std::string system = "Be brief: \"quoted\", tab\t, é ✓, \x01 and a broken byte \xff.";
  Json conversation = testing::canned_conversation();
  conversation.push_back(Json{{"role", "assistant"}, {"content", ""}, {"tool_calls", Json::array()}});
  conversation.push_back(Json{{"role", "user"}, {"content", "Again \xc3 please."}});
  for (const bool with_tools : {true, false}) {
    const auto tools = with_tools ? testing::canned_tools() : std::vector<anthropic::ToolSpec>{};
    for (const std::string provider : {"anthropic", "openai", "local", "deepseek", "gemini", "mistral"}) {
      SCOPED_TRACE(provider + (with_tools ? " with tools" : " without tools"));
      Json whole;
      if (provider == "anthropic") {
        whole = anthropic::body("m", system, conversation, tools);
      } else if (provider == "openai") {
        whole = openai_body("m", system, conversation, tools);
      } else {
        whole = local_body("m", system, conversation, tools, Variants::of(provider));
      }
      const auto parts = fixed_parts(provider, system, tools);
      EXPECT_EQ(body_text(provider, "m", *parts, conversation), json::dump(whole));
    }
  }
}

// What reaches the provider is the body text byte for byte.
TEST(ModelCall, SendsTheSplicedBodyAsIs) {
  ProviderPeer peer;
  peer.answer(Family::anthropic,
              testing::anthropic_message("claude-sonnet-5", provider_json(R"([{"type": "text", "text": "Hi."}])")));
  const auto parts = fixed_parts("anthropic", "Be brief.", testing::canned_tools());
  const Outcome reply = runtime::block_on(complete(client(), peer.endpoints(),
                                                   Call{.provider = "anthropic",
                                                        .model = "claude-sonnet-5",
                                                        .key = "k",
                                                        .parts = parts,
                                                        .messages = testing::canned_conversation()}));
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, json::dump(anthropic::body("claude-sonnet-5", "Be brief.", testing::canned_conversation(),
                                                         testing::canned_tools())));
}

TEST(ModelCall, ChoosesTheChatCompletionsAddress) {
  ProviderPeer peer;
  const PeerAnswer ok = testing::json_answer(testing::chat_completion("m", Json{{"content", "ok"}}));
  // No stored address: the provider's default base; a stored one replaces it, used as it is.
  for (int i = 0; i < 3; ++i) peer.push(ok);
  EXPECT_TRUE(call(peer, "deepseek", "deepseek-v4-pro", "k").has_value());
  EXPECT_TRUE(call(peer, "deepseek", "deepseek-v4-pro", "k", peer.url() + "/proxy/v1").has_value());
  EXPECT_TRUE(call(peer, "sakana", "fugu", "k").has_value());
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/deepseek/v1/chat/completions");
  EXPECT_EQ(requests[1].target, "/proxy/v1/chat/completions");
  EXPECT_EQ(requests[2].target, "/sakana/v1/chat/completions");

  // "alibaba" and "local" have no default: with nothing stored nothing can be sent.
  for (std::string provider : {"alibaba", "local"}) {
    const Outcome failed = call(peer, provider, "m", "k");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, unreachable("", provider));
    EXPECT_EQ(failed.error().code, ProviderErrorCode::unreachable);
    EXPECT_FALSE(failed.error().status.has_value());
  }
  EXPECT_EQ(peer.requests().size(), 3u);
}

TEST(ModelCall, UnknownProviderSendsNothing) {
  ProviderPeer peer;
  for (std::string provider : {"Anthropic", "", "ollama", " openai"}) {
    const Outcome failed = call(peer, provider, "m", "k");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), (ProviderError{ProviderErrorCode::unknown_provider, "Unknown provider: " + provider + ".",
                                             std::nullopt}));
  }
  EXPECT_EQ(peer.requests().size(), 0u);
}

TEST(ModelCall, WordsEveryFailure) {
  using Code = ProviderErrorCode;
  const std::string slow_body = testing::json_answer(testing::chat_completion("m", Json{{"content", "late"}})).body;
  const std::string context_full =
      "This is more than m can read at once — its context window is full. Start a new "
      "chat to carry on (for a task, ask for less in one run).";
  std::string zeros = "0";
  for (std::size_t i = 0; i < json::kMaxValues; ++i) zeros += ",0";
  struct Case {
    std::string name, provider, key;
    std::optional<PeerAnswer> scripted;  // else the family's own answer to the key
    std::string message;
    std::optional<std::uint16_t> status;
    ProviderErrorCode code;
  };
  const std::vector<Case> cases = {
      {"anthropic 401", "anthropic", "wrong", std::nullopt, "Anthropic rejected the API key (401): invalid x-api-key.",
       401, Code::key_rejected},
      {"openai 401", "openai", "wrong", std::nullopt,
       "OpenAI rejected the API key (401): Incorrect API key provided. You can find your API key at "
       "https://platform.openai.com/account/api-keys.",
       401, Code::key_rejected},
      {"deepseek 401", "deepseek", "wrong", std::nullopt,
       "DeepSeek rejected the API key (401): Authentication Fails, Your api key is invalid.", 401, Code::key_rejected},
      {"mistral 401", "mistral", "wrong", std::nullopt,
       R"(Mistral AI rejected the API key (401): {"message":"Unauthorized","request_id":"7f3c0a1e9b2d4c5f"}.)", 401,
       Code::key_rejected},
      {"gemini bad key is a 400", "gemini", "wrong", std::nullopt,
       R"(Google Gemini API error (400): [{"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT"}}])",
       400, Code::api_error},
      {"403 with trailing periods", "sakura", "good",
       testing::openai_error(403, "Access denied...", "permission_error", ""),
       "Sakura AI Engine rejected the API key (403): Access denied.", 403, Code::key_rejected},
      {"anthropic size refusal", "anthropic", "good",
       testing::anthropic_error(413, "request_too_large", "Request exceeds the maximum allowed number of bytes."),
       context_full, 413, Code::context_full},
      {"413 in capitals", "deepseek", "good", PeerAnswer{.status = 413, .body = "REQUEST_TOO_LARGE"}, context_full, 413,
       Code::context_full},
      {"413 without a phrase", "deepseek", "good", PeerAnswer{.status = 413, .body = "Payload too big"},
       "DeepSeek API error (413): Payload too big", 413, Code::api_error},
      {"openai context length", "openai", "good",
       testing::openai_error(400, "This model's maximum context length is 128000 tokens.", "invalid_request_error",
                             "context_length_exceeded"),
       context_full, 400, Code::context_full},
      {"local without tools", "local", "good",
       testing::openai_error(400, "registry.ollama.ai/library/gemma3:4b does not Support Tools", "api_error", ""),
       "m does not support tool calls, which this agent's tools need. Pick a model that does — in Ollama, for "
       "example qwen3 or llama3.1.",
       400, Code::no_tool_support},
      {"mistral with the same answer", "mistral", "good",
       testing::openai_error(400, "registry.ollama.ai/library/gemma3:4b does not Support Tools", "api_error", ""),
       "Mistral AI API error (400): registry.ollama.ai/library/gemma3:4b does not Support Tools", 400, Code::api_error},
      {"503 empty", "deepseek", "good", PeerAnswer{.status = 503}, "DeepSeek API error (503): Service Unavailable", 503,
       Code::api_error},
      {"500 empty anthropic", "anthropic", "good", PeerAnswer{.status = 500},
       "Anthropic API error (500): Internal Server Error", 500, Code::api_error},
      {"599 empty", "openai", "good", PeerAnswer{.status = 599}, "OpenAI API error (599): ", 599, Code::api_error},
      {"429 anthropic number message", "anthropic", "good",
       testing::json_answer(Json{{"error", Json{{"message", 42}}}}, 429),
       R"(Anthropic API error (429): {"error":{"message":42}})", 429, Code::api_error},
      {"429 openai number message", "openai", "good", testing::json_answer(Json{{"error", Json{{"message", 42}}}}, 429),
       "OpenAI API error (429): 42", 429, Code::api_error},
      {"502 html", "gemini", "good", PeerAnswer{.status = 502, .body = "<html><body>Bad gateway</body></html>"},
       "Google Gemini API error (502): <html><body>Bad gateway</body></html>", 502, Code::api_error},
      {"200 html", "deepseek", "good", PeerAnswer{.body = "<html>maintenance</html>"},
       "DeepSeek returned a response that is not JSON.", std::nullopt, Code::bad_answer},
      {"200 empty", "anthropic", "good", PeerAnswer{}, "Anthropic returned a response that is not JSON.", std::nullopt,
       Code::bad_answer},
      {"200 nested 50,000 deep", "deepseek", "good",
       PeerAnswer{.body = R"({"choices":)" + std::string(50'000, '[') + std::string(50'000, ']') + R"(,"id":"x"})"},
       "DeepSeek returned a response that is not JSON.", std::nullopt, Code::bad_answer},
      {"200 nested 1,000,000 deep", "anthropic", "good", PeerAnswer{.body = std::string(1'000'000, '[')},
       "Anthropic returned a response that is not JSON.", std::nullopt, Code::bad_answer},
      {"200 in a content coding not asked for", "anthropic", "good",
       PeerAnswer{.headers = {{"Content-Encoding", "gzip"}}, .body = std::string("\x1f\x8b\x08\x00\x00\x00", 6)},
       "Anthropic answered in the content coding 'gzip', which was not asked for; the answer could not be read.",
       std::nullopt, Code::bad_answer},
      {"200 of too many values", "deepseek", "good", PeerAnswer{.body = R"({"choices":[)" + zeros + "]}"},
       "DeepSeek returned a response of more than 1000000 values; it was dropped.", std::nullopt, Code::bad_answer},
      {"empty choices", "deepseek", "good", testing::json_answer(Json{{"choices", Json::array()}}),
       "DeepSeek returned no answer.", std::nullopt, Code::bad_answer},
      {"empty choices local", "local", "", testing::json_answer(Json{{"choices", Json::array()}}),
       "The local model server returned no answer.", std::nullopt, Code::bad_answer},
      {"no output", "openai", "good", testing::json_answer(Json{{"id", "resp_1"}}), "OpenAI returned no answer.",
       std::nullopt, Code::bad_answer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderPeer peer;
    peer.expect_key("good");
    if (c.scripted) peer.push(*c.scripted);
    const Outcome failed = call(peer, c.provider, "m", c.key, c.provider == "local" ? peer.local_base() : "");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, c.message);
    EXPECT_EQ(failed.error().status, c.status);
    EXPECT_EQ(failed.error().code, c.code);
  }
}

// A model that writes half of a surrogate pair: the character becomes U+FFFD, in the text and in the
// arguments a dialect sends as JSON text, and the answer is read.
TEST(ModelCall, LoneSurrogateEscapesBecomeTheReplacementCharacter) {
  const auto with_surrogate = [](const Json& answer, std::string_view escape = "\\ud83d") {
    std::string text = json::dump(answer);
    for (std::size_t at; (at = text.find("SURROGATE")) != std::string::npos;) text.replace(at, 9, escape);
    return PeerAnswer{.body = text};
  };
  ProviderPeer peer;
  peer.expect_key("k");
  peer.push(with_surrogate(testing::anthropic_message(
      "m",
      Json::array(
          {Json{{"type", "text"}, {"text", "Hi SURROGATE!"}},
           Json{{"type", "tool_use"}, {"id", "t1"}, {"name", "read_file"}, {"input", Json{{"path", "SURROGATE"}}}}}))));
  const Outcome anthropic = call(peer, "anthropic", "m", "k");
  ASSERT_TRUE(anthropic.has_value()) << anthropic.error().message;
  EXPECT_EQ(anthropic->text, "Hi \xef\xbf\xbd!");
  ASSERT_EQ(anthropic->tool_calls.size(), 1u);
  EXPECT_EQ(anthropic->tool_calls[0]["arguments"]["path"], "\xef\xbf\xbd");

  // Argument text inside a string holds the escape with its backslash escaped.
  peer.push(
      with_surrogate(testing::responses_object("m", Json::array({Json{{"type", "function_call"},
                                                                      {"call_id", "c1"},
                                                                      {"name", "read_file"},
                                                                      {"arguments", R"({"path":"aSURROGATE"})"}}})),
                     "\\\\ud83d"));
  const Outcome openai = call(peer, "openai", "m", "k");
  ASSERT_TRUE(openai.has_value()) << openai.error().message;
  ASSERT_EQ(openai->tool_calls.size(), 1u);
  EXPECT_EQ(json::dump(openai->tool_calls[0]["arguments"]), "{\"path\":\"a\xef\xbf\xbd\"}");
}

TEST(ModelCall, ParsesAnyStatusBelow400) {
  ProviderPeer peer;
  peer.push(testing::json_answer(testing::chat_completion("m", Json{{"content", "made"}}), 201));
  const Outcome reply = call(peer, "sakana", "fugu", "k");
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->text, "made");
}

TEST(ModelCall, UnreachableServersAndTimeouts) {
  const std::string closed = testing::closed_port_url();
  ProviderPeer peer;
  providers::Endpoints nowhere = peer.endpoints();
  nowhere.anthropic = closed + "/v1/messages";
  nowhere.openai = closed + "/v1/responses";
  nowhere.bases["mistral"] = closed + "/v1";
  auto call_at = [&](std::string provider, std::string base = "", std::chrono::milliseconds limit = kCallTimeout) {
    return runtime::block_on(complete(client(), nowhere, bare_call(std::move(provider), std::move(base), limit)));
  };
  struct Case {
    std::string provider, base, message;
  };
  const std::vector<Case> cases = {
      {"anthropic", "", "Could not reach Anthropic: ConnectError."},
      {"openai", "", "Could not reach OpenAI: ConnectError."},
      {"mistral", "", "Could not reach Mistral AI at " + closed + "/v1. Check this computer's internet connection."},
      {"alibaba", closed,
       "Could not reach Alibaba Cloud at " + closed +
           ". Check the region and workspace ID, and this computer's internet connection."},
      {"local", closed + "/v1",
       "Could not reach a model server at " + closed +
           "/v1. Is Ollama or LM Studio running, and is the address right?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    const Outcome failed = call_at(c.provider, c.base);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), (ProviderError{ProviderErrorCode::unreachable, c.message, std::nullopt}));
  }

  // A slow answer runs into the call's time limit.
  const PeerAnswer slow{.body = "{}", .delay = 5s};
  peer.push(slow);
  peer.push(slow);
  providers::Endpoints slow_ends = peer.endpoints();
  auto timed_out = runtime::block_on(complete(client(), slow_ends, bare_call("openai", "", 100ms)));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(),
            (ProviderError{ProviderErrorCode::timed_out, "Could not reach OpenAI: ReadTimeout.", std::nullopt}));
  timed_out = runtime::block_on(complete(client(), slow_ends, bare_call("deepseek", "", 100ms)));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message, unreachable(peer.base("deepseek"), "deepseek"));
  EXPECT_EQ(timed_out.error().code, ProviderErrorCode::timed_out);
}

// A server that states an answer of 2 GiB, or streams one without end: the call fails within seconds with
// a sentence that names the provider and the bound, the connection is dropped, and memory stays small.
TEST(ModelCall, AnAnswerPastTheBoundFailsTheCallAndIsDropped) {
  struct Case {
    std::string name, provider;
    testing::Flood flood;
    std::string message;
  };
  const Case cases[] = {
      {"local server, 2 GiB declared", "local", testing::Flood::declared,
       "The local model server answered more than 64 MiB; the answer was dropped."},
      {"local server, endless chunks", "local", testing::Flood::chunked,
       "The local model server answered more than 64 MiB; the answer was dropped."},
      {"Anthropic, endless chunks", "anthropic", testing::Flood::chunked,
       "Anthropic answered more than 64 MiB; the answer was dropped."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FloodPeer server(c.flood, R"({"choices":[{"message":{"role":"assistant","content":")");
    providers::Endpoints endpoints = providers::Endpoints::defaults();
    endpoints.anthropic = server.url() + "/v1/messages";
    ASSERT_TRUE(testing::reset_peak_memory());
    const auto start = std::chrono::steady_clock::now();
    // The call's own limit only ends a hang.
    const Outcome failed =
        runtime::block_on(complete(client(), endpoints, bare_call(c.provider, server.url() + "/v1", 120s)));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), (ProviderError{ProviderErrorCode::too_large, c.message, std::nullopt}));
    EXPECT_TRUE(server.wait_for_drop(30s));
    const std::uint64_t peak = testing::peak_memory();
#if !defined(__SANITIZE_ADDRESS__)  // the address sanitizer keeps freed memory in quarantine
    EXPECT_LT(peak, std::uint64_t{200} << 20);
#endif
    EXPECT_LE(server.bytes_written(), kMaxAnswerBytes + (std::uint64_t{32} << 20));
    RecordProperty(c.name + " ms", std::to_string(took.count()));
    RecordProperty(c.name + " peak MiB", std::to_string(peak >> 20));
  }
}

TEST(ModelCall, JsonOfNeedsExactly200AndJson) {
  ProviderPeer peer;
  auto get = [&](PeerAnswer answer) {
    peer.push(std::move(answer));
    http::Request request;
    request.url = peer.url() + "/anything";
    return json_of(runtime::block_on(client()->send(std::move(request))));
  };
  EXPECT_EQ(get(testing::json_answer(Json{{"a", 1}})), Json({{"a", 1}}));
  EXPECT_FALSE(get(testing::json_answer(Json{{"a", 1}}, 201)));
  EXPECT_FALSE(get(PeerAnswer{.body = "{\"a\": 1} trailing"}));
  EXPECT_FALSE(get(PeerAnswer{}));
  http::Request nowhere;
  nowhere.url = testing::closed_port_url();
  EXPECT_FALSE(json_of(runtime::block_on(client()->send(std::move(nowhere)))));
}

TEST(RelayedCall, JobRequestAndResult) {
  const Json request =
      relay_request("deepseek", "deepseek-v4-pro", "Be brief.", Json::array(), testing::canned_tools());
  EXPECT_EQ(json::dump(request),
            R"({"provider":"deepseek","model":"deepseek-v4-pro","system":"Be brief.","messages":[],"tools":[)"
            R"({"name":"browser_screenshot","description":"Take a screenshot.","input_schema":{"type":"object",)"
            R"("properties":{"url":{"type":"string"}},"required":["url"]}}]})");

  const Reply odd = relay_reply(provider_json(R"({"text": 5, "tool_calls": {"id": "x"}, "raw": null})"));
  EXPECT_EQ(odd.text, "");
  EXPECT_TRUE(odd.tool_calls.empty());
  EXPECT_FALSE(odd.raw.has_value());

  const Reply full =
      relay_reply(provider_json(R"({"text": "hi", "tool_calls": [{"id": "1"}], "raw": {"provider": "gemini"}})"));
  EXPECT_EQ(json::dump(relay_result(full)), R"({"text":"hi","tool_calls":[{"id":"1"}],"raw":{"provider":"gemini"}})");
  EXPECT_EQ(json::dump(relay_result(Reply{"t", {}, std::nullopt})), R"({"text":"t","tool_calls":[],"raw":null})");
}

// --- Image capability ------------------------------------------------------------------------------

bool sees(const std::string& provider, const std::string& base, const std::string& model, const std::string& key = "") {
  return runtime::block_on(sees_images(client(), provider, base, key, model));
}

TEST(ImageCapability, FixedAnswersAndNamesWithoutTraffic) {
  ProviderPeer peer;
  EXPECT_TRUE(sees("openai", peer.url(), "gpt-5.5"));
  EXPECT_TRUE(sees("gemini", peer.url(), "anything"));
  EXPECT_TRUE(sees("anthropic", peer.url(), "claude-opus-5"));
  EXPECT_FALSE(sees("deepseek", peer.url(), "deepseek-vl2"));
  EXPECT_TRUE(sees("mistral", peer.url(), "mistral-pixtral-large"));
  EXPECT_FALSE(sees("mistral", peer.url(), "mistral-large-latest"));
  EXPECT_EQ(peer.requests().size(), 0u);

  // Once decided, the answer stands for that provider, address and model.
  const std::string address = peer.url() + "/alibaba";
  EXPECT_TRUE(sees("alibaba", address, "qwen-vl-max"));
  remember_no_images("alibaba", "qwen-vl-max", address);
  EXPECT_FALSE(sees("alibaba", address, "qwen-vl-max"));
  EXPECT_TRUE(sees("alibaba", address + "/other", "qwen-vl-max"));
}

TEST(ImageCapability, ModelNames) {
  struct Case {
    std::string_view name;
    bool sees;
  };
  constexpr Case kCases[] = {
      {"qwen2.5-vl:7b", true},   {"llava", true},        {"Pixtral-12B", true},    {"evil", false},
      {"devlin", false},         {"model-vl", true},     {"VISION", true},         {"visionary", false},
      {"minicpm-v:8b", true},    {"moondreamer", false}, {"moondream:1.8b", true}, {"gemma3:4b", true},
      {"my-gemma-3-tune", true}, {"qwen3.5:9b", true},   {"QWEN3.9", true},        {"qwen3.1", false},
      {"qwen3-vl", true},        {"gpt-4o", false},      {"qwen2.5-omni", true},   {"omnivore", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vision_by_name(c.name), c.sees);
  }
}

TEST(ImageCapability, ProbesLocalServers) {
  ProviderPeer peer;
  const std::string base = peer.url() + "/v1/";

  // LM Studio decides: the probe goes to the root, with the key.
  peer.answer(Family::lm_studio, testing::lm_studio_models({{"other", "vlm"}, {"llava-lite", "llm"}}));
  EXPECT_FALSE(sees("local", base, "llava-lite", "lk"));
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].method, "GET");
  EXPECT_EQ(peer.requests()[0].target, "/api/v0/models");
  EXPECT_EQ(peer.requests()[0].headers.get("authorization"), "Bearer lk");

  // A type that decides nothing: Ollama is asked next.
  peer.answer(Family::lm_studio, testing::lm_studio_models({{"tiny", "embeddings"}}));
  peer.answer(Family::ollama, testing::ollama_show({"completion", "vision"}));
  EXPECT_TRUE(sees("local", base, "tiny"));
  ASSERT_EQ(peer.requests().size(), 3u);
  EXPECT_EQ(peer.requests()[2].method, "POST");
  EXPECT_EQ(peer.requests()[2].target, "/api/show");
  EXPECT_EQ(peer.requests()[2].body, R"({"model":"tiny"})");
  EXPECT_FALSE(peer.requests()[2].headers.contains("authorization"));

  // Asked again: remembered, no probe.
  EXPECT_TRUE(sees("local", base, "tiny"));
  EXPECT_EQ(peer.requests().size(), 3u);

  // Capabilities without vision say no; none at all leave it to the name.
  peer.answer(Family::ollama, testing::ollama_show({}));
  EXPECT_FALSE(sees("local", base, "llava:7b"));
  peer.answer(Family::ollama, Json{{"details", Json::object()}});
  EXPECT_TRUE(sees("local", base, "llava:13b"));
  EXPECT_FALSE(sees("local", base, "llama3.1:8b"));

  // Neither server answering usefully: unknown. An answer past the probe's size limit is not read.
  peer.push(PeerAnswer{.status = 404, .body = "{}"});
  peer.push(PeerAnswer{.body = "not json"});
  EXPECT_EQ(runtime::block_on(local_vision(client(), peer.url(), "", "m")), std::nullopt);
  Json oversized = testing::ollama_show({"vision"});
  oversized["license"] = std::string(kProbeBytes, 'x');
  peer.push(PeerAnswer{.status = 404, .body = "{}"});
  peer.push(PeerAnswer{.body = oversized.dump()});
  EXPECT_EQ(runtime::block_on(local_vision(client(), peer.url(), "", "m")), std::nullopt);
  // A probe that hangs is cut at the limit.
  peer.push(PeerAnswer{.body = "{}", .delay = 5s});
  peer.push(PeerAnswer{.body = "{}", .delay = 5s});
  EXPECT_EQ(runtime::block_on(local_vision(client(), peer.url(), "", "m", 100ms)), std::nullopt);
}

TEST(LocalContextLength, IsWhatTheServerStatesForThatModel) {
  ProviderPeer peer;
  const auto lm_studio = [](Json entry) {
    entry["id"] = "m";
    return Json{{"object", "list"},
                {"data", Json::array({Json{{"id", "other"}, {"max_context_length", 4096}}, entry})}};
  };
  Json oversized = testing::ollama_show({}, 40960);
  oversized["license"] = std::string(kProbeBytes, 'x');
  Json unnamed = testing::ollama_show({}, 40960);
  unnamed["model_info"].erase("general.architecture");
  Json vllm_text = testing::vllm_models({{"m", 1}});
  vllm_text["data"][0]["max_model_len"] = "8192";
  const Json silent_lm = testing::lm_studio_models({});
  const Json silent_vllm = testing::model_list({"m"});
  const Json silent_ollama = testing::ollama_show({});
  const Json silent_props = testing::llama_cpp_props();
  struct Case {
    const char* what;
    Json lm_studio, vllm, ollama, llama_cpp;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"loaded window first", lm_studio(Json{{"loaded_context_length", 16384}, {"max_context_length", 32768}}),
       testing::vllm_models({{"m", 4096}}), testing::ollama_show({}, 40960), testing::llama_cpp_props(2048), 16384},
      {"else the longest", lm_studio(Json{{"max_context_length", 32768}}), silent_vllm, silent_ollama, silent_props,
       32768},
      {"vLLM's entry of the model", silent_lm, testing::vllm_models({{"other", 4096}, {"m", 24576}}), silent_ollama,
       silent_props, 24576},
      {"no usable number: Ollama's", lm_studio(Json{{"max_context_length", 0}, {"loaded_context_length", "8k"}}),
       vllm_text, testing::ollama_show({}, 40960), silent_props, 40960},
      {"llama.cpp's slots", silent_lm, silent_vllm, silent_ollama, testing::llama_cpp_props(12288), 12288},
      {"nothing stated", silent_lm, silent_vllm, silent_ollama, silent_props, std::nullopt},
      {"no architecture", silent_lm, silent_vllm, unnamed, silent_props, std::nullopt},
      {"answer too long", silent_lm, silent_vllm, oversized, silent_props, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer.answer(Family::lm_studio, c.lm_studio);
    peer.answer(Family::models, c.vllm);
    peer.answer(Family::ollama, c.ollama);
    peer.answer(Family::llama_cpp, c.llama_cpp);
    const std::size_t before = peer.requests().size();
    EXPECT_EQ(runtime::block_on(local_context_length(client(), peer.url() + "/v1", "k", "m")), c.want);
    const auto requests = peer.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].headers.get("authorization"), "Bearer k") << requests[i].target;
    }
  }
  Json negative = testing::ollama_show({}, 1);
  negative["model_info"]["llama.context_length"] = -1;
  peer.answer(Family::ollama, negative);
  peer.answer(Family::llama_cpp, Json{{"default_generation_settings", Json{{"n_ctx", -4096}}}});
  EXPECT_EQ(runtime::block_on(local_context_length(client(), peer.url(), "", "m")), std::nullopt);
}

// The probes run side by side: LM Studio's answer comes only once llama.cpp's probe has arrived, and it
// still wins over llama.cpp's earlier answer, being first in order.
TEST(LocalContextLength, ProbesRunSideBySideAndTheFirstShapeInOrderWins) {
  testing::HttpPeer peer;
  auto props_asked = std::make_shared<runtime::Notify>();
  peer.on_async("/api/v0/models", [props_asked](testing::PeerRequest) -> asio::awaitable<PeerAnswer> {
    (void)co_await props_asked->wait_for(30s);
    Json entry = Json{{"id", "m"}, {"max_context_length", 16384}};
    co_return testing::json_answer(Json{{"object", "list"}, {"data", Json::array({entry})}});
  });
  peer.on("/v1/models", [](const testing::PeerRequest&) { return testing::json_answer(testing::model_list({"m"})); });
  peer.on("/api/show", [](const testing::PeerRequest&) { return testing::json_answer(testing::ollama_show({})); });
  peer.on("/props", [props_asked](const testing::PeerRequest&) {
    props_asked->notify();
    return testing::json_answer(testing::llama_cpp_props(2048));
  });
  EXPECT_EQ(runtime::block_on(local_context_length(client(), peer.url() + "/v1", "", "m")), 16384u);
}

// Two shapes whose paths hang: the turn waits one probe's limit for llama.cpp's word, and only once.
TEST(LocalContextLength, TwoHangingPathsCostOneLimitOnce) {
  testing::HttpPeer peer;
  constexpr auto kLimit = 3s;
  for (const char* path : {"/api/v0/models", "/api/show"}) {
    peer.on(path, [](const testing::PeerRequest&) { return PeerAnswer{.body = "{}", .delay = 60s}; });
  }
  peer.on("/v1/models", [](const testing::PeerRequest&) { return testing::json_answer(testing::model_list({"m"})); });
  peer.on("/props", [](const testing::PeerRequest&) { return testing::json_answer(testing::llama_cpp_props(12288)); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runtime::block_on(stated_context_length(client(), peer.url() + "/v1", "", "m", kLimit)), 12288u);
  // One after another, the two hanging probes alone would take twice the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * kLimit);
  const std::size_t asked = peer.request_count();
  EXPECT_EQ(runtime::block_on(stated_context_length(client(), peer.url() + "/v1/", "", "m", kLimit)), 12288u);
  EXPECT_EQ(peer.request_count(), asked);
}

// The answer is kept per server and model; a server that could not be reached is asked again.
TEST(LocalContextLength, TheAnswerIsKeptPerServerAndModel) {
  ProviderPeer peer;
  const auto stated = [&](std::string base, std::string model) {
    return runtime::block_on(stated_context_length(client(), std::move(base), "", std::move(model)));
  };
  // The models list states the length, so a probe always asks for it. (The probes the answer made needless
  // are cancelled, but one already on its way may still reach the server after the answer.)
  const auto models_asked = [&] {
    return std::ranges::count_if(peer.requests(), [](const auto& r) { return r.path() == "/v1/models"; });
  };
  peer.answer(Family::models, testing::vllm_models({{"a", 4096}, {"b", 8192}}));
  EXPECT_EQ(stated(peer.local_base(), "a"), 4096u);
  EXPECT_EQ(stated(peer.local_base(), "b"), 8192u);
  peer.answer(Family::models, testing::vllm_models({{"a", 16384}, {"b", 16384}}));
  const auto asked = models_asked();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(stated(peer.local_base(), "a"), 4096u);
  EXPECT_EQ(stated(peer.url(), "b"), 8192u);
  EXPECT_EQ(models_asked(), asked);
  // Another address of the same server is another server.
  const std::string other = "http://localhost:" + peer.url().substr(peer.url().rfind(':') + 1);
  EXPECT_EQ(stated(other, "a"), 16384u);

  // Every connection dropped: nothing is kept, and the next turn asks again.
  testing::HttpPeer dropping;
  dropping.set_default(PeerAnswer{.drop = true});
  EXPECT_EQ(stated(dropping.url(), "m"), std::nullopt);
  dropping.set_default(testing::json_answer(testing::llama_cpp_props(2048)));
  EXPECT_EQ(stated(dropping.url(), "m"), 2048u);
  // A server that answers without stating one is not asked again.
  dropping.set_default(PeerAnswer{.body = "{}"});
  EXPECT_EQ(stated(dropping.url(), "n"), std::nullopt);
  const std::size_t answered = dropping.request_count();
  EXPECT_EQ(stated(dropping.url(), "n"), std::nullopt);
  EXPECT_EQ(dropping.request_count(), answered);
}

// A server that answers no probe in time: each probe ends at its limit, and nothing is stated.
TEST(LocalContextLength, ASilentServerStatesNothingWithinTheProbesLimits) {
  testing::HttpPeer peer;
  peer.set_default({.body = "{}", .delay = 30s});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runtime::block_on(local_context_length(client(), peer.url() + "/v1", "", "m", 200ms)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(peer.request_count(), 4u);
}

// --- Model listing ----------------------------------------------------------------------------------

std::expected<std::vector<std::string>, std::string> listed(const std::string& provider, const std::string& base,
                                                            const std::string& key = "") {
  return runtime::block_on(list_models(client(), provider, base, key));
}

TEST(ModelListing, KeepsChatModelsSortedOnce) {
  ProviderPeer peer;
  peer.answer(Family::models, testing::model_list({"llama3.1:8b", "nomic-embed-text", "llama3.1:8b", "b", "a", "B"}));
  EXPECT_EQ(listed("local", peer.local_base()), (std::vector<std::string>{"B", "a", "b", "llama3.1:8b"}));
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].method, "GET");
  EXPECT_EQ(peer.requests()[0].target, "/v1/models");
  EXPECT_FALSE(peer.requests()[0].headers.contains("authorization"));

  peer.expect_key("mk");
  peer.answer(Family::models, testing::model_list({}));
  EXPECT_EQ(listed("mistral", peer.base("mistral"), "mk"), std::vector<std::string>{});
  EXPECT_EQ(peer.requests()[1].headers.get("authorization"), "Bearer mk");
}

TEST(ModelListing, FailureSentences) {
  ProviderPeer peer;
  peer.expect_key("good");
  const std::string base = peer.base("deepseek");
  const std::string not_json =
      base +
      " does not look like an OpenAI-compatible server (its model list is not JSON). Check the "
      "address — it usually ends in /v1.";
  const std::string no_data =
      base + " does not look like an OpenAI-compatible server. Check the address — it usually ends in /v1.";
  EXPECT_EQ(listed("deepseek", base, "bad").error(),
            "The server at " + base + " answered 401: Authentication Fails, Your api key is invalid");
  peer.push(PeerAnswer{.status = 503});
  EXPECT_EQ(listed("deepseek", base, "good").error(), "The server at " + base + " answered 503: Service Unavailable");
  peer.push(PeerAnswer{.body = "<html>LM Studio</html>"});
  EXPECT_EQ(listed("deepseek", base, "good").error(), not_json);
  peer.push(testing::json_answer(Json::array()));
  EXPECT_EQ(listed("deepseek", base, "good").error(), not_json);
  peer.push(testing::json_answer(Json{{"object", "list"}}));
  EXPECT_EQ(listed("deepseek", base, "good").error(), no_data);
  peer.push(testing::json_answer(Json{{"models", Json::array()}}));
  EXPECT_EQ(listed("deepseek", base, "good").error(), no_data);

  const std::string closed = testing::closed_port_url() + "/v1";
  EXPECT_EQ(listed("local", closed).error(), unreachable(closed, "local"));
  peer.push(PeerAnswer{.body = "{}", .delay = 5s});
  EXPECT_EQ(runtime::block_on(list_models(client(), "sakana", base, "good", 100ms)).error(),
            unreachable(base, "sakana"));
}

TEST(ModelListing, ChatModelFilter) {
  struct Case {
    std::string_view provider;
    std::string_view element;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"local", R"({"id": "whisper-large"})", "whisper-large"},
      {"alibaba", R"({"id": "whisper-large"})", std::nullopt},
      {"alibaba", R"({"id": "text-embedding-v4"})", std::nullopt},
      {"alibaba", R"({"id": "qwen-mt-plus"})", std::nullopt},
      {"alibaba", R"({"id": "Qwen-Image-Edit"})", std::nullopt},
      {"deepseek", R"({"id": "Qwen-Image-Edit"})", "Qwen-Image-Edit"},
      {"mistral", R"({"id": "chatty", "capabilities": {"completion_chat": true, "function_calling": false}})",
       std::nullopt},
      {"mistral", R"({"id": "voxtral-mini"})", std::nullopt},
      {"mistral", R"({"id": "mistral-embed", "capabilities": {"completion_chat": true, "function_calling": true}})",
       "mistral-embed"},
      {"mistral", R"({"id": "m", "capabilities": {"completion_chat": 1, "function_calling": true}})", std::nullopt},
      {"gemini", R"({"id": "models/gemini-pro-latest"})", "gemini-pro-latest"},
      {"gemini", R"({"id": "models/imagen-4"})", std::nullopt},
      {"local", R"({"id": "models/"})", ""},
      {"local", R"("a-string")", std::nullopt},
      {"local", R"({"name": "no id"})", std::nullopt},
      {"local", R"({"id": null})", std::nullopt},
      {"local", R"({"id": ""})", std::nullopt},
      {"local", R"({"id": 42})", "42"},
      {"sakana", R"({"id": "EMBED-X"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + std::string(c.element));
    EXPECT_EQ(chat_model(c.provider, provider_json(c.element)), c.id);
  }
}

TEST(ModelChoice, ChosenModelsAreChecked) {
  struct Case {
    std::string settings;
    std::optional<std::string> sentence;
  };
  const std::string long_name(301, 'm');
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"chat_model": ""})", std::nullopt},
      {R"({"chat_model": 5})", "'chat_model' must be a string."},
      {R"({"chat_model": "anthropic:claude-sonnet-5"})", std::nullopt},
      {R"({"chat_model": "openai:gpt-0"})", "Unknown openai model 'gpt-0'."},
      {R"({"chat_model": "nobody:x"})", "'nobody:x' is not a model Quorvia can use."},
      {R"({"chat_model": "local:   "})", "Pick a local model."},
      {R"({"chat_model": "local:qwen:7b"})", std::nullopt},
      {R"({"chat_model": "gemini:)" + long_name + R"("})", "Pick a model."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const auto checked = check_model_choice(json::parse(c.settings).value());
    if (c.sentence) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), *c.sentence);
    } else {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    }
  }
}

}  // namespace
}  // namespace quorvia::providers
