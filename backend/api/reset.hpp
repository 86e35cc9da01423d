#pragma once
// Returning the desktop to a fresh installation when the person signs out: everything running is stopped,
// the sign-in ends and its refresh token is offered for revocation, every local table is emptied (the
// install id is put back), recordings and migration backups are deleted and every cache is emptied.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>

#include "backend/api/error.hpp"

namespace quorvia {
namespace asio = boost::asio;
struct State;
}  // namespace quorvia

namespace quorvia::api::reset {

// The number of local tables emptied. Fails with the database error (500) when the stored sign-in cannot be
// read or cleared, or the wipe, putting back the install id, or compacting fails; steps done before stay
// done. Every wait inside has a limit.
[[nodiscard]] asio::awaitable<std::expected<std::size_t, ApiError>> clear_local(std::shared_ptr<State> state);

// Stops running chat turns and task runs. Never fails.
[[nodiscard]] asio::awaitable<void> stop_running(std::shared_ptr<State> state);

}  // namespace quorvia::api::reset
