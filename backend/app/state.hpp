#pragma once
// The backend's shared state: one reference-counted record held by every request handler and background
// task. Each field guards itself; handlers reach shared resources only through here.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "backend/browser/probe.hpp"
#include "backend/cloud/account.hpp"
#include "backend/cloud/cloud_events.hpp"
#include "backend/cloud/cloud_store.hpp"
#include "backend/common/async.hpp"
#include "backend/core/credentials.hpp"
#include "backend/core/telemetry.hpp"
#include "backend/core/updates.hpp"
#include "backend/core/usage.hpp"
#include "backend/crypto/fernet.hpp"
#include "backend/docker/docker_tools.hpp"
#include "backend/home/profile.hpp"
#include "backend/mcp/mcp_auth.hpp"
#include "backend/mcp/mcp_local.hpp"
#include "backend/net/http.hpp"
#include "backend/providers/providers.hpp"
#include "backend/runs/task_runner.hpp"
#include "backend/skills/skill_sync.hpp"
#include "backend/store/db.hpp"
#include "backend/tools/approvals.hpp"

namespace quorvia::mcp_relay {
class McpRelay;
}

namespace quorvia {

struct Options;

struct State {
  std::shared_ptr<db::Db> db;
  cloud_store::CloudStore cloud_store;  // its clients are attached by App::open
  usage::Usage usage;
  std::shared_ptr<telemetry::Telemetry> telemetry;
  std::shared_ptr<http::Client> client;  // one client for all cloud and provider calls
  // The model providers' addresses; the Anthropic one comes from the options.
  providers::Endpoints endpoints = providers::Endpoints::defaults();
  // Called after a provider key is saved or removed, so that the offer of this desktop's providers is
  // made anew. Set once, before requests are served.
  std::function<void()> providers_changed;
  std::string cloud_url;
  updates::Updates updates;
  std::filesystem::path data_dir;
  std::filesystem::path probe_home;
  std::filesystem::path home;
  std::filesystem::path extensions_root;
  std::filesystem::path recordings_dir;
  std::filesystem::path skills_dir;
  // The skills sync's lock and last result.
  std::shared_ptr<skill_sync::SkillSync> skill_sync;

  // Running chat turns by turn id; each entry aborts its turn.
  struct Turns {
    std::mutex mutex;
    std::map<std::string, runtime::AbortHandle> by_id;
  } turns;

  // Task runs in progress by run id, from registration until the run has stored its end.
  task_runner::ActiveRuns task_runs;

  // The credentials key, borrowed by every credential store.
  fernet::Fernet fernet;
  // The providers' credentials and keys as last read, for the reads every chat turn makes.
  credentials::Kept kept_credentials;

  // The sign-in to the cloud account; made by the constructor, attached and given its hooks by App::open.
  account::Account account;

  // The cloud event stream's cursor and wake-ups.
  cloud_events::CloudEvents cloud_events;
  // The relay of MCP calls made through the cloud; its loop is started by App::open.
  std::shared_ptr<mcp_relay::McpRelay> mcp_relay;
  // The event stream and outbox push loops once started; App::shutdown tells them to stop.
  struct SyncTasks {
    std::mutex mutex;
    runtime::AbortHandle events;
    runtime::AbortHandle outbox;
    std::atomic<bool> stopping{false};
  } sync_tasks;

  // The links to paired browser probes by machine name, with what every link tells its probe host.
  probe::Probes probes;

  // Tool calls waiting for the person's decision, and the time-limited grants.
  approvals::Approvals approvals;

  // The last profile read from or written to the cloud, answered only while the cloud cannot be read.
  profile::Profiles profiles;

  // The Docker Engine client the Docker tools, the container programs and the Docker routes share (from
  // DOCKER_HOST as set and the home folder), and the live log follows behind the log windows.
  docker_tools::Docker docker;

  // The local MCP server, started and stopped to match the settings.
  McpLocal mcp_local;
  // The sign-in service's keys that the local MCP server checks tokens with.
  McpAuth mcp_auth;

  // Built only by App::open.
  State(std::shared_ptr<db::Db> db, fernet::Fernet key, const Options& options);
};

}  // namespace quorvia
