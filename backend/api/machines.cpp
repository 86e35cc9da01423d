/*
 * Pairs browser probes with this backend, keeps their links going, and installs or removes the
 * browser side. A machine is a database row, a stored key that the row points at by id, and a live
 * link in state.probes. The fingerprint ties a row to the identity in a browser's folder, while
 * the name addresses it in routes and links. Installing sets up the files, pairs the resulting
 * identity and connects; uninstalling removes the machine first and its files after. Both answer
 * with a fresh probe_status.
 */
#include "backend/api/machines.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "backend/api/system.hpp"
#include "backend/app/state.hpp"
#include "backend/browser/protocol.hpp"
#include "backend/common/data.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/sysinfo.hpp"
#include "backend/core/credentials.hpp"
#include "backend/host/install.hpp"
#include "backend/host/presence.hpp"

namespace quorvia::api::machines {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kModule = "quorvia::api::machines";
constexpr std::string_view kDefaultBrowser = "chrome";
// Both the list of accepted names and the order in which local_browser looks through the folders.
constexpr std::string_view kSetUpBrowsers[] = {"chrome", "edge"};
// pair() stores this as the host, so a machine paired here is reached on this computer at the
// identity's port.
constexpr std::string_view kLoopback = "127.0.0.1";

ApiError not_found(std::string_view name) {
  return ApiError::not_found(fmt::format("Remote machine '{}' not found", name));
}

ApiError install_failed(std::string_view why) {
  return ApiError::make(500, fmt::format("Could not install the browser probe: {}", why));
}

// "chrome" or "edge" as given; nothing given is "chrome".
std::expected<std::string, ApiError> select_browser(const std::optional<std::string>& given) {
  // Only an absent value gets the default. The comparison is exact, so "Chrome" and an empty text
  // are both refused with 422.
  if (!given) return std::string(kDefaultBrowser);
  for (std::string_view known : kSetUpBrowsers) {
    if (*given == known) return *given;
  }
  return std::unexpected(ApiError::unprocessable(fmt::format("Unknown browser '{}'.", *given)));
}

// The browser of a status or uninstall query; the table's plain-text 400 when "browser" is given twice.
std::expected<std::string, Response> query_browser(const Request& request) {
  // Answered before the value is read; the two kinds of refusal differ in form, which is why the
  // error type is a whole Response.
  if (auto repeated = system::repeated_query_member(request, {"browser"})) return std::unexpected(*repeated);
  auto browser = select_browser(request.query_param("browser"));
  if (!browser) return std::unexpected(error_response(browser.error()));
  return *browser;
}

// The install body's "browser" when the body is an object holding it as text.
std::optional<std::string> body_browser(const Json& body) {
  // A missing or non-object body is not an error: select_browser then picks the default.
  if (!body.is_object()) return std::nullopt;
  return json::string_at(body, "browser");
}

// Without a home folder the probe's files would fall back to the shared temporary folder, where another
// user could plant the launcher the browser runs or read the pairing key.
bool has_home_folder(const State& state) {
  if (state.home.empty()) return false;
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  // When the temporary folder cannot be determined there is nothing to compare with, and a
  // non-empty home is accepted.
  return ec || !host::install::same_folder(state.home, temp);
}

std::string state_text(const Json& status) {
  const Json* state = json::find(status, "state");
  // A status without a textual state reads as "stopped", so callers can compare the result without
  // checking for null.
  return state != nullptr && state->is_string() ? state->get<std::string>() : std::string("stopped");
}

// Built from the machine's name, so pairing again creates the new key under the same name while
// the old one is still stored. Rows tell the two apart by credential id.
std::string key_name(std::string_view machine) { return fmt::format("remote machine {} key", machine); }
std::string key_description(std::string_view machine) {
  return fmt::format("The probe key for the remote machine '{}'.", machine);
}

// Two layers: the outer error is a failed database read, and an empty inner value means no machine
// has that name. Callers must check both, in that order.
std::expected<std::optional<probe::Machine>, ApiError> stored(State& state, const std::string& name) {
  auto found = probe::machine(*state.db, name);
  if (!found) return std::unexpected(ApiError::from(found.error()));
  return *found;
}

}  // namespace

// ---- paired machines ----

Json row(const State& state, const probe::Machine& machine) {
  // The stored fields come first and the live status is merged over them, so a status entry with
  // the same key as a stored field would replace it.
  Json out = Json::object();
  out["name"] = machine.name;
  out["host"] = machine.host;
  out["port"] = machine.port;
  out["fingerprint"] = machine.fingerprint;
  out["description"] = machine.description ? Json(*machine.description) : Json(nullptr);
  const Json status = state.probes.status_of(machine.name);
  for (const auto& entry : status.items()) out[entry.key()] = entry.value();
  return out;
}

// Searches by fingerprint because the stored name may differ from the one the identity carries.
// The first match is moved out of the list, and no match is an empty value, not an error.
std::expected<std::optional<probe::Machine>, ApiError> paired_row(State& state, std::string_view fingerprint) {
  auto all = probe::machines(*state.db);
  if (!all) return std::unexpected(ApiError::from(all.error()));
  for (auto& machine : *all) {
    if (machine.fingerprint == fingerprint) return std::optional<probe::Machine>(std::move(machine));
  }
  return std::optional<probe::Machine>();
}

// Stores or renews the machine for an identity and connects to it. The order keeps a row and its
// key together: the new key is created, the row is saved pointing at it, and only then is the old
// key removed. A failure before the save therefore leaves an earlier pairing with its row and key.
std::expected<void, ApiError> pair(State& state, const host::identity::Identity& identity) {
  auto paired = paired_row(state, identity.fingerprint);
  if (!paired) return std::unexpected(paired.error());
  std::string name;
  // A known fingerprint keeps the name it is stored under, so installing again updates that row
  // instead of adding a second one. Only a new machine has its name normalized, and a name that
  // does not pass is refused with 422.
  if (*paired) {
    name = (*paired)->name;
  } else {
    auto normalized = protocol::normalize_name(identity.name);
    if (!normalized) return std::unexpected(ApiError::unprocessable(normalized.error()));
    name = std::move(*normalized);
  }

  auto existing = stored(state, name);
  if (!existing) return std::unexpected(existing.error());
  // Example: "desk" is stored with fingerprint A. An identity with A goes on and renews the row;
  // one with B that also normalizes to "desk" gets 409, since saving it would take over the other
  // machine's name.
  if (*existing && (*existing)->fingerprint != identity.fingerprint) {
    return std::unexpected(ApiError::conflict(
        fmt::format("A different machine is already paired as '{}'. Enter a different Name to add this one, or "
                    "remove the existing one first.",
                    name)));
  }

  // The key comes first because the row needs its id.
  credentials::Store keys(*state.db, state.fernet);
  auto credential = keys.create(key_name(name), kKeyVendor, identity.key, key_description(name));
  if (!credential) return std::unexpected(ApiError::from(credential.error()));
  const probe::Machine machine{.name = name,
                               .host = std::string(kLoopback),
                               .port = identity.port,
                               .fingerprint = identity.fingerprint,
                               .credential_id = credential->id};
  if (auto saved = probe::save_machine(*state.db, machine); !saved) {
    (void)keys.remove(credential->id);  // a key no row points at would stay behind for good
    return std::unexpected(ApiError::from(saved.error()));
  }
  // `existing` was read before the save, so it still holds the old credential id. If the removal
  // fails, the new row is already stored but connect is not reached.
  if (*existing) {
    if (auto removed = keys.remove((*existing)->credential_id); !removed) {
      return std::unexpected(ApiError::from(removed.error()));
    }
  }
  return connect(state, machine);
}

// Reads the machine's key from the store and hands it to state.probes, which holds the links. It
// does not wait for the link to come up, so success means the connection was asked for, not that
// it stands.
std::expected<void, ApiError> connect(State& state, const probe::Machine& machine) {
  credentials::Store keys(*state.db, state.fernet);
  auto secret = keys.secret(machine.credential_id);
  if (!secret) return std::unexpected(ApiError::from(secret.error()));
  // No error but no value either: the row points at a key that is not there. Without this check
  // the next line would dereference an empty optional.
  if (!*secret) return std::unexpected(ApiError::make(500, fmt::format("The key for '{}' is missing.", machine.name)));
  state.probes.connect(machine, std::move((*secret)->value));
  return {};
}

// Connects the stored machines without reporting to the caller: an unreadable table ends it with a
// warning, and a machine that fails is logged by name while the others still start.
void start_all(State& state) {
  auto all = probe::machines(*state.db);
  if (!all) {
    log::event(log::Level::warn, kModule, "remote_machines_load_failed", {{"error", all.error().text()}});
    return;
  }
  for (const auto& machine : *all) {
    if (auto started = connect(state, machine); !started) {
      log::event(log::Level::warn, kModule, "remote_machine_start_failed",
                 {{"machine", machine.name}, {"error", started.error().detail}});
    }
  }
}

// Takes its arguments by value because it suspends while the host answers, and the caller's
// strings may be gone by then. The steps go from the live side to the stored one: shut down the
// host, mark its folder, drop the link, delete the row, delete the key. An unknown name answers
// 404 before any of them.
asio::awaitable<std::expected<void, ApiError>> remove(std::shared_ptr<State> state, std::string name) {
  auto found = stored(*state, name);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::unexpected(not_found(name));
  // Kept as a copy, since the fingerprint and the credential id are needed further down, the
  // latter after the row is gone.
  const probe::Machine machine = std::move(**found);

  // The host stops itself on receipt; whether it answered in time does not matter.
  if (auto link = state->probes.get(name); link && link->state() == "connected") {
    std::string op = "shutdown";  // named: g++ 12 may destroy a converted temporary inside a co_await twice
    (void)co_await link->request(std::move(op), Json::object(), kShutdownLimit);
  }
  // Matches only when the machine's identity lies in a browser folder of this computer; for other
  // machines nothing is marked. A failed mark is logged and the removal goes on.
  if (auto browser = local_browser(*state, machine.fingerprint)) {
    if (auto marked = host::presence::mark_removed(host::identity::dir_for(state->probe_home, *browser)); !marked) {
      log::event(log::Level::warn, kModule, "browser_probe_mark_removed_failed",
                 {{"browser", *browser}, {"error", marked.error().text()}});
    }
  }
  state->probes.disconnect(name);
  // The row goes before its key. In the other order, a failure in between would leave a row whose
  // key is missing, and connect would answer 500 for it.
  if (auto deleted = probe::delete_machine(*state->db, name); !deleted) {
    co_return std::unexpected(ApiError::from(deleted.error()));
  }
  credentials::Store keys(*state->db, state->fernet);
  if (auto removed = keys.remove(machine.credential_id); !removed) {
    co_return std::unexpected(ApiError::from(removed.error()));
  }
  co_return std::expected<void, ApiError>();
}

// The returned view points into kSetUpBrowsers, so it stays valid after the call. A folder whose
// identity cannot be loaded is passed over like one that does not match.
std::optional<std::string_view> local_browser(const State& state, std::string_view fingerprint) {
  for (std::string_view browser : kSetUpBrowsers) {
    auto identity = host::identity::load(host::identity::dir_for(state.probe_home, browser));
    if (identity && identity->fingerprint == fingerprint) return browser;
  }
  return std::nullopt;
}

asio::awaitable<Response> list(std::shared_ptr<State> state, Request) {
  auto all = probe::machines(*state->db);
  if (!all) co_return error_response(ApiError::from(all.error()));
  Json rows = Json::array();
  for (const auto& machine : *all) rows.push_back(row(*state, machine));
  Json out = Json::object();
  out["rows"] = std::move(rows);
  co_return json_response(out);
}

asio::awaitable<Response> remove_route(std::shared_ptr<State> state, Request request) {
  // The name is copied into remove's own parameter, so the call does not depend on the request
  // while it is suspended.
  auto removed = co_await remove(state, request.param("name"));
  if (!removed) co_return error_response(removed.error());
  co_return Response{204, "application/json", ""};
}

asio::awaitable<Response> reconnect(std::shared_ptr<State> state, Request request) {
  const std::string& name = request.param("name");
  auto found = stored(*state, name);
  if (!found) co_return error_response(found.error());
  if (!*found) co_return error_response(not_found(name));
  if (auto connected = connect(*state, **found); !connected) co_return error_response(connected.error());
  // Built right after the connect call, so the row may still show a link that is not yet
  // connected.
  co_return json_response(row(*state, **found));
}

// ---- browser set-up ----

std::expected<Json, ApiError> probe_status(State& state, std::string_view browser) {
  // The registration and the identity are looked up separately because either can exist without
  // the other after a partial set-up or removal.
  const bool browser_installed = host::install::browser_installed(browser);
  const fs::path dir = host::identity::dir_for(state.probe_home, browser);
  const bool registered = host::install::is_registered(browser, dir, state.home);
  const auto identity = host::identity::load(dir);

  Json out = Json::object();
  out["browser"] = std::string(browser);
  out["browser_installed"] = browser_installed;
  // Example: an identity file without a registration gives installed false and present true, so
  // the page can tell leftovers from a working set-up and from nothing at all.
  out["installed"] = identity && registered;
  out["present"] = identity || registered;
  std::optional<probe::Machine> machine;
  if (identity) {
    // Without an identity there is no fingerprint to search by, so the browser counts as unpaired
    // even if a row for it is still stored.
    auto paired = paired_row(state, identity->fingerprint);
    if (!paired) return std::unexpected(paired.error());
    machine = std::move(*paired);
  }
  std::optional<std::string> link_state;
  if (machine) {
    link_state = state_text(state.probes.status_of(machine->name));
    // Asking for the status also nudges a link that is down. The state was read before the wake,
    // so this answer still shows the old one and a later request can show the result.
    if (*link_state != "connected") state.probes.wake(machine->name);
  }
  out["paired"] = machine.has_value();
  out["machine"] = machine ? Json(machine->name) : Json(nullptr);
  // An empty optional never equals the text, so an unpaired browser gives false here and null for
  // "state" below.
  out["connected"] = link_state == "connected";
  out["state"] = link_state ? Json(*link_state) : Json(nullptr);
  Json extension_dir = nullptr;
  if (identity) {
    std::error_code ec;
    const fs::path staged = state.extensions_root / browser;
    // The error_code overload answers false for a missing or unreadable folder instead of
    // throwing, and "extension_dir" then stays null.
    if (fs::is_directory(staged, ec)) extension_dir = staged.string();
  }
  out["extension_dir"] = std::move(extension_dir);
  // Empty here so that the answer has the same members on each route; uninstall fills it in.
  out["extension_dirs_left"] = Json::array();
  return out;
}

asio::awaitable<Response> browser_probe_status(std::shared_ptr<State> state, Request request) {
  auto browser = query_browser(request);
  if (!browser) co_return browser.error();
  co_return respond(probe_status(*state, *browser));
}

asio::awaitable<Response> install(std::shared_ptr<State> state, Request request) {
  auto browser = select_browser(body_browser(request.json));
  if (!browser) co_return error_response(browser.error());
  // Checked before setup is called, so a refusal leaves no files behind.
  if (!has_home_folder(*state)) co_return error_response(install_failed("there is no home folder."));
  const auto executable = sysinfo::executable_path();
  if (!executable) co_return error_response(install_failed("the path of this program could not be read."));

  // The program's own path is passed along because the launchers start this executable;
  // refresh_browser_setup_in passes it again at a later refresh.
  auto identity = host::install::setup(*browser, state->probe_home, state->home, *executable,
                                       host::install::bundled_extension_dir(), state->extensions_root);
  if (!identity) co_return error_response(install_failed(identity.error().text()));
  // Pairing has to follow the set-up, whose identity supplies the fingerprint, the port and the
  // key.
  if (auto paired = pair(*state, *identity); !paired) co_return error_response(paired.error());
  co_return respond(probe_status(*state, *browser));
}

asio::awaitable<Response> uninstall(std::shared_ptr<State> state, Request request) {
  auto browser = query_browser(request);
  if (!browser) co_return browser.error();
  // The identity must be read while the files are still there: its fingerprint is the only way
  // from the browser to its paired row, and remove() loads it again to mark the folder. Without an
  // identity the machine step is skipped and the files are still cleared.
  if (auto identity = host::identity::load(host::identity::dir_for(state->probe_home, *browser))) {
    auto paired = paired_row(*state, identity->fingerprint);
    if (!paired) co_return error_response(paired.error());
    if (*paired) {
      auto removed = co_await remove(state, (*paired)->name);
      // A machine that cannot be removed ends the request with the browser's files untouched, so
      // the uninstall can be tried again.
      if (!removed) co_return error_response(removed.error());
    }
  }
  const auto left = host::install::remove(*browser, state->probe_home, state->home, state->extensions_root);
  // Taken after the removal, so it shows what is left; the folders that stayed behind are then
  // added to its empty array.
  auto status = probe_status(*state, *browser);
  if (!status) co_return error_response(status.error());
  Json& dirs = (*status)["extension_dirs_left"];
  for (const auto& folder : left) dirs.push_back(folder.string());
  co_return json_response(*status);
}

void refresh_browser_setup(const State& state) {
  // The work touches the disk, so it runs on the blocking pool and the caller does not wait. The
  // three paths are copied into the job, which therefore needs nothing from the state when it
  // runs.
  asio::post(runtime::blocking_pool(),
             [probe_home = state.probe_home, home = state.home, extension_root = state.extensions_root] {
               refresh_browser_setup_in(probe_home, home, extension_root);
             });
}

void refresh_browser_setup_in(const fs::path& probe_home, const fs::path& home, const fs::path& extension_root) {
  const fs::path source = host::install::bundled_extension_dir();
  // True when the bundled extension is the development folder itself; the staging step is told so.
  const bool dev = host::install::same_folder(source, host::install::development_extension_dir());
  (void)host::install::refresh_staged_extensions(source, extension_root, probe_home, dev);
  const auto executable = sysinfo::executable_path();
  // Only the launchers need the program's path, so the staged extensions have been refreshed even
  // when this returns.
  if (!executable) return;
  const auto rewritten =
      host::install::refresh_launchers(probe_home, home, *executable, data::get("extension/manifest.json"));
  // Nothing is logged when no launcher had to change.
  if (rewritten.empty()) return;
  log::event(log::Level::info, kModule, "browser_launchers_refreshed", {{"rewritten", json::dump(Json(rewritten))}});
}

}  // namespace quorvia::api::machines
