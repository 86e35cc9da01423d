/*
 * Serves the desktop routes by calling the desktops module with deps built afresh from the state,
 * and runs that module's report loop. Cloud errors become the page's answer through ApiError. The
 * reports at shutdown and sign-out take another path: they are skipped without a sign-in, bounded
 * in time, and their outcome is dropped, so an unreachable cloud cannot hold up either one.
 */
#include "backend/api/desktops.hpp"

#include "backend/api/account_hooks.hpp"
#include "backend/api/chat.hpp"
#include "backend/api/error.hpp"
#include "backend/api/profile.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/desktops/remote_turns.hpp"

namespace quorvia::api::desktops {
namespace {

// The longest that shutdown or sign-out waits for the cloud, for each call.
constexpr auto kAtExitLimit = std::chrono::seconds(2);

// For the routes that pass the cloud's JSON on to the page unchanged.
Response cloud_answer(cloud_configs::CloudResult<Json> answered) {
  if (!answered) return error_response(ApiError::from(answered.error()));
  return json_response(*answered);
}

}  // namespace

quorvia::desktops::Deps deps(const std::shared_ptr<State>& state) {
  quorvia::desktops::Deps out;
  out.cloud_url = state->cloud_url;
  out.http = state->client;
  out.token = token_fn(*state);
  out.db = state->db;
  out.account = state->account;
  // The lock is taken when the list is asked for, and the strong pointer moves into model_list, so
  // the state lives until the listing is done. A failed listing and a state that is gone both
  // answer nothing.
  out.models = [weak = std::weak_ptr<State>(state)]() -> asio::awaitable<std::optional<Json>> {
    auto held = weak.lock();
    if (!held) co_return std::nullopt;
    auto listed = co_await chat::model_list(std::move(held));
    if (!listed) co_return std::nullopt;
    co_return std::move(*listed);
  };
  out.introduce = &profile::introduce;
  out.wake_work = [] { remote_turns::KICK().notify(); };
  return out;
}

std::shared_ptr<const cloud_configs::CloudConfigsClient> client(const State& state) {
  return std::make_shared<const cloud_configs::CloudConfigsClient>(state.cloud_url, state.client, token_fn(state));
}

void start_reports(const std::shared_ptr<State>& state) {
  quorvia::desktops::Loop loop;
  // Asked for by the loop rather than built once: deps holding the state strongly would keep it
  // alive for as long as the loop runs. An empty answer means the state is gone.
  loop.deps = [weak = std::weak_ptr<State>(state)]() -> std::optional<quorvia::desktops::Deps> {
    auto held = weak.lock();
    if (!held) return std::nullopt;
    return deps(held);
  };
  // Never stopped: it runs for the life of the process and ends at the pass after the state has gone.
  (void)runtime::spawn("desktop_reports", [loop = std::move(loop)]() { return quorvia::desktops::run(loop); });
}

asio::awaitable<void> report_closed(std::shared_ptr<State> state) {
  if (!state->account.signed_in()) co_return;
  (void)co_await runtime::with_timeout(quorvia::desktops::report(deps(state), true), kAtExitLimit);
}

asio::awaitable<void> forget_this(std::shared_ptr<State> state) {
  if (!state->account.signed_in()) co_return;
  // Read before the call and moved into it, so the coroutine owns the id it forgets.
  auto own = quorvia::desktops::install_id(*state->db);
  (void)co_await runtime::with_timeout(quorvia::desktops::forget(deps(state), std::move(own)), kAtExitLimit);
}

asio::awaitable<Response> list(std::shared_ptr<State> state, Request) {
  co_return cloud_answer(co_await quorvia::desktops::list(deps(state)));
}

asio::awaitable<Response> this_desktop(std::shared_ptr<State> state, Request) {
  Json out = quorvia::desktops::this_desktop();
  out["install_id"] = quorvia::desktops::install_id(*state->db);
  co_return json_response(out);
}

asio::awaitable<Response> forget(std::shared_ptr<State> state, Request request) {
  const std::string& id = request.param("install_id");
  // This desktop's own id is refused with 422 before the cloud is asked. Sign-out gets past this
  // check by calling forget_this, which goes to the module directly.
  if (id == quorvia::desktops::install_id(*state->db)) {
    co_return error_response(ApiError::unprocessable(std::string(kOwnIdText)));
  }
  auto forgotten = co_await quorvia::desktops::forget(deps(state), id);
  if (!forgotten) co_return error_response(ApiError::from(forgotten.error()));
  // Success has no content to show, so the body is empty.
  co_return Response{204, "application/json", ""};
}

asio::awaitable<Response> disconnect(std::shared_ptr<State> state, Request request) {
  // Disconnecting and reconnecting are the same cloud call; the last argument, true here and false
  // in reconnect, tells them apart.
  co_return cloud_answer(co_await quorvia::desktops::set_disconnected(deps(state), request.param("install_id"), true));
}

asio::awaitable<Response> reconnect(std::shared_ptr<State> state, Request request) {
  co_return cloud_answer(co_await quorvia::desktops::set_disconnected(deps(state), request.param("install_id"), false));
}

}  // namespace quorvia::api::desktops
