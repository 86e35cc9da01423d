/*
 * Drives the task-run routes of a running backend against a stub model and checks four things: the
 * HTTP replies, the stored run rows, the chat requests the model received and the events emitted.
 * Most tests share one path: add_task stores a task, script queues the model's next answer, call
 * starts the run, and wait_ended blocks until it is over. The counts given to wait_ended and
 * wait_chats add up over a whole test, so a second run waits for 2. The last test instead opens
 * the app twice on one data directory.
 */
#include "backend/runs/task_runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/providers/models.hpp"
#include "backend/tasks/task_runs.hpp"
#include "backend/tools/tools.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/support/task_run_fixture.hpp"

namespace quorvia::task_runner {
namespace {

using namespace std::chrono_literals;
using testing::PeerAnswer;
using testing::said;
using TaskRunRoutes = testing::TaskRunRoutes;
namespace store = quorvia::tasks;

Json parse(std::string_view text) { return json::parse(text).value(); }
// Gives the exact body of a refusal, so replies can be compared as text: "No such run." becomes
// {"detail":"No such run."}.
std::string detail(std::string_view sentence) { return json::dump(Json::object({{"detail", sentence}})); }

// Takes the answer by value and returns it with a delay, which keeps a run in progress while the
// test acts on it.
PeerAnswer slow(PeerAnswer answer, std::chrono::milliseconds delay) {
  answer.delay = delay;
  return answer;
}
// Builds an assistant message with no text and one tool call. The default name matches no tool, so
// the run gets a refusal as the tool's result and goes on to the next round.
PeerAnswer tool_call(std::string_view id, std::string_view name = "no_such_tool") {
  // The arguments are a string that holds JSON, as the chat completions format has it, not a
  // nested object.
  Json call = {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", "{}"}}}};
  return testing::json_answer(testing::chat_completion(
      "stub", Json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({call})}}));
}

TEST_F(TaskRunRoutes, AStartedRunSucceedsOnceAndKeepsItsOutcome) {
  const std::string id = add_task("news", plan({{"trigger", {{"type", "manual"}}}}));
  // The delay keeps the first run active until the second start arrives; an instant answer could
  // end it first, and the 409 below would turn into a 202.
  script(slow(said("Three stories read."), 300ms));
  const Reply first = call("POST", "/api/v1/tasks/" + id + "/runs");
  ASSERT_EQ(first.status, 202) << first.body;
  const Json run = parse(first.body);
  EXPECT_EQ(run["status"], "running");
  EXPECT_EQ(run["trigger"], "manual");
  EXPECT_EQ(run["model"], "local:stub");
  const Reply second = call("POST", "/api/v1/tasks/" + id + "/runs");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, detail("This task is already running."));
  ASSERT_TRUE(wait_ended(1));

  const Json done_run = run_of(run["id"].get<std::string>());
  EXPECT_EQ(done_run["status"], "succeeded");
  EXPECT_TRUE(done_run["error"].is_null());
  // Comparing the dumped text also pins the key order and shows that no further keys are stored.
  EXPECT_EQ(json::dump(done_run["messages"]),
            R"([{"role":"assistant","content":"Three stories read.","tool_calls":[]}])");
  EXPECT_EQ(done_run["output"], "Three stories read.");

  // One request in total: the refused second start never reached the model.
  ASSERT_EQ(chat_bodies().size(), 1u);
  const Json sent = chat_bodies()[0]["messages"];
  ASSERT_EQ(sent.size(), 2u) << sent.dump();
  EXPECT_EQ(sent[0]["role"], "system");
  EXPECT_EQ(sent[1].dump(), R"({"role":"user","content":"Check the news."})");

  const auto seen = events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "Task Run Started");
  EXPECT_EQ(seen[0].second.dump(), R"({"trigger":"manual","schedule":"manual","provider":"local","model":"stub"})");
  Json ended = seen[1].second;
  EXPECT_TRUE(ended["duration_ms"].is_number_integer());
  // The duration differs from run to run, so only its type is checked and it is taken out before
  // the exact comparison.
  ended.erase("duration_ms");
  EXPECT_EQ(ended.dump(),
            R"({"trigger":"manual","schedule":"manual","provider":"local","model":"stub","status":"succeeded"})");
  EXPECT_TRUE(state().task_runs.by_run.empty());

  // Once it ended, a new run starts.
  script(said("Second."));
  ASSERT_EQ(call("POST", "/api/v1/tasks/" + id + "/runs").status, 202);
  ASSERT_TRUE(wait_ended(2));
}

TEST_F(TaskRunRoutes, AProviderThatCannotBeReachedFailsTheRunAndRecordsNothing) {
  // Recording is switched on so that the null recording checked below comes from the run itself
  // and not from the setting.
  ASSERT_EQ(call("PUT", "/api/v1/config/system-settings", R"({"recording_enabled":true})").status, 200);
  const auto* openai = models::provider("openai");
  // Must stop the test here, as the cases below read the provider's label through this pointer.
  ASSERT_NE(openai, nullptr);
  struct Case {
    // An empty error marks the case that is expected to succeed.
    std::string chat_model, error;
  };
  const Case kCases[] = {
      {"nope:m", "'nope' is not a provider Quorvia knows."},
      {"openai:gpt-4o", std::string(openai->label) +
                            " is not set up on this computer, nor on another of your desktops that is running."},
      // Reached, answered, and no browser tool fed the recording: the run keeps no recording.
      {"local:stub", ""},
  };
  // Both names the tasks and counts the ended runs: the first case adds "t0" and then waits for 1.
  std::size_t ended = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.chat_model);
    const std::string id = add_task("t" + std::to_string(ended), plan({{"chat_model", c.chat_model}}));
    const Reply started = call("POST", "/api/v1/tasks/" + id + "/runs");
    // Even an unusable provider gets a 202; the failure shows up in the run's row, not in the
    // reply to the start.
    ASSERT_EQ(started.status, 202) << started.body;
    ASSERT_TRUE(wait_ended(++ended));
    const Json run = run_of(parse(started.body)["id"].get<std::string>());
    EXPECT_EQ(run["status"], c.error.empty() ? "succeeded" : "failed");
    EXPECT_EQ(run["error"], c.error.empty() ? Json() : Json(c.error));
    EXPECT_TRUE(run["recording"].is_null());
  }
  EXPECT_EQ(events().back().second["status"], "succeeded");
  // Only the local case got as far as a chat request; the two failed ones sent none.
  EXPECT_EQ(chat_bodies().size(), 1u);
}

TEST_F(TaskRunRoutes, TheOutputIsTheLastAssistantTextAndTheToolLimitIsNoFailure) {
  const std::string id = add_task("tools", plan());
  for (int i = 0; i < 25; ++i) script(tool_call("c" + std::to_string(i)));
  const Json run = parse(call("POST", "/api/v1/tasks/" + id + "/runs").body);
  ASSERT_TRUE(wait_ended(1));
  const Json ended = run_of(run["id"].get<std::string>());
  EXPECT_EQ(ended["status"], "succeeded");
  // Here the error goes with a succeeded status, so a filled error alone does not mean that the
  // run failed.
  EXPECT_EQ(ended["error"], "The task was still calling tools when it reached the limit for one run.");
  // Each of the 25 rounds stores two messages, the assistant's call and the tool's result: 25 x 2
  // = 50.
  EXPECT_EQ(ended["messages"].size(), 50u);
  EXPECT_EQ(ended["messages"][0].dump().find("\"raw\""), std::string::npos);

  const std::string second = add_task("words", plan());
  script(said("All read."));
  const Json next = parse(call("POST", "/api/v1/tasks/" + second + "/runs").body);
  ASSERT_TRUE(wait_ended(2));
  EXPECT_EQ(run_of(next["id"].get<std::string>())["output"], "All read.");
}

TEST_F(TaskRunRoutes, EachToolCallRunsWithTheTaskAsStoredAtThatMoment) {
  const std::string id = add_task("console", plan({{"browser_devtools", true}}));
  // While the model works on its first round, the person takes the developer tools away.
  peer_.http().on("/v1/chat/completions", [this, id](const testing::PeerRequest&) {
    std::lock_guard lock(mutex_);
    // An empty entry for each request serves as the round counter: size 1 is the first round, size
    // 2 the one after the tool call.
    chat_bodies_.emplace_back();
    if (chat_bodies_.size() > 1) return said("Done.");
    // The update is stored before the tool call is sent back, so the run cannot act on the call
    // before the task has changed. Wrapping the value in json('false') stores a boolean; a plain
    // 'false' would be stored as a string.
    EXPECT_TRUE(state().db->with([&](db::Conn& conn) {
      return conn.run(
          "UPDATE config_TASK_CONFIG SET CONFIG = json_set(CONFIG, '$.browser_devtools', json('false')) WHERE ID = ?",
          id);
    }));
    return tool_call("c1", "browser_console");
  });
  const Json run = parse(call("POST", "/api/v1/tasks/" + id + "/runs").body);
  ASSERT_TRUE(wait_ended(1));
  const Json ended = run_of(run["id"].get<std::string>());
  // The three are the assistant's tool call, the refusal as its result, and the closing "Done.".
  ASSERT_EQ(ended["messages"].size(), 3u) << ended.dump();
  EXPECT_EQ(ended["messages"][1]["content"], "'browser_console' is not one of your tools.");
}

TEST_F(TaskRunRoutes, ARunIsOfferedTheBrowserToolsItsTaskAllows) {
  // A paired browser: a task may only name a known one.
  const std::string machine = "mac";
  ASSERT_TRUE(state().db->with([](db::Conn& c) {
    return c.run(
        "INSERT INTO config_REMOTE_MACHINES (ID, MACHINE_NAME, HOST, PORT, FINGERPRINT, CREDENTIAL_ID) "
        "VALUES ('m1', 'mac', '127.0.0.1', 1, 'f', 'c')");
  }));
  // The browser settings as the task page saves them.
  auto fields = [&](bool access, std::string_view browser, bool devtools) {
    return json::dump(Json{{"browser_access", access}, {"browser", browser}, {"browser_devtools", devtools}});
  };
  struct Case {
    std::string name, fields;
    // The tool packs the run should be offered; empty means none. Access without a named browser
    // gives none, even with the developer tools on.
    std::vector<std::string> packs;
  };
  const Case kCases[] = {
      {"off", fields(false, machine, true), {}},
      {"no-browser", fields(true, "", true), {}},
      {"browser", fields(true, machine, false), {"browser"}},
      {"devtools", fields(true, machine, true), {"browser", "devtools"}},
  };
  std::size_t ended = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = add_task(c.name, plan());
    const Reply saved = call("PUT", "/api/v1/tasks/" + id, c.fields);
    ASSERT_EQ(saved.status, 200) << saved.body;
    script(said("Looked."));
    ASSERT_EQ(call("POST", "/api/v1/tasks/" + id + "/runs").status, 202);
    ASSERT_TRUE(wait_ended(++ended));
    // One chat request per case, so back() below is the request of this case's run.
    ASSERT_EQ(chat_bodies().size(), ended);
    std::vector<std::string> offered;
    // The default covers a request without a "tools" key, which then counts as offering nothing.
    for (const Json& tool : chat_bodies().back().value("tools", Json::array())) {
      const std::string name = tool["function"]["name"].get<std::string>();
      // Names outside the catalog are skipped, so only catalog tools are compared.
      if (tools::find(name) != nullptr) offered.push_back(name);
    }
    std::vector<std::string> want;
    for (const auto& def : tools::catalog()) {
      if (std::ranges::find(c.packs, def.pack) != c.packs.end()) want.push_back(def.name);
    }
    // Guards against an empty match: if a pack name fitted no catalog entry, both lists could be
    // empty and the next check would still pass.
    EXPECT_EQ(want.empty(), c.packs.empty());
    // Compares order as well: the tools must be offered in catalog order.
    EXPECT_EQ(offered, want);
  }
}

TEST_F(TaskRunRoutes, StopAndTheChatCancelEndASlowRunStopped) {
  const std::string id = add_task("slow", plan());
  for (const bool by_chat : {false, true}) {
    SCOPED_TRACE(by_chat);
    script(slow(said("late"), 60s));
    const Json run = parse(call("POST", "/api/v1/tasks/" + id + "/runs").body);
    const std::string run_id = run["id"].get<std::string>();
    // Waits until the model has the request, so the stop hits a run that is waiting for its
    // answer. The count is 2 on the second pass because the first pass's request still counts.
    ASSERT_TRUE(wait_chats(by_chat ? 2 : 1));
    const auto before = std::chrono::steady_clock::now();
    if (by_chat) {
      EXPECT_EQ(parse(call("POST", "/api/v1/chat/turns/" + run_id + "/cancel").body)["stopped"], true);
      // The cancel is waited for here, so on this pass the stop route below meets a run that has
      // already ended and returns its row; on the other pass the stop itself ends the run.
      ASSERT_TRUE(wait_ended(2));
    }
    const Reply stopped = call("POST", "/api/v1/tasks/" + id + "/runs/" + run_id + "/stop");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);  // the model would answer after 60 s
    ASSERT_EQ(stopped.status, 200);
    const Json row = parse(stopped.body);
    EXPECT_EQ(row["status"], "stopped");
    EXPECT_EQ(row["error"], "Stopped.");
    EXPECT_TRUE(row["output"].is_null());
    EXPECT_EQ(row["messages"], Json::array());
    EXPECT_FALSE(row["finished_at"].is_null());
  }
  // A finished run's stop answers it unchanged.
  const std::string last = store::list_runs(*state().db, id, 1).value().front()["id"].get<std::string>();
  const Json before = run_of(last);
  EXPECT_EQ(parse(call("POST", "/api/v1/tasks/" + id + "/runs/" + last + "/stop").body), before);
}

TEST_F(TaskRunRoutes, RunRoutesRefuseWithTheirSentences) {
  const std::string id = add_task("a", plan());
  // A prompt of nothing but white space counts as no plan, hence the kNoPlanText refusal below.
  const std::string other = add_task("b", {{"prompt", " \n "}, {"chat_model", "local:stub"}});
  // Names a provider but no model after the colon, which is refused with kNoModelText.
  const std::string no_model = add_task("c", {{"prompt", "x"}, {"chat_model", "local:"}});
  // Written straight to the store, so the row says "running" though no run is active. It also
  // belongs to another task, which is why asking for it under the first task gives a 404.
  const Json run = store::start_run(*state().db, other, "local:stub", "manual").value();
  const std::string run_id = run["id"].get<std::string>();
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // The order of checks shows in the first three: an out-of-range limit gives 422 even for a task
  // that does not exist, so the limit is checked before the task is looked up. Unknown parameters
  // such as x are ignored, while a repeated limit is a 400 with plain text instead of a detail
  // object.
  const Case kCases[] = {
      {"GET", "/api/v1/tasks/nope/runs?limit=0", 422, detail("limit must be 1 to 100.")},
      {"GET", "/api/v1/tasks/nope/runs?limit=101", 422, detail("limit must be 1 to 100.")},
      {"GET", "/api/v1/tasks/nope/runs", 404, detail("No such task.")},
      {"GET", "/api/v1/tasks/" + id + "/runs?limit=100&x=1", 200, R"({"rows":[]})"},
      {"GET", "/api/v1/tasks/" + id + "/runs?limit=5&limit=6", 400,
       "Failed to deserialize query string: duplicate field `limit`"},
      {"GET", "/api/v1/tasks/" + id + "/runs/" + run_id, 404, detail("No such run.")},
      {"POST", "/api/v1/tasks/" + id + "/runs/" + run_id + "/stop", 404, detail("No such run.")},
      {"POST", "/api/v1/tasks/nope/runs", 404, detail("No such task.")},
      {"POST", "/api/v1/tasks/" + other + "/runs", 409, detail(kNoPlanText)},
      {"POST", "/api/v1/tasks/" + no_model + "/runs", 409, detail(kNoModelText)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    const Reply reply = call(c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  // A limit that is no number fails while the query is read, hence 400 and not the 422 of a number
  // out of range.
  EXPECT_EQ(call("GET", "/api/v1/tasks/nope/runs?limit=x").status, 400);
  // The stale "running" row blocks nothing: only active runs do.
  const Json listed = parse(call("GET", "/api/v1/tasks/" + other + "/runs").body);
  ASSERT_EQ(listed["rows"].size(), 1u);
  // The list leaves messages null; only the request for a single run, below, gives them as an
  // array, empty when there are none.
  EXPECT_TRUE(listed["rows"][0]["messages"].is_null());
  EXPECT_EQ(parse(call("GET", "/api/v1/tasks/" + other + "/runs/" + run_id).body)["messages"], Json::array());
}

TEST_F(TaskRunRoutes, DeletingATaskMidRunEndsItAsUnknown) {
  const std::string id = add_task("gone", plan());
  script(slow(said("late"), 60s));
  ASSERT_EQ(call("POST", "/api/v1/tasks/" + id + "/runs").status, 202);
  // Makes sure the run is waiting on the model when the task goes; its answer would take 60 s.
  ASSERT_TRUE(wait_chats(1));
  EXPECT_EQ(call("DELETE", "/api/v1/tasks/" + id).status, 204);
  ASSERT_TRUE(wait_ended(1));
  EXPECT_EQ(events().back().second["status"], "unknown");
}

TEST(TaskRunsAtStartUp, OpeningWithBackgroundWorkInterruptsRunsLeftRunning) {
  // Declared before both apps and so destroyed after them; the second app has to find the rows the
  // first one wrote.
  testing::TempDir dir;
  testing::FakeCloud cloud;
  std::string stale;
  std::string finished;
  {
    // The inner scope closes this app before the second one opens the same data.
    auto before = testing::open_local_app(dir);
    ASSERT_TRUE(before);
    // Started but never finished, as a run is left when the app closes in the middle of it.
    stale = store::start_run(*before->state()->db, "t", "local:stub", "manual").value()["id"].get<std::string>();
    finished = store::start_run(*before->state()->db, "t", "local:stub", "manual").value()["id"].get<std::string>();
    ASSERT_TRUE(store::finish_run(*before->state()->db, finished, store::kSucceeded, "done", Json::array(), {}));
  }
  Options options;
  options.data_dir = dir / "data";
  options.probe_home = dir / "probe";
  options.home = dir.path();
  options.cloud_url = cloud.url();
  auto opened = App::open(std::move(options));
  ASSERT_TRUE(opened);
  auto& db = *(*opened)->state()->db;
  // Recovery is over before `open` returns, so before any route or tick could start a run.
  const Json interrupted = store::get_run(db, stale).value().value();
  EXPECT_EQ(interrupted["status"], "interrupted");
  EXPECT_EQ(interrupted["error"], "The app was closed while this run was in progress.");
  EXPECT_FALSE(interrupted["finished_at"].is_null());
  // Recovery touches only rows still marked running; a finished one keeps its outcome.
  EXPECT_EQ(store::get_run(db, finished).value().value()["status"], "succeeded");
  // Waits for the background work to end while the directory and the fake cloud still exist.
  runtime::block_on((*opened)->shutdown());
}

}  // namespace
}  // namespace quorvia::task_runner
