/*
 * Runs the assistant's tools against a live app state and pins their exact answers, refusals and
 * side effects. The catalogue tests look at which tools exist and which of them a turn is offered.
 * The other tests send a name and JSON arguments through call() with dependencies borrowed from an
 * app, either a local one or one signed in to a fake cloud, and then read the answer text, the
 * database or the cloud back. Within a test the steps share that app, so later expectations count
 * on the rows that earlier steps stored.
 */
#include "backend/chat/assistant_tools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/chat/tool_runner.hpp"
#include "backend/common/data.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/home/categories.hpp"
#include "backend/home/reminders.hpp"
#include "backend/tasks/task_runs.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/signed_in_app.hpp"
#include "tests/support/build_tree.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::assistant_tools {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLocalNote =
    "Saved on this computer only (Quorvia Cloud could not be reached). Before it can run, the person picks its AI "
    "model on the task's Run tab; they can sync it to Quorvia Cloud from its page.";
constexpr std::string_view kCloudNote =
    "Saved in Quorvia Cloud. Before it can run, the person picks its AI model on the task's Run tab.";

Json parse(std::string_view text) { return json::parse(text).value(); }

std::vector<std::string> names(const std::vector<tools::ToolDef>& defs) {
  std::vector<std::string> out;
  for (const auto& def : defs) out.push_back(def.name);
  return out;
}

// Runs the command through the shell and collects its standard output until fread returns 0; a
// last, shorter chunk is appended by its count n. An empty string comes back if the pipe cannot be
// opened, which then shows as a mismatch with the embedded text.
std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The pointers are borrowed from `state`, which has to outlive the call that uses them. The
// fixtures meet this by blocking until the call is done while they hold the app.
chat::TurnDeps deps_of(State& state) {
  chat::TurnDeps deps;
  deps.db = state.db.get();
  deps.cloud_store = &state.cloud_store;
  deps.usage = &state.usage;
  return deps;
}

// A conversation of `count` plain messages with a react_to_message call `back` messages from the end
// (1 is the newest).
Json with_reaction_at(std::size_t count, std::size_t back) {
  Json messages = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    Json message = Json::object({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", "x"}});
    // The newest message counts as 1, so with 25 messages `back` 20 picks index 5 and `back` 21
    // picks index 4. Index 4 is even and so a user message, which is why the role is set again.
    if (count - i == back) {
      message["role"] = "assistant";
      message["tool_calls"] = Json::array({Json::object({{"id", "c1"}, {"name", "react_to_message"}})});
    }
    messages.push_back(std::move(message));
  }
  return messages;
}

// Ties the embedded catalogue to its generator script byte for byte. A change in the script's
// output has to reach the embedded document too and, if the length moves, the size expected here.
TEST(AssistantCatalog, IsTheGeneratedDocumentParsedOnce) {
  const std::string_view embedded = data::get("assistant_tools.json");
  EXPECT_EQ(embedded.size(), 6242u);
  const std::string generated = command_output(
      fmt::format("/usr/bin/python3 '{}'", (testing::source_dir() / "scripts" / "assistant-catalog").string()));
  EXPECT_EQ(embedded, generated);

  // Concurrent first use: every thread sees the one parsed list.
  std::vector<const tools::ToolDef*> seen(8);
  {
    // Each thread writes its own slot, so `seen` needs no lock. The jthreads join when the vector
    // leaves this block, so the eight results are ready before they are read below.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = find("task_list"); });
  }
  for (const auto* def : seen) EXPECT_EQ(def, &catalog().tools.front());
  EXPECT_EQ(catalog().tools.size(), 9u);
  for (const auto& def : catalog().tools) EXPECT_EQ(def.pack, "assistant") << def.name;
  EXPECT_EQ(find("Task_List"), nullptr);
  EXPECT_EQ(find("task_list")->input_schema.dump(), R"({"type":"object","properties":{}})");
  EXPECT_EQ(chat::pack_of(Json::object(), "reminder_cancel"), "assistant");
}

TEST(AssistantCatalog, ToolsForATurn) {
  const std::vector<std::string> kSeven = {"task_list",       "task_create",   "task_update",    "task_delete",
                                           "reminder_create", "reminder_list", "reminder_cancel"};
  struct Case {
    bool own;
    std::string_view surface;
    Json messages;
    std::size_t count;
  };
  // The third and fourth rows mark the edge of the look-back: a reaction 20 messages from the end
  // takes one tool away (9 to 8), while at 21 it no longer counts. With `own` false at most the
  // two thread tools are left, and a reaction in the newest message brings those down to one.
  const Case kCases[] = {
      {true, "chat", Json::array(), 9},
      {true, "remote", Json(nullptr), 9},
      {true, "chat", with_reaction_at(25, 20), 8},
      {true, "chat", with_reaction_at(25, 21), 9},
      {false, "chat", with_reaction_at(25, 1), 1},
      {false, "remote", Json::array(), 2},
      {false, "task", Json::array(), 0},
      {false, "browser_terminal", Json::array(), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.own, c.surface, c.messages.dump().size()));
    EXPECT_EQ(tools_for(c.own, c.surface, c.messages).size(), c.count);
  }
  EXPECT_EQ(names(tools_for(true, "browser_terminal", Json::array())), kSeven);
  EXPECT_EQ(names(tools_for(false, "remote", Json::array())),
            (std::vector<std::string>{"ask_in_thread", "react_to_message"}));
}

// Opens a local app on a temporary folder for each test, so no tasks, reminders or events carry
// over from another test. `dir_` is declared before `app_` and so is destroyed after it, which
// keeps the folder in place while the app is released.
class AssistantCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = testing::open_local_app(dir_);
    ASSERT_TRUE(app_);
    // Events are kept as compact JSON such as {"Task Created":{"source":"assistant"}}, so one
    // comparison covers name and properties. "App Action" is left out so that it cannot upset the
    // event lists and counts expected below.
    app_->state()->usage.set_tracker([this](std::string_view name, Json props) {
      if (name != "App Action") events_.push_back(json::dump(Json::object({{std::string(name), std::move(props)}})));
    });
  }
  tools::ToolOutput run(std::string name, std::string_view arguments) {
    return runtime::block_on(call(deps_of(*app_->state()), std::move(name), parse(arguments)));
  }
  // The answer of a call that must succeed.
  Json ok_of(std::string name, std::string_view arguments) {
    // EXPECT rather than ASSERT, as ASSERT returns without a value and so does not compile in a
    // function that returns one. After a failure the caller goes on with the parsed text, or with
    // null if it is not JSON.
    auto output = run(std::move(name), arguments);
    EXPECT_FALSE(output.is_error) << output.text;
    return json::parse(output.text).value_or(Json(nullptr));
  }
  db::Db& db() { return *app_->state()->db; }

  testing::TempDir dir_;
  std::shared_ptr<App> app_;
  std::vector<std::string> events_;
};

TEST_F(AssistantCalls, DispatchRefusesUnknownNamesAndArguments) {
  struct Case {
    std::string_view name, arguments, text;
  };
  // Names are matched by exact case, as Task_List shows. An argument the tool does not know is
  // refused just like a missing one, and an array is turned away even when empty, since the
  // arguments have to form an object.
  constexpr Case kCases[] = {
      {"x", "{}", "Unknown tool 'x'."},
      {"Task_List", "{}", "Unknown tool 'Task_List'."},
      {"reminder_list", R"({"x":1})", "Error calling tool 'reminder_list': unexpected argument 'x'."},
      {"task_create", R"({"name":"A"})", "Error calling tool 'task_create': missing required argument 'plan'."},
      {"task_list", "[]", "The tool arguments were not a valid JSON object."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto output = run(std::string(c.name), c.arguments);
    EXPECT_TRUE(output.is_error);
    EXPECT_EQ(output.text, c.text);
    EXPECT_TRUE(output.images.empty());
  }
  const auto empty = run("task_list", "{}");
  EXPECT_FALSE(empty.is_error);
  EXPECT_EQ(empty.text, R"({"tasks":[]})");
  EXPECT_EQ(run("reminder_list", "{}").text, R"({"reminders":[]})");
}

TEST_F(AssistantCalls, TaskCreateSignedOutKeepsTheTaskLocal) {
  const Json answer = ok_of("task_create", R"({"name":"  Digest ","plan":" Sum up the news. "})");
  const Json& created = answer["created"];
  // The id is the one value not known beforehand, so it is taken from the answer and put into the
  // expected text. The rest shows that name and plan are trimmed and that a missing trigger
  // becomes manual with no next run.
  EXPECT_EQ(json::dump(created), fmt::format(R"({{"id":"{}","name":"Digest","plan":"Sum up the news.",)"
                                             R"("trigger":{{"type":"manual"}},"next_run_at":null,"location":"local"}})",
                                             created["id"].get<std::string>()));
  EXPECT_EQ(answer["note"], kLocalNote);
  EXPECT_EQ(events_, (std::vector<std::string>{R"({"Task Created":{"source":"assistant"}})"}));
  const Json order = categories::stored_order(db(), "tasks").value();
  ASSERT_FALSE(order["root"].empty()) << json::dump(order);
  EXPECT_EQ(order["root"].back()["id"], created["id"]);
  EXPECT_EQ(order["root"].back()["k"], "i");

  // Refusals come before anything is written.
  struct Case {
    std::string_view arguments, text;
  };
  // Needs a variable of its own because Case holds string views; a temporary string would be gone
  // before the loop reads it.
  const std::string long_plan = fmt::format(R"({{"name":"Long","plan":"{}"}})", std::string(50001, 'p'));
  // The stored name is Digest, so " Digest" can clash only if it is trimmed before the duplicate
  // check. The last row has an empty text, which means that its refusal is checked but its wording
  // is not.
  const Case kCases[] = {
      {R"({"name":" Digest","plan":"again"})", "A task named 'Digest' already exists. Choose another name."},
      {R"({"name":"   ","plan":"x"})", "A task needs a name."},
      {long_plan, "A plan is at most 50000 characters."},
      {R"({"name":"Soon","plan":"x","trigger":{"type":"once","at":"2001-01-01T10:00"}})", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arguments.substr(0, 40));
    const auto output = run("task_create", c.arguments);
    EXPECT_TRUE(output.is_error);
    if (!c.text.empty()) {
      EXPECT_EQ(output.text, c.text);
    }
  }
  EXPECT_EQ(events_.size(), 1u);
  const Json listed = ok_of("task_list", "{}");
  ASSERT_EQ(listed["tasks"].size(), 1u);
  EXPECT_TRUE(listed["tasks"][0]["last_run"].is_null());
  EXPECT_EQ(json::dump(listed).find(' '), json::dump(listed).find("Sum up") + 3);  // compact: only the plan's blanks

  // A plan of exactly the limit passes.
  EXPECT_FALSE(run("task_create", fmt::format(R"({{"name":"Full","plan":"{}"}})", std::string(50000, 'p'))).is_error);
}

TEST_F(AssistantCalls, TaskUpdateAndDelete) {
  const std::string id = ok_of("task_create", R"({"name":"Digest","plan":"one"})")["created"]["id"];
  ok_of("task_create", R"({"name":"Other","plan":"two"})");

  struct Case {
    std::string arguments, text;
  };
  // The first row also has an empty name, yet the unknown id is what gets reported, so the id is
  // looked up first. In the last row 50000 letters and a blank make 50001 characters and are
  // refused: an update measures the plan before trimming it.
  const Case kRefusals[] = {
      {R"({"task_id":"nope","name":""})", "There is no task 'nope'. Use task_list for the ids."},
      {fmt::format(R"({{"task_id":"{}","name":"Other"}})", id),
       "A task named 'Other' already exists. Choose another name."},
      {fmt::format(R"({{"task_id":"{}","plan":"{} "}})", id, std::string(50000, 'p')),
       "A plan is at most 50000 characters."},
  };
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.arguments.substr(0, 60));
    const auto output = run("task_update", c.arguments);
    EXPECT_TRUE(output.is_error);
    EXPECT_EQ(output.text, c.text);
  }
  const Json kept = ok_of("task_update", fmt::format(R"({{"task_id":"{}","trigger":null}})", id));
  EXPECT_EQ(kept["updated"]["name"], "Digest");
  EXPECT_EQ(kept["updated"]["plan"], "one");
  const Json changed = ok_of("task_update", fmt::format(R"({{"task_id":"{}","plan":"  three ","name":"D2"}})", id));
  EXPECT_EQ(changed["updated"]["plan"], "three");
  EXPECT_EQ(changed["updated"]["name"], "D2");

  // The newest run decides: stopped shows over an older success, running blocks the delete.
  const std::string first = tasks::start_run(db(), id, "m", "manual").value()["id"];
  ASSERT_TRUE(tasks::finish_run(db(), first, "succeeded", std::nullopt, std::nullopt, std::nullopt));
  const std::string second = tasks::start_run(db(), id, "m", "manual").value()["id"];
  ASSERT_TRUE(tasks::finish_run(db(), second, "stopped", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(ok_of("task_list", "{}")["tasks"][0]["last_run"], "stopped");
  ASSERT_TRUE(tasks::start_run(db(), id, "m", "manual"));
  const auto refused = run("task_delete", fmt::format(R"({{"task_id":"{}"}})", id));
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.text, "This task is running. The person can stop it on its Run tab; then it can be deleted.");
  EXPECT_EQ(ok_of("task_list", "{}")["tasks"].size(), 2u);
  EXPECT_EQ(tasks::list_runs(db(), id, 10).value().size(), 3u);

  const std::string other = ok_of("task_list", "{}")["tasks"][1]["id"];
  EXPECT_EQ(run("task_delete", fmt::format(R"({{"task_id":"{}"}})", other)).text, R"({"deleted":"Other"})");
  // A task_id that is not a string is read as an empty id, hence the empty quotes in the answer.
  EXPECT_EQ(run("task_delete", R"({"task_id":5})").text, "There is no task ''. Use task_list for the ids.");
}

TEST_F(AssistantCalls, ThreadAndReminderTools) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string_view name;
    std::string arguments;
    std::string want;  // the answer's text, or the refusal
    bool error;
  };
  // Exactly at the limit. The padded row below has 2004 characters with its blanks and still
  // passes, so here trimming comes before counting; one more letter makes 2001 and is refused.
  const std::string question = std::string(2000, 'q');
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += "🎉";
  // An empty `want` leaves the text unchecked, so "👍!" just has to pass. The smiley row uses the
  // delimiter x because its text holds a closing bracket followed by a quote, which would end a
  // plain raw string early.
  const Case kCases[] = {
      {"react_to_message", R"({"emoji":" 👍 "})",
       R"({"reacted":"👍","note":"Added to the person's message. Now answer as usual."})", false},
      {"react_to_message", R"({"emoji":"👍!"})", "", false},
      {"react_to_message", R"x({"emoji":":-)"})x", "Give one emoji, like 👍 or 🎉.", true},
      {"react_to_message", R"({"emoji":"ok"})", "Give one emoji, like 👍 or 🎉.", true},
      {"react_to_message", R"({"emoji":""})", "Give one emoji, like 👍 or 🎉.", true},
      {"react_to_message", R"({"emoji":"👍 🎉"})", "Give one emoji, like 👍 or 🎉.", true},
      {"react_to_message", fmt::format(R"({{"emoji":"{}"}})", seventeen), "Give one emoji, like 👍 or 🎉.", true},
      {"ask_in_thread", fmt::format(R"({{"question":"  {}  "}})", question),
       R"({"asked":true,"note":"Posted in the thread of the person's message. Their answer will come as a reply there; end your turn now."})",
       false},
      {"ask_in_thread", fmt::format(R"({{"question":"{}q"}})", question), "Ask a question of 1 to 2000 characters.",
       true},
      {"ask_in_thread", R"({"question":" "})", "Ask a question of 1 to 2000 characters.", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{} {}", c.name, c.arguments.substr(0, 40)));
    const auto output = run(std::string(c.name), c.arguments);
    EXPECT_EQ(output.is_error, c.error) << output.text;
    if (!c.want.empty()) {
      EXPECT_EQ(output.text, c.want);
    }
  }

  // reminder_create's time checks, against a fixed now.
  struct When {
    std::string_view arguments, refusal;
  };
  // Both ends of 1 to 525600 pass, and their neighbours 0 and 525601 fail. 5.0 is refused although
  // its value is whole, as the number has to be written as an integer. Null counts as not given,
  // so two nulls get the same refusal as two values.
  constexpr When kWhens[] = {
      {R"({"text":"a","in_minutes":1})", ""},
      {R"({"text":"a","in_minutes":525600})", ""},
      {R"({"text":"a","at":null,"in_minutes":5})", ""},
      {R"({"text":"a","in_minutes":0})", "'in_minutes' is a whole number from 1 to 525600."},
      {R"({"text":"a","in_minutes":525601})", "'in_minutes' is a whole number from 1 to 525600."},
      {R"({"text":"a","in_minutes":5.0})", "'in_minutes' is a whole number from 1 to 525600."},
      {R"({"text":"a","in_minutes":-3})", "'in_minutes' is a whole number from 1 to 525600."},
      {R"({"text":"a","at":"2030-01-07T09:00","in_minutes":5})", "Give either 'at' or 'in_minutes', not both."},
      {R"({"text":"a","at":null,"in_minutes":null})", "Give either 'at' or 'in_minutes', not both."},
      {R"({"text":"a","at":"next week"})", "Give 'at' as this computer's local time: YYYY-MM-DDTHH:MM."},
      {R"({"text":"a","at":"2001-01-01T09:00"})", "That time has already passed. Choose a later one."},
      {R"({"text":"  ","in_minutes":5})", "A reminder needs a text of 1 to 2000 characters."},
  };
  for (const auto& c : kWhens) {
    SCOPED_TRACE(c.arguments);
    // Called directly rather than through call(), so that the test can hand in the clock and the
    // time zone. An accepted row stores a reminder, which adds to the pending count used further
    // down.
    const auto answer = reminder_create(db(), parse(c.arguments), now, "Europe/Berlin");
    if (c.refusal.empty()) {
      EXPECT_TRUE(answer) << answer.error();
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.refusal);
    }
  }
  const auto one_minute = reminder_create(db(), parse(R"({"text":"b","in_minutes":1})"), now, "Europe/Berlin");
  EXPECT_EQ((*one_minute)["reminder"]["due_at"], task_schedule::iso(now + 1min));

  const auto dated =
      reminder_create(db(), parse(R"({"text":" Call Ada ","at":"2030-01-07T09:00"})"), now, "Europe/Berlin");
  ASSERT_TRUE(dated) << dated.error();
  // Berlin is one hour ahead of UTC in January, so 09:00 there is stored as 08:00 with offset
  // +00:00, while due_local keeps the person's own time.
  EXPECT_EQ((*dated)["due_local"], "Monday 2030-01-07 09:00");
  EXPECT_EQ((*dated)["reminder"]["due_at"], "2030-01-07T08:00:00+00:00");
  EXPECT_EQ((*dated)["reminder"]["text"], "Call Ada");
  EXPECT_EQ((*dated)["note"], "Posted in the person's Chat on Home when due, while Quorvia is open.");

  // The 201st reminder still to come is refused, after the time checks.
  while (reminders::pending_count(db()).value() < kMaxPending) ASSERT_TRUE(reminders::create(db(), "r", now + 1h));
  // Five reminders were stored above (three accepted rows, the one-minute one and the dated one),
  // so the loop had to add 195 to reach 200.
  const auto full = reminder_create(db(), parse(R"({"text":"c","in_minutes":5})"), now);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "There are already 200 reminders to come. Cancel some first.");
  EXPECT_EQ(reminder_create(db(), parse(R"({"text":"c","in_minutes":0})"), now).error(),
            "'in_minutes' is a whole number from 1 to 525600.");

  const std::string id = (*dated)["reminder"]["id"];
  EXPECT_EQ(run("reminder_cancel", fmt::format(R"({{"reminder_id":"{}"}})", id)).text,
            fmt::format(R"({{"cancelled":"{}"}})", id));
  const auto again = run("reminder_cancel", fmt::format(R"({{"reminder_id":"{}"}})", id));
  EXPECT_TRUE(again.is_error);
  EXPECT_EQ(again.text, fmt::format("There is no reminder '{}' still to come. Use reminder_list for the ids.", id));
  EXPECT_EQ(ok_of("reminder_list", "{}")["reminders"].size(), static_cast<std::size_t>(kMaxPending - 1));
}

// Pairs a fake cloud with an app signed in to it. `cloud_` has to be declared first: `desktop_` is
// built from it, and members are destroyed in reverse order, so the cloud is still there while the
// app shuts down.
class CloudAssistantCalls : public ::testing::Test {
 protected:
  tools::ToolOutput run(std::string name, std::string_view arguments) {
    return runtime::block_on(call(deps_of(*desktop_.state()), std::move(name), parse(arguments)));
  }

  testing::FakeCloud cloud_;
  testing::SignedInApp desktop_{cloud_};
};

TEST_F(CloudAssistantCalls, TaskCreateSignedInGoesToTheCloud) {
  const auto output = run("task_create", R"({"name":"Digest","plan":"x"})");
  ASSERT_FALSE(output.is_error) << output.text;
  const Json answer = parse(output.text);
  EXPECT_EQ(answer["created"]["location"], "cloud");
  EXPECT_EQ(answer["note"], kCloudNote);
  EXPECT_TRUE(cloud_.item("task", answer["created"]["id"].get<std::string>()));
  EXPECT_EQ(desktop_.count("SELECT 1 FROM config_TASK_CONFIG"), 0);

  const auto taken = run("task_create", R"({"name":"Digest","plan":"y"})");
  EXPECT_TRUE(taken.is_error);
  EXPECT_EQ(taken.text, "A task named 'Digest' already exists. Choose another name.");
}

TEST_F(CloudAssistantCalls, TaskCreateStaysLocalWhenTheCloudIsUnreachable) {
  log::Capture logs;
  cloud_.fail({.drop = true, .times = -1});
  const auto output = run("task_create", R"({"name":"Offline","plan":"x"})");
  // Cleared before the assertions, because a failing ASSERT returns at once and would leave the
  // fault in force for the teardown.
  cloud_.clear_faults();
  ASSERT_FALSE(output.is_error) << output.text;
  const Json answer = parse(output.text);
  EXPECT_EQ(answer["created"]["location"], "local");
  EXPECT_EQ(answer["note"], kLocalNote);
  EXPECT_EQ(logs.named("task_create_cloud_failed").size(), 1u);
}

}  // namespace
}  // namespace quorvia::assistant_tools
