#pragma once
// The reminder routes. The page polls the due list, claims each due reminder for this desktop and posts
// the ones it won into Home's hub conversation:
//
//   GET /api/v1/reminders                          {"reminders": every waiting one}
//   GET /api/v1/reminders/due                      {"reminders": the waiting ones due now}
//   DELETE /api/v1/reminders/{reminder_id}         204; 404 unless it still waits
//   POST /api/v1/reminders/{reminder_id}/delivered {"delivered": whether this desktop posts it}; 404 unless
//                                                  it still waited here
//
// Both lists first pull the cloud's rows; a failed pull leaves the local table as it is.
#include <memory>
#include <string_view>

#include "backend/api/routes.hpp"

namespace quorvia::api::reminders {

inline constexpr std::string_view kNotToComeText = "No such reminder is still to come.";
inline constexpr std::string_view kNotWaitingText = "No such reminder is waiting.";

asio::awaitable<Response> upcoming(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> due(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> cancel(std::shared_ptr<State> state, Request request);
// Asks the cloud first (`cloud_data::claim_reminder`), then closes the reminder here whatever it said, so a
// reminder another desktop posts leaves this desktop's due list too.
asio::awaitable<Response> delivered(std::shared_ptr<State> state, Request request);

}  // namespace quorvia::api::reminders
