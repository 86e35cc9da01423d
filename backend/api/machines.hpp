#pragma once
// Paired remote machines and the browser-probe set-up. A remote machine is a probe host the desktop keeps a
// link to (browser/probe.hpp); here it is always the probe host of one of this computer's browsers, paired
// by the set-up at 127.0.0.1. Its row lives in config_REMOTE_MACHINES and its pairing key only in the
// credential store (vendor "remote_machine_key"): no answer, error text or log line carries the key.
//
// Routes:
//   GET    /api/v1/config/remote-machines                   {"rows": [machine row objects]}
//   DELETE /api/v1/config/remote-machines/{name}            204, empty body
//   POST   /api/v1/config/remote-machines/{name}/reconnect  the machine row object
//   GET    /api/v1/config/browser-probe[?browser=]          the probe status object
//   POST   /api/v1/config/browser-probe/install             optional JSON body {"browser"}; the probe status
//   DELETE /api/v1/config/browser-probe[?browser=]          the probe status, with extension_dirs_left
// The set-up routes take "chrome" (the default) or "edge" exactly; any other text answers 422.
//
// Handlers do their file and database work inline on the handler's task; only the removal of a connected
// machine waits on the network (its "shutdown" request, at most 3 s).
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/api/error.hpp"
#include "backend/api/routes.hpp"
#include "backend/browser/probe.hpp"
#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/host/identity.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::api::machines {

inline constexpr std::string_view kKeyVendor = "remote_machine_key";
inline constexpr std::chrono::seconds kShutdownLimit{3};

// ---- routes ----

asio::awaitable<Response> list(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> remove_route(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> reconnect(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> browser_probe_status(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> install(std::shared_ptr<State> state, Request request);
asio::awaitable<Response> uninstall(std::shared_ptr<State> state, Request request);

// ---- paired machines ----

// name, host, port, fingerprint, description, then the link's status entries (state, error, info, health,
// connected_at).
[[nodiscard]] Json row(const State& state, const probe::Machine& machine);

// The first machine, by name, paired with exactly this fingerprint; none when there is none.
[[nodiscard]] std::expected<std::optional<probe::Machine>, ApiError> paired_row(State& state,
                                                                                std::string_view fingerprint);

// Records `identity` as a paired machine at 127.0.0.1 and starts its link. A fingerprint paired before keeps
// its machine name; otherwise the identity's name, normalised (422 when the name rule refuses it). 409 when
// that name belongs to a machine with another fingerprint. Pairing again stores a new key credential and
// deletes the former one; a row that cannot be saved takes its new credential with it.
[[nodiscard]] std::expected<void, ApiError> pair(State& state, const host::identity::Identity& identity);

// Starts (or replaces) the machine's link with its stored key; 500 when the key is missing or unreadable.
// Succeeds whether or not the probe host answers.
[[nodiscard]] std::expected<void, ApiError> connect(State& state, const probe::Machine& machine);

// Starts the link of every paired machine; each failure is one warning. For the opening of the backend.
void start_all(State& state);

// Removes the machine `name` (matched exactly): a connected host is sent "shutdown" first, this computer's
// browser gets its `removed` marker, then the link, the row and the key credential go. 404 when there is no
// such machine.
asio::awaitable<std::expected<void, ApiError>> remove(std::shared_ptr<State> state, std::string name);

// "chrome" or "edge" when that browser's probe identity on this computer has this fingerprint.
[[nodiscard]] std::optional<std::string_view> local_browser(const State& state, std::string_view fingerprint);

// ---- browser set-up ----

// browser, browser_installed, installed, present, paired, machine, connected, state, extension_dir,
// extension_dirs_left (empty). A paired machine that is not connected is woken.
[[nodiscard]] std::expected<Json, ApiError> probe_status(State& state, std::string_view browser);

// Brings staged extensions and set-up browsers' launchers up to date on the blocking pool; returns at once.
void refresh_browser_setup(const State& state);
// The same work on the calling thread: the staged copies from the extension source (all of them when that
// is the development folder), then the launchers of the running executable, logging
// "browser_launchers_refreshed" with the browsers rewritten.
void refresh_browser_setup_in(const std::filesystem::path& probe_home, const std::filesystem::path& home,
                              const std::filesystem::path& extension_root);

}  // namespace quorvia::api::machines
