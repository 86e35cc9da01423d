/*
 * Runs MCP methods through dispatch, with no HTTP in between, and checks the answers as JSON text.
 * Set-up turns one agent, which has the demo skill and no browser, into a Served value that the
 * runs of a test share, while the tool dependencies are built anew for each run. An answer is
 * either a result, which may itself carry isError, or an error object with a code.
 */
#include "backend/mcp/mcp_methods.hpp"

#include <gtest/gtest.h>

#include "backend/api/mcp_state.hpp"
#include "backend/app/state.hpp"
#include "backend/common/runtime.hpp"
#include "backend/skills/skills.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::mcp_local {
namespace {

using testing::TempDir;

// The answer as text: the result, or "error " and the error object.
class Methods : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = testing::open_local_app(dir_);
    ASSERT_TRUE(app_);
    testing::write_file(dir_ / "skills" / "demo" / "SKILL.md", skills::render({"demo", "Says hello", {}, "Greet."}));
    agents::Agent agent;
    agent.name = "sales";
    agent.config = Json{{"label", "Sales"}, {"skills", {"demo"}}};
    served_ = served_by(agent, dir_ / "skills");
  }
  // A null params stands for a request without params and is passed on as a JSON null, which
  // dispatch tells apart from {}: tasks/get answers invalid parameters to the first and method not
  // found to the second.
  std::string run(std::string method, const char* params) {
    MethodDeps deps{api::mcp::tool_deps(*app_->state()), nullptr};
    // Points the tools at the folder served_ was built from, so that load_skill finds demo there.
    deps.tools.skills_dir = dir_ / "skills";
    const auto answer = runtime::block_on(dispatch(std::move(method), params ? Json::parse(params) : Json(), served_,
                                                   std::move(deps), usage::McpCaller{}));
    return answer ? json::dump(*answer) : "error " + json::dump(answer.error());
  }
  TempDir dir_;
  std::shared_ptr<App> app_;
  Served served_;
};

TEST_F(Methods, AnswersEachMethodAsClientsExpect) {
  const std::string invalid = R"(error {"code":-32602,"message":"Invalid request parameters","data":""})";
  const std::string not_found = R"(error {"code":-32601,"message":"Method not found"})";
  struct Case {
    std::string method;
    const char* params;
    std::string want;
  };
  // Parameters are checked before support for a known method: tasks/list with cursor 3 is invalid,
  // but with a null cursor it is not found. A name such as no/such is not found either way. A tool
  // that is not offered gives a result with isError true, whereas an unknown prompt or resource
  // gives an error object. Level names are matched by case, and clientInfo needs both name and
  // version.
  const Case cases[] = {
      {"ping", nullptr, "{}"},
      {"ping", "{}", "{}"},
      {"prompts/list", nullptr, R"({"prompts":[]})"},
      {"resources/list", R"({"cursor":"c"})", R"({"resources":[]})"},
      {"resources/templates/list", R"({"cursor":null})", R"({"resourceTemplates":[]})"},
      {"prompts/list", R"({"cursor":3})", invalid},
      {"tasks/list", R"({"cursor":null})", not_found},
      {"tasks/list", R"({"cursor":3})", invalid},
      {"tasks/get", "{}", not_found},
      {"completion/complete", "{}", not_found},
      {"no/such", nullptr, not_found},
      {"no/such", "{}", not_found},
      {"tasks/get", nullptr, invalid},
      {"tools/call", nullptr, invalid},
      {"tools/call", R"({"name":1})", invalid},
      {"tools/call", R"({"name":"load_skill","arguments":[]})", invalid},
      {"tools/call", R"({"name":"skill_run_script"})",
       R"({"content":[{"type":"text","text":"Unknown tool: 'skill_run_script'"}],"isError":true})"},
      {"tools/call", R"({"name":"it's"})",
       R"({"content":[{"type":"text","text":"Unknown tool: \"it's\""}],"isError":true})"},
      {"tools/call", R"({"name":"load_skill","arguments":{"name":"demo"}})",
       R"({"content":[{"type":"text","text":"# Skill: demo\n\nSays hello\n\nGreet."}],"isError":false})"},
      {"prompts/get", R"({"name":"x"})", R"(error {"code":0,"message":"Unknown prompt: 'x'"})"},
      {"prompts/get", "{}", invalid},
      {"resources/read", R"({"uri":"file:///a"})",
       R"(error {"code":-32002,"message":"Resource not found: Unknown resource: 'file:///a'"})"},
      {"logging/setLevel", R"({"level":"warning"})", "{}"},
      {"logging/setLevel", R"({"level":"Debug"})", invalid},
      {"initialize", R"({"protocolVersion":"2025-06-18","capabilities":{}})", invalid},
      {"initialize", R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c"}})", invalid},
      {"initialize", R"({"protocolVersion":1.5,"capabilities":{},"clientInfo":{"name":"c","version":"1"}})", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + (c.params ? c.params : "(none)"));
    EXPECT_EQ(run(c.method, c.params), c.want);
  }
  // Without arguments the tool runs with {}, and its own complaint comes back as the result.
  const Json bare = Json::parse(run("tools/call", R"({"name":"load_skill"})"));
  EXPECT_EQ(bare["isError"], true);
  EXPECT_EQ(bare["content"][0]["type"], "text");
  // The list must match the agent's catalogue in content and order.
  EXPECT_EQ(run("tools/list", nullptr), json::dump(Json{{"tools", catalog_of(served_)["tools"]}}));
}

TEST_F(Methods, InitializeNegotiatesTheVersion) {
  struct Case {
    // Holds JSON text, with its own quotes where it is a string, so that a bare number can be
    // tried too.
    const char* version;
    std::string want;
  };
  // A version the server knows comes back as asked; 1999-01-01 and the whole number 20250618 both
  // get 2025-11-25 instead of an error. A fraction such as 1.5 is refused, as the table in the
  // test above shows.
  const Case cases[] = {{R"("2025-06-18")", "2025-06-18"},
                        {R"("2024-11-05")", "2024-11-05"},
                        {R"("1999-01-01")", "2025-11-25"},
                        {"20250618", "2025-11-25"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string params = std::string(R"({"protocolVersion":)") + c.version +
                               R"(,"capabilities":{},"clientInfo":{"name":"c","version":"1"}})";
    // A refusal would begin with the word error, which is not JSON, so it fails at this parse and
    // not at a comparison below.
    const Json result = Json::parse(run("initialize", params.c_str()));
    EXPECT_EQ(result["protocolVersion"], c.want);
    EXPECT_EQ(json::dump(result["capabilities"]),
              R"({"experimental":{},"logging":{},"prompts":{"listChanged":true},)"
              R"("resources":{"subscribe":false,"listChanged":true},"tools":{"listChanged":true},)"
              R"("extensions":{"io.modelcontextprotocol/ui":{}}})");
    EXPECT_EQ(json::dump(result["serverInfo"]), R"({"name":"Quorvia","version":"3.4.5"})");
    EXPECT_EQ(result["instructions"], served_.instructions);
  }
}

}  // namespace
}  // namespace quorvia::mcp_local
