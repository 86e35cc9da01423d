#pragma once
// The report of one turn, whoever started it (a chat, the browser side panel, another desktop, a task
// run). The round loop counts the turn's work in it and the caller records how the turn ended. When the
// report is destroyed, whatever the reason, it finishes the turn's recording and sends the usage event
// "Model Turn", so a turn that is stopped or dropped is reported too (its outcome stays "stopped").
//
// A report belongs to one turn's task and is touched only by it; it is neither copied nor moved. Its
// destructor never blocks and never throws: it must run inside the runtime, because finishing a
// recording starts a background task.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/chat/turn.hpp"
#include "backend/common/json.hpp"
#include "backend/core/usage.hpp"

namespace quorvia::chat {

class TurnReport {
 public:
  // `source` is the turn's surface ("chat", "browser_terminal", "remote" or "task"); `relayed` says the
  // model is reached through another desktop.
  TurnReport(std::shared_ptr<usage::Usage> usage, std::string source, std::string provider, std::string model,
             bool relayed);
  ~TurnReport();
  TurnReport(const TurnReport&) = delete;
  TurnReport& operator=(const TurnReport&) = delete;

  // Records the end of the turn, once, right after the round loop returns: "completed" or "tool_limit"
  // (with "trimmed" when context fitting left something out), or "failed" with the provider's "status"
  // and whether the context window was full.
  void ended(const TurnOutcome& outcome);

  Json props = Json::object();  // extra properties of the event, in the order `ended` adds them
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::shared_ptr<usage::Usage> usage;
  std::string source;
  std::string provider;
  std::string model;
  std::string_view outcome = "stopped";  // a static text
  // Finishes the turn's recording (closing it and starting its assembly in the background); empty when
  // the turn records nothing. Called once, by the destructor.
  std::function<void()> recording;
  TurnCounts counts;
  bool relayed = false;
};

}  // namespace quorvia::chat
