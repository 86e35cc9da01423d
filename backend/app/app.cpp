#include "backend/app/app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "backend/api/account_hooks.hpp"
#include "backend/api/browser_chat.hpp"
#include "backend/api/cloud_deps.hpp"
#include "backend/api/desktops.hpp"
#include "backend/api/machines.hpp"
#include "backend/api/relay_deps.hpp"
#include "backend/api/routes.hpp"
#include "backend/api/runs_deps.hpp"
#include "backend/api/skills.hpp"
#include "backend/api/telemetry.hpp"
#include "backend/app/state.hpp"
#include "backend/cloud/cloud_data.hpp"
#include "backend/cloud/cloud_events.hpp"
#include "backend/common/data.hpp"
#include "backend/common/files.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/memory.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/temp_record.hpp"
#include "backend/common/text.hpp"
#include "backend/core/credentials.hpp"
#include "backend/core/environment.hpp"
#include "backend/core/paths.hpp"
#include "backend/core/settings.hpp"
#include "backend/databases/postgres_tools.hpp"
#include "backend/desktops/desktops.hpp"
#include "backend/folders/folders.hpp"
#include "backend/host/install.hpp"
#include "backend/host/presence.hpp"
#include "backend/mcp/mcp_relay.hpp"
#include "backend/runs/remote_work.hpp"
#include "backend/runs/task_runner.hpp"
#include "backend/runs/task_scheduler.hpp"
#include "backend/skills/skills.hpp"
#include "backend/store/db.hpp"

namespace quorvia {
namespace {

constexpr std::string_view kModule = "quorvia::app";
constexpr std::chrono::seconds kTelemetryFlushLimit{2};
constexpr std::chrono::milliseconds kBrowserShutdownLimit{1500};
constexpr std::string_view kAnthropicMessagesUrl = "https://api.anthropic.com/v1/messages";

// QUORVIA_ANTHROPIC_URL when set as text: empty stays empty; any other value must be a secure address,
// since the provider key travels with every request to it.
std::string anthropic_url_from_env() {
  auto value = environment::process_env("QUORVIA_ANTHROPIC_URL");
  if (!value) return std::string(kAnthropicMessagesUrl);
  if (value->empty()) return {};
  if (!environment::secure(*value)) {
    log::event(log::Level::warn, kModule, "anthropic_url_refused_insecure",
               {{"url", environment::redact_userinfo(*value)}});
    return std::string(kAnthropicMessagesUrl);
  }
  return *value;
}

// Creates the data folder private to this user (its parents with the usual permissions).
std::expected<void, OpenError> create_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    if (auto made = files::create_private_folder(dir); !made) {
      return std::unexpected(
          OpenError{"could not create the data folder " + dir.string() + ": " + made.error().message()});
    }
    if (!std::filesystem::is_directory(dir, ec)) {
      return std::unexpected(OpenError{"the data folder " + dir.string() + " is not a folder"});
    }
  }
  // Everything Quorvia keeps is written there; a folder it may only read is named as such, rather than as
  // a database that does not open.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) != 0 &&
      (errno == EACCES || errno == EROFS || errno == EPERM)) {
    const std::error_code err(errno, std::generic_category());
    return std::unexpected(OpenError{"the data folder " + dir.string() + " cannot be written: " + err.message()});
  }
  return {};
}

// A database failure of the open, with a full disk named as such.
OpenError storage_failure(const std::filesystem::path& dir, const db::DbError& error) {
  if (error.disk_full()) {
    return OpenError{"the disk that holds the data folder " + dir.string() +
                     " is full: free some space on it and start Quorvia again"};
  }
  return OpenError{error.text()};
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace

Options Options::defaults() {
  Options o;
  const auto env = paths::process_env;
  o.data_dir = paths::data_dir_with(env);
  o.probe_home = paths::probe_home_with(env);
  o.home = paths::home();
  o.recordings_dir = paths::recordings_dir_with(env);
  o.skills_dir = paths::skills_dir_with(env);
  o.extensions_root = host::install::extensions_root();
  o.cloud_url = environment::base_url_with(environment::process_env);
  o.docker_host = environment::process_env("DOCKER_HOST").value_or("");
  o.anthropic_url = anthropic_url_from_env();
  return o;
}

State::State(std::shared_ptr<db::Db> database, fernet::Fernet key, const Options& options)
    : db(std::move(database)),
      cloud_store(db),
      telemetry(std::make_shared<telemetry::Telemetry>(api::telemetry_config(db))),
      cloud_url(options.cloud_url),
      data_dir(options.data_dir),
      probe_home(options.probe_home),
      home(options.home),
      extensions_root(options.extensions_root),
      recordings_dir(options.recordings_dir),
      skills_dir(options.skills_dir),
      skill_sync(std::make_shared<::quorvia::skill_sync::SkillSync>()),
      fernet(std::move(key)),
      probes(probe::Configure{.extension_version = probe::extension_version(data::get("extension/manifest.json"))}),
      docker(docker::Engine{.docker_host = options.docker_host,
                            .home = options.home.empty() ? std::filesystem::temp_directory_path() : options.home}) {
  auto client = http::Client::create(http::Options{});
  if (!client) {
    log::event(log::Level::warn, kModule, "http_client_defaults", {{"error", client.error().message}});
    client = http::Client::create(http::Options{.connect_timeout = std::chrono::milliseconds(0)});
  }
  this->client = client ? std::move(*client) : nullptr;
  mcp_relay = std::make_shared<::quorvia::mcp_relay::McpRelay>();
  probes.configure.language->replace(settings::language(*db));
  endpoints.anthropic = options.anthropic_url;
  account = account::Account::with_config(db, fernet, this->client, account::Config{.base_url = cloud_url});
}

App::App(std::shared_ptr<State> state, std::unique_ptr<api::Router> router)
    : state_(std::move(state)), router_(std::move(router)) {}

App::~App() {
  api::cloud::stop_events(*state_);
  api::cloud::stop_outbox(*state_);
  (void)state_->mcp_relay->stop();
}

std::expected<std::shared_ptr<App>, OpenError> App::open(Options options) {
  memory::tune();
  if (auto made = create_data_dir(options.data_dir); !made) return std::unexpected(made.error());
  // Temporary files beside the person's files are recorded here, so that clean-ups remove only this
  // program's own.
  temp_record::keep_in(options.data_dir / temp_record::kFolder);

  auto db = db::Db::open(options.data_dir / "quorvia.db");
  if (!db) return std::unexpected(storage_failure(options.data_dir, db.error()));

  if (auto installed = settings::ensure_install_id(**db); !installed) {
    return std::unexpected(storage_failure(options.data_dir, installed.error()));
  }

  auto key_text = credentials::ensure_key(options.data_dir);
  if (!key_text) return std::unexpected(OpenError{key_text.error().text()});
  auto key = fernet::Fernet::from_key(*key_text);
  if (!key) return std::unexpected(OpenError{std::string(key.error().text())});

  // What the folder tools read or wrote stays on this computer when conversations are mirrored.
  cloud_data::set_local_content({.withhold = &folders::kept_local, .restore = &folders::restore_kept_local});

  auto state = std::make_shared<State>(std::move(*db), std::move(*key), options);
  // Before any probe link starts, so that no side-panel call finds the slot empty.
  api::browser_chat::install(state);
  // The tool families above usage list their own grants for its "Tool Added" and "Tool Removed" events.
  state->usage.add_grants(postgres_tools::usage_grants);
  state->usage.add_grants(skills::usage_grants);

  // A saved or removed provider key changes what this desktop offers the person's other desktops.
  state->providers_changed = &desktops::providers_changed;
  state->account.attach(std::shared_ptr<cloud_store::CloudStore>(state, &state->cloud_store));
  state->account.set_kick_hook(api::kick_hook(state));
  state->account.set_restore_hook(api::restore_hook(state));
  if (state->account.signed_in()) api::restore_hook(state)();
  auto cloud =
      std::make_shared<const cloud_configs::CloudConfigsClient>(state->cloud_url, state->client, api::token_fn(*state));
  state->cloud_store.set_client(cloud_configs::item_client(cloud));
  state->cloud_store.set_data_client(cloud_configs::data_client(cloud));
  // The local MCP server starts when the settings ask for it, with or without the other background work.
  // Waited for here: a task left running would hold the state past a quick close and could start the server
  // after the closing `aclose`.
  runtime::block_on(state->mcp_local.sync(state));

  if (options.start_background) {
    // Probe hosts of this computer's browsers stay while this process runs (presence.hpp).
    if (auto announced = host::presence::announce(state->probe_home, own_pid()); !announced) {
      log::event(log::Level::warn, kModule, "presence_announce_failed", {{"error", announced.error().text()}});
    }
    api::machines::start_all(*state);
    api::machines::refresh_browser_setup(*state);
    // Runs an earlier process left "running" are over before the scheduler or any route can start one.
    task_runner::recover(*state->db, state->task_runs);
    (void)task_scheduler::start(api::runs::scheduler_source(state));
    api::cloud::start_events(state);
    state->mcp_relay->start(api::mcp::relay_deps(state));
    state->telemetry->start();
    api::cloud::start_outbox(state);
    api::desktops::start_reports(state);
    api::skills::start_sync(state);
    // Ends by itself once the backend is gone.
    (void)remote_turns::start(api::runs::work_source(state));
    // Last: from here on usage events reach the telemetry sender.
    state->usage.set_tracker(state->telemetry->tracker());
  }

  auto table = api::router(state);
  log::event(log::Level::debug, kModule, "routes_built", {{"routes", table->size()}});
  return std::shared_ptr<App>(new App(std::move(state), std::move(table)));
}

asio::awaitable<void> App::shutdown() {
  log::event(log::Level::info, kModule, "backend_shutdown");
  // The cloud hears first that this desktop closed (within its own 2 s), so that other desktops stop
  // sending turns here even when a request to the MCP server below holds up the rest of the shell's budget.
  co_await api::desktops::report_closed(state_);
  // Requests in progress get the server's own limit to finish; then their connections are cut.
  co_await state_->mcp_local.aclose();
  api::cloud::stop_events(*state_);
  api::cloud::stop_outbox(*state_);
  state_->docker.follows->close_all();
  // Named first: g++ 12 destroys a temporary function object inside a co_await twice.
  auto flush = [t = state_->telemetry] { return t->flush(kTelemetryFlushLimit); };
  co_await runtime::blocking(flush);
  co_await state_->telemetry->stop();
  // Each connected browser gets its "shutdown" request before the links, which carry them, are stopped.
  co_await state_->probes.shutdown_browsers(kBrowserShutdownLimit);
  state_->probes.stop_all();
  host::presence::withdraw(state_->probe_home, own_pid());
}

bool App::track_json(std::string_view name, std::string_view props_text) {
  return state_->telemetry->track_json(name, props_text);
}

namespace {

// The bytes a check accepts: visible ASCII other than `excluded`.
using ByteSet = std::array<bool, 256>;
constexpr ByteSet visible_except(std::string_view excluded) {
  ByteSet set{};
  for (int c = 0x21; c < 0x7f; ++c) set[c] = excluded.find(static_cast<char>(c)) == std::string_view::npos;
  return set;
}

// An HTTP method is a token (RFC 9110): visible ASCII other than separators.
constexpr ByteSet kMethodBytes = visible_except("\"(),/:;<=>?@[\\]{}");
// What an origin-form request target may hold.
constexpr ByteSet kTargetBytes = visible_except("\"#<>\\^`{|}");

bool all_in(std::string_view text, const ByteSet& set) {
  return std::all_of(text.begin(), text.end(), [&](char c) { return set[static_cast<unsigned char>(c)]; });
}

bool is_method(std::string_view method) { return !method.empty() && all_in(method, kMethodBytes); }

// Why `target` is no origin-form request target (a path with an optional query); nothing when it is one.
std::optional<std::string_view> target_fault(std::string_view target) {
  if (target.empty()) return "empty string";
  if (target.front() != '/' || !all_in(target, kTargetBytes)) return "invalid uri character";
  return std::nullopt;
}

asio::awaitable<std::pair<int, std::string>> answered(std::pair<int, std::string> reply) { co_return reply; }

// Runs the lined-up request; an exception that escapes the table is answered 500 and logged.
asio::awaitable<std::pair<int, std::string>> finish(const api::Router& router, std::optional<api::Router::Lined> lined,
                                                    std::optional<std::string> failure, std::string method,
                                                    std::string target) {
  api::Response response;
  if (lined) {
    try {
      response = co_await router.run(*lined);
    } catch (const std::exception& e) {
      if (runtime::is_stop(e)) throw;  // cut by a stop, which the table has logged: nobody waits for an answer
      // The table catches what its handlers throw; this keeps anything else from ending the process.
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
  }
  if (failure) {
    log::event(log::Level::error, kModule, "request_failed",
               {{"method_name", method}, {"path", log::Quoted{target}}, {"error", *failure}});
    response = api::error_response(ApiError::make(500, "Something went wrong. Please try again."));
  }
  if (log::wanted(log::Level::debug, kModule)) {
    log::event(log::Level::debug, kModule, "api_request",
               {{"method_name", method}, {"path", log::Quoted{std::move(target)}}, {"status", response.status}});
  }
  co_return std::pair<int, std::string>{response.status, text::to_valid_utf8(std::move(response.body))};
}

}  // namespace

// Not a coroutine: the router lines the request up during this call (see `Router::line_up`).
asio::awaitable<std::pair<int, std::string>> App::request(std::string method, std::string target,
                                                          std::string body) const {
  for (auto& c : method) c = text::ascii_upper(c);
  if (!is_method(method)) method = "GET";
  if (auto fault = target_fault(target)) {
    Json detail;
    detail["detail"] = "Bad request: " + std::string(*fault);
    return answered({400, detail.dump()});
  }
  std::string content_type = body.empty() ? "" : "application/json";
  std::optional<api::Router::Lined> lined;
  std::optional<std::string> failure;
  try {
    lined.emplace(router_->line_up(method, target, std::move(content_type), std::move(body)));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  return finish(*router_, std::move(lined), std::move(failure), std::move(method), std::move(target));
}

}  // namespace quorvia
