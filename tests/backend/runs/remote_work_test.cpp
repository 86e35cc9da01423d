/*
 * Runs two signed-in desktops of one person against a fake cloud and a loopback model server, and
 * checks how one gets its model rounds and whole chat turns done by the other. A request goes from
 * `there_` into the cloud's turn jobs, a work poll of `here_` takes it, its task calls the model
 * server and posts the outcome, and the asker's poll of the job brings that back. The loop runs
 * beside the test thread, so tests wait for what the cloud or model server has seen before
 * checking. Two tests without the fixture cover the running-task map and the parsing of work
 * answers.
 */
#include "backend/runs/remote_work.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "backend/api/chat.hpp"
#include "backend/api/chat_deps.hpp"
#include "backend/api/desktops.hpp"
#include "backend/api/runs_deps.hpp"
#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/budget.hpp"
#include "backend/common/runtime.hpp"
#include "backend/desktops/desktops.hpp"
#include "backend/providers/provider_errors.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/fake_cloud_desktops.hpp"
#include "tests/peers/provider_peers.hpp"
#include "tests/peers/signed_in_app.hpp"

namespace quorvia::remote_turns {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::Family;
using testing::SignedInApp;

// The model server lists and receives this bare id. Agents name the model with its provider in
// front, "local:qwen3:8b", so the id's own colon is not the separator.
constexpr std::string_view kModel = "qwen3:8b";
constexpr std::string_view kSaid = "Hello from the first desktop.";

Json parsed(std::string_view text) { return json::parse(text).value(); }
// The model calls the loopback model server received (its other requests are model listings).
std::size_t model_calls(const testing::ProviderPeer& peer) {
  std::size_t n = 0;
  for (const auto& r : peer.requests()) n += r.path() == "/v1/chat/completions" ? 1 : 0;
  return n;
}
// One user message is the least a turn accepts: without messages, or with an assistant message
// alone, it ends in 422.
Json hello() { return Json::array({Json{{"role", "user"}, {"content", "Hi"}}}); }

// Matches the whole path, not a prefix, so polls of "/api/v1/turns/job-1" are not mixed with posts
// to "/api/v1/turns/job-1/result" or with requests for job-10.
std::size_t count_requests(FakeCloud& cloud, std::string_view method, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : cloud.requests()) n += r.method == method && r.path == path ? 1 : 0;
  return n;
}

// Two desktops of one person on one cloud: `here_` has the local model server set up and serves remote
// turns; `there_` has no provider and queues them.
class RemoteWorkTest : public ::testing::Test {
 protected:
  // The provider, the model server's answers and the agent are all in place before the loop
  // starts, because the loop may take work from its first poll on.
  void SetUp() override {
    here_.state()->endpoints = peer_.endpoints();
    there_.state()->endpoints = peer_.endpoints();
    // The tracker is called while turns are served, off the test thread, hence the lock. Events of
    // other names are dropped, so the tests can count relayed rounds exactly.
    here_.state()->usage.set_tracker([this](std::string_view name, Json props) {
      std::lock_guard lock(mutex_);
      if (name == "Model Round Relayed") relayed_.push_back(std::move(props));
    });
    // Only `here_` gets a provider. `there_` never does, which is what forces its model rounds
    // through the cloud.
    const Reply saved =
        call(here_, "PUT", "/api/v1/config/ai-providers/local", json::dump(Json{{"base_url", peer_.local_base()}}));
    ASSERT_EQ(saved.status, 200) << saved.body;
    // These are standing answers for each family. A test that needs a different one pushes it, and
    // the pushed answer is served first.
    peer_.answer(Family::chat, testing::chat_completion(kModel, Json{{"role", "assistant"}, {"content", kSaid}}));
    peer_.answer(Family::models, testing::model_list({std::string(kModel)}));
    // With a home, a chat with "ann" started on `there_` is queued as a whole "turn" for `here_`.
    // An agent without one, such as "cal" below, keeps its turn on the asking desktop and queues
    // just the "model" round.
    add_agent("ann", Json{{"chat_model", "local:" + std::string(kModel)}, {"home", here_id()}});
    // The loop's pause is replaced by one that notes the requested limit before it really waits,
    // so a test can tell that the loop has begun a pause of a given length instead of guessing
    // with a sleep.
    loop_ = start(api::runs::work_source(here_.state()), [this](runtime::Clock::duration limit) {
      {
        std::lock_guard lock(mutex_);
        pauses_.push_back(limit);
      }
      paused_.notify_all();
      return KICK().wait_for(limit);
    });
  }
  // The pause callback uses `this`, and the mutex and the list it writes are destroyed before the
  // two desktops. Aborting only asks the loop to end, so its end is awaited while the fixture is
  // still whole.
  void TearDown() override {
    loop_.abort();
    runtime::block_on(loop_.ended());  // its pauses are recorded here until then
  }

  void add_agent(std::string_view name, Json config) {
    Json data = Json::object();
    data["AGENT_NAME"] = name;
    // The configuration is stored as JSON text inside the item's data, not as a nested object.
    data["CONFIG"] = json::dump(config);
    cloud_.put_item_as("elsewhere",
                       Json{{"kind", "agent"}, {"item_id", "id-" + std::string(name)}, {"name", name}, {"data", data}});
  }
  std::string here_id() { return agents::device_key(*here_.state()->db); }
  Deps there_deps() { return api::chat::remote_deps(*there_.state()); }

  // Blocks the test thread until the reply is there. A request that must stay open while the test
  // acts goes through start_turn instead.
  static Reply call(SignedInApp& app, std::string method, std::string target, std::string body = "") {
    return runtime::block_on(app.app().request(std::move(method), std::move(target), std::move(body)));
  }
  // Both desktops send their records, as their report loops would.
  void report_both() {
    // Needed where a desktop is picked by the provider it has, or is disconnected. Tests that name
    // the serving desktop through a home or a relay go without it.
    for (auto* app : {&here_, &there_}) {
      auto reported = runtime::block_on(quorvia::desktops::report(api::desktops::deps(app->state()), false));
      ASSERT_TRUE(reported) << reported.error().message;
    }
  }
  std::size_t work_polls() { return count_requests(cloud_, "POST", "/api/v1/desktops/" + here_id() + "/work"); }
  std::future<Reply> start_turn(std::string agent, Json body) {
    // The coroutine outlives this function, so it owns its inputs: the shared pointer keeps the
    // app alive and the text is moved in.
    auto run = [app = there_.shared_app(), agent = std::move(agent),
                text = json::dump(body)]() mutable -> asio::awaitable<Reply> {
      co_return Reply(co_await app->request("POST", "/api/v1/chat/" + agent, std::move(text)));
    };
    // The callable itself is passed, not the result of calling it, because co_spawn then keeps the
    // lambda and its captures alive until the coroutine ends.
    return asio::co_spawn(runtime::io(), std::move(run), asio::use_future);
  }
  bool wait_for_pause(runtime::Clock::duration limit) {
    std::unique_lock lock(mutex_);
    // Searches all pauses recorded so far, so one that began before this call counts too. The
    // limit must match exactly, and false means that none came within 10 s.
    return paused_.wait_for(lock, 10s, [&] { return std::ranges::count(pauses_, limit) > 0; });
  }
  // Queues model rounds "job-<first>" .. "job-<first + count - 1>" for this desktop under one hold of the
  // cloud's lock, so that one work poll hands them all out; each asks about "Hi <n>".
  void hand_out(std::size_t first, std::size_t count) {
    const std::string home = here_id();
    cloud_.with([&](testing::CloudData& d) {
      for (std::size_t n = first; n < first + count; ++n) {
        const std::string id = "job-" + std::to_string(n);
        // The number makes each question distinct, which lets a test find out from the model
        // server's requests which job has started.
        const Json messages = Json::array({Json{{"role", "user"}, {"content", "Hi " + std::to_string(n)}}});
        d.areas["turns"][id] = Json{
            {"id", id},           {"agent", "ann"},
            {"home", home},       {"kind", "model"},
            {"status", "queued"}, {"request", Json{{"provider", "local"}, {"model", kModel}, {"messages", messages}}}};
      }
    });
    // The jobs were written straight into the cloud's data, so a work poll that is already waiting
    // has to be told about them. This comes after the lock is released.
    cloud_.tell_work(home);
  }
  // Waits up to 30 s for the member to get this value. A job that does not exist never matches,
  // not even for null, while an existing job without the member does match null.
  bool job_has(std::string_view id, std::string_view member, const Json& value) {
    return cloud_.wait_until(
        [&](testing::CloudData& d) {
          const Json* job = json::find(d.areas["turns"], id);
          return job != nullptr && json::member_or_null(*job, member) == value;
        },
        30s);
  }
  // Hands out a copy taken under the lock, so the caller can inspect it while further events
  // arrive.
  std::vector<Json> relayed() {
    std::lock_guard lock(mutex_);
    return relayed_;
  }

  // Both desktops hold on to the cloud, so it is declared before them and destroyed after them.
  FakeCloud cloud_;
  testing::ProviderPeer peer_;
  SignedInApp here_{cloud_};
  SignedInApp there_{cloud_};
  runtime::AbortHandle loop_;
  // Guards `relayed_` and `pauses_`, which are written while work is served and read by the test
  // thread.
  std::mutex mutex_;
  std::vector<Json> relayed_;
  std::vector<runtime::Clock::duration> pauses_;
  std::condition_variable paused_;
};

TEST_F(RemoteWorkTest, AModelRoundRunsOnTheDesktopThatHasTheProvider) {
  const Relay relay{here_id(), "ann", there_deps()};
  std::vector<anthropic::ToolSpec> tools{{"notes_read", "Reads the notes.", parsed(R"({"type":"object"})")}};
  auto reply = runtime::block_on(complete(relay, "local", std::string(kModel), "Be brief.", hello(), tools));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->text, kSaid);
  EXPECT_TRUE(reply->tool_calls.empty());

  // Only the serving desktop called the model, with what the requester sent.
  ASSERT_EQ(peer_.requests().size(), 1u);
  const Json sent = peer_.body(0);
  EXPECT_EQ(sent["model"], kModel);
  // The system text travels as the first message, ahead of the user's "Hi".
  EXPECT_EQ(sent["messages"][0]["content"], "Be brief.");
  EXPECT_EQ(sent["tools"][0]["function"]["name"], "notes_read");

  const Json job = cloud_.turn_jobs().at(0);
  EXPECT_EQ(job["status"], "done");
  EXPECT_EQ(job["from"], agents::device_key(*there_.state()->db));
  // Comparing the dumped text pins the exact shape of a posted result, including the empty tool
  // list and the null `raw`.
  EXPECT_EQ(job["result"].dump(), json::dump(Json{{"text", kSaid}, {"tool_calls", Json::array()}, {"raw", nullptr}}));
  const auto events = relayed();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["provider"], "local");
  EXPECT_EQ(events[0]["model"], kModel);
  EXPECT_EQ(events[0]["ok"], true);
  EXPECT_TRUE(events[0]["status"].is_null());
  EXPECT_TRUE(events[0]["duration_ms"].is_number_integer());
}

// A provider missing on the serving desktop gives 409 with a sentence naming that desktop, whereas
// a failure of the model server keeps its own status, 503 here. An empty `detail` in a case leaves
// the message unchecked.
TEST_F(RemoteWorkTest, AModelRoundThatCannotRunHereFailsWithItsReason) {
  const std::string name = desktops::this_computer_name();
  struct Case {
    std::string provider;
    std::optional<testing::PeerAnswer> answer;
    std::uint16_t status;
    std::string detail;
  };
  const Case cases[] = {
      {"mistral", std::nullopt, 409, "'mistral' is not set up on " + name + " any more."},
      {"no-such-provider", std::nullopt, 409, "'no-such-provider' is not set up on " + name + " any more."},
      {"local", testing::openai_error(503, "The model is loading.", "server_error", "busy"), 503, ""},
  };
  std::size_t i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    if (c.answer) peer_.push(*c.answer);
    const Relay relay{here_id(), "ann", there_deps()};
    auto reply = runtime::block_on(complete(relay, c.provider, "m", "", hello(), {}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, ProviderErrorCode::relayed);
    EXPECT_EQ(reply.error().status, c.status);
    if (!c.detail.empty()) {
      EXPECT_EQ(reply.error().message, c.detail);
    }
    const auto events = relayed();
    // Events pile up over the cases, so the expected count grows by one each time and the newest
    // event belongs to the current case.
    ASSERT_EQ(events.size(), ++i);
    EXPECT_EQ(events.back()["ok"], false);
    EXPECT_EQ(events.back()["status"], c.status);
  }
}

TEST_F(RemoteWorkTest, AChatUsesTheModelOfAnotherDesktopUntilThatDesktopIsDisconnected) {
  add_agent("cal", Json{{"chat_model", "local:" + std::string(kModel)}});
  report_both();
  const Reply reply = start_turn("cal", Json{{"messages", hello()}}).get();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(parsed(reply.body)["messages"].back()["content"], kSaid);
  EXPECT_EQ(model_calls(peer_), 1u);  // made by the serving desktop only: the asking one has no provider
  const Json job = cloud_.turn_jobs().at(0);
  EXPECT_EQ(job["kind"], "model");
  EXPECT_EQ(job["home"], here_id());
  EXPECT_EQ(job["agent"], "cal");
  EXPECT_EQ(job["result"].dump(), json::dump(Json{{"text", kSaid}, {"tool_calls", Json::array()}, {"raw", nullptr}}));
  ASSERT_EQ(relayed().size(), 1u);

  // The asking desktop's list shows the model through the serving one.
  const Json models = parsed(call(there_, "GET", "/api/v1/chat/models").body);
  const Json local = models["providers"].back();
  EXPECT_EQ(local["configured"], true);
  EXPECT_EQ(local["via"], desktops::this_computer_name());
  EXPECT_EQ(local["models"][0]["id"], kModel);

  ASSERT_EQ(call(there_, "POST", "/api/v1/desktops/" + here_id() + "/disconnect").status, 200);
  // With its only provider disconnected, the chat is refused before anything is queued: the job
  // count below is still the one from the first chat.
  const Reply refused = start_turn("cal", Json{{"messages", hello()}}).get();
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(parsed(refused.body)["code"], "no_key");
  EXPECT_EQ(cloud_.turn_jobs().size(), 1u);
}

TEST_F(RemoteWorkTest, ADisconnectedDesktopPausesItsWorkUntilItIsReconnected) {
  report_both();
  ASSERT_EQ(call(there_, "POST", "/api/v1/desktops/" + here_id() + "/disconnect").status, 200);
  // The turn may be queued only once the loop is in its long pause. Queued earlier, it could be
  // taken by a poll made before the disconnect was noticed.
  ASSERT_TRUE(wait_for_pause(kDisconnectedPause));
  // The call to queue returns only with the job's outcome, so it waits on its own thread while the
  // test thread reconnects the desktop.
  auto pending = std::async(std::launch::async, [&] {
    return runtime::block_on(queue(there_deps(), "ann", here_id(), "model",
                                   Json{{"provider", "local"}, {"model", kModel}, {"messages", hello()}}));
  });
  ASSERT_TRUE(cloud_.wait_until([](testing::CloudData& d) { return !d.areas["turns"].empty(); }, 10s));
  EXPECT_EQ(cloud_.turn_jobs().at(0)["status"], "queued");

  // The reconnect wakes the paused loop, which takes the turn well within the 60 s pause.
  ASSERT_EQ(call(there_, "POST", "/api/v1/desktops/" + here_id() + "/reconnect").status, 200);
  auto answered = pending.get();
  ASSERT_TRUE(answered) << answered.error().detail;
  EXPECT_EQ((*answered)["text"], kSaid);
}

TEST_F(RemoteWorkTest, AnAgentHomedOnAnotherDesktopAnswersFromThere) {
  const Reply reply = start_turn("ann", Json{{"messages", hello()}}).get();
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json answer = parsed(reply.body);
  EXPECT_EQ(answer["messages"].back()["content"], kSaid);
  EXPECT_EQ(model_calls(peer_), 1u);
  const Json job = cloud_.turn_jobs().at(0);
  EXPECT_EQ(job["kind"], "turn");
  EXPECT_EQ(job["home"], here_id());
  EXPECT_TRUE(relayed().empty());  // a whole turn is no relayed model round
}

TEST_F(RemoteWorkTest, AServedTurnPostsWhyItFailed) {
  // Its configuration is empty, so a turn gets past the agent lookup and then fails with
  // "no_model".
  add_agent("bea", Json::object());
  struct Case {
    std::string agent;
    Json request;
    std::uint16_t status;
    std::optional<std::string_view> code;
  };
  const Case cases[] = {
      {"ann", Json::object(), 422, std::nullopt},  // no messages
      {"ann", Json{{"messages", Json::array({Json{{"role", "assistant"}, {"content", "Hi"}}})}}, 422, std::nullopt},
      {"ann", Json{{"messages", hello()}, {"resume", true}}, 422, std::nullopt},
      {"nobody", Json{{"messages", hello()}}, 404, std::nullopt},
      {"bea", Json{{"messages", hello()}}, 409, "no_model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + " " + c.request.dump());
    // Queues the job directly instead of using the asking desktop's chat route, so the refusals
    // come from the serving desktop's own checks and travel back as a posted failure.
    auto answered = runtime::block_on(queue(there_deps(), c.agent, here_id(), "turn", c.request));
    ASSERT_FALSE(answered);
    const ApiError error = api::remote_error(answered.error());
    EXPECT_EQ(error.status, c.status) << error.detail;
    EXPECT_EQ(error.code, c.code);
  }
  EXPECT_EQ(model_calls(peer_), 0u);
}

TEST_F(RemoteWorkTest, StoppingTheChatStopsTheServedTurnWhichPostsNothing) {
  testing::PeerAnswer slow =
      testing::json_answer(testing::chat_completion(kModel, Json{{"role", "assistant"}, {"content", "Too late."}}));
  slow.delay = 30s;
  peer_.push(slow);
  auto pending = start_turn("ann", Json{{"messages", hello()}, {"turn_id", "t-1"}});
  // The cancel must hit a turn that is already inside its model call. The 30 s delay keeps that
  // call open long enough.
  ASSERT_TRUE(peer_.http().wait_for_requests(1, 10s));

  EXPECT_EQ(parsed(call(there_, "POST", "/api/v1/chat/turns/t-1/cancel").body)["stopped"], true);
  EXPECT_EQ(pending.get().status, 409);
  // The cancel reaches the serving desktop in a work answer, and its loop aborts the task, which drops the
  // model call: an aborted task posts nothing.
  ASSERT_TRUE(cloud_.wait_until(
      [](testing::CloudData& d) { return d.areas["turns"]["job-1"].value("cancel_told", false); }, 10s));
  // The closed connection shows that the task is gone, so the count of zero result posts below is
  // not merely taken too early.
  EXPECT_TRUE(peer_.http().wait_for_closed(1, 10s));
  EXPECT_EQ(count_requests(cloud_, "POST", "/api/v1/turns/job-1/cancel"), 1u);
  EXPECT_EQ(count_requests(cloud_, "POST", "/api/v1/turns/job-1/result"), 0u);
  EXPECT_EQ(cloud_.turn_jobs().at(0)["status"], "cancelled");
}

TEST_F(RemoteWorkTest, APollThatComesBackAtOnceIsNotRepeatedWithinASecond) {
  // The first two polls are answered at once with "running", where the cloud would otherwise hold
  // them. The third reaches the cloud itself.
  cloud_.fail({.method = "GET",
               .path_prefix = "/api/v1/turns/job-1",
               .status = 200,
               .body = R"({"status":"running"})",
               .times = 2});
  const auto began = std::chrono::steady_clock::now();
  std::promise<void> third;
  // Settles the job only after the third poll has arrived. With polls at 0, one gap and two gaps,
  // the answer cannot come before 2 * kMinPollGap unless the asker polls too fast.
  std::thread settle([&] {
    // Recounted after each new request to the cloud: waiting for one more than the current total
    // sleeps until something arrives instead of spinning.
    const auto polls = [&] { return count_requests(cloud_, "GET", "/api/v1/turns/job-1"); };
    while (polls() < 3) cloud_.wait_for_requests(cloud_.request_count() + 1, 10s);
    third.set_value();
    cloud_.settle_turn("job-1", Json{{"status", "done"}, {"result", "ok"}});
  });
  // A home that no desktop serves: the job stays pending until the test ends it.
  auto answered = runtime::block_on(queue(there_deps(), "ann", "elsewhere", "turn", Json{{"messages", hello()}}));
  settle.join();
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, "ok");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2 * kMinPollGap);
}

TEST_F(RemoteWorkTest, ManyTurnsInOnePollRunAFewAtATimeWhileThePersonsRoutesStayQuick) {
  constexpr std::size_t kTurns = 2000;
  // As each model call comes in: the turns that have called the model less those whose outcome the cloud
  // holds, which is at least how many run at once (a turn runs from before its call until its post ends).
  std::atomic<std::size_t> calls{0};
  std::atomic<std::size_t> most_running{0};
  const auto settled = [](testing::CloudData& d) {
    std::size_t n = 0;
    for (const auto& [id, job] : d.areas["turns"].items()) {
      const std::string status = job.value("status", "");
      n += status == "done" || status == "failed" ? 1 : 0;
    }
    return n;
  };
  // Installed before the jobs are handed out, so that no call is answered without being counted.
  peer_.http().on("/v1/chat/completions", [&](const testing::PeerRequest&) {
    const std::size_t called = ++calls;
    const std::size_t running = called - cloud_.with(settled);
    // Raises the maximum without losing a concurrent update. If 3 is stored and calls with 5 and 4
    // race, a 4 that loses has its exchange fail, reloads 5 into `seen` and stops.
    for (std::size_t seen = most_running; running > seen && !most_running.compare_exchange_weak(seen, running);) {
    }
    return testing::json_answer(testing::chat_completion(kModel, Json{{"role", "assistant"}, {"content", kSaid}}));
  });
  hand_out(1, kTurns);

  // The person's task list, asked again and again while the turns are served.
  runtime::Clock::duration slowest{0};
  std::size_t asked = 0;
  const auto all_settled = [&](testing::CloudData& d) { return settled(d) == kTurns; };
  const auto began = runtime::Clock::now();
  // The wait of up to 20 ms also paces the requests. The 300 s ceiling turns a stall into failed
  // expectations rather than an endless test.
  while (!cloud_.wait_until(all_settled, 20ms) && runtime::Clock::now() - began < 300s) {
    const auto sent = runtime::Clock::now();
    ASSERT_EQ(call(here_, "GET", "/api/v1/tasks").status, 200);
    slowest = std::max(slowest, runtime::Clock::now() - sent);
    ++asked;
  }
  const auto jobs = cloud_.turn_jobs();
  std::size_t answered = 0;
  // Failed jobs count as settled and end the loop above, but they are not counted here, so a
  // single failure shows in the comparison with `kTurns`.
  for (const auto& job : jobs) answered += job["status"] == "done" && job["result"]["text"] == kSaid ? 1 : 0;
  SCOPED_TRACE(fmt::format("{} model calls, most running at once {}, the task list asked {} times, slowest {} ms",
                           calls.load(), most_running.load(), asked,
                           std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
  EXPECT_EQ(answered, kTurns);
  EXPECT_EQ(calls.load(), kTurns);
  EXPECT_LE(most_running.load(), budget::kRemoteTurns);
  EXPECT_LT(slowest, 1s);
}

TEST_F(RemoteWorkTest, AnOutcomeWhosePostFailedIsPostedLater) {
  struct Case {
    std::string name;
    testing::CloudFault fault;
  };
  const Case cases[] = {
      // Dropped twice: libcurl sends once more on a reused connection that closes without an answer.
      {"job-1", {.method = "POST", .path_prefix = "/api/v1/turns/job-1/result", .drop = true, .times = 2}},
      {"job-2", {.method = "POST", .path_prefix = "/api/v1/turns/job-2/result", .status = 503}},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is armed before the job is handed out, so it meets the first post of the outcome.
    cloud_.fail(c.fault);
    // Gives "job-1" and then "job-2", so the names in the cases must follow this order.
    hand_out(++n, 1);
    ASSERT_TRUE(job_has(c.name, "status", "done"));
    // At least one post that failed and one that got through.
    EXPECT_GE(count_requests(cloud_, "POST", c.fault.path_prefix), 2u);
  }
}

TEST_F(RemoteWorkTest, ATurnCancelledWhileItWaitsForItsSlotNeverStarts) {
  // The first turns hold every slot: their model calls are answered long after the test has ended them.
  testing::PeerAnswer slow =
      testing::json_answer(testing::chat_completion(kModel, Json{{"role", "assistant"}, {"content", "Too late."}}));
  slow.delay = 60s;
  // One slow answer for each slot. The turn that takes a freed slot later gets the standing answer
  // instead.
  for (std::size_t i = 0; i < budget::kRemoteTurns; ++i) peer_.push(slow);
  const std::size_t waiting_too = budget::kRemoteTurns + 1;
  hand_out(1, waiting_too);
  ASSERT_TRUE(peer_.http().wait_for_requests(budget::kRemoteTurns, 10s));
  // The turn that found no slot is the one whose question has not reached the model.
  const auto asked = [&](std::size_t n) {
    for (std::size_t i = 0; i < peer_.requests().size(); ++i) {
      // The quotes are part of the search, so "Hi 1" is not found inside "Hi 12".
      if (peer_.body(i).dump().find("\"Hi " + std::to_string(n) + "\"") != std::string::npos) return true;
    }
    return false;
  };
  std::size_t waiting = 0;
  // Keeps the number of the job whose question is missing at the model server. If it stayed 0,
  // every job would have got a slot and the limit would not hold.
  for (std::size_t n = 1; n <= waiting_too; ++n) waiting = asked(n) ? waiting : n;
  ASSERT_NE(waiting, 0u);
  const std::string waiting_id = "job-" + std::to_string(waiting);
  cloud_.settle_turn(waiting_id, Json{{"status", "cancelled"}});
  // The serving desktop must have been told of this cancel before a slot is freed. Otherwise the
  // waiting turn could take the slot and start.
  ASSERT_TRUE(job_has(waiting_id, "cancel_told", true));

  // A slot is freed and a new turn is handed out: it is the one that takes the slot, since the cancelled
  // turn left the line.
  const std::string running_id = "job-" + std::to_string(waiting == 1 ? 2 : 1);
  cloud_.settle_turn(running_id, Json{{"status", "cancelled"}});
  ASSERT_TRUE(job_has(running_id, "cancel_told", true));
  hand_out(waiting_too + 1, 1);
  // The slow calls make up the first kRemoteTurns requests, so one more means that the freed slot
  // was used. The next two checks tell by which turn.
  ASSERT_TRUE(peer_.http().wait_for_requests(budget::kRemoteTurns + 1, 10s));
  EXPECT_TRUE(asked(waiting_too + 1));
  EXPECT_FALSE(asked(waiting));
  EXPECT_EQ(count_requests(cloud_, "POST", "/api/v1/turns/" + waiting_id + "/result"), 0u);
}

TEST(RemoteWorkRunning, AnIdRunsOnceAndOnlyItsOwnTaskRemovesIt) {
  Running running;
  std::vector<std::uint64_t> serials;
  // The map alone is under test: its tasks end at once and leave their removal to the test.
  const auto task = [&](std::uint64_t serial) -> asio::awaitable<void> {
    // Records the serial given to each task that is really created. A refused start must not
    // create one, or `serials.at(1)` below would not belong to the second accepted start.
    serials.push_back(serial);
    return []() -> asio::awaitable<void> { co_return; }();
  };
  EXPECT_TRUE(running.start("job-1", task));
  EXPECT_FALSE(running.start("job-1", task));  // delivered again while it runs
  EXPECT_EQ(running.size(), 1u);
  running.cancel("job-1");
  EXPECT_EQ(running.size(), 0u);
  running.cancel("job-1");  // no longer running: nothing happens
  EXPECT_TRUE(running.start("job-1", task));
  // The id alone cannot tell the cancelled task from its successor. The first serial no longer
  // matches the entry, so it stays, and the second serial removes it.
  running.finished("job-1", serials.at(0));  // the stopped task's late end leaves the new entry
  EXPECT_EQ(running.size(), 1u);
  running.finished("job-1", serials.at(1));
  EXPECT_EQ(running.size(), 0u);
}

// Values of the wrong type are dropped or replaced by defaults instead of failing the whole
// answer: 3 and null vanish from `cancelled`, the id 7 becomes empty and a null kind becomes
// "turn". The second turn is still kept.
TEST(RemoteWorkPoll, AnswersAreReadLeniently) {
  const WorkPoll poll = work_of(parsed(R"({"cancelled":["a",3,null,"b"],
      "turns":[{"id":"t1","agent":"ann","kind":"model","request":{"x":1}},{"id":7,"kind":null}],
      "disconnected":true})"));
  EXPECT_EQ(poll.cancelled, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(poll.turns.size(), 2u);
  EXPECT_EQ(poll.turns[0].kind, "model");
  EXPECT_EQ(poll.turns[0].request.dump(), R"({"x":1})");
  EXPECT_EQ(poll.turns[1].id, "");
  EXPECT_EQ(poll.turns[1].kind, "turn");
  EXPECT_TRUE(poll.turns[1].request.is_null());
  EXPECT_TRUE(poll.disconnected);
  // Only a real boolean counts, so the text "yes" does not disconnect the desktop.
  EXPECT_FALSE(work_of(parsed(R"({"disconnected":"yes"})")).disconnected);
}

}  // namespace
}  // namespace quorvia::remote_turns
