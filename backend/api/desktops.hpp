#pragma once
// The desktop routes: the person's desktops as the cloud lists them, this computer's description, and
// forgetting, disconnecting or reconnecting a desktop. Every change happens in the cloud; nothing is kept
// here. Also the `desktops` module's deps as the rest of the api builds them.
#include <memory>

#include "backend/api/routes.hpp"
#include "backend/cloud/cloud_configs.hpp"
#include "backend/desktops/desktops.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::api::desktops {

inline constexpr std::string_view kOwnIdText = "This is this computer: it leaves the list when you sign out here.";

// The state's cloud address, HTTP client, database and account, and this desktop's model list. Holds the
// state only weakly (the model list answers nothing once it is gone).
[[nodiscard]] quorvia::desktops::Deps deps(const std::shared_ptr<State>& state);

// The cloud client of `quorvia::desktops::client` for the state. Holds no reference to the state.
[[nodiscard]] std::shared_ptr<const cloud_configs::CloudConfigsClient> client(const State& state);

// Starts the report loop; it ends once the state is gone.
void start_reports(const std::shared_ptr<State>& state);

// The closed report at shutdown, and forgetting this desktop at sign-out: each only while a sign-in is
// stored, and each given at most 2 s; what comes of it is ignored.
asio::awaitable<void> report_closed(std::shared_ptr<State> state);
asio::awaitable<void> forget_this(std::shared_ptr<State> state);

asio::awaitable<Response> list(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> this_desktop(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> forget(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> disconnect(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> reconnect(std::shared_ptr<State> state, Request request);

}  // namespace quorvia::api::desktops
