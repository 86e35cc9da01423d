/*
 * Checks how the tools of one chat turn are chosen, named and refused, with settings and calls
 * written as JSON text. turn_tools turns settings into the offered list, tool_aliases turns tool
 * names into unique names of limited length, and not_offered builds the answer to a call for a
 * tool outside the list. The browser checks stand apart from that path, and the tests share no
 * state.
 */
#include "backend/chat/turn_tools.hpp"

#include <gtest/gtest.h>

#include <string>

#include "backend/common/json.hpp"

namespace quorvia::chat {
namespace {

Json tools_json(std::string_view text) { return *json::parse(text); }

TEST(TurnTools, OfferTheBrowserFamilyFromTheSettingsAlone) {
  struct Case {
    const char* settings;
    std::size_t count;
  };
  // A browser alone gives 13 tools, devtools adds 9 (22) and a Gmail account adds 1 (14). Devtools
  // without a browser gives none, and browser_access false withdraws the whole family.
  const Case cases[] = {
      {"{}", 0},
      {R"({"browser": "Chrome on mac"})", 13},
      {R"({"browser": "Chrome on mac", "browser_access": false})", 0},
      {R"({"browser": "Chrome on mac", "browser_devtools": true})", 22},
      {R"({"browser_access": true, "browser_devtools": true})", 0},
      {R"({"browser": "Chrome on mac", "gmail_accounts": [{"address": "ada@example.com", "description": "Work mail"}]})",
       14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const auto offered = turn_tools(tools_json(c.settings));
    ASSERT_EQ(offered.size(), c.count);
    // front() on an empty list is undefined, so the cases that expect nothing stop at the size
    // check.
    if (c.count > 0) {
      EXPECT_EQ(offered.front(), tools::catalog().front());
    }
  }
  const auto with_site =
      turn_tools(tools_json(R"({"gmail_accounts": [{"address": "ada@example.com", "description": "Work mail"}]})"));
  ASSERT_EQ(with_site.size(), 1u);
  EXPECT_EQ(with_site.front().name, "gmail_open");
}

TEST(Aliases, AreProviderSafeAndUniqueWithinTheTurn) {
  const std::string seventy(70, 'x');
  const std::string seventy_other = std::string(64, 'x') + "yyyyyy";
  struct Case {
    std::string name, alias;
  };
  // Aliases are handed out in list order, so reordering the rows changes the suffixes. The last
  // name, "a_b", needs no replacement but still gets "a_b_4", because the first three names took
  // "a_b", "a_b_2" and "a_b_3". Replacement works by character, not byte: the two-byte "ü" becomes
  // one underscore. The two long names agree in their first 64 characters, so the second is cut to
  // 62 to make room for "_2".
  const std::vector<Case> cases = {
      {"a.b", "a_b"},
      {"a b", "a_b_2"},
      {"a?b", "a_b_3"},
      {"", "tool"},
      {"tool", "tool_2"},
      {"münze", "m_nze"},
      {"日本", "__"},
      {"local_word-count", "local_word-count"},
      {seventy, std::string(64, 'x')},
      {seventy_other, std::string(62, 'x') + "_2"},
      {"a_b", "a_b_4"},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.name);
  const auto aliases = tool_aliases(names);
  ASSERT_EQ(aliases.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(aliases[i].name, cases[i].name);
    EXPECT_EQ(aliases[i].alias, cases[i].alias);
    EXPECT_LE(aliases[i].alias.size(), kMaxAliasLength);
  }
  EXPECT_EQ(sanitize(std::string(70, 'z')), std::string(64, 'z'));
  EXPECT_EQ(sanitize("\xff\xfe"), "__") << "each ill-formed byte counts as one character";
}

TEST(Aliases, SuffixesStayWithinSixtyFourCharactersPastNine) {
  // Equal names are not merged; each gets its own alias. The cut follows the suffix length: 62 + 2
  // for "_9" and 61 + 3 for "_10" both make 64.
  std::vector<std::string> names(12, std::string(64, 'q'));
  const auto aliases = tool_aliases(names);
  EXPECT_EQ(aliases[0].alias, std::string(64, 'q'));
  EXPECT_EQ(aliases[8].alias, std::string(62, 'q') + "_9");
  EXPECT_EQ(aliases[9].alias, std::string(61, 'q') + "_10");
  EXPECT_EQ(aliases[11].alias, std::string(61, 'q') + "_12");
}

TEST(NotOffered, AnswersAToolErrorNamingTheTool) {
  EXPECT_EQ(
      json::dump(not_offered(tools_json(R"({"id": "c7", "name": "task_create", "arguments": {}})"))),
      R"({"role":"tool","tool_call_id":"c7","name":"task_create","content":"'task_create' is not one of your tools.","is_error":true})");
  EXPECT_EQ(
      json::dump(not_offered(tools_json(R"({"name": "browser_evaluate"})"))),
      R"({"role":"tool","tool_call_id":null,"name":"browser_evaluate","content":"'browser_evaluate' is not one of your tools.","is_error":true})");
  // The id is passed back in its own JSON type, while a name that is not a string reads as empty.
  EXPECT_EQ(json::dump(not_offered(tools_json(R"({"id": 4, "name": 5})"))),
            R"({"role":"tool","tool_call_id":4,"name":"","content":"'' is not one of your tools.","is_error":true})");
}

TEST(Browser, BrowserToolsUseTheBrowserWhateverTheSettings) {
  EXPECT_TRUE(uses_browser(tools_json("{}"), "browser_click"));
  EXPECT_TRUE(uses_browser(tools_json(R"({"browser_access": false})"), "browser_console"));
  EXPECT_FALSE(uses_browser(tools_json("{}"), "gmail_open")) << "no Gmail link";
  EXPECT_TRUE(uses_browser(
      tools_json(R"({"gmail_accounts": [{"address": "ada@example.com", "description": "Work mail"}]})"), "gmail_open"));
  EXPECT_FALSE(uses_browser(tools_json("{}"), "folder_read"));
  // The trailing space shows that the whole name is compared, not just the "browser_" prefix.
  EXPECT_FALSE(uses_browser(tools_json("{}"), "browser_click "));
}

TEST(Browser, IsAdoptedOnlyByAnAgentWithoutOne) {
  struct Case {
    const char* settings;
    std::optional<std::string> given, adopted;
  };
  // A blank browser counts as none, and only a real JSON false blocks adoption: the text "false"
  // does not. An agent that already has a browser gets nullopt, not its own browser back.
  const std::vector<Case> cases = {
      {"{}", std::nullopt, std::nullopt},
      {"{}", "Chrome on mac", "Chrome on mac"},
      {R"({"browser_access": true, "browser": "  "})", "Chrome on mac", "Chrome on mac"},
      {R"({"browser_access": false})", "Chrome on mac", std::nullopt},
      {R"({"browser_access": "false"})", "Chrome on mac", "Chrome on mac"},
      {R"({"browser": "Edge on pc"})", "Chrome on mac", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    EXPECT_EQ(adopt_browser(tools_json(c.settings), c.given), c.adopted);
  }
}

}  // namespace
}  // namespace quorvia::chat
