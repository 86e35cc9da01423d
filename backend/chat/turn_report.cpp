/*
 * Gathers one turn's result and sends it as a single usage event from the destructor. `ended` only
 * sets the outcome and fills `props`; the destructor first finishes the recording, then puts the
 * fixed fields, the counts and `props` into the event.
 */
#include "backend/chat/turn_report.hpp"

#include <utility>

#include "backend/common/log.hpp"

namespace quorvia::chat {
namespace {

constexpr std::string_view kReportModule = "quorvia::chat";

}  // namespace

TurnReport::TurnReport(std::shared_ptr<usage::Usage> usage, std::string source, std::string provider, std::string model,
                       bool relayed)
    : usage(std::move(usage)),
      source(std::move(source)),
      provider(std::move(provider)),
      model(std::move(model)),
      relayed(relayed) {}

void TurnReport::ended(const TurnOutcome& result) {
  if (result) {
    outcome = result->stopped ? "tool_limit" : "completed";
    if (result->trimmed > 0) props["trimmed"] = result->trimmed;
    return;
  }
  outcome = "failed";
  const auto& error = result.error();
  props["status"] = error.status ? Json(*error.status) : Json(nullptr);
  props["context_full"] = error.code == ProviderErrorCode::context_full;
}

TurnReport::~TurnReport() {
  try {
    // The member is emptied before the callback runs, so it cannot be called from here a second
    // time.
    if (auto finish = std::exchange(recording, nullptr)) finish();

    Json event = Json::object();
    event["source"] = source.empty() ? std::string("unknown") : source;
    event["provider"] = provider;
    event["model"] = model;
    event["relayed"] = relayed;
    event["outcome"] = outcome;
    event["rounds"] = counts.rounds;
    event["tool_calls"] = counts.tool_calls;
    event["tool_errors"] = counts.tool_errors;
    // Written after the fixed fields, so a property of the same name replaces one; `duration_ms`
    // is set later and wins over `props`.
    for (auto& [key, value] : props.items()) event[key] = value;
    // Whole milliseconds, cut off rather than rounded: 1.9 ms is reported as 1.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    event["duration_ms"] =
        elapsed.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() : 0;
    if (usage) usage->track("Model Turn", std::move(event));
  } catch (const std::exception& e) {  // only an allocation failure gets here; a destructor must not throw
    log::event(log::Level::warn, kReportModule, "turn_report_lost", {{"error", e.what()}});
  }
}

}  // namespace quorvia::chat
