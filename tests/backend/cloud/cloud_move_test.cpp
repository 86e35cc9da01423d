/*
 * Moves a local task to the cloud through the backend's own request handling and checks both sides
 * after each step. A preview reads the local row and reports what would go; a move stores the item
 * in the cloud, then deletes the local row, and takes the cloud copy back if that delete fails.
 * The tests compare the local table with the fake cloud, since a task should end up in exactly one
 * of them. Runs are not part of the move: they stay in their table and travel through the outbox.
 */
#include "backend/cloud/cloud_move.hpp"

#include <gtest/gtest.h>

#include "backend/api/cloud_deps.hpp"
#include "backend/api/cloud_move.hpp"
#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/cloud/cloud_data.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/store/outbox.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/signed_in_app.hpp"

namespace quorvia {
namespace {

using namespace std::chrono_literals;

Json move_json(std::string_view text) { return json::parse(text).value(); }

class CloudMove : public ::testing::Test {
 protected:
  void SetUp() override {
    // No columns are named, so the values have to follow the table's order: id, name, config text,
    // creator, created, updated. k1 has its fields filled except the last, while k2 brings the
    // empty label and the nulls.
    desktop_.exec(R"(INSERT INTO config_TASK_CONFIG VALUES
      ('k1', 'Backup', '{"label":"Nightly backup","schedule":"daily"}', 'ada', '2026-01-01 09:00:00', NULL),
      ('k2', 'Report', '{"label":""}', NULL, NULL, NULL))");
    desktop_.exec(
        R"(INSERT INTO config_TASK_RUNS (RUN_ID, TASK_ID, STATUS) VALUES ('r1', 'k1', 'done'), ('r2', 'k1', 'failed'))");
    // The runs went in by plain SQL, so they are marked for the outbox by hand; the flush in the
    // move test then has something to send.
    ASSERT_TRUE(outbox::mark_entry(*desktop_.state()->db, "task_runs", "r1"));
    ASSERT_TRUE(outbox::mark_entry(*desktop_.state()->db, "task_runs", "r2"));
  }
  // Runs the request to its end before returning, so a test can look at both sides straight away.
  // A missing body is sent as an empty one.
  Reply call(std::string method, std::string target, std::optional<std::string> body = std::nullopt) {
    return runtime::block_on(
        desktop_.app().request(std::move(method), std::move(target), std::move(body).value_or("")));
  }
  bool local(std::string_view id) {
    return desktop_.count("SELECT 1 FROM config_TASK_CONFIG WHERE ID = '" + std::string(id) + "'") == 1;
  }

  testing::FakeCloud cloud_;
  testing::SignedInApp desktop_{cloud_};
};

TEST_F(CloudMove, TargetsAreChecked) {
  struct Case {
    std::string_view method, target, body;
    std::uint16_t status;
    std::string_view detail;
  };
  // The kind is compared exactly, so "Task" is refused. A missing key is a malformed request
  // (422), whereas an empty key counts as given, finds no task and gets the same 409 as an unknown
  // name.
  const Case cases[] = {
      {"GET", "/api/v1/cloud/move/preview?kind=agent&key=k1", "", 422, "'kind' must be task."},
      {"GET", "/api/v1/cloud/move/preview?key=k1", "", 422, "'kind' must be task."},
      {"GET", "/api/v1/cloud/move/preview?kind=task", "", 422, "'key' is required."},
      {"POST", "/api/v1/cloud/move", R"({"kind":"Task","key":"k1"})", 422, "'kind' must be task."},
      {"POST", "/api/v1/cloud/move", R"({"kind":"task"})", 422, "'key' is required."},
      {"GET", "/api/v1/cloud/move/preview?kind=task&key=nope", "", 409, "There is nothing by that name to move."},
      {"POST", "/api/v1/cloud/move", R"({"kind":"task","key":""})", 409, "There is nothing by that name to move."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto reply = call(std::string(c.method), std::string(c.target),
                            c.body.empty() ? std::nullopt : std::optional<std::string>(c.body));
    EXPECT_EQ(reply.status, c.status);
    // Compares the whole body, so a refusal carries its sentence and nothing else.
    EXPECT_EQ(reply.body, json::dump(Json{{"detail", c.detail}}));
  }
  EXPECT_TRUE(local("k1"));
  EXPECT_FALSE(cloud_.item("task", "k1"));
}

TEST_F(CloudMove, PreviewShowsWhatWouldMoveAndWritesNothing) {
  auto reply = call("GET", "/api/v1/cloud/move/preview?kind=task&key=k1");
  EXPECT_EQ(reply.status, 200);
  // Compared as text, which also fixes the order of the fields and an empty list of notes.
  EXPECT_EQ(reply.body, R"({"signed_in":true,"items":[{"kind":"task","key":"k1","name":"Backup",)"
                        R"("label":"Nightly backup","already_in_cloud":false}],"notes":[]})");
  reply = call("GET", "/api/v1/cloud/move/preview?kind=task&key=k2");
  EXPECT_EQ(move_json(reply.body)["items"][0]["label"], "Report");  // an empty label shows the name

  // The preview needs just the local row, so it still answers 200 when signed out and leaves it to
  // signed_in to say that a move is not possible now.
  desktop_.sign_out();
  reply = call("GET", "/api/v1/cloud/move/preview?kind=task&key=k1");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(move_json(reply.body)["signed_in"], false);
  EXPECT_TRUE(local("k1"));
  EXPECT_FALSE(cloud_.item("task", "k1"));
}

TEST_F(CloudMove, MovesTheTaskWithItsRuns) {
  log::Capture log;
  // The label in the body has no effect: the item keeps the name Backup, and the stored config
  // keeps its own label.
  auto reply = call("POST", "/api/v1/cloud/move", R"({"kind":"task","key":"k1","label":"ignored"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(move_json(reply.body)["signed_in"], true);
  EXPECT_EQ(move_json(reply.body)["items"][0]["key"], "k1");

  const auto item = cloud_.item("task", "k1");
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["name"], "Backup");
  // The row travels as it is: CONFIG stays a text inside the JSON instead of becoming an object,
  // and the empty UPDATED_AT stays null. The name appears twice, in the item and as TASK_NAME in
  // its data.
  EXPECT_EQ(json::dump((*item)["data"]),
            R"({"ID":"k1","TASK_NAME":"Backup","CONFIG":"{\"label\":\"Nightly backup\",\"schedule\":\"daily\"}",)"
            R"("CREATOR":"ada","CREATED_AT":"2026-01-01 09:00:00","UPDATED_AT":null})");
  EXPECT_FALSE(local("k1"));
  EXPECT_EQ(log.named("moved_to_cloud").size(), 1u);
  // The cached list already holds the cloud's answer.
  auto cached = runtime::block_on(desktop_.state()->cloud_store.items("task"));
  ASSERT_EQ(cached.size(), 1u);
  // Equal revisions show that the cache holds what the cloud answered. An older revision here
  // would make the next conditional write fail as a conflict.
  EXPECT_EQ(cached[0]["revision"], (*item)["revision"]);

  // Its runs stay with the task's id and reach the cloud through the outbox.
  EXPECT_EQ(desktop_.count("SELECT 1 FROM config_TASK_RUNS WHERE TASK_ID = 'k1'"), 2);
  EXPECT_EQ(runtime::block_on(cloud_data::flush(api::cloud::mirror_deps(*desktop_.state()))), 0u);
  // The run still points at k1, which works because the move keeps the task's id.
  EXPECT_EQ((*cloud_.row("task_runs", "r2"))["task_id"], "k1");

  // Moving it again finds it in the cloud.
  reply = call("POST", "/api/v1/cloud/move", R"({"kind":"task","key":"k1"})");
  EXPECT_EQ(reply.status, 409);
  // The local row is gone by now, so a local lookup alone would say that there is nothing by that
  // name. This answer means that the cloud is asked as well.
  EXPECT_EQ(reply.body, R"({"detail":"It is already in the cloud."})");
}

// Breaks the move at three points, one after the other, on the same task. Each step relies on the
// one before having left the task local and the cloud empty.
TEST_F(CloudMove, AFailedMoveLeavesTheTaskLocalOnly) {
  // No cloud client.
  desktop_.state()->cloud_store.set_client(nullptr);
  auto reply = call("POST", "/api/v1/cloud/move", R"({"kind":"task","key":"k1"})");
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(move_json(reply.body)["cloud"], "signed_out");
  EXPECT_TRUE(local("k1"));
  desktop_.sign_in("person-1");
  runtime::block_on([&]() -> asio::awaitable<void> { co_return; }());
  // Stands in for the client that was taken away above: it talks to the fake cloud and answers
  // each request for a token with the same one.
  auto cloud = std::make_shared<const cloud_configs::CloudConfigsClient>(
      cloud_.url(), desktop_.state()->client,
      [token = cloud_.token()]() -> asio::awaitable<cloud_configs::TokenResult> { co_return token; });
  desktop_.state()->cloud_store.set_client(cloud_configs::item_client(cloud));

  // The connection drops before the cloud took it.
  cloud_.fail({.method = "PUT", .path_prefix = "/api/v1/configs", .drop = true, .times = 2});
  reply = call("POST", "/api/v1/cloud/move", R"({"kind":"task","key":"k1"})");
  // The fault covers two PUTs, so a client that repeats a dropped request once still fails.
  EXPECT_EQ(reply.status, 503);
  EXPECT_TRUE(local("k1"));
  EXPECT_FALSE(cloud_.item("task", "k1"));
  // Removes whatever is left of the fault, as the next step needs the cloud to accept the item.
  cloud_.clear_faults();

  // The local delete fails after the cloud took it: the cloud copy is taken back.
  desktop_.exec("CREATE TRIGGER keep BEFORE DELETE ON config_TASK_CONFIG BEGIN SELECT RAISE(ABORT, 'kept'); END");
  reply = call("POST", "/api/v1/cloud/move", R"({"kind":"task","key":"k1"})");
  // The trigger aborts the delete when the cloud already has the item. Without taking that copy
  // back the task would exist twice, and the retry below would be refused as already in the cloud.
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(local("k1"));
  EXPECT_FALSE(cloud_.item("task", "k1"));

  // With the database well again, the move goes through once.
  desktop_.exec("DROP TRIGGER keep");
  reply = call("POST", "/api/v1/cloud/move", R"({"kind":"task","key":"k1"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_FALSE(local("k1"));
  EXPECT_TRUE(cloud_.item("task", "k1"));
}

}  // namespace
}  // namespace quorvia
