/*
 * Exercises the approval routes against requests that are really waiting inside the app. A test
 * starts a tool request on the runtime's io context, waits until the app reports it, reads its id
 * from the list route and posts a decision. The decision then shows up in the future of the
 * waiting request: empty when the tool may run, a text when it was refused. The request hook is
 * what ties the two sides together, so a test never lists too early.
 */
#include "backend/api/approvals.hpp"

#include <gtest/gtest.h>

#include <future>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/tools/approvals.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::api::approvals {
namespace {

using quorvia::approvals::kWait;

class ApprovalRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = testing::open_local_app(dir_, {.cloud_url = "http://127.0.0.1:9"});
    ASSERT_TRUE(app_);
    // The hook may run on another thread, hence the lock. The promise is dropped once set because
    // setting it twice would throw.
    app_->state()->approvals.set_request_hook([this] {
      std::lock_guard lock(mutex_);
      if (listed_) listed_->set_value();
      listed_.reset();
    });
  }
  // Some tests end with a request still unanswered, so the waiting ones are cleared while the app
  // is alive. The check covers a SetUp that failed to open it.
  void TearDown() override {
    if (app_) app_->state()->approvals.clear();
  }

  std::future<std::optional<std::string>> ask(std::string pack, std::string tool) {
    std::future<void> listed;
    {
      std::lock_guard lock(mutex_);
      // The promise has to be in place before the request is spawned, otherwise the hook could
      // fire with nothing to signal and the wait below would never end.
      listed_.emplace();
      listed = listed_->get_future();
    }
    auto asked = asio::co_spawn(
        runtime::io(), app_->state()->approvals.ask("browser_terminal", pack, tool, Json{{"path", "a.txt"}}, kWait),
        asio::use_future);
    // Returns once the request has been announced, not once it is answered; the caller gets the
    // answer from the future.
    listed.wait();
    return asked;
  }
  Reply request(std::string method, std::string target, std::optional<std::string> body = std::nullopt) {
    return runtime::block_on(app_->request(std::move(method), std::move(target), std::move(body).value_or("")));
  }
  Json listed() {
    const Reply reply = request("GET", "/api/v1/approvals");
    EXPECT_EQ(reply.status, 200);
    return json::parse(reply.body).value_or(Json());
  }

  testing::TempDir dir_;
  std::shared_ptr<App> app_;
  std::mutex mutex_;
  std::optional<std::promise<void>> listed_;
};

// Two requests are started in turn, so the list order is known: the folder one at index 0, the
// docker one at index 1 with seq 1, since seq counts from 0.
TEST_F(ApprovalRoutesTest, ListsWaitingRequestsAndAnswersOne) {
  EXPECT_EQ(request("GET", "/api/v1/approvals").body, R"({"approvals":[]})");

  auto first = ask("folder", "folder_write");
  auto second = ask("docker", "docker_run");
  const Json list = listed();
  ASSERT_EQ(list["approvals"].size(), 2u);
  EXPECT_EQ(list["approvals"][0]["tool"], "folder_write");
  // Arguments arrive as indented text ready to show, not as a nested object.
  EXPECT_EQ(list["approvals"][0]["arguments"], "{\n  \"path\": \"a.txt\"\n}");
  EXPECT_EQ(list["approvals"][1]["seq"], 1);

  const std::string id = list["approvals"][0]["id"];
  // An unknown field such as "note" does not spoil the body.
  Reply reply = request("POST", "/api/v1/approvals/" + id, R"({"decision":"once","note":"ignored"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"answered":true})");
  EXPECT_EQ(first.get(), std::nullopt);

  // An answer uses the request up, so answering the same id again is a 404.
  reply = request("POST", "/api/v1/approvals/" + id, R"({"decision":"once"})");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, R"({"detail":"That request is no longer waiting."})");

  // The array form of the body.
  const std::string second_id = listed()["approvals"][0]["id"];
  // With the first request gone, index 0 is now the docker one.
  reply = request("POST", "/api/v1/approvals/" + second_id, R"(["deny"])");
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(second.get().has_value());
  EXPECT_EQ(request("GET", "/api/v1/approvals").body, R"({"approvals":[]})");
}

// The waiting id and an unknown id both give 422, so the decision is checked before the id is
// looked up. Only a valid decision on the unknown id gets as far as 404.
TEST_F(ApprovalRoutesTest, RefusesOtherDecisionsBeforeLookingForTheRequest) {
  auto asked = ask("folder", "folder_read");
  const std::string id = listed()["approvals"][0]["id"];
  for (const std::string& target : {"/api/v1/approvals/" + id, std::string("/api/v1/approvals/unknown")}) {
    for (std::string_view decision : {"Once", "DENY", "maybe", ""}) {
      SCOPED_TRACE(target + " " + std::string(decision));
      const Reply reply = request("POST", target, json::dump(Json{{"decision", decision}}));
      EXPECT_EQ(reply.status, 422);
      EXPECT_EQ(reply.body, R"({"detail":"'decision' is once, for_a_while or deny."})");
    }
  }
  EXPECT_EQ(listed()["approvals"].size(), 1u);  // still waiting
  EXPECT_EQ(request("POST", "/api/v1/approvals/unknown", R"({"decision":"deny"})").status, 404);
}

TEST_F(ApprovalRoutesTest, BodiesOfTheWrongShapeAreRejectedInPlainText) {
  for (std::string_view body :
       {R"({})", R"({"decision":1})", R"({"decision":"once","decision":"deny"})", R"(["once","deny"])", R"("once")"}) {
    SCOPED_TRACE(body);
    // Nothing is waiting under "any", yet the answer is 422 and not 404: the body's shape is
    // checked first too.
    const Reply reply = request("POST", "/api/v1/approvals/any", std::string(body));
    EXPECT_EQ(reply.status, 422);
    EXPECT_FALSE(json::parse(reply.body).has_value()) << reply.body;  // plain text, not a JSON document
  }
}

// The grant covers the pack, not the single tool: folder_read is approved for a while, and
// folder_write from the same pack then passes with no answer given.
TEST_F(ApprovalRoutesTest, ForAWhileAnswerLetsTheSamePackRunUnasked) {
  auto asked = ask("folder", "folder_read");
  const std::string id = listed()["approvals"][0]["id"];
  EXPECT_EQ(request("POST", "/api/v1/approvals/" + id, R"({"decision":"for_a_while"})").status, 200);
  EXPECT_EQ(asked.get(), std::nullopt);
  // Calls the approvals directly because the fixture's ask() first waits for the hook to announce
  // a request, and this one should go through without waiting for anybody.
  const auto again = runtime::block_on(
      app_->state()->approvals.ask("browser_terminal", "folder", "folder_write", Json::object(), kWait));
  EXPECT_EQ(again, std::nullopt);
}

}  // namespace
}  // namespace quorvia::api::approvals
