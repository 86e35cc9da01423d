#include "backend/providers/provider_errors.hpp"

#include <gtest/gtest.h>

#include <string>

#include "backend/providers/anthropic_errors.hpp"

namespace quorvia::providers {
namespace {

TEST(ProviderErrors, ErrorMessageReadsTheProvidersOwnText) {
  const std::string long_page = "<html>" + std::string(1994, 'x');
  std::string accented;
  for (int i = 0; i < 600; ++i) accented += "é";
  struct Case {
    std::string name;
    std::uint16_t status;
    std::string body;
    std::string general, anthropic;
  };
  const std::vector<Case> cases = {
      {"503 empty", 503, "", "Service Unavailable", "Service Unavailable"},
      {"429 empty", 429, "", "Too Many Requests", "Too Many Requests"},
      {"599 empty", 599, "", "", ""},
      {"42 empty", 42, "", "", ""},
      {"1000 empty", 1000, "", "", ""},
      {"string message", 400, R"({"error": {"message": "Bad model.", "type": "x"}})", "Bad model.", "Bad model."},
      {"number message", 400, R"({"error":{"message":42}})", "42", R"({"error":{"message":42}})"},
      {"object message", 400, R"({"error":{"message":{"a": [1, "é"]}}})", R"({"a":[1,"é"]})",
       R"({"error":{"message":{"a": [1, "é"]}}})"},
      {"zero message", 400, R"({"error":{"message":0}})", R"({"error":{"message":0}})", R"({"error":{"message":0}})"},
      {"false message", 400, R"({"error":{"message":false}})", R"({"error":{"message":false}})",
       R"({"error":{"message":false}})"},
      {"null message", 400, R"({"error":{"message":null}})", R"({"error":{"message":null}})",
       R"({"error":{"message":null}})"},
      {"empty message", 400, R"({"error":{"message":""}})", R"({"error":{"message":""}})",
       R"({"error":{"message":""}})"},
      {"error string", 500, R"({"error": "model not found"})", "model not found", "model not found"},
      {"empty error string", 500, R"({"error": ""})", R"({"error": ""})", R"({"error": ""})"},
      {"not json", 502, "Bad Gateway from the proxy", "Bad Gateway from the proxy", "Bad Gateway from the proxy"},
      {"long page", 500, long_page, long_page.substr(0, 500), long_page.substr(0, 500)},
      {"characters, not bytes", 500, accented, accented.substr(0, 1000), accented.substr(0, 1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_message(c.status, c.body), c.general);
    EXPECT_EQ(anthropic::error_message(c.status, c.body), c.anthropic);
  }
}

TEST(ProviderErrors, ContextFullPhrases) {
  for (std::string_view body : {"context_length_exceeded", "The Context Length is 8k", "context window", "CONTEXT SIZE",
                                "maximum context", "Prompt is too long: 210000 tokens", "input is too long",
                                "Too many tokens", "it exceeds the context", R"({"type":"REQUEST_TOO_LARGE"})",
                                "too many to\xE2\x84\xAA"
                                "ens"}) {
    EXPECT_TRUE(is_context_full(body)) << body;
  }
  for (std::string_view body : {"", "Payload too big", "context", "prompt too long", "too many requests"}) {
    EXPECT_FALSE(is_context_full(body)) << body;
  }
}

TEST(ProviderErrors, UnreachableSentences) {
  EXPECT_EQ(unreachable("https://api.deepseek.com", "deepseek"),
            "Could not reach DeepSeek at https://api.deepseek.com. Check this computer's internet connection.");
  EXPECT_EQ(unreachable("https://x/v1", "sakura"),
            "Could not reach Sakura AI Engine at https://x/v1. Check this computer's internet connection.");
  EXPECT_EQ(unreachable("https://d.aliyuncs.com/v1", "alibaba"),
            "Could not reach Alibaba Cloud at https://d.aliyuncs.com/v1. Check the region and workspace ID, and this "
            "computer's internet connection.");
  for (std::string_view provider : {"local", "openai", "anthropic", "nobody"}) {
    EXPECT_EQ(unreachable("http://localhost:11434/v1", provider),
              "Could not reach a model server at http://localhost:11434/v1. Is Ollama or LM Studio running, and is the "
              "address right?");
  }
}

TEST(ProviderErrors, ClassifiesAnswers) {
  using enum ProviderErrorCode;
  const Wording chat{"Mistral AI", "m1"};
  const Wording local{"The local model server", "m1", false, true};
  const Wording claude{"Anthropic", "m1", true};
  const std::string tools_body = R"({"error": {"message": "model m1 does NOT support tools"}})";
  struct Case {
    std::string name;
    const Wording& wording;
    std::uint16_t status;
    std::string body;
    std::optional<ProviderError> want;
  };
  const std::vector<Case> cases = {
      {"ok", chat, 200, "{}", std::nullopt},
      {"3xx is read", chat, 302, "{}", std::nullopt},
      {"local tools", local, 400, tools_body, ProviderError{no_tool_support, providers::no_tool_support("m1"), 400}},
      {"tools elsewhere", chat, 400, tools_body,
       ProviderError{api_error, "Mistral AI API error (400): model m1 does NOT support tools", 400}},
      {"local tools 422", local, 422, tools_body,
       ProviderError{api_error, "The local model server API error (422): model m1 does NOT support tools", 422}},
      {"context 400", chat, 400, "Prompt is too long", ProviderError{context_full, providers::context_full("m1"), 400}},
      {"context 401 is a key", chat, 401, "prompt is too long",
       ProviderError{key_rejected, "Mistral AI rejected the API key (401): prompt is too long.", 401}},
      {"key periods", claude, 403, R"({"error":{"message":"Forbidden..."}})",
       ProviderError{key_rejected, "Anthropic rejected the API key (403): Forbidden.", 403}},
      {"key empty body", chat, 401, "",
       ProviderError{key_rejected, "Mistral AI rejected the API key (401): Unauthorized.", 401}},
      {"api error", claude, 529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       ProviderError{api_error, "Anthropic API error (529): Overloaded", 529}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify(c.wording, c.status, c.body), c.want);
  }
  EXPECT_EQ(providers::context_full("m1"),
            "This is more than m1 can read at once — its context window is full. Start a new chat to carry on (for a "
            "task, ask for less in one run).");
}

TEST(ProviderErrors, RefusedImages) {
  struct Case {
    ProviderError error;
    bool refused;
  };
  const std::vector<Case> cases = {
      {{ProviderErrorCode::api_error, "OpenAI API error (400): Invalid image data", 400}, true},
      {{ProviderErrorCode::api_error, "X API error (415): model is not Multi-Modal", 415}, true},
      {{ProviderErrorCode::api_error, "X API error (422): no VISION support", 422}, true},
      {{ProviderErrorCode::api_error, "X API error (500): multimodal input failed", 500}, true},
      {{ProviderErrorCode::api_error, "X API error (413): image too large", 413}, false},
      {{ProviderErrorCode::api_error, "X API error (400): bad request", 400}, false},
      {{ProviderErrorCode::unreachable, "Could not reach OpenAI: image upload ConnectError.", std::nullopt}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message);
    EXPECT_EQ(anthropic::refused_images(c.error), c.refused);
  }
}

TEST(ProviderErrors, TransportClasses) {
  EXPECT_EQ(error_class({http::ErrorKind::timeout, ""}), "ReadTimeout");
  EXPECT_EQ(error_class({http::ErrorKind::connect, ""}), "ConnectError");
  EXPECT_EQ(error_class({http::ErrorKind::tls, ""}), "ConnectError");
  EXPECT_EQ(error_class({http::ErrorKind::refused, ""}), "HTTPError");
  EXPECT_EQ(error_class({http::ErrorKind::other, ""}), "HTTPError");
}

}  // namespace
}  // namespace quorvia::providers
