/*
 * Tests the store that holds a tool call back until a person decides on it. A call to ask lists a
 * request and suspends; answer, clear or a timeout then resumes it with nothing when the tool may
 * run, or with a text that says why it did not. The fixture runs calls on the shared io context
 * while the test thread lists and answers them, and its request hook tells the test when a request
 * is listed. The last tests cover the argument preview and the reading of decision texts.
 */
#include "backend/tools/approvals.hpp"

#include <gtest/gtest.h>

#include <future>

#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"

namespace quorvia::approvals {
namespace {

using namespace std::chrono_literals;
using Asked = std::optional<std::string>;

// A store on a clock the test moves, with a hook that tells the test when a request waits.
class ApprovalsTest : public ::testing::Test {
 protected:
  // Each listed request releases the oldest waiting promise. The list is empty when a test calls
  // the store without the ask helper, and the hook then does nothing. The lock is needed because
  // the hook can run on another thread than the test.
  ApprovalsTest() {
    store_.set_request_hook([this] {
      std::lock_guard lock(mutex_);
      if (!waiting_.empty()) {
        waiting_.front().set_value();
        waiting_.erase(waiting_.begin());
      }
    });
  }

  // Starts one ask and returns once its request is listed.
  std::future<Asked> ask(std::string pack, std::string tool, Json args = Json::object(),
                         runtime::Clock::duration wait = kWait) {
    std::future<void> listed;
    {
      // The promise has to be queued before the call is spawned, or the hook could fire first,
      // find nothing to release and leave the wait below blocked for good. The lock ends with this
      // block because the hook takes the same mutex.
      std::lock_guard lock(mutex_);
      waiting_.emplace_back();
      listed = waiting_.back().get_future();
    }
    auto asked = asio::co_spawn(runtime::io(), store_.ask("browser_terminal", pack, tool, std::move(args), wait),
                                asio::use_future);
    listed.wait();
    return asked;
  }
  // For calls that a grant already covers. They list no request, so the hook stays silent and the
  // ask helper would wait forever.
  Asked ask_now(std::string pack, std::string tool) {
    return runtime::block_on(store_.ask("browser_terminal", std::move(pack), std::move(tool), Json::object(), kWait));
  }
  std::string id_of(std::size_t i) { return store_.pending().at(i)["id"].get<std::string>(); }

  // The store's clock reads this field without a lock, so a test moves it only after its earlier
  // calls have finished. It is declared before store_, so it outlives the store that refers to it.
  runtime::Clock::time_point now_ = runtime::Clock::now();
  Approvals store_{[this] { return now_; }};
  std::mutex mutex_;
  std::vector<std::promise<void>> waiting_;
};

TEST_F(ApprovalsTest, ListsRequestsInOrderWithWhatWillRun) {
  auto first = ask("folder", "folder_write", Json{{"path", "notes.txt"}, {"text", "hi"}});
  auto second = ask("docker", "docker_stop");
  const auto pending = store_.pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0]["seq"], 0);
  EXPECT_EQ(pending[1]["seq"], 1);
  EXPECT_EQ(pending[0]["id"].get<std::string>().size(), 32u);
  Json expected = Json::object();
  expected["id"] = pending[0]["id"];
  expected["seq"] = 0;
  expected["source"] = "browser_terminal";
  expected["pack"] = "folder";
  expected["tool"] = "folder_write";
  expected["arguments"] = "{\n  \"path\": \"notes.txt\",\n  \"text\": \"hi\"\n}";
  EXPECT_EQ(json::dump(pending[0]), json::dump(expected));

  // Answered in reverse order, so a result that reached the wrong call would show. Taking index 1
  // first also keeps index 0 pointing at the folder request, whatever leaves the list.
  EXPECT_TRUE(store_.answer(id_of(1), Decision::once));
  EXPECT_TRUE(store_.answer(id_of(0), Decision::deny));
  EXPECT_EQ(second.get(), std::nullopt);
  EXPECT_EQ(first.get(),
            "The person did not allow 'folder_write' to run from the browser extension. Do not try it again unless "
            "they ask.");
  EXPECT_TRUE(store_.pending().empty());
}

TEST_F(ApprovalsTest, AnswerReachesOnlyAWaitingCall) {
  auto asked = ask("folder", "folder_read");
  const std::string id = id_of(0);
  EXPECT_FALSE(store_.answer("no-such-id", Decision::once));
  EXPECT_TRUE(store_.answer(id, Decision::once));
  // The first answer settles the request even though its result has not been collected yet, so a
  // second one is turned down.
  EXPECT_FALSE(store_.answer(id, Decision::once));
  EXPECT_EQ(asked.get(), std::nullopt);
}

TEST_F(ApprovalsTest, GrantForAWhileCoversItsPackUntilTheExpiry) {
  auto asked = ask("folder", "folder_read");
  ASSERT_TRUE(store_.answer(id_of(0), Decision::for_a_while));
  EXPECT_EQ(asked.get(), std::nullopt);

  // The grant was given at the unmoved time, so this is its last nanosecond. It was given for
  // folder_read yet covers folder_write, because it belongs to the pack. Using it here does not
  // extend it: one nanosecond later the same pack has to ask again.
  now_ += kGrant - 1ns;
  EXPECT_EQ(ask_now("folder", "folder_write"), std::nullopt);  // no request made
  EXPECT_TRUE(store_.pending().empty());

  auto other_pack = ask("docker", "docker_run");  // another pack still asks
  ASSERT_EQ(store_.pending().size(), 1u);
  store_.answer(id_of(0), Decision::once);
  // Waits for the call to end before the clock is moved again.
  other_pack.get();

  now_ += 1ns;  // exactly at the expiry the grant no longer counts
  auto again = ask("folder", "folder_read");
  EXPECT_EQ(store_.pending().size(), 1u);
  store_.answer(id_of(0), Decision::deny);
  EXPECT_TRUE(again.get().has_value());
}

TEST_F(ApprovalsTest, UnansweredRequestTimesOutAndLeavesTheList) {
  // now_ stays still in this test, so the 20ms wait runs on real time and not on the store's
  // clock.
  auto asked = ask("local", "local_backup", Json::object(), 20ms);
  EXPECT_EQ(asked.get(),
            "Nobody answered in Quorvia Desktop whether 'local_backup' may run from the browser extension, so it "
            "did not run.");
  EXPECT_TRUE(store_.pending().empty());
}

TEST_F(ApprovalsTest, AbandonedCallIsWithdrawnAtOnce) {
  // The turn is stopped while its call waits: the caller gives up its wait.
  const auto gave_up = runtime::block_on(
      runtime::with_timeout(store_.ask("browser_terminal", "folder", "folder_read", Json::object(), kWait), 20ms));
  // The outer 20ms limit ends the wait here, not the store's own kWait, so the result is empty
  // rather than a timeout text.
  EXPECT_FALSE(gave_up.has_value());
  EXPECT_TRUE(store_.pending().empty());
}

TEST(Approvals, AStoreGoneBeforeItsWaitingCallEndsIsNotTouched) {
  // The owner goes first, as at teardown, and only then is the asking task ended.
  auto store = std::make_unique<Approvals>();
  std::promise<void> listed;
  store->set_request_hook([&listed] { listed.set_value(); });
  // The store is passed as a parameter because a coroutine keeps its parameters in its own frame.
  // A capture would live in the lambda object, which may be gone when the coroutine resumes.
  auto task = runtime::spawn_task("ask", [](Approvals& store) -> asio::awaitable<void> {
    (void)co_await store.ask("browser_terminal", "folder", "folder_read", Json::object(), kWait);
  }(*store));
  listed.get_future().wait();
  // The call is suspended inside ask at this point, and its reference to the store dangles from
  // here on. Ending the task must therefore unwind without going through it.
  store.reset();
  task.abort();
  runtime::block_on(task.ended());
  EXPECT_TRUE(task.finished());
}

TEST_F(ApprovalsTest, ClearDeniesEveryWaitingCallAndDropsGrants) {
  auto granted = ask("folder", "folder_read");
  store_.answer(id_of(0), Decision::for_a_while);
  granted.get();

  auto a = ask("docker", "docker_run");
  auto b = ask("local", "local_backup");
  store_.clear();
  EXPECT_EQ(a.get(), denied_text("docker_run"));
  EXPECT_EQ(b.get(), denied_text("local_backup"));
  EXPECT_TRUE(store_.pending().empty());

  auto asks_again = ask("folder", "folder_read");  // the grant is gone; the hook still fires
  EXPECT_EQ(store_.pending().size(), 1u);
  // Numbers 0, 1 and 2 went to the folder, docker and local requests above. clear does not restart
  // the count, so the next one is 3.
  EXPECT_EQ(store_.pending()[0]["seq"], 3);
  store_.answer(id_of(0), Decision::once);
  asks_again.get();
}

TEST(ApprovalPreview, CutsAt2000CharactersAndNeverShowsNothing) {
  // {"a": "..."} prints as 13 characters around the string.
  const auto args_of = [](std::size_t printed) { return Json{{"a", std::string(printed - 13, 'x')}}; };
  EXPECT_EQ(text::char_count(preview(args_of(2000))), 2000u);
  EXPECT_EQ(preview(args_of(2000)), args_of(2000).dump(2));
  const std::string cut = preview(args_of(2001));
  // The mark comes on top of the 2000 characters kept, so a cut preview is 2001 characters long.
  // The text is plain ASCII here, so substr may count bytes.
  EXPECT_EQ(cut, args_of(2001).dump(2).substr(0, 2000) + "…");

  // These two bytes are not valid UTF-8, which the JSON library refuses to print. The preview
  // gives a fixed sentence instead of failing or coming back empty.
  const std::string unprintable = preview(Json{{"a", std::string("\xff\xfe")}});
  EXPECT_FALSE(unprintable.empty());
  EXPECT_EQ(unprintable, "The arguments cannot be shown: they are not valid text.");
}

TEST(ApprovalPreview, CountsCharactersNotBytes) {
  // 1994 two-byte characters plus the 13 around them: 2007 characters, cut to 2000.
  std::string value;
  for (int i = 0; i < 1994; ++i) value += "é";
  const std::string cut = preview(Json{{"a", value}});
  // The opening up to the first quote takes 10 characters, which leaves room for 1990 of the 1994,
  // or 3980 bytes. The other four and the three closing characters are the 7 that are cut.
  EXPECT_EQ(cut, "{\n  \"a\": \"" + value.substr(0, (2000 - 10) * 2) + "…");
}

TEST(Decisions, ReadOnlyTheThreeExactTexts) {
  EXPECT_EQ(decision_of("once"), Decision::once);
  EXPECT_EQ(decision_of("for_a_while"), Decision::for_a_while);
  EXPECT_EQ(decision_of("deny"), Decision::deny);
  // Case and underscores must match exactly; other text gives no decision at all rather than
  // counting as a denial.
  for (std::string_view other : {"Once", "DENY", "", "for a while"}) EXPECT_EQ(decision_of(other), std::nullopt);
}

}  // namespace
}  // namespace quorvia::approvals
