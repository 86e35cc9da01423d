/*
 * Checks the conversion of conversations into chat completions JSON and the reading of answers
 * back through local_reply. Many results are compared as dumped text, so key order matters there,
 * while cases about sequence reduce messages to their roles. Vendor differences enter through a
 * Variants value for outgoing messages and through the provider name for answers. Conversations
 * are converted with the system prompt "S", so index 0 of a result is the system message and the
 * conversation starts at index 1.
 */
#include "backend/providers/chat_completions.hpp"

#include <gtest/gtest.h>

namespace quorvia::providers {
namespace {

Json parsed(std::string_view text) { return json::parse(text).value(); }

// Callers that pass no variants check the plain form, with no vendor additions.
std::string messages_of(std::string_view conversation, Variants variants = {}) {
  return json::dump(chat_completions_messages("S", parsed(conversation), variants));
}

// The roles of the converted list, for the cases where only the sequence matters.
std::vector<std::string> roles(const Json& messages) {
  std::vector<std::string> out;
  for (const Json& m : messages) {
    std::string role = m["role"].get<std::string>();
    // Text messages hold a string as content, so an array marks a message made of parts, which
    // here means images.
    if (m["content"].is_array()) role += "+images";
    out.push_back(role);
  }
  return out;
}

// Must equal the text part of the added user message exactly. It is spliced unescaped into
// expected JSON, so it cannot contain quotes or backslashes.
constexpr std::string_view kImagesText = "The image(s) returned by the tool calls above, in order:";

TEST(ChatCompletionsFormat, BodyAndSystemMessage) {
  // An empty tool list leaves out the tools key, but an empty system prompt still yields a system
  // message.
  EXPECT_EQ(json::dump(local_body("m", "", Json::array(), {}, {})),
            R"({"model":"m","messages":[{"role":"system","content":""}]})");
  EXPECT_EQ(json::dump(local_body("m", "S", Json::array(), {{"t", "d", Json::object()}}, {})["tools"]),
            R"([{"type":"function","function":{"name":"t","description":"d","parameters":{}}}])");
}

TEST(ChatCompletionsFormat, ImagesFollowTheirRunOfToolResults) {
  // Left without its closing bracket so that the same conversation can go on with an assistant
  // message or end right after the tool results.
  const std::string head = R"([{"role": "user", "content": "u"},
      {"role": "assistant", "content": "a", "tool_calls": [{"id": "1", "name": "n", "arguments": {}},
                                                           {"id": "2", "name": "n", "arguments": {}}]},
      {"role": "tool", "tool_call_id": "1", "content": "r1", "images": [{"media_type": "image/png", "data": "P1"}]},
      {"role": "tool", "tool_call_id": "2", "content": "r2", "images": [{"media_type": "image/gif", "data": "G1"},
                                                                         {"data": "G2"}]})";
  const Json middle =
      chat_completions_messages("S", parsed(head + R"(, {"role": "assistant", "content": "done"}])"), {});
  // Images wait until the run of tool results is over and then go out in a single user message.
  // Sending them after each result would put a user message between the answers to calls 1 and 2.
  EXPECT_EQ(roles(middle),
            (std::vector<std::string>{"system", "user", "assistant", "tool", "tool", "user+images", "assistant"}));
  // Index 5 follows the system, user, assistant and two tool messages. The parts keep the order
  // P1, G1, G2 across both results, and a missing media_type leaves that piece of the data URL
  // empty instead of dropping the image.
  EXPECT_EQ(json::dump(middle[5]["content"]),
            std::string(R"([{"type":"text","text":")") + std::string(kImagesText) +
                R"("},{"type":"image_url","image_url":{"url":"data:image/png;base64,P1"}},)"
                R"({"type":"image_url","image_url":{"url":"data:image/gif;base64,G1"}},)"
                R"({"type":"image_url","image_url":{"url":"data:;base64,G2"}}])");
  // The end of the list must flush pending images too, or those of a final tool run would be lost.
  const Json last = chat_completions_messages("S", parsed(head + "]"), {});
  EXPECT_EQ(roles(last), (std::vector<std::string>{"system", "user", "assistant", "tool", "tool", "user+images"}));

  // An empty array, a string and null all count as no images, so no user message is added.
  for (std::string_view images : {R"([])", R"("P1")", R"(null)"}) {
    const Json none = chat_completions_messages(
        "S", parsed(std::string(R"([{"role": "tool", "content": "r", "images": )") + std::string(images) + "}]"), {});
    EXPECT_EQ(roles(none), (std::vector<std::string>{"system", "tool"})) << images;
  }
  // A result with another role flushes the images gathered so far before it.
  EXPECT_EQ(roles(chat_completions_messages(
                "S", parsed(R"([{"role": "tool", "images": [{}]}, {"role": "result", "images": [{}]}])"), {})),
            (std::vector<std::string>{"system", "tool", "user+images", "tool", "user+images"}));
}

TEST(ChatCompletionsFormat, AssistantMessages) {
  EXPECT_EQ(messages_of(R"([{"role": "assistant", "content": null}])"),
            R"([{"role":"system","content":"S"},{"role":"assistant","content":""}])");
  // A call with missing fields is still sent. The arguments field carries JSON as text, so an
  // absent value becomes the string "null", while the absent id becomes a real null.
  EXPECT_EQ(messages_of(R"([{"role": "assistant", "tool_calls": [{"name": "n"}]}])"),
            R"([{"role":"system","content":"S"},{"role":"assistant","content":"","tool_calls":[{"id":null,)"
            R"("type":"function","function":{"name":"n","arguments":"null"}}]}])");

  const Variants deepseek = Variants::of("deepseek");
  const Json from_deepseek = chat_completions_messages(
      "S",
      parsed(R"([{"role": "assistant", "content": "x", "raw": {"provider": "deepseek", "reasoning_content": "why"}},
                      {"role": "assistant", "content": "y", "raw": {"provider": "gemini", "reasoning_content": "no"}},
                      {"role": "assistant", "content": "z"}])"),
      deepseek);
  // Reasoning goes back only to the provider that produced it: "why" is kept, but the text stored
  // under gemini is replaced by an empty string. The key is still present on all three messages,
  // even the one without raw data.
  EXPECT_EQ(from_deepseek[1]["reasoning_content"], "why");
  EXPECT_EQ(from_deepseek[2]["reasoning_content"], "");
  EXPECT_EQ(from_deepseek[3]["reasoning_content"], "");
  // With default variants the key is not added at all.
  EXPECT_FALSE(
      chat_completions_messages("S", parsed(R"([{"role": "assistant"}])"), {})[1].contains("reasoning_content"));
}

TEST(ChatCompletionsFormat, GeminiSignatures) {
  const Json placeholder = parsed(R"({"google": {"thought_signature": "wywr_nrlgvgw_mgmymfbqw_gbhdxbdwx"}})");
  const Json calls = parsed(R"([{"id": "a", "type": "function"}, {"id": "b", "type": "function"}, {"id": 3}])");

  // With no raw data on the message, each call gets the placeholder, including the one whose id is
  // a number.
  const Json without_raw = with_gemini_signatures(parsed(R"({"role": "assistant"})"), calls);
  for (const Json& call : without_raw) EXPECT_EQ(call["extra_content"], placeholder);

  // Raw data from gemini switches to a lookup by call id. Call b finds its own signature, and call
  // a has no entry and stays bare instead of getting the placeholder.
  const Json from_gemini = with_gemini_signatures(
      parsed(
          R"({"raw": {"provider": "gemini", "extra": {"b": {"google": {"thought_signature": "sb"}}, "": {"x": 1}}}})"),
      calls);
  EXPECT_FALSE(from_gemini[0].contains("extra_content"));
  EXPECT_EQ(json::dump(from_gemini[1]["extra_content"]), R"({"google":{"thought_signature":"sb"}})");
  EXPECT_EQ(json::dump(from_gemini[2]["extra_content"]), R"({"x":1})") << "a non-string id looks up the empty key";

  // Raw data from gemini without any extra also suppresses the placeholder.
  const Json unsigned_gemini = with_gemini_signatures(parsed(R"({"raw": {"provider": "gemini"}})"), calls);
  for (const Json& call : unsigned_gemini) EXPECT_FALSE(call.contains("extra_content"));
}

TEST(ChatCompletionsFormat, MistralRewriting) {
  const Json rewritten = chat_completions_messages("S", parsed(R"([
      {"role": "user", "content": "u"},
      {"role": "assistant", "content": "", "tool_calls": [{"id": "abc", "name": "n", "arguments": {}}, {"name": "m"}]},
      {"role": "tool", "tool_call_id": "abc", "content": "r", "images": [{"media_type": "image/png", "data": "P"}]},
      {"role": "tool", "content": "r2"},
      {"role": "user", "content": "again"},
      {"role": "tool", "tool_call_id": "Ab3456789", "content": "r3"},
      {"role": "user", "content": "more"},
      {"role": "assistant", "content": null}])"),
                                                   Variants::of("mistral"));
  // An assistant message is inserted where a tool result would be followed directly by a user
  // message, at indexes 5 and 9. The first one comes before the flushed images, so the images and
  // the user message "again" stand side by side at 6 and 7.
  EXPECT_EQ(roles(rewritten),
            (std::vector<std::string>{"system", "user", "assistant", "tool", "tool", "assistant", "user+images", "user",
                                      "tool", "assistant", "user", "assistant"}));
  // Calls and results must be rewritten alike or they no longer pair up: "abc" gives the same id
  // at indexes 2 and 3. The missing ids are treated as the empty string, so the second call and
  // the second result also match.
  EXPECT_EQ(rewritten[2]["tool_calls"][0]["id"], "aP81KjUNZ");
  EXPECT_EQ(rewritten[2]["tool_calls"][1]["id"], "klZHOI1Sz");
  EXPECT_EQ(rewritten[3]["tool_call_id"], "aP81KjUNZ");
  EXPECT_EQ(rewritten[4]["tool_call_id"], "klZHOI1Sz");
  EXPECT_EQ(rewritten[5]["content"], "(The tool results above are in.)");
  // This id already has nine letters or digits and passes through unchanged.
  EXPECT_EQ(rewritten[8]["tool_call_id"], "Ab3456789");
  // An assistant message with neither text nor calls gets filler text.
  EXPECT_EQ(rewritten[11]["content"], "(No reply.)");
}

TEST(ChatCompletionsFormat, MistralToolIds) {
  struct Case {
    std::string_view id, want;
  };
  // Each expected id is nine letters or digits, and such ids are kept, so converting an id twice
  // gives the same result as converting it once.
  constexpr Case kCases[] = {
      {"abc", "aP81KjUNZ"},
      {"", "klZHOI1Sz"},
      {"aB3dE6gH9", "aB3dE6gH9"},
      {"abcdefghij", "Yh0vBxN11"},
      // Only exactly nine letters or digits are kept; a trailing line feed is hashed like anything else.
      {"abcdefghi\n", "3Esb5BTyw"},
      {"call_a1", "WJpR8BStC"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(mistral_tool_id(c.id), c.want);
  }
}

TEST(ChatCompletionsFormat, ReadsTheAnswer) {
  // Wraps a message as the first and only choice, the shape local_reply reads from.
  auto answer = [](std::string_view message) {
    return Json{{"choices", Json::array({Json{{"index", 0}, {"message", parsed(message)}}})}};
  };
  const Outcome mixed = local_reply(answer(R"({"content": [{"type": "text", "text": "a"},
      {"type": "image_url", "image_url": {"url": "x"}}, {"type": "text", "text": "b"}, {"type": "text", "text": 3}],
      "tool_calls": [{"function": {"name": "f", "arguments": "{\"k\": 1}"}},
                     {"id": "", "function": {"name": "g", "arguments": "[1]"}},
                     {"id": 7, "function": {"arguments": "nope"}},
                     {"id": "x", "function": {"name": "h"}},
                     {"id": "y", "function": {"name": "i", "arguments": {"o": true}}},
                     {"id": "z"}]})"),
                                    "sakana", "fugu");
  ASSERT_TRUE(mixed.has_value());
  // Text parts are joined without a separator; the image part and the part whose text is a number
  // are skipped.
  EXPECT_EQ(mixed->text, "ab");
  // A missing or empty id is replaced by call_ plus the position in the list, and the number 7
  // becomes "7". Argument text must parse to an object, so "[1]" and "nope" give null, while
  // absent arguments give an empty object and a ready object is taken as it is.
  EXPECT_EQ(json::dump(Json(mixed->tool_calls)),
            R"([{"id":"call_0","name":"f","arguments":{"k":1}},{"id":"call_1","name":"g","arguments":null},)"
            R"({"id":"7","name":"","arguments":null},{"id":"x","name":"h","arguments":{}},)"
            R"({"id":"y","name":"i","arguments":{"o":true}},{"id":"z","name":"","arguments":{}}])");
  EXPECT_FALSE(mixed->raw.has_value());

  // Null content, or a null message as below, is still an answer, with empty text rather than an
  // error.
  EXPECT_EQ(local_reply(answer(R"({"content": null})"), "local", "m")->text, "");
  EXPECT_EQ(local_reply(Json{{"choices", Json::array({Json{{"message", nullptr}}})}}, "local", "m")->text, "");

  // Raw parts per vendor.
  const std::string with_extras = R"({"content": "c", "reasoning_content": "", "tool_calls": [
      {"id": "1", "function": {"name": "f"}, "extra_content": {"google": {"thought_signature": "s1"}}},
      {"id": "2", "function": {"name": "f"}, "extra_content": "not an object"},
      {"id": "1", "function": {"name": "f"}, "extra_content": {"google": {"thought_signature": "s3"}}}]})";
  // The presence of reasoning_content decides, not its length: an empty string is stored, whereas
  // the deepseek answer without the key further down has no raw part.
  EXPECT_EQ(json::dump(*local_reply(answer(with_extras), "deepseek", "d1")->raw),
            R"({"provider":"deepseek","model":"d1","reasoning_content":""})");
  // Extras are keyed by call id, so the two calls with id 1 share an entry and the later s3 wins.
  // The extra that is not an object is dropped.
  EXPECT_EQ(json::dump(*local_reply(answer(with_extras), "gemini", "g1")->raw),
            R"({"provider":"gemini","model":"g1","extra":{"1":{"google":{"thought_signature":"s3"}}}})");
  // The same message gives no raw part for a provider that keeps neither reasoning nor signatures.
  EXPECT_FALSE(local_reply(answer(with_extras), "sakana", "s")->raw.has_value());
  EXPECT_FALSE(local_reply(answer(R"({"content": "c"})"), "deepseek", "d1")->raw.has_value());
  EXPECT_FALSE(local_reply(answer(R"({"tool_calls": [{"id": "1"}]})"), "gemini", "g1")->raw.has_value());

  struct Failure {
    std::string_view answer, provider, message;
  };
  // Choices that are empty, not an array or absent all end in bad_answer. The message uses a
  // display name where the provider has one and otherwise the name passed in, as with unknown-one.
  constexpr Failure kFailures[] = {
      {R"({"choices": []})", "deepseek", "DeepSeek returned no answer."},
      {R"({"choices": []})", "local", "The local model server returned no answer."},
      {R"({"choices": {}})", "alibaba", "Alibaba Cloud returned no answer."},
      {R"({})", "unknown-one", "unknown-one returned no answer."},
  };
  for (const auto& f : kFailures) {
    SCOPED_TRACE(f.answer);
    EXPECT_EQ(local_reply(parsed(f.answer), f.provider, "m").error(),
              (ProviderError{ProviderErrorCode::bad_answer, std::string(f.message), std::nullopt}));
  }
}

}  // namespace
}  // namespace quorvia::providers
