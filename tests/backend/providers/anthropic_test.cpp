/*
 * Checks the translation between the app's conversation JSON and the format of Anthropic's
 * Messages API, without any network traffic. In one direction, body wraps the model, the system
 * text and the tools around what messages makes of the conversation; in the other, reply gathers
 * text and tool calls from an answer. Most results are compared as dumped text, so the order of
 * keys matters as well as their values.
 */
#include "backend/providers/anthropic.hpp"

#include <gtest/gtest.h>

namespace quorvia::anthropic {
namespace {

Json parsed(std::string_view text) { return json::parse(text).value(); }

TEST(AnthropicFormat, BodyKeysAndTools) {
  // Without tools the `tools` key is left out, whereas an empty system text and an empty message
  // list are still sent.
  const Json empty = body("claude-opus-5", "", Json::array(), {});
  EXPECT_EQ(json::dump(empty), R"({"model":"claude-opus-5","max_tokens":16000,"system":"","messages":[]})");

  const Json with_tool = body("m", "S", parsed(R"([{"role": "user", "content": "hi"}])"),
                              {{"t-1", "Does t.", parsed(R"({"type": "object"})")}});
  EXPECT_EQ(json::dump(with_tool),
            R"({"model":"m","max_tokens":16000,"system":"S","messages":[{"role":"user","content":[{"type":"text",)"
            R"("text":"hi"}]}],"tools":[{"name":"t-1","description":"Does t.","input_schema":{"type":"object"}}]})");
}

TEST(AnthropicFormat, ConvertsAndMergesMessages) {
  struct Case {
    std::string name;
    std::string conversation;
    std::string want;
  };
  // Neighbouring messages that end up with the same role become one, so two tool results share a
  // single user message. A message without a role is read as a tool result. Arguments of null stay
  // null but missing ones become {}, and an error flag counts only as the boolean true, so "yes"
  // gives false. The content of a result turns from text into a list of blocks once it has images;
  // an empty image list leaves it as text.
  const std::vector<Case> cases = {
      {"empty assistant dropped", R"([{"role": "user", "content": "a"}, {"role": "assistant", "content": ""},
                                      {"role": "assistant", "tool_calls": []}])",
       R"([{"role":"user","content":[{"type":"text","text":"a"}]}])"},
      {"assistants merge", R"([{"role": "assistant", "content": "one"},
                               {"role": "assistant", "content": "two", "tool_calls": [{"id": "c", "name": "n"}]}])",
       R"([{"role":"assistant","content":[{"type":"text","text":"one"},{"type":"text","text":"two"},)"
       R"({"type":"tool_use","id":"c","name":"n","input":{}}]}])"},
      {"arguments null and missing", R"([{"role": "assistant", "tool_calls": [{"arguments": null}, {}]}])",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":null,"name":null,"input":null},)"
       R"({"type":"tool_use","id":null,"name":null,"input":{}}]}])"},
      {"user content not text", R"([{"role": "user", "content": ["x"]}, {"content": 5}])",
       R"([{"role":"user","content":[{"type":"text","text":""},)"
       R"({"type":"tool_result","tool_use_id":null,"content":"","is_error":false}]}])"},
      {"result images", R"([{"role": "tool", "tool_call_id": "c1", "content": "r", "is_error": "yes",
                             "images": [{"media_type": "image/png", "data": "AA"}, {"data": "BB"}]},
                            {"role": "tool", "tool_call_id": "c2", "content": "s", "is_error": true, "images": []}])",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":[{"type":"text","text":"r"},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}},)"
       R"({"type":"image","source":{"type":"base64","media_type":null,"data":"BB"}}],"is_error":false},)"
       R"({"type":"tool_result","tool_use_id":"c2","content":"s","is_error":true}]}])"},
      {"not a list", R"({"role": "user"})", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::dump(messages(parsed(c.conversation))), c.want);
  }
}

TEST(AnthropicFormat, ReadsTheAnswer) {
  // Text blocks are joined with nothing between them, "Hello, " and "world" giving "Hello, world".
  // Blocks whose type or text is not a string are passed over, as are the thinking blocks.
  const Answer answer = reply(parsed(R"({"content": [
      {"type": "text", "text": "Hello, "},
      {"type": "thinking", "thinking": "...", "signature": "s"},
      {"type": 7, "text": "skipped"},
      {"type": "text", "text": 12},
      {"type": "text", "text": "world"},
      {"type": "tool_use", "id": "toolu_1", "name": "search", "input": {"q": "x"}},
      {"type": "tool_use", "input": null},
      {"type": "redacted_thinking", "data": "x"}],
    "stop_reason": "tool_use"})"));
  EXPECT_EQ(answer.text, "Hello, world");
  ASSERT_EQ(answer.tool_calls.size(), 2u);
  EXPECT_EQ(json::dump(answer.tool_calls[0]), R"({"id":"toolu_1","name":"search","arguments":{"q":"x"}})");
  // A null input becomes {} here, unlike in messages, where null arguments are kept.
  EXPECT_EQ(json::dump(answer.tool_calls[1]), R"({"id":null,"name":null,"arguments":{}})");

  // An answer without a list of content blocks reads as empty instead of failing. The input is
  // added to the output to tell which one broke.
  for (std::string_view odd : {R"({})", R"({"content": "text"})", "[]", "null"}) {
    const Answer empty = reply(parsed(odd));
    EXPECT_EQ(empty.text, "") << odd;
    EXPECT_TRUE(empty.tool_calls.empty()) << odd;
  }
}

}  // namespace
}  // namespace quorvia::anthropic
