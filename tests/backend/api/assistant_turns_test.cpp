// Whole turns of the built-in agent against a chat-completions model double, calling the assistant's tools.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/agents/agents.hpp"
#include "backend/api/chat_deps.hpp"
#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/chat/turn_rounds.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/provider_peers.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia {
namespace {

using namespace std::chrono_literals;

// The provider peer's answers, the agent's stored chat_model and the task run all use this one
// name.
constexpr std::string_view kModel = "deepseek-v4-flash";
constexpr std::string_view kKey = "sk-deep-test";

// Order counts: one test compares the offered list with this one element by element, while the
// task test only looks names up in it.
const std::vector<std::string> kNine = {"task_list",       "task_create",   "task_update",
                                        "task_delete",     "ask_in_thread", "react_to_message",
                                        "reminder_create", "reminder_list", "reminder_cancel"};

Json parsed(std::string_view text) { return json::parse(text).value(); }

// A chat completion that calls one tool.
testing::PeerAnswer calls(std::string_view id, std::string_view name, const Json& arguments) {
  Json call = Json::object();
  call["id"] = id;
  call["type"] = "function";
  // The arguments travel as JSON text inside a string, as the chat-completions format has it, so
  // they are dumped here and not nested.
  call["function"] = Json::object({{"name", name}, {"arguments", json::dump(arguments)}});
  Json message = Json::object({{"role", "assistant"}, {"content", nullptr}});
  message["tool_calls"] = Json::array({std::move(call)});
  return testing::json_answer(testing::chat_completion(kModel, std::move(message)));
}

// An answer with text and no tool call, which lets the turn finish.
testing::PeerAnswer says(std::string_view text) {
  return testing::json_answer(
      testing::chat_completion(kModel, Json::object({{"role", "assistant"}, {"content", text}})));
}

// The tool names a chat-completions request offered.
std::vector<std::string> offered(const Json& body) {
  std::vector<std::string> out;
  // A request without a tools array counts as offering none, so the result is empty instead of an
  // error.
  if (const Json* tools = json::find(body, "tools"); tools != nullptr && tools->is_array()) {
    for (const auto& tool : *tools) out.push_back(tool["function"]["name"].get<std::string>());
  }
  return out;
}

// Each test queues the model's answers on the peer first and then runs a turn, which takes them in
// order. Reminders, the agent item and the account belong to an app opened fresh for each test.
class AssistantTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = testing::open_local_app(dir_, {.cloud_url = cloud_.url()});
    ASSERT_TRUE(app_);
    auto& state = *app_->state();
    // Provider traffic is pointed at the peer before any turn runs, so no request leaves for the
    // real service.
    state.endpoints = peer_.endpoints();
    // Puts a token with an hour to live straight into the account, which stands in for a sign-in.
    state.account.core().set_token(cloud_.token(), std::chrono::steady_clock::now() + 1h);
    // The peer is told the same key that is saved through the settings route, so a turn only works
    // if the stored key is the one sent.
    peer_.expect_key(std::string(kKey));
    ASSERT_EQ(call("PUT", "/api/v1/config/ai-providers/deepseek", json::dump(Json{{"api_key", kKey}})).status, 200);
    Json data = Json::object();
    data["AGENT_NAME"] = "quorvia";
    // The model setting joins provider and model with a colon, here "deepseek:deepseek-v4-flash".
    // Browser access is off, which keeps browser tools out of the offered list compared below.
    data["CONFIG"] = json::dump(Json{{"chat_model", "deepseek:" + std::string(kModel)}, {"browser_access", false}});
    cloud_.put_item_as("elsewhere",
                       Json{{"kind", "agent"}, {"item_id", "id-quorvia"}, {"name", "quorvia"}, {"data", data}});
  }

  Reply call(std::string method, std::string target, std::optional<std::string> body = std::nullopt) {
    return runtime::block_on(app_->request(std::move(method), std::move(target), std::move(body).value_or("")));
  }
  // Sends a single user message and returns the parsed reply; a body that is not JSON becomes
  // null, so the size checks in the tests fail instead of the parse throwing.
  Json turn(std::string_view said) {
    const Json body = Json{{"messages", Json::array({Json{{"role", "user"}, {"content", said}}})}};
    const auto reply = call("POST", "/api/v1/chat/quorvia", json::dump(body));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body).value_or(Json(nullptr));
  }

  testing::TempDir dir_;
  testing::ProviderPeer peer_;
  testing::FakeCloud cloud_;
  std::shared_ptr<App> app_;
};

// The three messages are the tool call, the tool's result at index 1 and the closing "Done.". The
// model is asked twice, once for each queued answer; saving the key in SetUp adds nothing to that
// count.
TEST_F(AssistantTurns, AReminderSetInAChatTurnIsListed) {
  peer_.push(calls("call_1", "reminder_create", Json{{"text", "Call Ada"}, {"in_minutes", 30}}));
  peer_.push(says("Done."));
  const Json reply = turn("Remind me to call Ada in half an hour.");
  ASSERT_EQ(reply["messages"].size(), 3u) << reply.dump();
  EXPECT_EQ(reply["messages"][1]["is_error"], false) << reply["messages"][1].dump();

  ASSERT_EQ(peer_.requests().size(), 2u);
  EXPECT_EQ(offered(peer_.body(0)), kNine);

  // Reads the reminder back through its own route, which shows that the tool really stored it and
  // did not merely report success.
  const Json listed = parsed(call("GET", "/api/v1/reminders").body);
  ASSERT_EQ(listed["reminders"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["reminders"][0]["text"], "Call Ada");
}

TEST_F(AssistantTurns, AQuestionInTheThreadEndsTheTurn) {
  peer_.push(calls("call_1", "ask_in_thread", Json{{"question", "Which Ada?"}}));
  // This answer is bait: asking in the thread must end the turn, so it stays in the queue and the
  // peer sees one request only.
  peer_.push(says("should never be asked for"));
  const Json reply = turn("Delete the Ada task.");
  ASSERT_EQ(reply["messages"].size(), 2u) << reply.dump();
  EXPECT_EQ(reply["messages"][1]["name"], "ask_in_thread");
  EXPECT_EQ(reply["messages"][1]["is_error"], false);
  EXPECT_EQ(peer_.requests().size(), 1u);
}

// Runs the rounds directly with a task as owner and "task" as surface, bypassing the chat route,
// since what is offered depends on who the turn belongs to.
TEST_F(AssistantTurns, ATaskRunIsOfferedNoAssistantTool) {
  peer_.push(says("Ran."));
  const auto state = app_->state();
  // A coroutine lambda keeps its captures in the lambda object, not in the coroutine. It is
  // therefore a named local that outlives block_on; calling a temporary could leave state dangling
  // after the first suspension.
  auto rounds = [state]() -> asio::awaitable<chat::TurnOutcome> {
    // Lives in this coroutine's frame, so it stays valid while the rounds it is passed to are
    // awaited.
    chat::TurnCounts counts;
    chat::Rounds turn{
        .owner = chat::TurnOwner::task("t1"),
        .messages = Json::array({Json{{"role", "user"}, {"content", "Plan"}}}),
        .deps = api::chat::deps(state),
        .system = "Run the plan.",
        .config = Json::object(),
        .provider = "deepseek",
        .model = std::string(kModel),
        .api_key = std::string(kKey),
        .surface = "task",
    };
    co_return co_await chat::run_rounds(std::move(turn), counts);
  };
  const auto outcome = runtime::block_on(rounds());
  ASSERT_TRUE(outcome) << outcome.error().message;
  // Makes sure a request was really sent before its tools are inspected; an empty offer would also
  // pass the loop.
  ASSERT_EQ(peer_.requests().size(), 1u);
  for (const auto& name : offered(peer_.body(0))) {
    EXPECT_EQ(std::find(kNine.begin(), kNine.end(), name), kNine.end()) << name;
  }
}

}  // namespace
}  // namespace quorvia
