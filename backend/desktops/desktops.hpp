#pragma once
// This computer's record in the cloud's list of the person's desktops: what it is called, its system and
// version, whether it has closed, and the AI providers it can serve to the person's other desktops. The
// report loop sends the record once a minute and whenever `KICK` wakes it, and introduces the signed-in
// person to the cloud once per account. The list reads back with this computer marked, and the relay
// choice picks another running desktop that offers a provider this one lacks.
//
//   auto deps = api::desktops::deps(*state);                       // built at the api edge
//   auto listed = co_await desktops::list(deps);                   // {"desktops": [... "this": true ...]}
//   auto relay = co_await desktops::relay_for(deps, "gemini");     // (install id, name) or nothing
//
// Every cloud request goes through `client` (15 s each); ids placed in a path are one encoded segment.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/cloud/account.hpp"
#include "backend/cloud/cloud_configs.hpp"
#include "backend/cloud/cloud_error.hpp"
#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"

namespace quorvia::db {
class Db;
}
namespace quorvia::http {
class Client;
}

namespace quorvia::desktops {

inline constexpr std::string_view kAppVersion = "1.0.0";
inline constexpr std::chrono::seconds kReportPeriod{60};
// How long a computed AI offer is reused; a provider change drops it at once.
inline constexpr std::chrono::seconds kOfferLife{600};

// The model list of this desktop ({"providers": [{provider, label, configured, models, error}...]}), or
// nothing when it cannot be built.
using ModelList = std::function<asio::awaitable<std::optional<Json>>()>;
// Tells the cloud who the signed-in person is (PUT /api/v1/me with {email, name}) through `cloud`.
using Introduce = std::function<asio::awaitable<cloud_configs::CloudResult<void>>(
    std::shared_ptr<const cloud_configs::CloudConfigsClient> cloud, std::string email, std::string name)>;

// What the module works with; each member is shared with the backend's state, so a copy keeps nothing
// else alive.
struct Deps {
  std::string cloud_url;
  std::shared_ptr<http::Client> http;  // may be null: every request then answers "unreachable"
  cloud_configs::TokenFn token;        // the account's access token, asked before each request
  std::shared_ptr<db::Db> db;          // the settings (install id) and the stored sign-in
  account::Account account;            // the signed-in person's subject, e-mail and name
  ModelList models;                    // unset: the offer is empty
  Introduce introduce;                 // unset: the person is not introduced
  // Wakes the remote work loop once the cloud accepted a disconnect or reconnect; unset: nothing to wake.
  std::function<void()> wake_work;
};

// This desktop's install id from the settings; "" when it is missing, not a text, or unreadable.
[[nodiscard]] std::string install_id(db::Db& db);

// The computer's name from the system's host name: trimmed, then ".local" cut off as often as it ends
// the text, then ".lan" likewise; "This computer" when nothing is left (or there is no host name).
[[nodiscard]] std::string computer_name(const std::optional<std::string>& host);

// The system's long version text as it is, unless it is missing or blank: then "linux".
[[nodiscard]] std::string os_label(const std::optional<std::string>& version);

// PRETTY_NAME of an os-release file (quotes and escapes removed); nothing when the file or key is missing.
[[nodiscard]] std::optional<std::string> pretty_name(const std::string& os_release_path);

// `computer_name` of the system's host name now; reads no file.
[[nodiscard]] std::string this_computer_name();

// {"name", "os", "app_version"} of this computer (host name, /etc/os-release). Never fails.
[[nodiscard]] Json this_desktop();

// A cloud client on the deps' address and HTTP client with the account's tokens.
[[nodiscard]] std::shared_ptr<const cloud_configs::CloudConfigsClient> client(const Deps& deps);

// Wakes the report loop: at once while it waits, else its next wait ends at once (one wake-up is kept).
[[nodiscard]] runtime::Notify& KICK();

// Drops the cached AI offer and wakes the report loop, so that a fresh offer is sent at once. Called after
// a provider key is saved or removed.
void providers_changed();

// The providers this desktop can serve: one {provider, label, models} per configured provider of the
// model list that lists at least one model, in the list's order. Reuses an offer younger than
// `kOfferLife`; a model list that fails gives an empty offer, kept like any other.
[[nodiscard]] asio::awaitable<Json> ai_offer(Deps deps);

// PUT /api/v1/desktops/{install_id} with {name, os, app_version, closed} and, unless closed, "ai". Answers
// the cloud's answer or its error.
[[nodiscard]] asio::awaitable<cloud_configs::CloudResult<Json>> report(Deps deps, bool closed);

// The report loop's seams.
struct Loop {
  // The backend's deps; nothing once it is gone, which ends the loop.
  std::function<std::optional<Deps>()> deps;
  // Waits for `KICK` or the period, whichever comes first (tests wait on their own signal).
  std::function<asio::awaitable<bool>(runtime::Clock::duration)> wait;
};
// While a sign-in is stored: a report each pass (a failure is logged as "desktop_report_failed"), then
// the person's introduction when the signed-in subject was not introduced yet ("person_unintroduced" on
// failure, tried again next pass). A pass without a sign-in forgets who was introduced. Passes follow
// each other after `kReportPeriod` or a wake-up.
asio::awaitable<void> run(Loop loop);

// GET /api/v1/desktops: the answer with "desktops" present (null when the cloud sent none, or sent no
// object), each object entry of a "desktops" array given "this" (true only for this desktop's id).
[[nodiscard]] asio::awaitable<cloud_configs::CloudResult<Json>> list(Deps deps);

// The running, connected desktop other than this one whose "ai" offers `provider`, greatest "last_seen"
// text first (stable): its (install id, name), each "" when missing. Nothing when none offers it or the
// list cannot be read.
[[nodiscard]] asio::awaitable<std::optional<std::pair<std::string, std::string>>> relay_for(Deps deps,
                                                                                            std::string provider);
// The choice of `relay_for` over a list as `list` answers it.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> relay_in(const Json& listed,
                                                                          std::string_view provider);

// POST /api/v1/desktops/{install_id}/disconnect (or /reconnect); on success wakes the remote work loop
// and answers the cloud's answer.
[[nodiscard]] asio::awaitable<cloud_configs::CloudResult<Json>> set_disconnected(Deps deps, std::string install_id,
                                                                                 bool disconnected);

// DELETE /api/v1/desktops/{install_id}.
[[nodiscard]] asio::awaitable<cloud_configs::CloudResult<Json>> forget(Deps deps, std::string install_id);

}  // namespace quorvia::desktops
