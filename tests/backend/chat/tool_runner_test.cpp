/*
 * Runs tool calls from the request to the tool message and checks what happens on the way: which
 * family takes the name, whether the person is asked, what usage is reported and how errors read.
 * `ToolRunnerTest` puts fake families ahead of the real ones in a table and runs calls through
 * `run_tool_in`, with its own clock and approvals store. The later tests use the real tools or
 * jobs of their own on the shared thread pool, and check that long work of some turns leaves
 * threads for others. Those tests hold work at known points with pipes, promises and counters
 * before they measure.
 */
#include "backend/chat/tool_runner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "backend/common/json.hpp"
#include "backend/common/process.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/usage.hpp"
#include "backend/tools/approvals.hpp"
#include "tests/peers/fake_probe.hpp"
#include "tests/support/pdfs.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/workbooks.hpp"

namespace quorvia::chat {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Families of other modules, played by the test: they claim names by prefix and answer what they got.
Family fake_family(std::string_view name, std::string prefix, std::string pack, std::vector<Json>* seen) {
  // The functions are coroutines and read their captures from the `Family` object, so the table
  // that holds it must outlive a running call.
  return Family{
      name,
      [prefix, pack](const Json&, std::string_view tool) -> std::optional<std::string> {
        // An empty result leaves the name to the other families; a value claims it and names the
        // pack used for approvals and usage.
        if (!tool.starts_with(prefix)) return std::nullopt;
        return pack;
      },
      [seen](FamilyCall call) -> asio::awaitable<FamilyOutcome> {
        // Recorded before anything else, so an empty `seen` proves that a call was stopped before
        // it reached its family.
        seen->push_back(call.arguments);
        // Throws on a pool thread instead of in the coroutine, so the exception has to travel back
        // through `on_tool_pool` to the caller.
        if (call.name == "folder_crash") {
          ToolJob crash = [](const process::Stop&) -> FamilyOutcome { throw std::runtime_error("disk on fire"); };
          co_return co_await on_tool_pool(std::move(crash), call.deps.party);
        }
        FamilyOutcome outcome{tools::ToolOutput{"ran " + call.name, {}, false}, std::nullopt};
        // `shown` is kept apart from the images of the tool's output, so the two can be told apart
        // in the message.
        if (call.name == "folder_picture") outcome.shown = Json{{"media_type", "image/png"}, {"data", "UElD"}};
        co_return outcome;
      },
  };
}

class ToolRunnerTest : public ::testing::Test {
 protected:
  ToolRunnerTest() {
    // The fakes go in before the real families, and the tests rely on folder_ and docker_ names
    // reaching them. Both write to the same `seen_`.
    table_ = {fake_family("folders", "folder_", "folder", &seen_), fake_family("docker", "docker_", "docker", &seen_)};
    // The body answers "done" to whatever reaches it and checks no surface, so the refusals the
    // tests expect must come from around it.
    table_.push_back(assistant_row(Family{"assistant",
                                          [](const Json&, std::string_view tool) -> std::optional<std::string> {
                                            if (tool == "task_create" || tool == "react_to_message" ||
                                                tool == "ask_in_thread")
                                              return "assistant";
                                            return std::nullopt;
                                          },
                                          [this](FamilyCall call) -> asio::awaitable<FamilyOutcome> {
                                            seen_.push_back(call.arguments);
                                            co_return FamilyOutcome{tools::ToolOutput{"done", {}, false}, std::nullopt};
                                          }}));
    for (const Family& family : families()) table_.push_back(family);

    // Events may arrive on the loop's thread while the test reads them, so both sides take the
    // mutex.
    usage_.set_tracker([this](std::string_view name, Json props) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(name), std::move(props));
    });
    approvals_.set_request_hook([this] {
      std::lock_guard lock(mutex_);
      ++asked_;
      // Wakes `start_waiting` once and then drops the promise, since setting a promise a second
      // time would throw. Requests that nobody waits for are just counted.
      if (listed_) listed_->set_value();
      listed_.reset();
    });
    deps_.probes = &probes_.probes();
    deps_.usage = &usage_;
    deps_.approvals = &approvals_;
  }
  // Clears the store while the whole fixture is alive: the mutex and the promise used by the
  // request hook are declared after `approvals_`, so they are destroyed before it.
  ~ToolRunnerTest() override { approvals_.clear(); }

  // Blocks until the call has answered. A call that has to ask the person would wait here without
  // end, so use `start_waiting` for those.
  Json run(Json call, std::string surface = "chat") {
    return runtime::block_on(run_tool_in(table_, deps_, agent_, std::move(call), std::move(surface), nullptr));
  }
  // Starts a side-panel call and returns once it waits for the person.
  std::future<Json> start_waiting(Json call) {
    // The promise is in place before the call starts; otherwise the request could arrive first and
    // the wait below would miss it.
    std::future<void> listed;
    {
      std::lock_guard lock(mutex_);
      listed_.emplace();
      listed = listed_->get_future();
    }
    auto running =
        asio::co_spawn(runtime::io(), run_tool_in(table_, deps_, agent_, std::move(call), "browser_terminal", nullptr),
                       asio::use_future);
    // Waits without holding the mutex, which the request hook needs in order to signal.
    listed.wait();
    return running;
  }
  // Takes the first request, so it fits tests with one call waiting at a time; `at` throws if
  // there is none.
  std::string waiting_id() { return approvals_.pending().at(0)["id"].get<std::string>(); }
  int asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::vector<Family> table_;
  std::vector<Json> seen_;
  testing::FakeProbes probes_;
  // Refers to a probe kept by `probes_`, which therefore has to be declared first.
  testing::FakeProbe& chrome_ = probes_.add("chrome");
  usage::Usage usage_;
  // The approvals store reads its time from here, so a test lets a grant expire by moving this
  // value. It has no lock: change it only while no call is running.
  runtime::Clock::time_point now_ = runtime::Clock::now();
  approvals::Approvals approvals_{[this] { return now_; }};
  TurnDeps deps_;
  // Two calendars are set up, so that opening one without saying which is an error.
  Json agent_{{"browser_access", true},
              {"browser", "chrome"},
              {"calendar_sites", Json::array({Json{{"address", "https://cal.example"}, {"description", "Home"}},
                                              Json{{"address", "https://job.example"}, {"description", "Work"}}})}};
  std::mutex mutex_;
  // Holds a promise only between the start of a waiting call and its request.
  std::optional<std::promise<void>> listed_;
  int asked_ = 0;
  std::vector<std::pair<std::string, Json>> events_;
};

TEST_F(ToolRunnerTest, AnswersOneToolMessageAndOneUsageEvent) {
  const Json result = run(Json{{"id", "call_1"}, {"name", "folder_read"}, {"arguments", {{"path", "a.txt"}}}});
  // Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(
      json::dump(result),
      R"({"role":"tool","tool_call_id":"call_1","name":"folder_read","content":"ran folder_read","is_error":false})");
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].first, "Tool Called");
  Json props = events()[0].second;
  // The duration differs from run to run, so its type is checked and it is then removed from both
  // sides of the comparison.
  ASSERT_TRUE(props["duration_ms"].is_number_integer());
  props.erase("duration_ms");
  Json expected = usage::tool_props("folder", "folder_read", "chat", false, runtime::Clock::now());
  expected.erase("duration_ms");
  EXPECT_EQ(json::dump(props), json::dump(expected));
  EXPECT_EQ(json::dump(props),
            R"({"tool_type":"Local Folder","tool":"folder_read","source":"chat","via":"app","is_error":false})");
}

TEST_F(ToolRunnerTest, ReadsTheCallLeniently) {
  // A call without any fields still gets a message, with a null id and an empty name. It comes
  // from the side panel, yet an unknown name does not ask the person.
  Json result = run(Json::object(), "browser_terminal");
  EXPECT_EQ(json::dump(result),
            R"({"role":"tool","tool_call_id":null,"name":"","content":"Unknown tool ''.","is_error":true})");
  EXPECT_EQ(asked(), 0);
  EXPECT_EQ(events().at(0).second["is_error"], true);
  // Usage reports "unknown" in place of a name that no family claims.
  EXPECT_EQ(events().at(0).second["tool"], "unknown");

  // Missing arguments reach the family as an empty object. The numeric ids show that an id need
  // not be a string; 8 comes back as the number 8.
  run(Json{{"id", 7}, {"name", "folder_list"}});
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0], Json::object());
  chrome_.answer_ok(Json::array());
  result = run(Json{{"id", 8}, {"name", "browser_tabs"}, {"arguments", "not an object"}});
  EXPECT_EQ(result["tool_call_id"], 8);
  // The probe has an answer ready, so this error has to come from the check of the arguments, and
  // its text is passed on unchanged.
  EXPECT_EQ(result["content"], tools::prepare_args(*tools::find("browser_tabs"), Json("not an object")).error());
  EXPECT_TRUE(result["is_error"].get<bool>());
}

TEST_F(ToolRunnerTest, CarriesImagesAndShownPicturesOnlyWhenThereAreSome) {
  // The probe's `image` and `mime` fields become `data` and `media_type` in the message.
  chrome_.answer_ok(Json{{"image", "SU1H"}, {"mime", "image/jpeg"}});
  Json result = run(Json{{"id", "c"}, {"name", "browser_screenshot"}});
  EXPECT_EQ(json::dump(result["images"]), R"([{"media_type":"image/jpeg","data":"SU1H"}])");
  EXPECT_FALSE(result.contains("shown_images"));

  // Without a picture the key is left out altogether, not sent as an empty list.
  chrome_.answer_ok(Json::array());
  result = run(Json{{"id", "c"}, {"name", "browser_tabs"}});
  EXPECT_FALSE(result.contains("images"));

  result = run(Json{{"id", "c"}, {"name", "folder_picture"}});
  EXPECT_EQ(json::dump(result["shown_images"]), R"([{"media_type":"image/png","data":"UElD"}])");
  EXPECT_FALSE(result.contains("images"));
}

TEST_F(ToolRunnerTest, FamilyErrorsKeepTheirTextAndMark) {
  Json result = run(Json{{"id", "c"}, {"name", "calendar_open"}});
  EXPECT_EQ(result["content"], "Say which calendar to open: a number from 1 to 2.");
  EXPECT_EQ(result["is_error"], true);

  // The browser_ prefix alone does not claim a name; the tool itself must exist.
  result = run(Json{{"id", "c"}, {"name", "browser_fly"}});
  EXPECT_EQ(result["content"], "Unknown tool 'browser_fly'.");
  EXPECT_EQ(result["is_error"], true);

  // A failure reported by the browser is an ordinary result: its content is a JSON error for the
  // model to read, and `is_error` stays false.
  chrome_.answer_error("Tab is gone");
  result = run(Json{{"id", "c"}, {"name", "browser_close_tab"}, {"arguments", {{"tab_id", 3}}}});
  EXPECT_EQ(result["content"], R"({"error":"browser_error","message":"Could not close the tab: Tab is gone"})");
  EXPECT_EQ(result["is_error"], false);

  // An exception from the pool becomes a tool message with a fixed prefix, and the turn goes on.
  // Its usage event is marked as an error too.
  result = run(Json{{"id", "c"}, {"name", "folder_crash"}});
  EXPECT_EQ(result["content"], "The tool failed: disk on fire");
  EXPECT_EQ(result["is_error"], true);
  EXPECT_EQ(events().back().second["is_error"], true);
}

TEST_F(ToolRunnerTest, OnlySidePanelCallsOfOtherFamiliesAsk) {
  chrome_.answer_ok(Json{{"tab_id", 1}});
  // One argument object serves all these tools. If one of them did ask, `run` would hang here
  // before the count below was reached.
  for (std::string_view tool :
       {"browser_click", "browser_evaluate", "calendar_open", "react_to_message", "ask_in_thread", "nothing_known"}) {
    SCOPED_TRACE(tool);
    run(Json{{"id", "c"}, {"name", tool}, {"arguments", {{"ref", "e1"}, {"which", 1}}}}, "browser_terminal");
  }
  // The same folder tool that asks from the side panel runs directly from these surfaces.
  for (std::string_view surface : {"chat", "remote", "task"})
    run(Json{{"id", "c"}, {"name", "folder_read"}}, std::string(surface));
  EXPECT_EQ(asked(), 0);

  // Not every assistant tool is exempt: task_create waits for the person, and the request carries
  // the pack "assistant".
  auto waiting = start_waiting(Json{{"id", "c"}, {"name", "task_create"}});
  EXPECT_EQ(approvals_.pending().at(0)["pack"], "assistant");
  approvals_.answer(waiting_id(), approvals::Decision::once);
  EXPECT_EQ(waiting.get()["content"], "done");
}

TEST_F(ToolRunnerTest, AssistantToolsKeepToTheirSurfaces) {
  struct Case {
    std::string_view tool, surface, content;
  };
  // task_create from the side panel is not in the list because it would wait for an answer, and
  // `run` would block.
  constexpr Case kCases[] = {
      {"task_create", "task", "The tool failed: 'task_create' is not a tool of a task."},
      {"react_to_message", "task", "The tool failed: 'react_to_message' is not a tool of a task."},
      {"react_to_message", "browser_terminal",
       "The tool failed: 'react_to_message' needs Home's chat, which shows reactions."},
      {"ask_in_thread", "browser_terminal", "The tool failed: 'ask_in_thread' needs Home's chat, which has threads."},
      {"react_to_message", "chat", "done"},
      {"ask_in_thread", "remote", "done"},
      {"task_create", "chat", "done"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.surface));
    const Json result = run(Json{{"id", "c"}, {"name", c.tool}}, std::string(c.surface));
    EXPECT_EQ(result["content"], c.content);
    EXPECT_EQ(result["is_error"], c.content != "done");
  }
  // The three calls that answered "done" are the only ones that reached the family; the four
  // refused ones stopped before it.
  EXPECT_EQ(seen_.size(), 3u);
  EXPECT_EQ(asked(), 0);
}

TEST_F(ToolRunnerTest, AllowOnceRunsTheWaitingCall) {
  auto waiting = start_waiting(Json{{"id", "c"}, {"name", "folder_write"}, {"arguments", {{"path", "a"}}}});
  const Json request = approvals_.pending().at(0);
  EXPECT_EQ(request["source"], "browser_terminal");
  EXPECT_EQ(request["pack"], "folder");
  EXPECT_EQ(request["tool"], "folder_write");
  // The arguments are shown to the person as indented JSON text, not as an object.
  EXPECT_EQ(request["arguments"], "{\n  \"path\": \"a\"\n}");
  EXPECT_TRUE(seen_.empty());  // nothing runs before the person answers
  approvals_.answer(waiting_id(), approvals::Decision::once);
  EXPECT_EQ(waiting.get()["content"], "ran folder_write");

  auto again = start_waiting(Json{{"id", "c"}, {"name", "folder_write"}});  // once is not a grant
  approvals_.answer(waiting_id(), approvals::Decision::once);
  again.get();
  EXPECT_EQ(asked(), 2);
}

TEST_F(ToolRunnerTest, AllowForAWhileGrantsThePackFromThatSurfaceUntilItExpires) {
  auto waiting = start_waiting(Json{{"id", "c"}, {"name", "folder_read"}});
  approvals_.answer(waiting_id(), approvals::Decision::for_a_while);
  EXPECT_EQ(waiting.get()["is_error"], false);

  // The grant covers the pack, so folder_write runs on an answer given for folder_read. At 599
  // seconds it still holds.
  now_ += 599s;
  EXPECT_EQ(run(Json{{"id", "c"}, {"name", "folder_write"}}, "browser_terminal")["content"], "ran folder_write");
  EXPECT_EQ(asked(), 1);

  auto docker = start_waiting(Json{{"id", "c"}, {"name", "docker_run"}});  // another pack still asks
  approvals_.answer(waiting_id(), approvals::Decision::deny);
  docker.get();

  // The clock now stands at exactly 600 seconds after the grant, and that moment already counts as
  // expired.
  now_ += 1s;
  auto expired = start_waiting(Json{{"id", "c"}, {"name", "folder_read"}});
  approvals_.answer(waiting_id(), approvals::Decision::once);
  expired.get();
  // The three requests are the first read, the Docker call and the read after expiry. The granted
  // write at 599 seconds added none.
  EXPECT_EQ(asked(), 3);
}

TEST_F(ToolRunnerTest, DenyAnswersTheRefusalWithoutRunning) {
  auto waiting = start_waiting(Json{{"id", "c"}, {"name", "docker_run"}});
  approvals_.answer(waiting_id(), approvals::Decision::deny);
  const Json result = waiting.get();
  EXPECT_EQ(json::dump(result),
            R"({"role":"tool","tool_call_id":"c","name":"docker_run","content":"The person did not allow 'docker_run' )"
            R"(to run from the browser extension. Do not try it again unless they ask.","is_error":true})");
  EXPECT_TRUE(seen_.empty());
  // A refused call still counts as one usage event, marked as an error and filed under its own
  // pack.
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].second["is_error"], true);
  EXPECT_EQ(events()[0].second["tool_type"], usage::pack_label("docker"));
}

TEST_F(ToolRunnerTest, WithoutAnApprovalsStoreTheCallIsRefused) {
  // With nowhere to ask, the call is refused at once, which is why the blocking `run` can be used
  // here.
  deps_.approvals = nullptr;
  const Json result = run(Json{{"id", "c"}, {"name", "folder_read"}}, "browser_terminal");
  EXPECT_EQ(result["content"], "'folder_read' can only run when the person allows it in Quorvia Desktop.");
  EXPECT_EQ(result["is_error"], true);
  EXPECT_TRUE(seen_.empty());
}

TEST_F(ToolRunnerTest, AStoppedTurnWithdrawsItsRequestAndReportsNothing) {
  // Nobody answers, so the timeout ends the call while it waits for the person. That `asked` is 1
  // shows the request had been made; afterwards neither the request nor a usage event remains.
  const auto stopped = runtime::block_on(runtime::with_timeout(
      run_tool_in(table_, deps_, agent_, Json{{"id", "c"}, {"name", "folder_write"}}, "browser_terminal", nullptr),
      20ms));
  EXPECT_FALSE(stopped.has_value());
  EXPECT_EQ(asked(), 1);
  EXPECT_TRUE(approvals_.pending().empty());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(seen_.empty());
}

TEST_F(ToolRunnerTest, DeveloperToolsRunOnlyForAgentsGivenThem) {
  chrome_.answer_ok(Json{{"value", 2}});
  Json result = run(Json{{"id", "c"}, {"name", "browser_evaluate"}, {"arguments", {{"expression", "1+1"}}}});
  EXPECT_EQ(result["content"], "'browser_evaluate' is not one of your tools.");
  EXPECT_EQ(result["is_error"], true);
  // The refusal comes before the browser is contacted, so the answer prepared above is left for
  // the second call.
  EXPECT_TRUE(chrome_.requests().empty());
  EXPECT_EQ(events().at(0).second["tool_type"], usage::pack_label("devtools"));

  agent_["browser_devtools"] = true;
  result = run(Json{{"id", "c"}, {"name", "browser_evaluate"}, {"arguments", {{"expression", "1+1"}}}});
  EXPECT_EQ(result["is_error"], false);
  EXPECT_EQ(chrome_.requests().size(), 1u);
}

TEST(PackOf, NamesTheFamilyThatRunsTheTool) {
  const Json agent{{"browser_access", true},
                   {"browser", "chrome"},
                   {"gmail_accounts", Json::array({Json{{"address", "a@b.example"}, {"description", "Me"}}})}};
  EXPECT_EQ(pack_of(agent, "gmail_open"), "gmail");
  EXPECT_EQ(pack_of(agent, "news_open"), "");
  EXPECT_EQ(pack_of(agent, "browser_tabs"), "browser");
  // The agent was not given developer tools, yet the pack is named: `pack_of` tells which family a
  // tool belongs to, not whether the agent may use it.
  EXPECT_EQ(pack_of(agent, "browser_evaluate"), "devtools");
  // Names are matched with their case. An empty result also stands for news_open, which this agent
  // has no family for.
  EXPECT_EQ(pack_of(agent, "Browser_tabs"), "");
  EXPECT_EQ(json::dump(tool_failed("x").text), R"("The tool failed: x")");
}

// ---------------------------------------------------------------------------------------- the tools' pool

// Calls of other turns, each started on the turns' own loop in the order given, so that each has asked for
// its thread before the next one starts.
class OtherTurns {
 public:
  // Copying is ruled out because two owners would both stop the same calls. The destructor stops
  // them, so a test that leaves early does not leave calls running.
  OtherTurns() = default;
  OtherTurns(const OtherTurns&) = delete;
  OtherTurns& operator=(const OtherTurns&) = delete;
  ~OtherTurns() { stop(); }
  // `answer`, when given, gets the call's tool message.
  void start(const Json& agent, const Json& call, std::shared_ptr<std::promise<Json>> answer = nullptr) {
    // The coroutine outlives this function, so it takes the agent, the call and the promise by
    // value.
    handles_.push_back(
        runtime::spawn_on(runtime::home_io(), "other turn", [agent, call, answer]() -> asio::awaitable<void> {
          // Named first: g++ 12 destroys a braced temporary inside a co_await twice.
          auto running = run_tool(TurnDeps{}, agent, call, std::string(kSurfaceChat), nullptr);
          Json message = co_await std::move(running);
          if (answer) answer->set_value(std::move(message));
        }));
  }
  // Stops every call and waits until each has ended.
  void stop() {
    // Every call is told to stop before the first wait, so they wind down side by side instead of
    // one after another.
    for (const auto& handle : handles_) handle.abort();
    for (const auto& handle : handles_) runtime::block_on(handle.ended());
    handles_.clear();
  }

 private:
  std::vector<runtime::AbortHandle> handles_;
};

class ToolPool : public ::testing::Test {
 protected:
  // Keeps the databases of the SQLite tools inside the test's own directory. `dir_` is ready here
  // because members are built before the constructor's body runs.
  ToolPool() { ::setenv("QUORVIA_DATABASES_DIR", (dir_ / "dbs").c_str(), 1); }
  ~ToolPool() override { ::unsetenv("QUORVIA_DATABASES_DIR"); }
  // Creates the folder on first use; later calls find it there and return the same path.
  fs::path files() {
    fs::create_directories(dir_ / "files");
    return dir_ / "files";
  }
  testing::TempDir dir_;
};

// As many programs as may run at once, running until they are stopped, and eight statements that run until
// their time ends, each in a turn of its own, leave another turn's folder listing a thread.
TEST_F(ToolPool, AFolderListAnswersWhileOtherTurnsRunLongProgramsAndStatements) {
  const fs::path nap = dir_ / "nap";
  // The script writes its process id to the path it is given, which tells the test that it has
  // started. `exec` then replaces the shell with sleep, so no shell is left waiting as its parent.
  std::ofstream(nap) << "#!/bin/sh\necho $$ > \"$1\"\nexec sleep 600\n";
  ::chmod(nap.c_str(), 0755);
  const Json agent = {{"local_programs", Json::array({Json{{"name", "nap"},
                                                           {"description", "Naps."},
                                                           {"command", nap.string()},
                                                           {"args", Json::array({Json{{"param", "report"}}})}}})},
                      {"sqlite_database", "busy"},
                      {"folders", Json::array({Json{{"path", files().string()}, {"mode", "read"}}})}};
  OtherTurns others;
  for (int i = 0; i < static_cast<int>(budget::kPrograms); ++i) {
    const fs::path report = dir_ / fmt::format("started-{}", i);
    // A pipe makes the start certain: reading a line from it waits until the program has opened
    // and written it. Only then does the next one start.
    testing::make_fifo(report);
    others.start(agent, Json{{"id", i}, {"name", "local_nap"}, {"arguments", {{"report", report.string()}}}});
    (void)testing::read_line(report);
  }
  // The recursion has no limit and `count(*)` needs all the rows, so the statement runs until
  // something stops it.
  const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";
  for (int i = 0; i < 8; ++i) {
    others.start(agent, Json{{"id", 8 + i}, {"name", "sqlite_query"}, {"arguments", {{"sql", endless}}}});
  }
  auto listed = std::make_shared<std::promise<Json>>();
  auto answer = listed->get_future();
  const auto asked = runtime::Clock::now();
  // Starts after all the long work and takes a promise, since the calls in `OtherTurns` are
  // otherwise not answered to the test.
  others.start(agent, Json{{"id", 16}, {"name", "folder_list"}, {"arguments", {{"folder", 1}}}}, listed);
  ASSERT_EQ(answer.wait_for(1s), std::future_status::ready);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::Clock::now() - asked);
  EXPECT_EQ(answer.get()["is_error"], false);
  std::printf("folder_list answered after %lld ms\n", static_cast<long long>(waited.count()));
}

// A document's worker is waited for without a thread, and only so many workers read at once: while eight
// readings of PDFs and workbooks that take minutes run or wait for a reader, the tools' pool still runs eight
// jobs at once, and a stop ends the workers and the waits alike.
TEST_F(ToolPool, DocumentReadsHoldNoThreadWhileTheirWorkersRead) {
  const std::string pdf = testing::pdf_sharing_one_stream(1000, 16u << 20);
  testing::write_workbook_sharing_one_part(dir_ / "tall.xlsx", 2000, 100000);
  const Json agent = {{"folders", Json::array({Json{{"path", files().string()}, {"mode", "read"}}})}};
  OtherTurns others;
  // Even numbers read a PDF and odd ones a workbook, so both kinds share the readers:
  // shared-0.pdf, tall-1.xlsx, shared-2.pdf and so on. Each reading has its own file, so that the
  // watch below sees that reading alone.
  for (int i = 0; i < 8; ++i) {
    const std::string name = i % 2 == 0 ? fmt::format("shared-{}.pdf", i) : fmt::format("tall-{}.xlsx", i);
    if (i % 2 == 0) {
      testing::write_file(files() / name, pdf);
    } else {
      fs::copy_file(dir_ / "tall.xlsx", files() / name);
    }
    // Only the worker reads the file: the folder read opens it to hand it over.
    testing::OpenWatch read(files() / name, true);
    others.start(agent, Json{{"id", i}, {"name", "folder_read"}, {"arguments", {{"folder", 1}, {"path", name}}}});
    // Waits for a worker only while readers are left. Later readings queue, so their files are not
    // opened by a worker yet.
    if (i < static_cast<int>(budget::kDocumentReaders)) {
      ASSERT_TRUE(read.opened(30s)) << i;
    }
  }
  const budget::Resource readers = budget::Resource::document_reader;
  while (budget::use(readers).waiting < 8 - budget::kDocumentReaders) std::this_thread::yield();
  // With the rest waiting, the held and waiting readings add up to eight: each one has reached its
  // place before the pool is tested.
  EXPECT_EQ(budget::use(readers).held, budget::kDocumentReaders);
  std::promise<void> all_running;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running = 0;
  for (int i = 0; i < 8; ++i) {
    asio::post(runtime::tool_pool(), [&all_running, &running, released] {
      // Each job keeps its thread until the release, so the count reaches eight only if eight
      // threads are free at the same time. The atomic increment lets exactly one job set the
      // promise.
      if (++running == 8) all_running.set_value();
      released.wait();
    });
  }
  // Shorter than the readings' own time (30 s), so that only a pool with free threads passes.
  const auto all = all_running.get_future().wait_for(10s);
  // Releases the jobs before the result is checked, so a failure does not leave pool threads
  // blocked.
  release.set_value();
  EXPECT_EQ(all, std::future_status::ready) << running.load() << " of 8 jobs found a thread";
  // The process ids are collected before the stop, as there would be nothing to list afterwards.
  const std::vector<pid_t> workers = testing::children_running("quorvia-document-text");
  EXPECT_EQ(workers.size(), budget::kDocumentReaders);
  others.stop();
  // `stop` returns once every call has ended, and by then its worker must be gone too; hence no
  // time is allowed.
  for (const pid_t worker : workers) EXPECT_TRUE(testing::ends_within(worker, 0ms)) << worker;
  // Both counters must return to zero: one for readings that had a worker, the other for those
  // stopped while still waiting.
  EXPECT_EQ(budget::use(readers).held, 0U);
  EXPECT_EQ(budget::use(readers).waiting, 0U);
}

// Twelve long workbook readings and six endless statements, each in a turn of its own, leave an idle turn's
// folder listing and its quick statement a thread each, at once.
TEST_F(ToolPool, AnIdleTurnsQuickCallsAnswerBesideOtherTurnsLongReadingsAndStatements) {
  testing::write_workbook_sharing_one_part(dir_ / "tall.xlsx", 2000, 100000);
  const Json agent = {{"sqlite_database", "busy"},
                      {"folders", Json::array({Json{{"path", files().string()}, {"mode", "read"}}})}};
  OtherTurns others;
  // Each reading gets its own copy of the workbook and its own turn.
  for (int i = 0; i < 12; ++i) {
    const std::string name = fmt::format("tall-{}.xlsx", i);
    fs::copy_file(dir_ / "tall.xlsx", files() / name);
    others.start(agent, Json{{"id", i}, {"name", "folder_read"}, {"arguments", {{"folder", 1}, {"path", name}}}});
  }
  const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";
  for (int i = 0; i < 6; ++i) {
    others.start(agent, Json{{"id", 12 + i}, {"name", "sqlite_query"}, {"arguments", {{"sql", endless}}}});
  }
  // Until the readings run or wait for a reader, and the statements hold their threads.
  while (budget::use(budget::Resource::document_reader).held + budget::use(budget::Resource::document_reader).waiting <
             12 ||
         budget::use(budget::Resource::thread).held < 6)
    std::this_thread::yield();

  struct Quick {
    std::string_view name;
    Json arguments;
  };
  // SELECT 1 goes to the same database as the endless statements, so it must be able to run beside
  // them. The calls are made one after the other, each with its own promise and time.
  const Quick quick[] = {{"folder_list", Json{{"folder", 1}}}, {"sqlite_query", Json{{"sql", "SELECT 1"}}}};
  for (const Quick& call : quick) {
    SCOPED_TRACE(call.name);
    auto answered = std::make_shared<std::promise<Json>>();
    auto answer = answered->get_future();
    const auto asked = runtime::Clock::now();
    others.start(agent, Json{{"id", 99}, {"name", call.name}, {"arguments", call.arguments}}, answered);
    // A second on a quiet machine; the margin is for a busy one, far below the readings' 30 s.
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get()["is_error"], false);
    std::printf("%s answered after %lld ms\n", std::string(call.name).c_str(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(runtime::Clock::now() - asked).count()));
  }
}

// One turn's jobs past its share of the pool wait for a thread, the later ones behind the earlier; another
// turn's job meanwhile runs.
TEST(ToolPoolShares, ATurnTakesItsShareAndQueuesTheRest) {
  // The share is read from the budget instead of written as a number, so the test follows a change
  // of the limit. With a share of 4 there would be 6 jobs: 0 to 3 start, 4 and 5 wait.
  const std::size_t kShare = budget::per_party(budget::Resource::thread);
  const int kJobs = static_cast<int>(kShare) + 2;
  // All the jobs carry this one party, which is what makes them count against a single share.
  const budget::PartyRef busy = budget::party("busy");
  std::mutex mutex;
  std::vector<int> started;
  std::promise<void> share_taken;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<runtime::AbortHandle> handles;
  for (int i = 0; i < kJobs; ++i) {
    // The job refers to locals of the test, so all jobs have to end before the test returns. The
    // index and the future are copied, as each job needs its own.
    ToolJob job = [&, i, released](const process::Stop&) {
      {
        std::lock_guard lock(mutex);
        started.push_back(i);
        // The list passes this size once, so the promise is set once, although the two later jobs
        // also add themselves.
        if (started.size() == kShare) share_taken.set_value();
      }
      released.wait();
      return FamilyOutcome{};
    };
    handles.push_back(runtime::spawn_on(runtime::home_io(), "share", [job, busy]() -> asio::awaitable<void> {
      (void)co_await on_tool_pool(job, busy, "sharing");
    }));
  }
  ASSERT_EQ(share_taken.get_future().wait_for(30s), std::future_status::ready);
  ToolJob other = [](const process::Stop&) {
    return FamilyOutcome{tools::ToolOutput{"other", {}, false}, std::nullopt};
  };
  // Runs to its end while the busy party's jobs still hold their threads, which shows that the
  // queue of one party does not block another.
  EXPECT_EQ(runtime::block_on(on_tool_pool(other, budget::party("idle"))).output.text, "other");
  {
    std::lock_guard lock(mutex);
    std::vector<int> first = started;
    // Threads may record themselves in any order, so the set is compared and not the sequence: the
    // earliest indexes, from 0 up to one less than the share.
    std::ranges::sort(first);
    std::vector<int> expected(kShare);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(first, expected);  // the last two wait
  }
  release.set_value();
  for (const auto& handle : handles) runtime::block_on(handle.ended());
  // Read without the mutex because every job has ended. The waiting jobs ran too, once threads
  // were given back.
  EXPECT_EQ(started.size(), static_cast<std::size_t>(kJobs));
}

}  // namespace
}  // namespace quorvia::chat
