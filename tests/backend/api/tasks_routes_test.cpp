/*
 * Sends HTTP-style requests into an app running in the test process and checks the reply together
 * with what it leaves behind: database rows, the stored order, usage events, log lines and items
 * in a fake cloud. One fixture opens a local app, where a task is a row in the desktop's own
 * database. The other signs a desktop in to the fake cloud, where a task becomes a cloud item with
 * a revision and the local table stays empty unless the cloud fails. Requests run to completion
 * before the helper returns, so a test can inspect the state straight after a call. Bodies are
 * often compared as whole strings, which makes wording and member order part of what is checked.
 */
#include "backend/api/tasks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/api/cloud_deps.hpp"
#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/cloud/cloud_data.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/home/categories.hpp"
#include "backend/tasks/task_runs.hpp"
#include "backend/tasks/task_schedule.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/fake_idp.hpp"
#include "tests/peers/signed_in_app.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::api::tasks {
namespace {

using namespace std::chrono_literals;

// The blanks around the name and the quoted "30" are deliberate: the tests expect the name back as
// "Digest" and the interval as the number 30, so both have to be normalised on the way in.
constexpr std::string_view kDigest =
    R"({"name":"  Digest ","prompt":"x","trigger":{"type":"recurring","repeat":"minutes","every":"30"}})";
constexpr std::string_view kStale =
    R"({"detail":"This was changed on another device. Reload it and try again.","cloud":"conflict"})";

Json parse(std::string_view text) { return json::parse(text).value(); }
// Comparing a whole reply with this string also proves that a refusal carries no member besides
// "detail".
std::string detail(std::string_view sentence) { return json::dump(Json::object({{"detail", sentence}})); }

// Names come out in iteration order, so comparing with the lists below checks order as well as
// presence. Those lists are not alphabetical, which works because Json keeps members in the order
// they were added.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// The members of a task row, in order.
const std::vector<std::string> kRowMembers = {
    "id",         "name",        "prompt",  "label",       "browser_access", "browser", "browser_devtools",
    "chat_model", "description", "trigger", "next_run_at", "location",       "creator", "created_at",
    "updated_at", "last_run"};
// A cloud task's row names the revision of the item besides, and "revision" takes the place of
// "schedule_pending" as "location" does in a local one's.
const std::vector<std::string> kCloudRowMembers = {
    "id",         "name",        "prompt",  "label",       "browser_access", "browser", "browser_devtools",
    "chat_model", "description", "trigger", "next_run_at", "revision",       "creator", "created_at",
    "updated_at", "location",    "last_run"};

// Text queries against a database, NULL as "NULL".
std::vector<std::string> rows(db::Db& db, std::string_view sql) {
  // The texts are copied out inside the callback, so nothing returned depends on the connection or
  // the statement. Only column 0 is read, so a query should select one column.
  return db.with([&](db::Conn& conn) {
    std::vector<std::string> out;
    auto stmt = conn.prepare(sql);
    // A statement that cannot be prepared is recorded as a failure with its SQL and gives an empty
    // list. An error while stepping just ends the loop, as the end of the rows does.
    EXPECT_TRUE(stmt) << sql;
    while (stmt && stmt->step().value_or(false)) out.push_back(stmt->text(0).value_or("NULL"));
    return out;
  });
}

// Fixture for an app without a cloud sign-in. GoogleTest builds a new object for each test, so
// tasks, order and events start empty every time.
class TaskRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = testing::open_local_app(dir_);
    ASSERT_TRUE(app_);
    // Usage events are captured by name and their properties ignored. "App Action" is filtered out
    // so that a test can compare the list exactly with the events it is about.
    app_->state()->usage.set_tracker([this](std::string_view name, Json) {
      if (name != "App Action") events_.emplace_back(name);
    });
  }
  // Blocks until the request is answered. A body left out is sent as an empty string, so the two
  // cannot be told apart on the other side.
  Reply call(std::string method, std::string target, std::optional<std::string> body = std::nullopt) {
    return runtime::block_on(app_->request(std::move(method), std::move(target), std::move(body).value_or("")));
  }
  Json created(std::string_view body) {
    const auto reply = call("POST", "/api/v1/tasks", std::string(body));
    // EXPECT is used because ASSERT cannot return from a function with a result. After a failure
    // the error body is still parsed and returned, so later checks in the test may fail as well.
    EXPECT_EQ(reply.status, 201) << reply.body;
    return parse(reply.body);
  }
  db::Db& db() { return *app_->state()->db; }

  // Declared before app_ so that it is destroyed after it: the app lets go of its files before the
  // directory is removed.
  testing::TempDir dir_;
  std::shared_ptr<App> app_;
  std::vector<std::string> events_;
};

TEST_F(TaskRoutes, CreateAnswersTheRowAndStoresTheConfig) {
  // Taken before the request, so that together with the clock read after it the app's own time is
  // bracketed. The next run must lie between 30 minutes after this instant and 30 minutes after
  // the later one.
  const auto before = std::chrono::system_clock::now();
  const auto reply = call("POST", "/api/v1/tasks", std::string(kDigest));
  ASSERT_EQ(reply.status, 201) << reply.body;
  const Json row = parse(reply.body);
  EXPECT_EQ(keys(row), kRowMembers);
  const std::string id = row["id"].get<std::string>();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(row["name"], "Digest");
  EXPECT_EQ(row["prompt"], "x");
  EXPECT_EQ(row["browser_access"], true);
  EXPECT_EQ(row["browser_devtools"], false);
  EXPECT_EQ(json::dump(row["trigger"]), R"({"type":"recurring","repeat":"minutes","every":30})");
  EXPECT_EQ(row["location"], "local");
  EXPECT_EQ(row["creator"], "owner@quorvia.invalid");
  EXPECT_TRUE(row["last_run"].is_null());

  const std::string next = row["next_run_at"].get<std::string>();
  const auto at = task_schedule::parse_instant(Json(next)).value();
  EXPECT_GE(at, before + 30min);
  EXPECT_LE(at, std::chrono::system_clock::now() + 30min);

  // CONFIG holds what the request supplied plus the computed next run. The row above still showed
  // browser_access as true and browser_devtools as false, so those defaults are filled in outside
  // the stored text.
  EXPECT_EQ(rows(db(), "SELECT CONFIG FROM config_TASK_CONFIG"),
            std::vector<std::string>{R"({"prompt":"x","trigger":{"type":"recurring","repeat":"minutes","every":30},)"
                                     R"("next_run_at":")" +
                                     next + R"("})"});
  EXPECT_EQ(events_, std::vector<std::string>{"Task Created"});

  const Json second = created(R"({"name":"Later"})");
  // A new task goes to the end of the root group: the first one stays at index 0 and "Later"
  // follows at index 1.
  const Json order = categories::stored_order(db(), "tasks").value()["root"];
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0]["id"], id);
  EXPECT_EQ(order[1]["id"], second["id"]);
  EXPECT_EQ(json::dump(second["trigger"]), R"({"type":"manual"})");
  EXPECT_TRUE(second["next_run_at"].is_null());

  // Reading the task back gives the very bytes the create answered, so both must build the row
  // alike, defaults included.
  EXPECT_EQ(call("GET", "/api/v1/tasks/" + id).body, reply.body);
}

TEST_F(TaskRoutes, RefusalsAreWordedExactly) {
  // This task is what the duplicate-name cases below collide with, and the one row the count after
  // the loop expects.
  ASSERT_EQ(created(R"({"name":"Digest"})")["name"], "Digest");
  // Exactly at the limit of 200. The refused case appends one more "n" to make 201, and the
  // accepted one further down uses the string as it is. The prompt below does the same around
  // 50000.
  const std::string padded_name(200, 'n');
  const std::string long_prompt(50000, 'p');
  struct Case {
    std::string_view method, target;
    std::string body;
    int status;
    std::string detail;
  };
  // Some cases fix the order of checks. With several bad members the first one in the body is
  // reported: "label" when it leads, "browser_access" when that does. A PUT to an unknown id with
  // the invalid body "[1]" answers 404, so the task is looked up before its body is judged. "
  // Digest " is a duplicate because names are compared after trimming.
  const Case kCases[] = {
      {"POST", "/api/v1/tasks", "[]", 422, "Expected an object."},
      {"POST", "/api/v1/tasks", R"({"name":"   "})", 422, "A task needs a name."},
      {"POST", "/api/v1/tasks", R"({"name":5})", 422, "A task needs a name."},
      {"POST", "/api/v1/tasks", R"({"prompt":"x"})", 422, "A task needs a name."},
      {"POST", "/api/v1/tasks", R"({"name":")" + padded_name + R"(n"})", 422, "A task name is at most 200 characters."},
      {"POST", "/api/v1/tasks", R"({"name":"P","prompt":")" + long_prompt + R"(p"})", 422,
       "'prompt' has an invalid value."},
      {"POST", "/api/v1/tasks", R"({"name":"P","label":5,"trigger":"daily","browser_access":"yes"})", 422,
       "'label' has an invalid value."},
      {"POST", "/api/v1/tasks", R"({"name":"P","browser_access":"yes","label":5})", 422,
       "'browser_access' has an invalid value."},
      {"POST", "/api/v1/tasks", R"({"name":"P","trigger":"daily"})", 422, "'trigger' has an invalid value."},
      {"POST", "/api/v1/tasks", R"({"name":"P","description":")" + std::string(2001, 'd') + R"("})", 422,
       "'description' has an invalid value."},
      {"POST", "/api/v1/tasks", R"({"name":"P","chat_model":"foo"})", 422, "'foo' is not a model Quorvia can use."},
      {"POST", "/api/v1/tasks", R"({"name":"P","chat_model":"local:"})", 422,
       "'local:' is not a model Quorvia can use."},
      {"POST", "/api/v1/tasks", R"({"name":"P","chat_model":"nobody:m"})", 422,
       "'nobody:m' is not a model Quorvia can use."},
      {"POST", "/api/v1/tasks", R"({"name":"P","chat_model":"openai:nope"})", 422, "Unknown openai model 'nope'."},
      {"POST", "/api/v1/tasks", R"({"name":"P","trigger":{"type":"recurring","repeat":"minutes","every":4}})", 422,
       "Repeat every 5 to 1440 minutes."},
      {"POST", "/api/v1/tasks", R"({"name":"P","browser":"desk"})", 422, "There is no browser named 'desk'."},
      {"POST", "/api/v1/tasks", R"({"name":" Digest "})", 409, "A task named 'Digest' already exists."},
      {"GET", "/api/v1/tasks/nope", "", 404, "No such task."},
      {"PUT", "/api/v1/tasks/nope", "[1]", 404, "No such task."},
      {"DELETE", "/api/v1/tasks/nope", "", 404, "No such task."},
  };
  for (const auto& c : kCases) {
    // Names the failing case in the output, cut to 80 characters because one of the bodies holds
    // over 50000.
    SCOPED_TRACE(c.body.substr(0, 80));
    const auto reply = call(std::string(c.method), std::string(c.target),
                            c.body.empty() ? std::nullopt : std::optional<std::string>(c.body));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, detail(c.detail));
  }
  // Still only the task made at the start, so none of the refused requests left a row behind.
  EXPECT_EQ(rows(db(), "SELECT COUNT(*) FROM config_TASK_CONFIG"), std::vector<std::string>{"1"});

  // The limits themselves pass: 200 characters of name around blanks, 50000 of prompt.
  const Json longest = created(R"({"name":"  )" + padded_name + R"(  ","prompt":")" + long_prompt + R"("})");
  // The name was sent with two blanks on each side, 204 characters in all, and passes because the
  // limit is applied after trimming.
  EXPECT_EQ(longest["name"], padded_name);
  EXPECT_EQ(longest["prompt"].get<std::string>().size(), 50000u);

  const std::string id = longest["id"].get<std::string>();
  // An update words a bad name differently from a create: 5 is "an invalid value" here but "A task
  // needs a name." there. The last pair shows that renaming onto another task's name is refused
  // too.
  for (const auto& [body, want] :
       {std::pair{R"({"name":5})", "'name' has an invalid value."}, std::pair{R"("x")", "Expected an object."},
        std::pair{R"({"name":"Digest"})", "A task named 'Digest' already exists."}}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(call("PUT", "/api/v1/tasks/" + id, body).body, detail(want));
  }
}

TEST_F(TaskRoutes, UpdateIsPartial) {
  const Json task = created(R"({"name":"Digest","prompt":" plan ","label":"L","browser_access":false,"extra":1,)"
                            R"("trigger":{"type":"recurring","repeat":"hours","every":2}})");
  EXPECT_EQ(task["prompt"], "plan");
  EXPECT_EQ(task["browser_access"], false);
  const std::string target = "/api/v1/tasks/" + task["id"].get<std::string>();
  // The unknown member "extra" was accepted in the request but must not reach the stored text.
  EXPECT_EQ(rows(db(), "SELECT CONFIG FROM config_TASK_CONFIG").front().find("extra"), std::string::npos);

  auto reply = call("PUT", target, "{}");
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json kept = parse(reply.body);
  // An update may touch the timestamp even when nothing else changes, so it is removed from both
  // sides before the rows are compared.
  kept.erase("updated_at");
  Json before = task;
  before.erase("updated_at");
  EXPECT_EQ(json::dump(kept), json::dump(before));

  // The trigger as stored keeps its next run; a null name keeps the name.
  reply = call("PUT", target, fmt::format(R"({{"name":null,"trigger":{}}})", json::dump(task["trigger"])));
  EXPECT_EQ(parse(reply.body)["next_run_at"], task["next_run_at"]);
  EXPECT_EQ(parse(reply.body)["name"], "Digest");

  // Null means different things for different members: it clears the label to an empty string,
  // while the null name above left the name alone.
  reply = call("PUT", target, R"({"label":null,"name":" Renamed "})");
  Json changed = parse(reply.body);
  EXPECT_EQ(changed["label"], "");
  EXPECT_EQ(changed["name"], "Renamed");
  EXPECT_EQ(changed["prompt"], "plan");

  // A null trigger falls back to manual, and the next run goes with it, since a manual task has no
  // schedule.
  reply = call("PUT", target, R"({"trigger":null})");
  changed = parse(reply.body);
  EXPECT_EQ(json::dump(changed["trigger"]), R"({"type":"manual"})");
  EXPECT_TRUE(changed["next_run_at"].is_null());

  for (const char* name : {"B", "a", "A"}) created(fmt::format(R"({{"name":"{}"}})", name));
  std::vector<std::string> names;
  const Json listed = parse(call("GET", "/api/v1/tasks").body);
  for (const auto& row : listed["rows"]) names.push_back(row["name"]);
  // The list is sorted by byte value, so capitals come before small letters and "a" lands after
  // "Renamed". That "a" and "A" can both exist also shows the duplicate check to be
  // case-sensitive.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "Renamed", "a"}));
}

TEST_F(TaskRoutes, RowsShowTheNewestRunAndDeleteStopsRuns) {
  EXPECT_EQ(call("GET", "/api/v1/tasks").body, R"({"rows":[]})");
  const std::string id = created(R"({"name":"Digest"})")["id"].get<std::string>();
  // Two runs of one task: the row has to show the second. They are only recorded here, so nothing
  // is executing until the map below is filled by hand.
  const Json first = quorvia::tasks::start_run(db(), id, "m", "manual").value();
  const Json second = quorvia::tasks::start_run(db(), id, "m", "schedule").value();
  const Json listed = parse(call("GET", "/api/v1/tasks").body)["rows"][0];
  EXPECT_EQ(listed["last_run"]["id"], second["id"]);
  // The run embedded in a list row comes with its messages null.
  EXPECT_TRUE(listed["last_run"]["messages"].is_null());

  // Only the runs of this task that are in progress are told to stop.
  auto& running = app_->state()->task_runs;
  const auto stop = std::make_shared<runtime::Notify>();
  const auto other = std::make_shared<runtime::Notify>();
  {
    // The map is guarded by this mutex. The block ends before the DELETE, which has to look in the
    // same map to find the runs to stop.
    std::lock_guard lock(running.mutex);
    running.by_run[first["id"].get<std::string>()] = task_runner::Active{stop, std::nullopt};
    running.by_run["elsewhere"] = task_runner::Active{other, std::nullopt};
  }
  const auto reply = call("DELETE", "/api/v1/tasks/" + id);
  EXPECT_EQ(reply.status, 204);
  EXPECT_EQ(reply.body, "");
  // A wait of zero only asks whether the signal has already been given. The task's own run must
  // have been told by the time the DELETE answered, while the run called "elsewhere" must not.
  EXPECT_TRUE(runtime::block_on(stop->wait_for(0ms)));
  EXPECT_FALSE(runtime::block_on(other->wait_for(0ms)));
  EXPECT_EQ(rows(db(), "SELECT COUNT(*) FROM config_TASK_CONFIG"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows(db(), "SELECT COUNT(*) FROM config_TASK_RUNS"), std::vector<std::string>{"0"});
  EXPECT_EQ(call("GET", "/api/v1/tasks/" + id).status, 404);
}

// Fixture for a signed-in desktop talking to a fake cloud, so the same routes now read and write
// cloud items.
class CloudTaskRoutes : public ::testing::Test {
 protected:
  Reply call(std::string method, std::string target, std::optional<std::string> body = std::nullopt) {
    return runtime::block_on(
        desktop_.app().request(std::move(method), std::move(target), std::move(body).value_or("")));
  }
  // Pushes the waiting local changes to the cloud now, which lets a test look at the outbox before
  // and at the cloud after.
  void flush() { runtime::block_on(cloud_data::flush(api::cloud::mirror_deps(*desktop_.state()))); }

  // Must stay above desktop_, which is built from it and has to be destroyed first.
  testing::FakeCloud cloud_;
  testing::SignedInApp desktop_{cloud_};
};

TEST_F(CloudTaskRoutes, CreateMovesTheTaskToTheCloud) {
  const auto reply = call("POST", "/api/v1/tasks", std::string(kDigest));
  ASSERT_EQ(reply.status, 201) << reply.body;
  const Json row = parse(reply.body);
  EXPECT_EQ(keys(row), kCloudRowMembers);
  EXPECT_EQ(row["location"], "cloud");
  const std::string id = row["id"].get<std::string>();
  // The task lives in one place only: once the cloud has taken it, no local row remains.
  EXPECT_EQ(desktop_.count("SELECT 1 FROM config_TASK_CONFIG"), 0);

  const Json item = cloud_.item("task", id).value();
  EXPECT_EQ(item["name"], "Digest");
  EXPECT_EQ(keys(item["data"]),
            (std::vector<std::string>{"ID", "TASK_NAME", "CONFIG", "CREATOR", "CREATED_AT", "UPDATED_AT"}));
  // CONFIG travels as a JSON string inside the item, not as a nested object, with the same text a
  // local row would store.
  EXPECT_EQ(item["data"]["CONFIG"],
            R"({"prompt":"x","trigger":{"type":"recurring","repeat":"minutes","every":30},"next_run_at":")" +
                row["next_run_at"].get<std::string>() + R"("})");

  // The cloud's names are taken too; a change made elsewhere makes the next write a conflict.
  EXPECT_EQ(call("POST", "/api/v1/tasks", R"({"name":"Digest"})").body,
            detail("A task named 'Digest' already exists."));
  Json changed = item;
  changed["data"]["CONFIG"] = R"({"prompt":"elsewhere"})";
  // Storing the item as another device makes the copy this desktop last saw out of date. The PUT
  // that follows names no revision and is still refused, so the backend compares with the copy it
  // holds itself.
  cloud_.put_item_as("other-desktop", changed);
  auto put = call("PUT", "/api/v1/tasks/" + id, R"({"prompt":"here"})");
  EXPECT_EQ(put.status, 409);
  EXPECT_EQ(put.body, kStale);

  // The delete goes through although the update before it met a conflict.
  const auto gone = call("DELETE", "/api/v1/tasks/" + id);
  EXPECT_EQ(gone.status, 204) << gone.body;
  EXPECT_FALSE(cloud_.item("task", id));
  // Kept in a variable so that the search below runs over one list. It proves that the delete was
  // sent to the cloud as a request of its own.
  const auto requests = cloud_.requests();
  EXPECT_TRUE(std::ranges::any_of(requests, [&](const testing::CloudRequest& r) {
    return r.method == "DELETE" && r.path == "/api/v1/configs/task/" + id;
  }));
}

TEST_F(CloudTaskRoutes, UpdateWritesTheCloudItem) {
  const std::string id = parse(call("POST", "/api/v1/tasks", R"({"name":"Digest"})").body)["id"].get<std::string>();
  const auto reply = call("PUT", "/api/v1/tasks/" + id, R"({"name":"Weekly","label":"W"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(parse(reply.body)["location"], "cloud");
  const Json item = cloud_.item("task", id).value();
  // A rename has to reach both places that hold the name: the item itself and the TASK_NAME column
  // in its data.
  EXPECT_EQ(item["name"], "Weekly");
  EXPECT_EQ(item["data"]["TASK_NAME"], "Weekly");
  // After an update the browser flags and a null next run are written out although the request
  // named neither. The empty prompt is left out.
  EXPECT_EQ(item["data"]["CONFIG"], R"({"label":"W","browser_access":true,"browser_devtools":false,)"
                                    R"("trigger":{"type":"manual"},"next_run_at":null})");
}

// Two desktops of one person: the second desktop's page still shows the copy the first one changed, while
// its backend has already heard of the change (the event stream drops its cached list).
TEST_F(CloudTaskRoutes, ASaveBasedOnAnOlderCopyIsRefusedOnAnotherDesktop) {
  // Signed in to the same fake cloud as desktop_, but with its own state, so each desktop can hold
  // a different copy of the task.
  testing::SignedInApp two(cloud_);
  const auto call_two = [&](std::string method, std::string target, std::string body = "") {
    return Reply(runtime::block_on(two.app().request(std::move(method), std::move(target), std::move(body))));
  };
  const Json made = parse(call("POST", "/api/v1/tasks", R"({"name":"Digest","label":"Sales EU"})").body);
  const std::string id = made["id"].get<std::string>();
  const std::string path = "/api/v1/tasks/" + id;
  const Json shown = parse(call_two("GET", path).body);
  ASSERT_EQ(shown["revision"], cloud_.item("task", id).value()["revision"]);

  // The revision is inserted as its JSON text, exactly as it was received. Since it is the present
  // one, this save succeeds and gives the item a new revision.
  auto renamed = call("PUT", path, fmt::format(R"({{"label":"Sales APAC","revision":{}}})", made["revision"].dump()));
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  const Json now = parse(renamed.body)["revision"];
  EXPECT_EQ(now, cloud_.item("task", id).value()["revision"]);
  // Tells the second backend about the change. From here on its own copy no longer gives the
  // conflict away, so only the revision sent by the page can.
  two.state()->cloud_store.apply_remote({Json{{"kind", "task"}, {"item_id", id}}});

  // The copy the page shows, with another field changed: refused, and nothing changes on either desktop.
  auto stale = call_two("PUT", path,
                        fmt::format(R"({{"label":"Sales EU","prompt":"x","revision":{}}})", shown["revision"].dump()));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, kStale);
  // The revision is unchanged since the first desktop's save, so the refused request wrote
  // nothing, not even the prompt that did not clash.
  EXPECT_EQ(cloud_.item("task", id).value()["revision"], now);
  EXPECT_EQ(parse(call("GET", path).body)["label"], "Sales APAC");
  EXPECT_EQ(parse(call_two("GET", path).body)["label"], "Sales APAC");
  // A revision that is not a whole number is refused for its form, with its own wording instead of
  // the conflict message.
  EXPECT_EQ(call_two("PUT", path, R"({"revision":1.5})").body, detail("'revision' must be a whole number or null."));

  // Based on the present copy, or naming no copy at all (an older page, a tool), the save goes through.
  auto again = call_two("PUT", path, fmt::format(R"({{"prompt":"x","revision":{}}})", now.dump()));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(call_two("PUT", path, R"({"prompt":"y"})").status, 200);
  // The first desktop has not heard of the two saves made on the other one. Passing on the event
  // makes the read below show the new prompt.
  desktop_.state()->cloud_store.apply_remote({Json{{"kind", "task"}, {"item_id", id}}});
  EXPECT_EQ(parse(call("GET", path).body)["prompt"], "y");
}

TEST_F(CloudTaskRoutes, CreateStaysLocalWhenTheCloudIsDown) {
  // Has to exist before the request, since it is what collects the log lines checked at the end.
  log::Capture logs;
  cloud_.fail({.status = 503, .times = -1});
  const auto reply = call("POST", "/api/v1/tasks", R"({"name":"Offline"})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(parse(reply.body)["location"], "local");
  // The create falls back to a local row, so the user's task is kept and the reply is still 201.
  EXPECT_EQ(desktop_.count("SELECT 1 FROM config_TASK_CONFIG WHERE TASK_NAME = 'Offline'"), 1);
  const auto failed = logs.named("task_create_cloud_failed");
  ASSERT_EQ(failed.size(), 1u);
  // One line at info level, with the cause in "error", because the request itself succeeded.
  EXPECT_EQ(failed[0].level, log::Level::info);
  EXPECT_FALSE(failed[0].field("error").empty());
}

// With the identity provider silent, the create waits for one refresh (to its 10 s limit), and the cloud
// calls after it answer at once.
TEST_F(CloudTaskRoutes, CreateWaitsForOneRefreshAtMostWhenTheProviderIsSilent) {
  testing::FakeIdp idp;
  // Far longer than the 10 s limit, so the refresh can only end by timing out.
  idp.set_token_delay(120s);
  auto& core = desktop_.state()->account.core();
  // The refresh token is encrypted with this desktop's own key, so the app can open the stored
  // sign-in as if it had written it itself.
  const std::string sealed = desktop_.state()->fernet.encrypt(idp.issue_refresh_token("person-1"));
  ASSERT_TRUE(core.store(idp.stored_sign_in("person-1", sealed)).has_value());
  core.clear_memory();  // no access token: every cloud call needs a refresh

  const auto reply = call("POST", "/api/v1/tasks", R"({"name":"Offline"})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(parse(reply.body)["location"], "local");
  EXPECT_EQ(desktop_.count("SELECT 1 FROM config_TASK_CONFIG WHERE TASK_NAME = 'Offline'"), 1);
  // One request for the whole create. If a later cloud call had tried its own refresh, the count
  // would be higher and the user would wait again.
  EXPECT_EQ(idp.peer().request_count(), 1u);
}

// A cloud item beyond a task's shape (here some 3 MB of weekly days) is left out of every read with one
// log line each time, and the readable tasks around it are not disturbed.
TEST_F(CloudTaskRoutes, ItemsBeyondATasksShapeAreSkipped) {
  // Builds a cloud item whose id and name are the same word, so the rows and log lines below can
  // be told apart by it.
  const auto item = [](std::string id, std::string config) {
    Json data = Json::object();
    data["ID"] = id;
    data["TASK_NAME"] = id;
    data["CONFIG"] = std::move(config);
    return Json{{"kind", "task"}, {"item_id", id}, {"name", id}, {"data", std::move(data)}};
  };
  // A million and one entries, all the same day number, so it is the length of the list and not a
  // value in it that goes beyond the shape.
  std::string days = "[1";
  for (int i = 0; i < 1000000; ++i) days += ",1";
  days += "]";
  cloud_.put_item_as("other-desktop",
                     item("huge", R"({"trigger":{"type":"recurring","repeat":"weekly","time":"09:00","days":)" + days +
                                      R"(},"next_run_at":null})"));
  // One character over the prompt limit of 50000 that the routes apply to requests. An item
  // written elsewhere never passed that check, so it has to be applied on reading too.
  cloud_.put_item_as("other-desktop", item("long", Json{{"prompt", std::string(50001, 'p')}}.dump()));
  cloud_.put_item_as("other-desktop", item("plain", R"({"prompt":"x","trigger":{"type":"manual"}})"));

  log::Capture logs;
  const auto listed = call("GET", "/api/v1/tasks");
  ASSERT_EQ(listed.status, 200) << listed.body.substr(0, 200);
  const Json rows = parse(listed.body)["rows"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], "plain");
  const auto skipped = logs.named("task_item_unreadable");
  // One line for each unreadable item and none for "plain". The capture began after the items were
  // stored and ends its count before the single reads below, which may log again.
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].field("task"), "huge");
  EXPECT_EQ(skipped[1].field("task"), "long");
  // Asking for the item by id hides it in the same way: it answers as if there were no such task.
  EXPECT_EQ(call("GET", "/api/v1/tasks/huge").status, 404);
  EXPECT_EQ(call("GET", "/api/v1/tasks/plain").status, 200);
}

TEST_F(CloudTaskRoutes, DeleteRemovesTheRunsFromTheCloudToo) {
  const std::string id = parse(call("POST", "/api/v1/tasks", R"({"name":"Digest"})").body)["id"].get<std::string>();
  db::Db& db = *desktop_.state()->db;
  std::vector<std::string> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(quorvia::tasks::start_run(db, id, "m", "manual").value()["id"]);
  flush();
  // Makes sure the runs really arrived, as otherwise their absence at the end would prove nothing.
  for (const auto& run : runs) ASSERT_TRUE(cloud_.row("task_runs", run)) << run;

  EXPECT_EQ(call("DELETE", "/api/v1/tasks/" + id).status, 204);
  // The DELETE answers before the cloud has dropped the runs: their keys wait in the outbox until
  // the next flush.
  std::vector<std::string> waiting = rows(db, "SELECT ROW_KEY FROM config_CLOUD_OUTBOX WHERE TBL = 'task_runs'");
  // Neither list has a promised order, so both are sorted before they are compared.
  std::ranges::sort(waiting);
  std::ranges::sort(runs);
  EXPECT_EQ(waiting, runs);
  flush();
  for (const auto& run : runs) EXPECT_FALSE(cloud_.row("task_runs", run)) << run;
  EXPECT_EQ(desktop_.count("SELECT 1 FROM config_TASK_RUNS"), 0);
}

}  // namespace
}  // namespace quorvia::api::tasks
