/*
 * Checks what an agent is offered over MCP: the instructions, tools and browser worked out from
 * its settings and the skills folder. served_by builds such an offer afresh, offer_of may hand
 * back one it kept, and catalog_of and catalogs turn offers into JSON; the tests hold these
 * against each other. The remaining tests cover tool output turned into content blocks, names
 * quoted for messages, and calls that call_as refuses with a result marked as an error.
 */
#include "backend/mcp/mcp_offer.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "backend/app/state.hpp"
#include "backend/chat/prompts.hpp"
#include "backend/common/runtime.hpp"
#include "backend/skills/skills.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::mcp_local {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

agents::Agent agent_of(std::string name, const char* config) {
  agents::Agent agent;
  agent.name = std::move(name);
  agent.config = Json::parse(config);
  return agent;
}

std::vector<std::string> names(const Served& served) {
  std::vector<std::string> out;
  for (const auto& def : served.tools) out.push_back(def.name);
  return out;
}

class Offer : public ::testing::Test {
 protected:
  // The skill carries a script, so when skill_run_script is absent from an offer below, it is not
  // for want of one to run.
  Offer() {
    testing::write_file(skills() / "demo" / "SKILL.md",
                        skills::render({"demo", "Says hello", {{"run", "echo hi", "Runs it"}}, "Greet."}));
  }
  fs::path skills() const { return dir_ / "skills"; }
  TempDir dir_;
};

TEST_F(Offer, AgentsWithoutABrowserGetTheNoBrowserText) {
  struct Case {
    std::string name;
    const char* config;
    std::string want;
  };
  // Starts with a space because the agent's label or name goes in front.
  const std::string rest =
      " has no browser chosen yet, so there are no tools. The person can choose one in Quorvia "
      "Desktop: its settings, Tools → Browser access.";
  // The built-in agent quorvia keeps its own name and wording whatever its label. The other one
  // goes by its label, or by its name when the label is empty or not a string, as with 3. Browser
  // access without a browser's name counts as no browser.
  const Case cases[] = {
      {"quorvia", R"({"label": "Mine"})",
       "Quorvia has no browser chosen yet, so there are no tools. The person can choose one in Quorvia Desktop: "
       "Tools → Browser access."},
      {"sales", R"({"label": "Sales desk"})", "Sales desk" + rest},
      {"sales", R"({"label": ""})", "sales" + rest},
      {"sales", R"({"label": 3, "browser_access": true})", "sales" + rest},  // no browser name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    const auto served = served_by(agent_of(c.name, c.config), skills());
    EXPECT_EQ(served.instructions, c.want);
    EXPECT_TRUE(served.tools.empty());
    EXPECT_EQ(served.browser, "");
  }
}

TEST_F(Offer, SkillsAreOfferedReadOnlyAfterTheBrowserTools) {
  // With a skill the text says there are no browser tools, not that there are no tools, since the
  // two for skills remain.
  const auto without = served_by(agent_of("sales", R"({"label": "Sales", "skills": ["demo"]})"), skills());
  EXPECT_EQ(names(without), (std::vector<std::string>{"load_skill", "skill_read_file"}));
  const auto section = skills::prompt_with(skills(), without.settings, false);
  ASSERT_TRUE(section.has_value());
  EXPECT_EQ(without.instructions,
            "Sales has no browser chosen yet, so there are no browser tools. The person can choose one in Quorvia "
            "Desktop: its settings, Tools → Browser access.\n\n" +
                *section);

  const auto with = served_by(
      agent_of("sales", R"({"browser_access": true, "browser": " chrome-1 ", "skills": ["demo"]})"), skills());
  EXPECT_EQ(with.browser, "chrome-1");
  // Has to stop the test on failure: with fewer than two tools the index size() - 2 below would
  // wrap around. Passing also shows that browser tools are there beside the two for skills.
  ASSERT_GT(with.tools.size(), 2u);
  EXPECT_EQ(with.tools.front().pack, "browser");
  EXPECT_EQ(with.tools[with.tools.size() - 2].name, "load_skill");
  EXPECT_EQ(with.tools.back().name, "skill_read_file");
  EXPECT_EQ(with.instructions, instructions() + "\n\n" + *section);
  EXPECT_TRUE(instructions().ends_with("\n\n" + chat::prompts().browser_show_work));

  // Without a skills folder there are no skill tools and no section.
  EXPECT_TRUE(served_by(agent_of("sales", R"({"skills": ["demo"]})"), std::nullopt).tools.empty());
}

TEST_F(Offer, CatalogsKeepTheirMemberOrder) {
  // Neither order checked here is alphabetical: sorting would put abe before zed, and description
  // before name.
  const std::vector agents = {agent_of("zed", R"({"label": "Z"})"),
                              agent_of("abe", R"({"label": "A", "skills": ["demo"]})")};
  const Json all = catalogs(agents, skills());
  std::vector<std::string> keys;
  for (const auto& [key, value] : all.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"zed", "abe"}));
  EXPECT_EQ(json::dump(all["zed"]),
            json::dump(Json{{"instructions", no_browser(agents[0])}, {"tools", Json::array()}}));
  const Json& tool = all["abe"]["tools"][0];
  std::vector<std::string> members;
  for (const auto& [key, value] : tool.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"name", "description", "inputSchema"}));
}

// The kept offer answers exactly what a fresh build would after every kind of change, in one run; an
// unchanged agent gets the very offer it got before.
TEST_F(Offer, KeptOffersFollowEveryChange) {
  const fs::path other = dir_ / "other";
  // The skill has the same name as in the first folder and differs only in its text, so a kept
  // offer that went by names alone would be out of date.
  testing::write_file(other / "demo" / "SKILL.md", skills::render({"demo", "Elsewhere", {}, "Wave."}));
  std::optional<fs::path> folder = skills();
  agents::Agent agent = agent_of("sales", R"({"label": "Sales", "skills": ["demo"]})");
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // The steps build on one another, so their order matters: demo is removed from the first folder
  // and is there again after the switch to the other one, and the label set in the second step
  // stays to the end.
  const Step steps[] = {
      {"first call", [] {}},
      {"label changed", [&] { agent.config["label"] = "Sales desk"; }},
      {"browser chosen",
       [&] {
         agent.config.update(Json{{"browser_access", true}, {"browser", "chrome-1"}});
       }},
      {"browser let go", [&] { agent.config["browser_access"] = false; }},
      {"SKILL.md written by another program",
       [&] {
         // Goes straight to the disk with no word to the offer code, so offer_of has to notice the
         // change from the folder itself.
         testing::write_file(skills() / "demo" / "SKILL.md", skills::render({"demo", "Says more", {}, "Hi!"}));
       }},
      {"skill taken off", [&] { agent.config["skills"] = Json::array(); }},
      {"skill put back", [&] { agent.config["skills"] = Json::array({"demo"}); }},
      {"SKILL.md removed", [&] { fs::remove(skills() / "demo" / "SKILL.md"); }},
      {"another skills folder", [&] { folder = other; }},
      {"no skills folder", [&] { folder.reset(); }},
      {"another agent of the same settings", [&] { agent.name = "support"; }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const auto kept = offer_of(agent, folder);
    const auto fresh = served_by(agent, folder);
    EXPECT_EQ(json::dump(catalog_of(*kept)), json::dump(catalog_of(fresh)));
    EXPECT_EQ(kept->browser, fresh.browser);
    // The settings are compared as well, because a change that leaves the catalogue the same would
    // otherwise let an outdated copy pass.
    EXPECT_EQ(kept->settings, agent.config);
    EXPECT_EQ(offer_of(agent, folder), kept);  // nothing changed since
  }
}

TEST(Content, TextAndImageBlocks) {
  const Json png = Json{{"media_type", "image/png"}, {"data", "AAA"}};
  struct Case {
    tools::ToolOutput output;
    std::string want;
  };
  // The marker is cut from the text only when an image comes with it: "Done [image attached]"
  // leaves "Done ", space included, and the marker alone leaves no text block. Without an image
  // the marker stays, and empty text still gives one empty block, so the list is not empty. A
  // missing media type becomes a null mimeType.
  const Case cases[] = {
      {{"Done [image attached]", {png}, false},
       R"([{"type":"text","text":"Done "},{"type":"image","data":"AAA","mimeType":"image/png"}])"},
      {{"[image attached]", {png}, false}, R"([{"type":"image","data":"AAA","mimeType":"image/png"}])"},
      {{"", {}, false}, R"([{"type":"text","text":""}])"},
      {{"x [image attached]", {}, true}, R"([{"type":"text","text":"x [image attached]"}])"},
      {{"", {Json{{"data", "B"}}}, false}, R"([{"type":"image","data":"B","mimeType":null}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(json::dump(content_of(c.output)), c.want);
  }
}

TEST(Names, PyReprAndPackOf) {
  struct Case {
    std::string in, want;
  };
  // Double quotes are used only for text with a single quote and no double one, as in it's. With
  // both kinds present the outer quotes are single and the inner single one is escaped. Newline,
  // return, tab and backslash are escaped too, while the byte 0x01 and é pass through unchanged.
  const Case reprs[] = {
      {"x", "'x'"},       {"it's", "\"it's\""}, {"a'b\"c", "'a\\'b\"c'"},       {"a\nb\r\tc\\", "'a\\nb\\r\\tc\\\\'"},
      {"\x01", "'\x01'"}, {"é", "'é'"},         {"say \"hi\"", "'say \"hi\"'"},
  };
  for (const auto& c : reprs) EXPECT_EQ(py_repr(c.in), c.want) << c.in;

  // skill_run_script has a pack although agents are not offered it, so a known pack does not mean
  // that a tool may be called. An unknown name gives an empty string.
  const Case packs[] = {{"load_skill", "skill"},
                        {"skill_run_script", "skill"},
                        {"skill_read_file", "skill"},
                        {tools::catalog().front().name, "browser"},
                        {tools::catalog().back().name, tools::catalog().back().pack},
                        {"nothing_here", ""}};
  for (const auto& c : packs) EXPECT_EQ(pack_of(c.in), c.want) << c.in;
}

TEST(CallAs, RefusesUnknownAgentsAndToolsBeforeRunningAnything) {
  TempDir dir;
  auto app = testing::open_local_app(dir);
  ASSERT_TRUE(app);
  struct Case {
    std::optional<std::string> agent;
    std::string tool, want;
  };
  // An unknown agent is reported ahead of the tool. Without an agent's name the call still gets as
  // far as the tool check, and a tool that exists but is not offered to the agent is called
  // unknown, just like a made-up one.
  const Case cases[] = {
      {"nobody", "browser_snapshot", "Quorvia Desktop has no agent @nobody."},
      {std::nullopt, "skill_run_script", "Unknown tool: 'skill_run_script'"},
      {"quorvia", "browser_snapshot", "Unknown tool: 'browser_snapshot'"},  // the built-in agent has no browser
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const auto called = runtime::block_on(call_as(app->state(), c.agent, c.tool, Json::object()));
    EXPECT_TRUE(called.is_error);
    EXPECT_EQ(json::dump(called.content), json::dump(Json::array({text_block(c.want)})));
  }
}

}  // namespace
}  // namespace quorvia::mcp_local
