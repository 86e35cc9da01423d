/*
 * Checks the single usage event that a TurnReport sends about a model turn. The event goes out
 * when the report is destroyed, so the tests keep the report in an inner block and look at the
 * results after it closes. Sink stands on the receiving side and records events and steps in
 * order. The expected events are compared as JSON text, which also fixes the order of their keys.
 */
#include "backend/chat/turn_report.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/providers/provider_errors.hpp"

namespace quorvia::chat {
namespace {

// A usage sink whose tracker keeps every event, and the steps of the report in the order they happen.
struct Sink {
  std::shared_ptr<usage::Usage> usage = std::make_shared<usage::Usage>();
  std::vector<std::string> steps;
  std::vector<Json> events;
  Sink() {
    // The tracker holds a pointer to this Sink, so the object must stay in place, neither copied
    // nor moved, while the usage object can still call it.
    usage->set_tracker([this](std::string_view name, Json props) {
      steps.push_back(std::string(name));
      events.push_back(std::move(props));
    });
  }
  // Returned by pointer so that the caller's block decides when the report is destroyed, and with
  // that when the event is sent.
  std::unique_ptr<TurnReport> report(std::string source = "chat") {
    return std::make_unique<TurnReport>(usage, std::move(source), "anthropic", "m1", false);
  }
};

// The event without its duration, which depends on the clock.
std::string without_duration(Json event) {
  // Takes the event by value, so erasing the duration leaves the recorded one untouched.
  EXPECT_TRUE(event["duration_ms"].is_number_integer());
  event.erase("duration_ms");
  return json::dump(event);
}

TurnResult result(std::optional<std::string_view> stopped, std::uint64_t trimmed) {
  TurnResult r;
  r.stopped = stopped;
  r.trimmed = trimmed;
  return r;
}

TEST(TurnReport, SendsOneModelTurnEventWithItsEnd) {
  struct Case {
    const char* what;
    std::optional<TurnOutcome> outcome;  // none: the turn was stopped before it ended
    const char* want;
  };
  // The fields depend on the outcome. "trimmed" is written when it is not zero, so the first case
  // lacks it and the second has 2. "status" and "context_full" appear only for failures, and a
  // failure without an HTTP status writes null.
  const Case cases[] = {
      {"completed", result(std::nullopt, 0),
       R"({"source":"chat","provider":"anthropic","model":"m1","relayed":false,"outcome":"completed","rounds":1,"tool_calls":2,"tool_errors":1})"},
      {"round limit, trimmed", result(kToolLimit, 2),
       R"({"source":"chat","provider":"anthropic","model":"m1","relayed":false,"outcome":"tool_limit","rounds":1,"tool_calls":2,"tool_errors":1,"trimmed":2})"},
      {"refused key",
       std::unexpected(ProviderError{ProviderErrorCode::key_rejected, "Anthropic refused the key.", 401}),
       R"({"source":"chat","provider":"anthropic","model":"m1","relayed":false,"outcome":"failed","rounds":1,"tool_calls":2,"tool_errors":1,"status":401,"context_full":false})"},
      {"unreachable",
       std::unexpected(
           ProviderError{ProviderErrorCode::unreachable, "Could not reach Anthropic: ConnectError.", std::nullopt}),
       R"({"source":"chat","provider":"anthropic","model":"m1","relayed":false,"outcome":"failed","rounds":1,"tool_calls":2,"tool_errors":1,"status":null,"context_full":false})"},
      {"context full",
       std::unexpected(ProviderError{ProviderErrorCode::context_full, providers::context_full("m1"), 400}),
       R"({"source":"chat","provider":"anthropic","model":"m1","relayed":false,"outcome":"failed","rounds":1,"tool_calls":2,"tool_errors":1,"status":400,"context_full":true})"},
      {"another model's context",
       std::unexpected(ProviderError{ProviderErrorCode::relayed, providers::context_full("m2"), 400}),
       R"({"source":"chat","provider":"anthropic","model":"m1","relayed":false,"outcome":"failed","rounds":1,"tool_calls":2,"tool_errors":1,"status":400,"context_full":false})"},
      // Only the code counts, never the sentence.
      {"the sentence without its code",
       std::unexpected(ProviderError{ProviderErrorCode::relayed, providers::context_full("m1"), 400}),
       R"({"source":"chat","provider":"anthropic","model":"m1","relayed":false,"outcome":"failed","rounds":1,"tool_calls":2,"tool_errors":1,"status":400,"context_full":false})"},
      {"stopped", std::nullopt,
       R"({"source":"chat","provider":"anthropic","model":"m1","relayed":false,"outcome":"stopped","rounds":1,"tool_calls":2,"tool_errors":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sink sink;
    {
      auto report = sink.report();
      report->counts.rounds = 1;
      report->counts.tool_calls = 2;
      report->counts.tool_errors = 1;
      // Without this call the report keeps the outcome "stopped", which is how a turn that was cut
      // off is told from one that ended.
      if (c.outcome) report->ended(*c.outcome);
      EXPECT_TRUE(sink.events.empty()) << "nothing is sent before the report goes";
    }
    // Stops here if no event came, because the lines below index the first one.
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.steps[0], "Model Turn");
    EXPECT_EQ(without_duration(sink.events[0]), c.want);
  }
}

TEST(TurnReport, FinishesTheRecordingOnceBeforeTheEvent) {
  Sink sink;
  {
    // An empty source is written as "unknown" in the event.
    auto report = sink.report("");
    // Set after construction and still sent, since the event is put together only when the report
    // goes.
    report->relayed = true;
    // Writes into the same list as the tracker, so the comparison below proves both the order and
    // that it ran once. The sink is captured by reference and must outlive the report.
    report->recording = [&sink] { sink.steps.push_back("finish recording"); };
  }
  EXPECT_EQ(sink.steps, (std::vector<std::string>{"finish recording", "Model Turn"}));
  EXPECT_EQ(
      without_duration(sink.events[0]),
      R"({"source":"unknown","provider":"anthropic","model":"m1","relayed":true,"outcome":"stopped","rounds":0,"tool_calls":0,"tool_errors":0})");
}

TEST(TurnReport, MeasuresTheTurnInWholeMilliseconds) {
  Sink sink;
  {
    auto report = sink.report("task");
    // Moves the start back by 1234.999 ms instead of sleeping. The fraction is dropped in whole
    // milliseconds, so 1234 is the least the event may report; the upper bound leaves a slow
    // machine a minute to spare.
    report->started -= std::chrono::milliseconds(1234) + std::chrono::microseconds(999);
  }
  const auto duration = sink.events[0]["duration_ms"].get<std::int64_t>();
  EXPECT_GE(duration, 1234);
  EXPECT_LT(duration, 1234 + 60000);
  const Json& event = sink.events[0];
  // The last key in iteration order is the last one written, as the JSON object keeps its keys in
  // the order they were added.
  EXPECT_EQ(std::prev(event.end()).key(), "duration_ms") << "the duration comes last";
  EXPECT_EQ(event["source"], "task");
}

TEST(TurnReport, DropsTheEventWithoutATracker) {
  auto usage = std::make_shared<usage::Usage>();
  // Lives outside the block because the recording is finished while the report is being destroyed.
  bool finished = false;
  {
    // This usage object was given no tracker, so the event has nowhere to go; the recording must
    // be finished all the same.
    TurnReport report(usage, "chat", "local", "qwen3", false);
    report.recording = [&finished] { finished = true; };
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace quorvia::chat
