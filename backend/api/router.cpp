// The backend's route table, in registration order. A domain that is not part of this build answers
// through `unavailable()` until its handlers exist.
#include "backend/api/agents.hpp"
#include "backend/api/appearance.hpp"
#include "backend/api/approvals.hpp"
#include "backend/api/chat.hpp"
#include "backend/api/cloud.hpp"
#include "backend/api/cloud_move.hpp"
#include "backend/api/desktops.hpp"
#include "backend/api/docker.hpp"
#include "backend/api/machines.hpp"
#include "backend/api/profile.hpp"
#include "backend/api/providers.hpp"
#include "backend/api/reminders.hpp"
#include "backend/api/routes.hpp"
#include "backend/api/skills.hpp"
#include "backend/api/system.hpp"
#include "backend/api/task_runs.hpp"
#include "backend/api/tasks.hpp"
#include "backend/api/topics.hpp"
#include "backend/api/traces.hpp"
#include "backend/app/state.hpp"

namespace quorvia::api {

namespace {

// The third column of a row is the kind of request body. In the tables below each PUT row has J
// and each GET or DELETE row has N. POST rows vary: some are bare commands, such as sign-out, and
// others carry data. One of them spells out `Body::optional_json`.
constexpr auto J = Body::json;
constexpr auto N = Body::none;

// The health checks, users, system settings, the account, desktops and the move to the cloud.
std::vector<Route> account_routes() {
  // Handlers come in two shapes. A coroutine that answers a Response itself, such as
  // `providers::test`, is registered bare; a plain function that returns JSON or an ApiError, such
  // as `providers::list`, goes through `sync_handler`. A handler that changes from one shape to
  // the other needs its row changed too. The fixed paths `users/me` and `desktops/this` also fit
  // the patterns `users/{user_id}` and `desktops/{install_id}`, but those are registered for other
  // methods. A new GET on either pattern would overlap them.
  return {
      {"GET", "/health", N, sync_handler(system::health)},
      {"GET", "/health/ready", N, system::ready},
      {"GET", "/health/live", N, sync_handler(system::live)},
      {"GET", "/api/v1/config/users", N, sync_handler(system::list_users)},
      {"POST", "/api/v1/config/users", J, system::create_user},
      {"PUT", "/api/v1/config/users/{user_id}", J, sync_handler(system::update_user)},
      {"DELETE", "/api/v1/config/users/{user_id}", N, system::delete_user},
      {"GET", "/api/v1/config/system", N, sync_handler(system::system)},
      {"GET", "/api/v1/config/users/me", N, sync_handler(system::me)},
      {"GET", "/api/v1/config/system-settings", N, system::get_settings},
      {"PUT", "/api/v1/config/system-settings", J, system::put_settings},
      {"POST", "/api/v1/config/onboarding/complete", N, sync_handler(system::complete_onboarding)},
      {"GET", "/api/v1/config/tools", N, sync_handler(system::tool_catalog)},
      {"GET", "/api/v1/config/bookmark-suggestions", N, system::bookmark_suggestions},
      {"GET", "/api/v1/config/mcp-local", N, sync_handler(system::mcp_local)},
      {"GET", "/api/v1/config/update", N, system::update},
      {"GET", "/api/v1/account", N, sync_handler(cloud::account)},
      {"POST", "/api/v1/account/sign-in", N, cloud::sign_in},
      {"POST", "/api/v1/account/sign-in/cancel", N, cloud::cancel_sign_in},
      {"POST", "/api/v1/account/sign-out", N, cloud::sign_out},
      {"GET", "/api/v1/cloud/status", N, sync_handler(cloud::status)},
      {"GET", "/api/v1/desktops", N, desktops::list},
      {"GET", "/api/v1/desktops/this", N, desktops::this_desktop},
      {"DELETE", "/api/v1/desktops/{install_id}", N, desktops::forget},
      {"POST", "/api/v1/desktops/{install_id}/disconnect", N, desktops::disconnect},
      {"POST", "/api/v1/desktops/{install_id}/reconnect", N, desktops::reconnect},
      {"GET", "/api/v1/cloud/move/preview", N, cloud_move::preview},
      {"POST", "/api/v1/cloud/move", J, cloud_move::move},
  };
}

// Agents, their navigation order and traces, tasks and their runs.
std::vector<Route> agent_routes() {
  // Each row holds its full path, so the grouping is for reading only and the `/agent` and
  // `/api/v1` prefixes can stand side by side. `/agent/traces/by_message/7` has one segment more
  // than `/agent/traces/{trace_id}`, which keeps the two GET rows apart. Starting a run takes no
  // body, as the path already names the task; reading or stopping one needs both the task's id and
  // the run's.
  return {
      {"GET", "/agent/agents", N, config::list_agents},
      {"POST", "/agent/agents", J, config::create_agent},
      {"POST", "/api/v1/config/postgres/test", J, system::test_postgres},
      {"GET", "/agent/agents/{agent_name}", N, config::get_agent},
      {"PUT", "/agent/agents/{agent_name}", J, config::put_agent},
      {"DELETE", "/agent/agents/{agent_name}", N, library::delete_agent},
      {"GET", "/agent/nav_order", N, system::get_nav_order},
      {"PUT", "/agent/nav_order", J, system::put_nav_order},
      {"GET", "/agent/traces", N, traces::list},
      {"GET", "/agent/traces/by_message/{message_id}", N, traces::by_message},
      {"GET", "/agent/traces/{trace_id}", N, traces::get},
      {"GET", "/api/v1/tasks", N, tasks::list_route},
      {"POST", "/api/v1/tasks", J, tasks::create_route},
      {"GET", "/api/v1/tasks/{task_id}", N, tasks::get_route},
      {"PUT", "/api/v1/tasks/{task_id}", J, tasks::update_route},
      {"DELETE", "/api/v1/tasks/{task_id}", N, tasks::delete_route},
      {"GET", "/api/v1/tasks/{task_id}/runs", N, tasks::list_runs_route},
      {"POST", "/api/v1/tasks/{task_id}/runs", N, tasks::start_route},
      {"GET", "/api/v1/tasks/{task_id}/runs/{run_id}", N, tasks::get_run_route},
      {"POST", "/api/v1/tasks/{task_id}/runs/{run_id}/stop", N, tasks::stop_route},
  };
}

// Providers, chat turns, approvals, Docker, appearance, profile and skills.
std::vector<Route> chat_routes() {
  // Fixed words and names share some places here, kept apart by method or length. A cancel such as
  // `/api/v1/chat/turns/42/cancel` has six segments, while a chat turn's path has four.
  // `chat/models` is a GET, so it does not take the place of an agent of that name, which is
  // reached by POST. Likewise `skills/import` and `skills/sync` are POST rows, and a skill is
  // addressed by name only with PUT and DELETE.
  return {
      {"GET", "/api/v1/config/ai-providers", N, sync_handler(providers::list)},
      {"PUT", "/api/v1/config/ai-providers/{provider}", J, sync_handler(providers::set_key)},
      {"DELETE", "/api/v1/config/ai-providers/{provider}", N, sync_handler(providers::delete_key)},
      {"POST", "/api/v1/config/ai-providers/{provider}/test", J, providers::test},
      {"GET", "/api/v1/chat/models", N, chat::models},
      {"POST", "/api/v1/chat/turns/{turn_id}/cancel", N, chat::cancel},
      {"POST", "/api/v1/chat/{agent_name}", J, chat::turn},
      {"GET", "/api/v1/approvals", N, approvals::list},
      {"POST", "/api/v1/approvals/{approval_id}", J, approvals::answer},
      {"GET", "/api/v1/docker/containers", N, docker::containers},
      {"GET", "/api/v1/docker/containers/{container}/files", N, docker::files},
      {"GET", "/api/v1/docker/follows/{follow_id}", N, docker::read_follow},
      {"POST", "/api/v1/docker/follows/{follow_id}/stop", N, docker::stop_follow},
      {"GET", "/api/v1/config/appearance", N, appearance::get},
      {"PUT", "/api/v1/config/appearance", J, appearance::put},
      {"GET", "/api/v1/profile", N, profile::get},
      {"PUT", "/api/v1/profile", J, profile::put},
      {"GET", "/api/v1/skills", N, skills::list},
      {"POST", "/api/v1/skills", J, skills::create},
      {"POST", "/api/v1/skills/import", J, skills::import},
      {"POST", "/api/v1/skills/sync", N, skills::sync},
      {"PUT", "/api/v1/skills/{skill_name}", J, skills::update},
      {"DELETE", "/api/v1/skills/{skill_name}", N, skills::remove},
  };
}

// Reminders, topics and conversations, remote machines and the browser probe.
std::vector<Route> library_routes() {
  // Placeholder names are part of the contract with the handlers: `reminders::cancel` and
  // `reminders::delivered` read `reminder_id` by that name, so a rename here must be made there
  // too. The conversation rows add a body limit, and those that change a conversation also give
  // "key", the name of their placeholder. The columns are positional, so the DELETE row states the
  // limit, though it takes no body, to reach the column after it.
  return {
      {"GET", "/api/v1/reminders", N, reminders::upcoming},
      {"GET", "/api/v1/reminders/due", N, reminders::due},
      {"DELETE", "/api/v1/reminders/{reminder_id}", N, reminders::cancel},
      {"POST", "/api/v1/reminders/{reminder_id}/delivered", N, reminders::delivered},
      {"GET", "/api/v1/topics", N, topics::list},
      {"POST", "/api/v1/topics", J, topics::create},
      {"DELETE", "/api/v1/topics/{topic_id}", N, topics::remove},
      {"GET", "/api/v1/conversations/{key}", N, topics::get, kConversationBodyLimit},
      {"PUT", "/api/v1/conversations/{key}", J, topics::put, kConversationBodyLimit, "key"},
      {"DELETE", "/api/v1/conversations/{key}", N, topics::clear, kConversationBodyLimit, "key"},
      {"GET", "/api/v1/config/remote-machines", N, machines::list},
      {"DELETE", "/api/v1/config/remote-machines/{name}", N, machines::remove_route},
      {"POST", "/api/v1/config/remote-machines/{name}/reconnect", N, machines::reconnect},
      {"GET", "/api/v1/config/browser-probe", N, machines::browser_probe_status},
      {"DELETE", "/api/v1/config/browser-probe", N, machines::uninstall},
      {"POST", "/api/v1/config/browser-probe/install", Body::optional_json, machines::install},
  };
}

}  // namespace

std::unique_ptr<Router> router(std::shared_ptr<State> state) {
  std::vector<Route> table = account_routes();
  // The groups are appended in this order behind the account routes: 28 rows, then 20, 23 and 16,
  // which makes 87. A new group must be named in this list, or its routes never reach the router.
  // The elements of a braced list are const, so the routes are copied out of each part.
  for (const auto& part : {agent_routes(), chat_routes(), library_routes()}) {
    table.insert(table.end(), part.begin(), part.end());
  }
  // The router takes over this call's share of the state and the finished table; neither is used
  // here afterwards.
  return std::make_unique<Router>(std::move(state), std::move(table));
}

}  // namespace quorvia::api
