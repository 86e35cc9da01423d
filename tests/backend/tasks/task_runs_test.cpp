/*
 * Checks how task runs are stored in `config_TASK_RUNS` and read back as JSON, and which changes
 * leave an entry in the outbox table. The fixture supplies a database; a case starts and finishes
 * runs through the functions, or inserts rows by hand to cover stored values the functions
 * wouldn't write. Listing and reading a single run treat messages differently, which the cases pin
 * down. The last case needs no database and checks how a run's final text is picked from its
 * messages.
 */
#include "backend/tasks/task_runs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/store/db.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::tasks {
namespace {

Json parse(std::string_view text) { return json::parse(text).value(); }

class TaskRuns : public testing::DbFixture {
 protected:
  // One line per waiting entry, table name then row key, oldest first.
  std::vector<std::string> outbox() {
    return rows("SELECT TBL || ' ' || ROW_KEY FROM config_CLOUD_OUTBOX ORDER BY rowid");
  }
};

TEST_F(TaskRuns, StartFinishAndReadBack) {
  const Json started = start_run(*db_, "t1", "openai:gpt-4o", "schedule").value();
  const std::string id = started["id"].get<std::string>();
  EXPECT_EQ(id.size(), 32u);
  const std::string at = started["started_at"].get<std::string>();
  // 19 characters is "YYYY-MM-DDTHH:MM:SS", with neither a fraction nor a zone; index 10 is the T.
  ASSERT_EQ(at.size(), 19u);
  EXPECT_EQ(at[10], 'T');
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(json::dump(started), R"({"id":")" + id +
                                     R"(","task_id":"t1","status":"running","trigger":"schedule",)"
                                     R"("agent":null,"model":"openai:gpt-4o","started_at":")" +
                                     at +
                                     R"(","finished_at":null,"output":null,"error":null,"recording":null,)"
                                     R"("messages":[]})");
  EXPECT_EQ(outbox(), std::vector<std::string>{"task_runs " + id});

  const Json turn = parse(R"([{"role":"user","content":"go"},{"role":"assistant","content":"done"}])");
  ASSERT_TRUE(finish_run(*db_, id, kSucceeded, "done", turn, std::nullopt));
  ASSERT_TRUE(set_run_recording(*db_, id, "/tmp/rec one"));
  // The outer value is the result of the query, the inner one the run, which is empty for an
  // unknown id.
  const Json got = get_run(*db_, id).value().value();
  EXPECT_EQ(got["status"], "succeeded");
  EXPECT_EQ(got["output"], "done");
  EXPECT_EQ(got["recording"], "/tmp/rec one");
  EXPECT_EQ(got["messages"], turn);
  EXPECT_TRUE(got["finished_at"].is_string());
  EXPECT_EQ(rows("SELECT MESSAGES FROM config_TASK_RUNS"), std::vector<std::string>{json::dump(turn)});

  // A run listed has no messages; nothing stored becomes NULL.
  ASSERT_TRUE(finish_run(*db_, id, kFailed, std::nullopt, std::nullopt, std::nullopt));
  // Joining text with NULL gives NULL in SQL, so each column is replaced by a word first.
  // Finishing the run a second time overwrote the earlier output and messages with NULL.
  EXPECT_EQ(rows("SELECT COALESCE(OUTPUT, 'NULL') || COALESCE(MESSAGES, 'NULL') || COALESCE(ERROR, 'NULL') "
                 "FROM config_TASK_RUNS"),
            std::vector<std::string>{"NULLNULLNULL"});
  const auto listed = list_runs(*db_, "t1", 10).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0]["messages"].is_null());
  EXPECT_EQ(outbox().size(), 1u);  // one waiting entry per run, however often it changed

  // An unknown run changes nothing and is still marked.
  ASSERT_TRUE(finish_run(*db_, "ghost", kStopped, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(outbox().back(), "task_runs ghost");
}

TEST_F(TaskRuns, StoredRowsReadAsRunJson) {
  // The rows hold what older or damaged data may look like: a missing or empty trigger, messages
  // that aren't JSON or aren't an array, and times with a space where the JSON has a T.
  exec(R"(INSERT INTO config_TASK_RUNS
      (RUN_ID, TASK_ID, STATUS, TRIGGER, MODEL, STARTED_AT, FINISHED_AT, OUTPUT, MESSAGES, ERROR) VALUES
      ('old', 't1', 'failed', NULL, NULL, '2025-01-02 03:04:05', '2025-01-02 03:05:00', NULL, 'not json', 'boom'),
      ('a', 't1', 'succeeded', '', 'm', '2025-01-02 03:04:06', NULL, 'x', '{"role":"user"}', NULL),
      ('b', 't1', 'running', 'manual', 'm', '2025-01-02 03:04:06', NULL, NULL, '[1]', NULL),
      ('other', 't2', 'running', 'manual', 'm', '2025-01-03 00:00:00', NULL, NULL, NULL, NULL))");
  const auto listed = list_runs(*db_, "t1", 10).value();
  std::vector<std::string> order;
  for (const auto& run : listed) order.push_back(run["id"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "old"}));  // same second: newest inserted first
  EXPECT_EQ(json::dump(listed[2]), R"({"id":"old","task_id":"t1","status":"failed","trigger":"manual","agent":null,)"
                                   R"("model":null,"started_at":"2025-01-02T03:04:05",)"
                                   R"("finished_at":"2025-01-02T03:05:00","output":null,"error":"boom",)"
                                   R"("recording":null,"messages":null})");
  EXPECT_EQ(listed[1]["trigger"], "manual");
  EXPECT_EQ(list_runs(*db_, "t1", 1).value().size(), 1u);
  const std::vector<std::string> tasks = {"t1", "none", "t2"};
  std::vector<std::string> newest;
  // One entry comes back per task asked for, in the order asked, with a JSON null where the task
  // has no run.
  const auto found = newest_runs(*db_, tasks).value();
  for (const auto& run : found) {
    newest.push_back(run.is_null() ? std::string("null") : run["id"].get<std::string>());
  }
  EXPECT_EQ(newest, (std::vector<std::string>{"b", "null", "other"}));

  struct Case {
    const char* id;
    const char* messages;
  };
  // Reading one run always yields an array here: broken text, an object and NULL become [], while
  // [1] passes through. The listing above gives null for messages instead.
  for (const auto& c : {Case{"old", "[]"}, Case{"a", "[]"}, Case{"b", "[1]"}, Case{"other", "[]"}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(json::dump(get_run(*db_, c.id).value().value()["messages"]), c.messages);
  }
  // An unknown id is a successful read without a run, not an error.
  EXPECT_FALSE(get_run(*db_, "none").value());

  EXPECT_EQ(run_ids(*db_, RunFilter::task, "t1").value().size(), 3u);
  EXPECT_EQ(run_ids(*db_, RunFilter::status, "running").value(), (std::vector<std::string>{"b", "other"}));
  // The text is compared as a plain task id, so the quote and the OR have no effect on the query.
  EXPECT_TRUE(run_ids(*db_, RunFilter::task, "' OR 1=1 --").value().empty());
}

TEST_F(TaskRuns, InterruptStaleRunsKeepsTheActiveOnes) {
  exec(R"(INSERT INTO config_TASK_RUNS (RUN_ID, TASK_ID, STATUS, STARTED_AT, OUTPUT, RECORDING) VALUES
      ('r1', 't', 'running', '2025-01-01 00:00:00', 'half', '/rec'), ('r2', 't', 'running', '2025-01-01 00:00:01', NULL, NULL),
      ('r3', 't', 'running', '2025-01-01 00:00:02', NULL, NULL), ('done', 't', 'succeeded', '2025-01-01 00:00:03', 'ok', NULL))");
  // "elsewhere" matches no row, and an id without a run must not disturb the result.
  const std::vector<std::string> keep = {"r2", "elsewhere"};
  // Two runs change, r1 and r3: r2 is on the list and 'done' isn't running.
  EXPECT_EQ(interrupt_stale_runs(*db_, keep).value(), 2);
  // An interrupted run gets an error and a finish time but keeps the output and recording it had,
  // as r1 shows. The finished row is untouched, even its missing finish time.
  EXPECT_EQ(
      rows("SELECT RUN_ID || ' ' || STATUS || ' ' || COALESCE(ERROR, '-') || ' ' || COALESCE(OUTPUT, '-') || ' ' "
           "|| COALESCE(RECORDING, '-') || ' ' || (FINISHED_AT IS NOT NULL) FROM config_TASK_RUNS ORDER BY RUN_ID"),
      (std::vector<std::string>{
          "done succeeded - ok - 0",
          "r1 interrupted The app was closed while this run was in progress. half /rec 1",
          "r2 running - - - 0",
          "r3 interrupted The app was closed while this run was in progress. - - 1",
      }));
  // Only the changed runs are marked; r2 and 'done' leave no entry.
  EXPECT_EQ(outbox(), (std::vector<std::string>{"task_runs r1", "task_runs r3"}));

  // An empty list keeps nothing, so the one run still marked as running, r2, is interrupted.
  EXPECT_EQ(interrupt_stale_runs(*db_, {}).value(), 1);
  EXPECT_EQ(rows("SELECT STATUS FROM config_TASK_RUNS WHERE RUN_ID = 'r2'"), std::vector<std::string>{"interrupted"});
}

TEST(TaskRunText, FinalTextIsTheLastAssistantTextWithContent) {
  struct Case {
    const char* messages;
    const char* want;
  };
  // Blank text is skipped when choosing, but the chosen text is returned untrimmed, so " first\n"
  // keeps its space and newline. Content given as a list, messages of other roles and input that
  // isn't an array are passed over; with nothing left the result is empty.
  const Case kCases[] = {
      {R"([{"role":"user","content":"q"},{"role":"assistant","content":" first\n"},{"role":"assistant","content":" \t"}])",
       " first\n"},
      {R"([{"role":"user","content":"q"}])", ""},
      {R"([{"role":"assistant","content":"a"},{"role":"assistant","content":[{"type":"text","text":"b"}]}])", "a"},
      {R"([{"role":"assistant","content":"a"},{"role":"tool","content":"b"}])", "a"},
      {R"([])", ""},
      {R"({"role":"assistant","content":"a"})", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.messages);
    EXPECT_EQ(final_text(parse(c.messages)), c.want);
  }
}

}  // namespace
}  // namespace quorvia::tasks
