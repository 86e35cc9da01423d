/*
 * Points a usage sink at an in-memory recorder and compares the lines it collects with exact text.
 * The early tests cover the sink itself, with and without a tracker and with several threads
 * raising at once. The next ones cover the functions that turn a surface, pack or tool into a
 * label or a set of properties. The last ones hand whole config objects to the code that lists
 * granted tools and reports the difference between two configs. Since JSON is compared as dumped
 * text, the order of keys and of events counts too.
 */
#include "backend/core/usage.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "backend/common/json.hpp"
#include "backend/databases/postgres_tools.hpp"
#include "backend/skills/skills.hpp"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A tracker that records "Name {props}" lines.
struct Recorder {
  // Guards `events`, because the tracker may be called from several threads at once. The tests
  // read `events` without the lock, so they may do so only when no thread is still raising.
  std::mutex mutex;
  std::vector<std::string> events;
  // The returned callable holds a pointer to this recorder, so the recorder must outlive the last
  // event the sink raises through it.
  usage::Tracker tracker() {
    return [this](std::string_view name, Json props) {
      std::lock_guard lock(mutex);
      events.push_back(std::string(name) + " " + json::dump(props));
    };
  }
};

// Dereferences the parse result unchecked, so `text` must be valid JSON; use it only for literals
// written in the tests.
Json usage_json(std::string_view text) { return *json::parse(text); }

TEST(Usage, DropsEventsUntilATrackerIsSet) {
  usage::Usage sink;
  Recorder recorder;
  // Raised before a tracker exists, this event is lost rather than queued: setting the tracker
  // afterwards does not replay it, and only "Later" arrives.
  sink.track("Early", Json::object());
  sink.set_tracker(recorder.tracker());
  sink.track("Later", usage_json(R"({"a":1})"));
  EXPECT_EQ(recorder.events, std::vector<std::string>{R"(Later {"a":1})"});

  // A null tracker puts the sink back into its dropping state, so the count stays at 1.
  sink.set_tracker(nullptr);
  sink.track("Dropped", Json::object());
  EXPECT_EQ(recorder.events.size(), 1u);
}

TEST(Usage, ManyThreadsRaiseWhileTheTrackerIsReplaced) {
  usage::Usage sink;
  Recorder first, second;
  sink.set_tracker(first.tracker());
  std::vector<std::thread> threads;
  // Four threads raise 500 events each, 2000 in all. The tracker is swapped while they may be
  // running, so how many each recorder gets varies from run to run and only the sum can be
  // checked.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&sink] {
      for (int i = 0; i < 500; ++i) sink.track("Tick", Json::object());
    });
  }
  sink.set_tracker(second.tracker());
  // The joins must come before the sizes are read, since that read takes no lock.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(first.events.size() + second.events.size(), 2000u);
}

TEST(Usage, LabelsAndSurfaces) {
  // Surfaces match exactly: a capital letter ("Chat") or a trailing blank ("remote ") is enough to
  // miss.
  for (std::string_view surface : {"task", "Chat", "remote ", ""}) EXPECT_FALSE(usage::has_threads(surface)) << surface;
  EXPECT_TRUE(usage::has_threads("chat"));
  EXPECT_TRUE(usage::has_threads("remote"));

  for (std::string_view pack : {"Browser", "web", "mcp", ""}) EXPECT_EQ(usage::pack_label(pack), "Unknown") << pack;
  EXPECT_EQ(usage::pack_label("assistant"), "Tasks and Reminders");
  EXPECT_EQ(usage::pack_label("sqlite"), "Local Database");

  // For local and container programs the given name is replaced by a fixed word, which keeps names
  // like "my_backup_script" out of the events. A Docker tool keeps its own name.
  EXPECT_EQ(usage::tool_label("local", "my_backup_script"), "local_program");
  EXPECT_EQ(usage::tool_label("container", "x"), "container_program");
  EXPECT_EQ(usage::tool_label("", "read_file"), "unknown");
  EXPECT_EQ(usage::tool_label("docker", "docker_ps"), "docker_ps");
}

TEST(Usage, ToolProps) {
  struct Case {
    std::string_view source, want_source, want_via;
  };
  // The "via" value follows from the exact source: "mcp" and "mcp_local" give "mcp". The
  // "mcp_localhost" row guards against a prefix match, which would wrongly count it as MCP too.
  const Case kCases[] = {
      {"", "unknown", "app"},
      {"chat", "chat", "app"},
      {"mcp", "mcp", "mcp"},
      {"mcp_local", "mcp_local", "mcp"},
      {"mcp_localhost", "mcp_localhost", "app"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source);
    const Json props = usage::tool_props("folder", "read_file", c.source, true, Clock::now());
    EXPECT_EQ(props["source"], c.want_source);
    EXPECT_EQ(props["via"], c.want_via);
  }
  // The start lies 1500 ms in the past, so the duration can't be below 1500. The upper bound adds
  // a minute (1500 + 60000) to allow for a slow machine.
  const Json props = usage::tool_props("local", "secret_name", "chat", false, Clock::now() - 1500ms);
  const auto ms = props["duration_ms"].get<std::uint64_t>();
  EXPECT_TRUE(props["duration_ms"].is_number_unsigned());
  EXPECT_GE(ms, 1500u);
  EXPECT_LT(ms, 61500u);
  // The duration differs on each run, so it is taken out before the remaining properties are
  // compared as exact text.
  Json without_duration = props;
  without_duration.erase("duration_ms");
  EXPECT_EQ(json::dump(without_duration),
            R"({"tool_type":"Local Program","tool":"local_program","source":"chat","via":"app","is_error":false})");
  // A start one hour ahead gives a negative span. The property is unsigned, so it has to be held
  // at 0 instead of wrapping to a huge number.
  EXPECT_EQ(usage::tool_props("x", "y", "", false, Clock::now() + 1h)["duration_ms"], 0u);
}

TEST(Usage, McpEvents) {
  usage::Usage sink;
  Recorder recorder;
  sink.set_tracker(recorder.tracker());
  // 70 letters, of which the expected name keeps the 50 a's and 10 b's, so the limit is 60. Blanks
  // must be trimmed before the cut: cutting first would spend two places on the leading spaces and
  // leave 58 letters.
  const std::string name70 = std::string(50, 'a') + std::string(10, 'b') + std::string(10, 'c');
  usage::mcp_connected(sink, "  " + name70 + "\t ", {.builtin = true, .forwarded = false});
  // U+3000 is the ideographic space, so trimming must cover more than ASCII blanks and still leave
  // the Cyrillic letters whole.
  usage::mcp_connected(sink, "\u3000Клиент\u3000", {.builtin = false, .forwarded = true});
  // The future start pins duration_ms to 0, which lets the whole line be compared. No source is
  // passed in; the call itself supplies "mcp_local".
  usage::mcp_tool_called(sink, "local", "backup", false, Clock::now() + 1h, {.builtin = false, .forwarded = true});
  ASSERT_EQ(recorder.events.size(), 3u);
  EXPECT_EQ(recorder.events[0], R"(MCP Connected {"agent_type":"quorvia","forwarded":false,"client":")" +
                                    std::string(50, 'a') + std::string(10, 'b') + R"("})");
  EXPECT_EQ(recorder.events[1], R"(MCP Connected {"agent_type":"own","forwarded":true,"client":"Клиент"})");
  EXPECT_EQ(recorder.events[2],
            R"(Tool Called {"tool_type":"Local Program","tool":"local_program","source":"mcp_local","via":"mcp",)"
            R"("is_error":false,"duration_ms":0,"agent_type":"own","forwarded":true})");
}

TEST(Usage, ToolsOfListsEveryGrantInOrder) {
  // Good and malformed entries are mixed on purpose. The skills "Bad" and 3, the database with
  // port 0 and the `local_programs` object yield nothing, while the folder "nope" and the website
  // address 7 still yield an entry with nothing after the colon. The keys also stand in a
  // different order from the expected list, to show that the output order does not follow the
  // config.
  const Json config = usage_json(R"({
    "websites": [{"address": "  https://example.com \t"}, {"address": 7}],
    "browser_devtools": true,
    "skills": ["notes", "Bad", 3, "x-y_z"],
    "postgres_databases": [
      {"name": "sales", "host": "db", "database": "d", "user": "u"},
      {"name": "other", "host": "db", "database": "d", "user": "u", "port": 0},
      {"name": "hr", "host": "db", "database": "d", "user": "u"}],
    "folders": [{"path": "/docs"}, "nope"],
    "container_programs": [{"name": "conv"}],
    "local_programs": {"name": "not a list"},
    "docker_changes": true,
    "docker_access": true,
    "sqlite_database": "",
    "gmail_accounts": [{"address": "me@example.com"}]
  })");
  usage::Usage sink;
  // The PostgreSQL and skill entries come from these two functions, so a sink has to be given them
  // before `tools_of` is called.
  sink.add_grants(postgres_tools::usage_grants);
  sink.add_grants(skills::usage_grants);
  std::vector<std::string> got;
  // Key and label are joined into one string, so a single comparison covers both along with the
  // order.
  for (const auto& tool : sink.tools_of(config)) got.push_back(tool.key + " = " + std::string(tool.label));
  const std::vector<std::string> want = {
      "browser = Browser",
      "devtools = Browser Devtools",
      "sqlite = Local Database",
      "docker = Docker",
      "docker_changes = Docker Changes",
      "container:conv = Container Program",
      "folder:/docs = Local Folder",
      "folder: = Local Folder",
      "postgres:sales = PostgreSQL",
      "postgres:hr = PostgreSQL",
      "skill:notes = Skill",
      "skill:x-y_z = Skill",
      "gmail:me@example.com = Gmail",
      "website:https://example.com = Website",
      "website: = Website",
  };
  EXPECT_EQ(got, want);

  // Browser off takes devtools with it; anything but false leaves it on; any JSON input is accepted.
  EXPECT_TRUE(sink.tools_of(usage_json(R"({"browser_access": false, "browser_devtools": true})")).empty());
  // The one entry is the browser, since "no" is not false. `docker_changes` adds nothing while
  // `docker_access` is absent.
  EXPECT_EQ(sink.tools_of(usage_json(R"({"browser_access": "no", "docker_changes": true})")).size(), 1u);
  EXPECT_EQ(sink.tools_of(usage_json("[1,2]")).size(), 1u);
}

TEST(Usage, ToolsChanged) {
  struct Case {
    std::string_view name, before, after;
    std::vector<std::string> want;
  };
  // Tools are compared by key but reported by label. Renaming program "a" to "b" therefore gives
  // an addition and a removal with identical text, additions first. The first case also shows that
  // the browser counts as granted in an empty config: it is not reported as added.
  const Case kCases[] = {
      {"docker gained",
       "{}",
       R"({"docker_access":true,"docker_changes":true})",
       {R"(Tool Added {"tool_type":"Docker"})", R"(Tool Added {"tool_type":"Docker Changes"})"}},
      {"browser dropped",
       R"({"browser_devtools":true})",
       R"({"browser_access":false,"browser_devtools":true})",
       {R"(Tool Removed {"tool_type":"Browser"})", R"(Tool Removed {"tool_type":"Browser Devtools"})"}},
      {"program renamed",
       R"({"local_programs":[{"name":"a"}]})",
       R"({"local_programs":[{"name":"b"}]})",
       {R"(Tool Added {"tool_type":"Local Program"})", R"(Tool Removed {"tool_type":"Local Program"})"}},
      {"nothing changed", R"({"folders":[{"path":"/x"}]})", R"({"folders":[{"path":"/x"}],"other":1})", {}},
      {"skill swapped",
       R"({"skills":["notes"]})",
       R"({"skills":["plans"]})",
       {R"(Tool Added {"tool_type":"Skill"})", R"(Tool Removed {"tool_type":"Skill"})"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own sink and recorder, so no events carry over from the case before.
    usage::Usage sink;
    sink.add_grants(skills::usage_grants);
    Recorder recorder;
    sink.set_tracker(recorder.tracker());
    usage::tools_changed(sink, usage_json(c.before), usage_json(c.after));
    EXPECT_EQ(recorder.events, c.want);
  }
}

TEST(Usage, McpSettingsChanged) {
  struct Case {
    std::string_view name, before, after;
    std::vector<std::string> want;
  };
  // Only a real true switches a setting on: "yes" counts as off before, and 1 counts as off after.
  // Sign-in works the other way round, as an absent value means on, so absent to true is silent
  // and false to absent reports it turned on. A port given as text ("9000") counts as the default,
  // as 8790 does. When several things change, the on event comes first, then forwarding, then
  // sign-in.
  const Case kCases[] = {
      {"port only", R"({"mcp_local_port":8790})", R"({"mcp_local_port":9000})", {}},
      {"on with port 9000",
       "{}",
       R"({"mcp_local_enabled":true,"mcp_local_port":9000})",
       {R"(MCP Turned On {"forwarded":false,"default_port":false,"sign_in":true})"}},
      {"on with defaults",
       R"({"mcp_local_enabled":"yes"})",
       R"({"mcp_local_enabled":true,"mcp_local_port":"9000"})",
       {R"(MCP Turned On {"forwarded":false,"default_port":true,"sign_in":true})"}},
      {"on, forwarded, no sign-in",
       "{}",
       R"({"mcp_local_enabled":true,"mcp_local_port":8790,"mcp_local_forward":"https://f","mcp_local_auth":false})",
       {R"(MCP Turned On {"forwarded":true,"default_port":true,"sign_in":false})", R"(MCP Forwarding Set {})",
        R"(MCP Sign-in Turned Off {})"}},
      {"off", R"({"mcp_local_enabled":true})", R"({"mcp_local_enabled":false})", {R"(MCP Turned Off {})"}},
      {"auth absent to true", "{}", R"({"mcp_local_auth":true})", {}},
      {"auth false to absent", R"({"mcp_local_auth":false})", "{}", {R"(MCP Sign-in Turned On {})"}},
      {"forward changed",
       R"({"mcp_local_forward":"https://a"})",
       R"({"mcp_local_forward":"https://b"})",
       {R"(MCP Forwarding Set {})"}},
      {"forward cleared",
       R"({"mcp_local_forward":"https://a"})",
       R"({"mcp_local_forward":""})",
       {R"(MCP Forwarding Cleared {})"}},
      {"forward not text", R"({"mcp_local_forward":""})", R"({"mcp_local_forward":5})", {}},
      {"relay", R"({"mcp_relay_enabled":true})", R"({"mcp_relay_enabled":1})", {R"(MCP Cloud Turned Off {})"}},
      {"not objects", "[]", "null", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    usage::Usage sink;
    Recorder recorder;
    sink.set_tracker(recorder.tracker());
    usage::mcp_settings_changed(sink, usage_json(c.before), usage_json(c.after));
    EXPECT_EQ(recorder.events, c.want);
  }
}

}  // namespace
}  // namespace quorvia
