/*
 * Follows chat messages through the shapes they take between a client and the model.
 * normalize_messages turns posted JSON into a clean list or refuses it, response_message gives a
 * message its reply shape, and TurnResult takes the messages a turn added, moves their images out
 * and writes the reply. The cases are JSON literals, and results are mostly compared as dumped
 * text, so the order of members counts as well as their values.
 */
#include "backend/chat/chat_messages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "backend/api/chat.hpp"
#include "backend/common/json.hpp"

namespace quorvia {
namespace {

Json parse(std::string_view text) { return *json::parse(text); }

TEST(NormalizeMessages, RefusesWithTheFirstProblemFound) {
  struct Case {
    const char* posted;
    const char* detail;
  };
  // The rows go from the outside in: the list itself, its length, the role, then what that role
  // needs. Roles are matched by exact case, and system is refused like any unknown role. Ids have
  // to be strings, so the numbers 3 and 1 are refused just like missing ids.
  const Case cases[] = {
      {"null", "'messages' must be a list."},
      {R"({"role": "user"})", "'messages' must be a list."},
      {R"("hello")", "'messages' must be a list."},
      {"[]", "'messages' must hold 1 to 1000 messages."},
      {R"([{"role": "User", "content": "x"}])", "Each message's role must be user, assistant or tool."},
      {R"([{"role": "system", "content": "x"}])", "Each message's role must be user, assistant or tool."},
      {R"([{"content": "x"}])", "Each message's role must be user, assistant or tool."},
      {R"([{"role": 1}])", "Each message's role must be user, assistant or tool."},
      {R"(["user"])", "Each message's role must be user, assistant or tool."},
      {R"([{"role": "user", "content": ""}])", "A user message needs content."},
      {R"([{"role": "user", "content": 5}])", "A user message needs content."},
      {R"([{"role": "tool", "content": "x"}])", "A tool message needs a tool_call_id."},
      {R"([{"role": "tool", "tool_call_id": 3}])", "A tool message needs a tool_call_id."},
      {R"([{"role": "user", "content": "x"}, {"role": "assistant", "tool_calls": [{"id": "1", "name": "a"}, {"name": "b"}]}])",
       "A tool call needs an id and a name."},
      {R"([{"role": "assistant", "tool_calls": [{"id": 1, "name": "b"}]}])", "A tool call needs an id and a name."},
      // The first failing message decides, whatever comes after it.
      {R"([{"role": "user", "content": ""}, {"role": "nobody"}])", "A user message needs content."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.posted);
    auto result = chat::normalize_messages(parse(c.posted));
    ASSERT_FALSE(result.has_value());
    // The refusal is passed through the API layer's mapping, so the row also pins what a client
    // sees: status 422, the detail text and no code.
    const ApiError shown = api::messages_error(result.error());
    EXPECT_EQ(shown.status, 422);
    EXPECT_EQ(shown.detail, c.detail);
    EXPECT_FALSE(shown.code.has_value());
  }
}

TEST(NormalizeMessages, HoldsOneToAThousandMessages) {
  Json posted = Json::array();
  for (int i = 0; i < 1000; ++i) posted.push_back(Json{{"role", "user"}, {"content", "x"}});
  EXPECT_TRUE(chat::normalize_messages(posted).has_value());
  posted.push_back(Json{{"role", "user"}, {"content", "x"}});
  EXPECT_EQ(chat::normalize_messages(posted).error().detail, "'messages' must hold 1 to 1000 messages.");
}

TEST(NormalizeMessages, RebuildsWithOnlyTheKnownMembers) {
  // Wrong types are mended here, not refused. Content 7 becomes an empty text, a tool_calls string
  // an empty list, and is_error "yes" false. Arguments survive only as an object: the string
  // "{\"a\": 1}" is not parsed but replaced by {}, and so is the array. Empty ids pass because
  // they are strings, and a single blank is content enough for a user message.
  const Json posted = parse(R"([
    {"role": "user", "content": " ", "images": [{"media_type": "image/png", "data": "A"}], "ts": 5},
    {"role": "assistant", "tool_calls": "x", "raw": null},
    {"content": 7, "role": "assistant", "extra": 1, "raw": {"provider": "openai", "model": "m", "items": [1]},
     "tool_calls": [{"name": "n", "id": "", "arguments": "{\"a\": 1}", "more": 1},
                    {"id": "2", "name": "m", "arguments": {"q": [1, 2]}},
                    {"id": "3", "name": "k", "arguments": [1]}]},
    {"role": "tool", "tool_call_id": "", "content": 12, "images": [], "shown_images": [], "is_error": "yes"},
    {"is_error": true, "name": "browser_tabs", "tool_call_id": "9", "role": "tool", "content": "ok"}
  ])");
  const Json before = posted;
  auto result = chat::normalize_messages(posted);
  ASSERT_TRUE(result.has_value()) << result.error().detail;
  EXPECT_EQ(posted, before);
  const Json want = parse(R"([
    {"role": "user", "content": " "},
    {"role": "assistant", "content": "", "tool_calls": []},
    {"role": "assistant", "content": "", "tool_calls": [{"id": "", "name": "n", "arguments": {}},
                                                      {"id": "2", "name": "m", "arguments": {"q": [1, 2]}},
                                                      {"id": "3", "name": "k", "arguments": {}}],
     "raw": {"provider": "openai", "model": "m", "items": [1]}},
    {"role": "tool", "tool_call_id": "", "name": "", "content": "", "is_error": false},
    {"role": "tool", "tool_call_id": "9", "name": "browser_tabs", "content": "ok", "is_error": true}
  ])");
  // The last posted message has its members in another order, so comparing the text shows that
  // messages are rebuilt in a fixed order.
  EXPECT_EQ(json::dump(*result), json::dump(want));
}

TEST(ResponseMessage, GivesEveryMessageItsReplyShape) {
  struct Case {
    const char* message;
    const char* want;
  };
  // Nothing is refused here. A system role, a missing role and a bare string come out as user
  // messages, and members that are not there are filled in, such as a null raw or tool_call_id.
  // Tool calls pass through untouched, so one with just an id stays that way.
  const Case cases[] = {
      {R"({"role": "system", "content": "x"})", R"({"role":"user","content":"x"})"},
      {R"({"content": "x"})", R"({"role":"user","content":"x"})"},
      {R"("text")", R"({"role":"user","content":""})"},
      {R"({"role": "assistant"})", R"({"role":"assistant","content":"","tool_calls":[],"raw":null})"},
      {R"({"raw": {"provider": "deepseek"}, "tool_calls": [{"id": "1"}], "content": "hi", "role": "assistant"})",
       R"({"role":"assistant","content":"hi","tool_calls":[{"id":"1"}],"raw":{"provider":"deepseek"}})"},
      {R"({"role": "tool"})", R"({"role":"tool","tool_call_id":null,"name":"","content":"","is_error":false})"},
      {R"({"role": "tool", "tool_call_id": "c", "name": "n", "content": "t", "is_error": true,
           "images": [{"media_type": "image/png", "data": "A"}], "shown_images": []})",
       R"({"role":"tool","tool_call_id":"c","name":"n","content":"t","is_error":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(chat::response_message(parse(c.message))), c.want) << c.message;
}

TEST(TurnResult, HandsImagesBackBesideTheMessages) {
  const Json added = parse(R"([
    {"role": "assistant", "content": "", "tool_calls": [{"id": "c1", "name": "browser_screenshot", "arguments": {}}]},
    {"role": "tool", "tool_call_id": "c1", "name": "browser_screenshot", "content": "one [image attached] two [image attached]",
     "is_error": false,
     "images": [{"media_type": "image/jpeg", "data": "M1"}, {"media_type": "image/jpeg", "data": "M2"}],
     "shown_images": [{"media_type": "image/png", "data": "S1"}]},
    {"role": "assistant", "content": "done", "tool_calls": [], "raw": {"provider": "openai", "model": "m", "items": []}}
  ])");
  // Both markers in the tool text are replaced by the kImagesSeen wording. The images are
  // collected under their call id, the model's M1 and M2 before the shown S1, while the stop
  // reason and the 2 go into `stopped` and `trimmed`.
  const auto result = chat::TurnResult::handed_back(added, chat::kImagesSeen, chat::kToolLimit, 2);
  const Json reply = result.to_json();
  const Json want = parse(R"({
    "messages": [
      {"role": "assistant", "content": "", "tool_calls": [{"id": "c1", "name": "browser_screenshot", "arguments": {}}], "raw": null},
      {"role": "tool", "tool_call_id": "c1", "name": "browser_screenshot",
       "content": "one [an image the model saw during this turn; images are not kept in the conversation] two [an image the model saw during this turn; images are not kept in the conversation]",
       "is_error": false},
      {"role": "assistant", "content": "done", "tool_calls": [], "raw": {"provider": "openai", "model": "m", "items": []}}
    ],
    "stopped": "tool_limit",
    "trimmed": 2,
    "images": {"c1": [{"media_type": "image/jpeg", "data": "M1"}, {"media_type": "image/jpeg", "data": "M2"},
                      {"media_type": "image/png", "data": "S1"}]}
  })");
  EXPECT_EQ(json::dump(reply), json::dump(want));
  // The images are already gone from the result's own messages, before to_json writes anything.
  EXPECT_FALSE(result.messages[1].contains("images"));
  EXPECT_FALSE(result.messages[1].contains("shown_images"));
}

TEST(TurnResult, ATurnWithoutImagesAnswersNulls) {
  const Json added = parse(R"([{"role": "assistant", "content": "hi", "tool_calls": []}])");
  const auto result = chat::TurnResult::handed_back(added, chat::kImagesNotShown, std::nullopt, 0);
  EXPECT_EQ(
      json::dump(result.to_json()),
      R"({"messages":[{"role":"assistant","content":"hi","tool_calls":[],"raw":null}],"stopped":null,"trimmed":0,"images":null})");
  // A default result has the same four members, so a client can read them without testing for
  // their presence.
  EXPECT_EQ(json::dump(chat::TurnResult{}.to_json()), R"({"messages":[],"stopped":null,"trimmed":0,"images":null})");
}

}  // namespace
}  // namespace quorvia
