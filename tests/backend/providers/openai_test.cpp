#include "backend/providers/openai.hpp"

#include <gtest/gtest.h>

namespace quorvia::providers {
namespace {

Json openai_json(std::string_view text) { return json::parse(text).value(); }

std::string input_of(std::string_view model, std::string_view conversation) {
  return json::dump(openai_input(model, openai_json(conversation)));
}

TEST(ResponsesFormat, BodyKeysInOrder) {
  EXPECT_EQ(json::dump(openai_body("gpt-5.5", "", Json::array(), {})),
            R"({"model":"gpt-5.5","instructions":"","input":[],"max_output_tokens":16000,"store":false,)"
            R"("include":["reasoning.encrypted_content"]})");
  const Json with_tool = openai_body("m", "S", Json::array(), {{"t", "d", openai_json(R"({"type": "object"})")}});
  EXPECT_EQ(json::dump(with_tool["tools"]),
            R"([{"type":"function","name":"t","description":"d","parameters":{"type":"object"},"strict":false}])");
}

TEST(ResponsesFormat, ReplaysStoredItemsOnlyForTheSameModel) {
  const std::string assistant = R"([{"role": "assistant", "content": "Looking.",
      "tool_calls": [{"id": "call_1", "name": "read", "arguments": {"b": 1, "a": "é"}}],
      "raw": {"provider": "openai", "model": "gpt-6-sol", "items": [
        {"type": "reasoning", "id": "rs_1", "encrypted_content": "gAAA"},
        {"type": "message", "id": "msg_1", "role": "assistant", "content": [{"type": "output_text", "text": "Looking."}]},
        {"type": "function_call", "id": "fc_1", "call_id": "call_1", "name": "read", "arguments": "{\"b\":1,\"a\":\"é\"}"}]}}])";
  EXPECT_EQ(input_of("gpt-6-sol", assistant),
            R"([{"type":"reasoning","id":"rs_1","encrypted_content":"gAAA"},{"type":"message","id":"msg_1",)"
            R"("role":"assistant","content":[{"type":"output_text","text":"Looking."}]},{"type":"function_call",)"
            R"("id":"fc_1","call_id":"call_1","name":"read","arguments":"{\"b\":1,\"a\":\"é\"}"}])");
  const std::string plain =
      R"([{"role":"assistant","content":"Looking."},{"type":"function_call","call_id":"call_1","name":"read",)"
      R"("arguments":"{\"b\": 1, \"a\": \"\\u00e9\"}"}])";
  EXPECT_EQ(input_of("gpt-6-luna", assistant), plain);

  struct Case {
    std::string name, raw;
  };
  const std::vector<Case> cases = {
      {"other provider", R"({"provider": "deepseek", "model": "m", "items": [{"type": "x"}]})"},
      {"empty items", R"({"provider": "openai", "model": "m", "items": []})"},
      {"model not a string", R"({"provider": "openai", "model": 1, "items": [{"type": "x"}]})"},
      {"raw not an object", R"("openai")"},
      {"no raw", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(input_of("m", R"([{"role": "assistant", "content": "Looking.", "tool_calls": [{"id": "call_1",
                  "name": "read", "arguments": {"b": 1, "a": "é"}}], "raw": )" +
                                c.raw + "}]"),
              plain);
  }
  EXPECT_EQ(input_of("", R"([{"role": "assistant", "raw": {"provider": "openai", "items": {"type": "one"}}}])"),
            R"([{"type":"one"}])");
}

TEST(ResponsesFormat, ConvertsMessages) {
  struct Case {
    std::string name, conversation, want;
  };
  const std::vector<Case> cases = {
      {"empty assistant", R"([{"role": "assistant", "content": "", "tool_calls": []}])", "[]"},
      {"call without arguments", R"([{"role": "assistant", "tool_calls": [{"name": "n"}]}])",
       R"([{"type":"function_call","call_id":null,"name":"n","arguments":"null"}])"},
      {"user without content", R"([{"role": "user"}])", R"([{"role":"user","content":null}])"},
      {"result with an image", R"([{"role": "tool", "tool_call_id": "c", "content": "r",
                                    "images": [{"media_type": "image/png", "data": "AA"}]}])",
       R"([{"type":"function_call_output","call_id":"c","output":[{"type":"input_text","text":"r"},)"
       R"({"type":"input_image","image_url":"data:image/png;base64,AA"}]}])"},
      {"result without images", R"([{"role": "tool", "tool_call_id": "c", "content": "r", "images": []}])",
       R"([{"type":"function_call_output","call_id":"c","output":"r"}])"},
      {"images not a list", R"([{"role": "x", "content": "r", "images": "yes"}])",
       R"([{"type":"function_call_output","call_id":null,"output":[{"type":"input_text","text":"r"}]}])"},
      {"image fields missing", R"([{"role": "tool", "images": [{"media_type": 5}]}])",
       R"([{"type":"function_call_output","call_id":null,"output":[{"type":"input_text","text":null},)"
       R"({"type":"input_image","image_url":"data:;base64,"}]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(input_of("m", c.conversation), c.want);
  }
}

TEST(ResponsesFormat, ReadsTheAnswer) {
  const Json output = openai_json(R"([
      {"type": "reasoning", "id": "rs_1"},
      {"type": "message", "content": [{"type": "output_text", "text": "a"}, {"type": "refusal", "refusal": "r"}]},
      {"type": "message", "content": [{"type": "output_text", "text": "b"}]},
      {"type": "function_call", "call_id": "c1", "name": "n"},
      {"type": "function_call", "call_id": "c2", "name": "n", "arguments": ""},
      {"type": "function_call", "name": "n", "arguments": "[1]"},
      {"type": "function_call", "call_id": null, "arguments": "nope"},
      {"type": 5}])");
  const Outcome reply = openai_reply(Json{{"output", output}}, "openai", "gpt-6-sol");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->text, "ab");
  EXPECT_EQ(json::dump(Json(reply->tool_calls)),
            R"([{"id":"c1","name":"n","arguments":{}},{"id":"c2","name":"n","arguments":{}},)"
            R"({"id":"","name":"n","arguments":null},{"id":null,"name":"","arguments":null}])");
  EXPECT_EQ(json::dump(*reply->raw),
            json::dump(Json{{"provider", "openai"}, {"model", "gpt-6-sol"}, {"items", output}}));

  const Outcome empty = openai_reply(Json{{"output", Json::array()}}, "openai", "m");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->text, "");
  EXPECT_TRUE(empty->tool_calls.empty());
  EXPECT_EQ(json::dump(*empty->raw), R"({"provider":"openai","model":"m","items":[]})");

  for (std::string_view odd : {R"({})", R"({"output": {}})", "[]"}) {
    EXPECT_EQ(openai_reply(openai_json(odd), "openai", "m").error(),
              (ProviderError{ProviderErrorCode::bad_answer, "OpenAI returned no answer.", std::nullopt}))
        << odd;
  }
}

TEST(ResponsesFormat, ArgumentsAndMembers) {
  EXPECT_EQ(json::dump(parse_arguments(openai_json(R"({"b": 1, "a": 2})"))), R"({"b":1,"a":2})");
  EXPECT_EQ(json::dump(parse_arguments(Json(R"({"x": [1]})"))), R"({"x":[1]})");
  for (std::string_view odd : {R"("[1, 2]")", R"("not json")", R"("")", "null", "true", "3", "[{}]"}) {
    EXPECT_TRUE(parse_arguments(openai_json(odd)).is_null()) << odd;
  }
  EXPECT_EQ(get_or_empty(openai_json(R"({"a": null})"), "a"), Json(nullptr));
  EXPECT_EQ(get_or_empty(openai_json(R"({"a": 1})"), "b"), Json(""));
  EXPECT_EQ(get_or_empty(Json::array(), "b"), Json(""));
}

}  // namespace
}  // namespace quorvia::providers
