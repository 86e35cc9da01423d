/*
 * Checks how a task's settings pass between JSON and storage. config_blob turns the given fields,
 * a trigger and a next run time into the stored text, and map_task turns a stored row back into a
 * full task, with defaults for what it lacks. Further tests cover which items are refused as
 * unreadable and how a database error becomes a task error. Blobs and mapped tasks are compared as
 * dumped text, so the order of members counts as much as their values.
 */
#include "backend/tasks/tasks.hpp"

#include <gtest/gtest.h>

#include "backend/common/json.hpp"

namespace quorvia::tasks {
namespace {

Json task_json(std::string_view text) { return json::parse(text).value(); }

// Repeats the piece count times, so the count is in pieces and not in bytes: 50000 of a two-byte
// character gives 100000 bytes.
std::string text_of(std::size_t count, std::string_view piece) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(TaskConfig, BlobKeepsOnlyGivenFieldsInOrder) {
  struct Case {
    const char* fields;
    const char* trigger;
    const char* next;
    const char* want;
  };
  // In the first case the null label, the empty prompt, the {} description and the unknown "extra"
  // are dropped, while false, [] and 0 in the browser fields are kept. chat_model comes first in
  // the input but after the browser fields in the blob, so the order is the blob's own. A trigger
  // that is not an object, here "daily" or null, is stored as manual, and next_run_at is written
  // even when null.
  const Case kCases[] = {
      {R"({"chat_model":"m","label":null,"prompt":"","browser_access":false,"description":{},"browser":[],)"
       R"("browser_devtools":0,"extra":"x"})",
       R"({"type":"manual"})", "null",
       R"({"browser_access":false,"browser":[],"browser_devtools":0,"chat_model":"m","trigger":{"type":"manual"},)"
       R"("next_run_at":null})"},
      {R"({"prompt":"p","description":"d","label":"l"})", R"("daily")", R"("2030-01-01T00:00:00+00:00")",
       R"({"prompt":"p","description":"d","label":"l","trigger":{"type":"manual"},)"
       R"("next_run_at":"2030-01-01T00:00:00+00:00"})"},
      {"{}", "null", "null", R"({"trigger":{"type":"manual"},"next_run_at":null})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fields);
    EXPECT_EQ(config_blob(task_json(c.fields), task_json(c.trigger), task_json(c.next)), c.want);
  }
}

TEST(TaskConfig, MapTaskTakesDefaultsForWhatIsMissing) {
  struct Case {
    const char* row;
    const char* want;
  };
  // A member of the wrong type counts as missing: browser_access 0 becomes true, browser_devtools
  // 1 becomes false, next_run_at 5 becomes null and ID 7 becomes "". CONFIG may be JSON text or an
  // object already. Text that does not parse gives the defaults but leaves the name from TASK_NAME
  // in place, and a null row still yields a complete task.
  const Case kCases[] = {
      {R"({"ID":"t1","TASK_NAME":"N","CONFIG":"{\"prompt\":\"p\",\"browser_access\":0,\"browser_devtools\":1,)"
       R"(\"trigger\":{\"type\":\"once\",\"at\":\"x\"},\"next_run_at\":5,\"schedule_pending\":true}",)"
       R"("CREATOR":"c","CREATED_AT":"2025-01-01 00:00:00","UPDATED_AT":null})",
       R"({"id":"t1","name":"N","prompt":"p","label":"","browser_access":true,"browser":"","browser_devtools":false,)"
       R"("chat_model":"","description":"","trigger":{"type":"once","at":"x"},"next_run_at":null,)"
       R"("schedule_pending":true,"creator":"c","created_at":"2025-01-01 00:00:00","updated_at":null,)"
       R"("location":"local"})"},
      {R"({"ID":7,"TASK_NAME":"N","CONFIG":"not json"})",
       R"({"id":"","name":"N","prompt":"","label":"","browser_access":true,"browser":"","browser_devtools":false,)"
       R"("chat_model":"","description":"","trigger":{"type":"manual"},"next_run_at":null,"schedule_pending":false,)"
       R"("creator":null,"created_at":null,"updated_at":null,"location":"local"})"},
      {R"({"CONFIG":{"browser_access":false,"trigger":"daily","label":"L"}})",
       R"({"id":"","name":"","prompt":"","label":"L","browser_access":false,"browser":"","browser_devtools":false,)"
       R"("chat_model":"","description":"","trigger":{"type":"manual"},"next_run_at":null,"schedule_pending":false,)"
       R"("creator":null,"created_at":null,"updated_at":null,"location":"local"})"},
      {"null",
       R"({"id":"","name":"","prompt":"","label":"","browser_access":true,"browser":"","browser_devtools":false,)"
       R"("chat_model":"","description":"","trigger":{"type":"manual"},"next_run_at":null,"schedule_pending":false,)"
       R"("creator":null,"created_at":null,"updated_at":null,"location":"local"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(json::dump(map_task(task_json(c.row), kLocal)), c.want);
  }
  // The location comes from the second argument, not from the row. as_agent_config then keeps five
  // of the mapped members, with the defaults already filled in, and leaves out prompt, trigger and
  // the rest.
  const Json task = map_task(task_json(R"({"CONFIG":"{\"label\":\"L\",\"chat_model\":\"openai:gpt-4o\"}"})"), kCloud);
  EXPECT_EQ(task["location"], "cloud");
  EXPECT_EQ(
      json::dump(as_agent_config(task)),
      R"({"label":"L","browser_access":true,"browser":"","browser_devtools":false,"chat_model":"openai:gpt-4o"})");
}

TEST(TaskConfig, ItemsAreReadOnlyWithinTheirShapesLimits) {
  const auto item = [](Json data) { return Json{{"kind", "task"}, {"item_id", "t"}, {"data", std::move(data)}}; };
  // CONFIG goes in as dumped text, the way a row stores it, so the limits are tested on what is
  // parsed out of that text.
  const auto with_config = [&](Json config) { return item(Json{{"ID", "t"}, {"CONFIG", json::dump(config)}}); };
  const auto weekly = [&](Json days) {
    return with_config(Json{
        {"trigger", Json{{"type", "recurring"}, {"repeat", "weekly"}, {"time", "09:00"}, {"days", std::move(days)}}}});
  };
  struct Case {
    std::string what;
    Json item;
    bool readable;
  };
  // The prompt limit counts characters: 50000 two-byte characters pass at 100000 bytes, while
  // 50001 one-byte ones fail. The weekly trigger has four members and passes, while the one with
  // five is refused. In the oversized CONFIG, "extra" is no task field, so the refusal has to come
  // from the length of the whole text, which is kMaxConfigBytes plus 12 bytes of JSON around it.
  const std::vector<Case> cases = {
      {"no data", Json{{"kind", "task"}}, true},
      {"a whole week", weekly(Json::array({1, 2, 3, 4, 5, 6, 7})), true},
      {"a day twice", weekly(Json::array({1, 1})), false},
      {"eight days", weekly(Json::array({1, 2, 3, 4, 5, 6, 7, 8})), false},
      {"a day that is an array", weekly(Json::array({Json::array({1})})), false},
      {"prompt at its limit in characters", with_config(Json{{"prompt", text_of(50000, "\u00e9")}}), true},
      {"prompt past its limit", with_config(Json{{"prompt", std::string(50001, 'x')}}), false},
      {"label past its limit", with_config(Json{{"label", std::string(201, 'x')}}), false},
      {"a long trigger text", with_config(Json{{"trigger", Json{{"type", std::string(65, 't')}}}}), false},
      {"a trigger of many members",
       with_config(Json{{"trigger", Json{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}}}}), false},
      {"a trigger holding an object", with_config(Json{{"trigger", Json{{"at", Json::object()}}}}), false},
      {"a CONFIG text larger than any task's",
       item(Json{{"CONFIG", R"({"extra":")" + std::string(kMaxConfigBytes, 'x') + R"("})"}}), false},
      {"a name past its limit", item(Json{{"TASK_NAME", std::string(201, 'n')}}), false},
      {"a creator that is not text", item(Json{{"CREATOR", Json::array({1})}}), false},
      {"a long time stamp", item(Json{{"UPDATED_AT", std::string(65, '1')}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // unreadable returns a value when it refuses the item and nothing when the item can be read,
    // hence the negation.
    EXPECT_EQ(!unreadable(c.item).has_value(), c.readable);
  }
}

TEST(TaskConfig, AUniqueViolationIsTheNameBeingTaken) {
  // The database error does not carry the task's name as a separate value, so named adds it after
  // from has picked the code.
  const TaskError taken =
      named(TaskError::from(db::DbError{2067, "UNIQUE constraint failed: config_TASK_CONFIG.TASK_NAME"}), "Digest");
  EXPECT_EQ(taken.code, TaskErrorCode::name_taken);
  EXPECT_EQ(taken.name, "Digest");
  const TaskError other = named(TaskError::from(db::DbError{10, "disk I/O error"}), "Digest");
  EXPECT_EQ(other.code, TaskErrorCode::storage);
  // std::get throws if the cause holds another alternative, so this also checks that the original
  // database error is kept inside the task error.
  EXPECT_EQ(std::get<db::DbError>(other.cause).message, "disk I/O error");
  // A trigger's refusal is a storage failure, whatever its words.
  const TaskError refused = TaskError::from(db::DbError{1811, "every name must be unique"});
  EXPECT_EQ(refused.code, TaskErrorCode::storage);
}

}  // namespace
}  // namespace quorvia::tasks
