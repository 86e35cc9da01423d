/*
 * Keeps the cloud's record of this computer current and uses the cloud's list of desktops to
 * choose one that can serve a missing AI provider. A loop gathers name, system and AI offer into a
 * record, sends it, then waits for a period or a wake-up. The offer is cached process-wide under a
 * mutex and shared by the loop and whoever announces a provider change. On the reading side, the
 * list is marked with this computer first, because the relay choice relies on that mark to leave
 * it out.
 */
#include "backend/desktops/desktops.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <vector>

#include "backend/agents/agents.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/sysinfo.hpp"
#include "backend/common/text.hpp"

namespace quorvia::desktops {
namespace {

constexpr std::string_view kModule = "quorvia::desktops";
constexpr std::string_view kOsRelease = "/etc/os-release";

// The last AI offer and when it was made; empty until the first report, and after a provider change.
struct OfferCache {
  // Guards `offer`; take it for each read, store or reset, and release it before any co_await.
  std::mutex mutex;
  std::optional<std::pair<Json, runtime::Clock::time_point>> offer;
};

// A function-local static is built on first use, and the language makes that initialization
// thread-safe.
OfferCache& AI_OFFER() {
  static OfferCache cache;
  return cache;
}

std::string desktop_path(std::string_view install_id) {
  return "/api/v1/desktops/" + cloud_configs::segment(install_id);
}

// Entries that are not objects are skipped, and the provider must match exactly, case included.
bool offers(const Json& desktop, std::string_view provider) {
  const Json* ai = json::find(desktop, "ai");
  if (ai == nullptr || !ai->is_array()) return false;
  return std::any_of(ai->begin(), ai->end(), [provider](const Json& entry) {
    return entry.is_object() && json::string_at(entry, "provider") == provider;
  });
}

std::string last_seen(const Json& desktop) { return json::string_at(desktop, "last_seen").value_or(""); }

// The text of a double-quoted os-release value, its backslash escapes resolved.
std::string unquote(std::string_view value) {
  // The size check keeps a lone quote character from counting as both its opening and closing
  // quote. Single-quoted text is returned literally and unquoted text unchanged; only double
  // quotes resolve escapes, so "A \"B\"" gives A "B". A backslash at the very end has nothing to
  // escape and is kept.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    const char quote = value.front();
    value = value.substr(1, value.size() - 2);
    if (quote == '\'') return std::string(value);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out.push_back(value[i]);
    }
    return out;
  }
  return std::string(value);
}

}  // namespace

std::string install_id(db::Db& db) { return agents::device_key(db); }

std::string computer_name(const std::optional<std::string>& host) {
  const std::string given = host.value_or("");
  // `name` is a view into `given`, which must outlive it. The suffix order matters:
  // "mac.lan.local" becomes "mac", but "mac.local.lan" becomes "mac.local", since the ".local"
  // pass is over by then.
  std::string_view name = text::trim(given);
  while (name.ends_with(".local")) name.remove_suffix(6);
  while (name.ends_with(".lan")) name.remove_suffix(4);
  if (name.empty()) return "This computer";
  return std::string(name);
}

std::string os_label(const std::optional<std::string>& version) {
  // Trimming serves only the blank test; the text returned keeps its own white space.
  if (!version || text::trim(*version).empty()) return "linux";
  return *version;
}

std::optional<std::string> pretty_name(const std::string& os_release_path) {
  std::ifstream in(os_release_path);
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    // 12 is the length of "PRETTY_NAME=". Reading goes on after a match, so the last such line
    // wins. A file that cannot be opened yields no lines and thus nothing.
    if (line.starts_with("PRETTY_NAME=")) found = unquote(std::string_view(line).substr(12));
  }
  return found;
}

std::string this_computer_name() {
  const std::string host = sysinfo::host_name();
  return computer_name(host.empty() ? std::nullopt : std::optional<std::string>(host));
}

Json this_desktop() {
  Json out = Json::object();
  out["name"] = this_computer_name();
  out["os"] = os_label(pretty_name(std::string(kOsRelease)));
  out["app_version"] = std::string(kAppVersion);
  return out;
}

std::shared_ptr<const cloud_configs::CloudConfigsClient> client(const Deps& deps) {
  return std::make_shared<const cloud_configs::CloudConfigsClient>(deps.cloud_url, deps.http, deps.token);
}

runtime::Notify& KICK() {
  static runtime::Notify kick;
  return kick;
}

void providers_changed() {
  {
    // The offer is dropped before the wake-up; in the reverse order the woken pass could still
    // find the old one and send it.
    std::lock_guard lock(AI_OFFER().mutex);
    AI_OFFER().offer.reset();
  }
  KICK().notify();
}

asio::awaitable<Json> ai_offer(Deps deps) {
  {
    std::lock_guard lock(AI_OFFER().mutex);
    const auto& cached = AI_OFFER().offer;
    // With a report each 60 seconds and a life of 600, about ten passes share one offer before the
    // model list is asked again.
    if (cached && runtime::Clock::now() - cached->second < kOfferLife) co_return cached->first;
  }
  // Built without the lock: the model list asks each set-up provider's server, which takes seconds.
  std::optional<Json> listed;
  if (deps.models) listed = co_await deps.models();
  Json offer = Json::array();
  const Json* entries = listed ? json::find(*listed, "providers") : nullptr;
  if (entries != nullptr && entries->is_array()) {
    for (const auto& entry : *entries) {
      const Json* models = json::find(entry, "models");
      // A provider that is not configured, or has no models to serve, is left out, so other
      // desktops do not pick this one for it.
      if (!json::is_true(entry, "configured") || models == nullptr || !models->is_array() || models->empty()) continue;
      Json kept = Json::object();
      kept["provider"] = json::member_or_null(entry, "provider");
      kept["label"] = json::member_or_null(entry, "label");
      kept["models"] = *models;
      offer.push_back(std::move(kept));
    }
  }
  // Held until the return, with no suspension in between. The offer is copied into the cache
  // because the original is still returned.
  std::lock_guard lock(AI_OFFER().mutex);
  AI_OFFER().offer.emplace(offer, runtime::Clock::now());
  co_return offer;
}

asio::awaitable<cloud_configs::CloudResult<Json>> report(Deps deps, bool closed) {
  Json record = this_desktop();
  record["closed"] = closed;
  // A closing report skips the offer, so it does not wait for the providers' servers.
  if (!closed) record["ai"] = co_await ai_offer(deps);
  const std::string path = desktop_path(install_id(*deps.db));
  co_return co_await client(deps)->call("PUT", path, std::move(record), std::nullopt);
}

asio::awaitable<void> run(Loop loop) {
  if (!loop.wait) loop.wait = [](runtime::Clock::duration limit) { return KICK().wait_for(limit); };
  std::optional<std::string> introduced;
  for (;;) {
    {
      // `deps` lives only in this inner block, so its shared pointers are released before the wait
      // and the loop does not keep the backend's parts alive while idle.
      auto deps = loop.deps();
      if (!deps) co_return;
      auto stored = account::stored_in(*deps->db);
      // A sign-in that cannot be read counts as none. Forgetting the subject makes the same person
      // be introduced again after signing back in.
      if (!stored || !*stored) {
        introduced.reset();
      } else {
        // A failed report does not end the pass: the introduction is still tried, and the next
        // pass sends a new record.
        if (auto sent = co_await report(*deps, false); !sent) {
          log::event(log::Level::info, kModule, "desktop_report_failed", {{"error", sent.error().message}});
        }
        const auto subject = deps->account.user_id();
        if (subject != introduced && deps->introduce) {
          auto done = co_await deps->introduce(client(*deps), deps->account.email(), deps->account.name().value_or(""));
          if (done) {
            // Recorded only on success, so a failure leaves the subjects different and the next
            // pass tries again.
            introduced = subject;
          } else {
            log::event(log::Level::info, kModule, "person_unintroduced", {{"error", done.error().message}});
          }
        }
      }
    }
    // The result is ignored, as a wake-up and an elapsed period both lead to the same full pass.
    co_await loop.wait(kReportPeriod);
  }
}

asio::awaitable<cloud_configs::CloudResult<Json>> list(Deps deps) {
  const std::string me = install_id(*deps.db);
  auto answered = co_await client(deps)->call("GET", "/api/v1/desktops");
  if (!answered) co_return std::unexpected(std::move(answered).error());
  Json out = std::move(*answered);
  // Anything but an object carries no list: it reads as a cloud that sent none.
  if (!out.is_object()) out = Json::object();
  auto it = out.find("desktops");
  if (it == out.end()) {
    out["desktops"] = nullptr;
  } else if (it->is_array()) {
    for (auto& desktop : *it) {
      // An entry without a text "install_id" compares unequal and is marked false.
      if (desktop.is_object()) desktop["this"] = json::string_at(desktop, "install_id") == me;
    }
  }
  co_return out;
}

std::optional<std::pair<std::string, std::string>> relay_in(const Json& listed, std::string_view provider) {
  const Json* all = json::find(listed, "desktops");
  if (all == nullptr || !all->is_array()) return std::nullopt;
  // Pointers into `listed`, which stays unchanged here, so no entry is copied while filtering and
  // sorting.
  std::vector<const Json*> kept;
  for (const auto& desktop : *all) {
    if (!desktop.is_object() || json::is_true(desktop, "this")) continue;
    if (json::string_at(desktop, "status") != "running") continue;
    const Json* cut = json::find(desktop, "disconnected_at");
    // A missing or null "disconnected_at" means still connected; any other value rules the desktop
    // out.
    if (cut != nullptr && !cut->is_null()) continue;
    if (offers(desktop, provider)) kept.push_back(&desktop);
  }
  if (kept.empty()) return std::nullopt;
  // Compares the texts, not parsed times, so "2024-05-02" comes before "2024-05-01" and a missing
  // value sorts last. Equal texts keep the cloud's order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Json* a, const Json* b) { return last_seen(*a) > last_seen(*b); });
  const Json& chosen = *kept.front();
  // Copies the strings out, so the result outlives the list, which `relay_for` holds only as a
  // local.
  return std::pair{json::string_at(chosen, "install_id").value_or(""), json::string_at(chosen, "name").value_or("")};
}

asio::awaitable<std::optional<std::pair<std::string, std::string>>> relay_for(Deps deps, std::string provider) {
  auto listed = co_await list(std::move(deps));
  if (!listed) co_return std::nullopt;
  co_return relay_in(*listed, provider);
}

asio::awaitable<cloud_configs::CloudResult<Json>> set_disconnected(Deps deps, std::string install_id,
                                                                   bool disconnected) {
  const std::string path = desktop_path(install_id) + (disconnected ? "/disconnect" : "/reconnect");
  auto answered = co_await client(deps)->call("POST", path);
  // The cloud's refusal or an unreachable cloud wakes nothing, since the connection state was not
  // changed by an accepted request.
  if (answered && deps.wake_work) deps.wake_work();
  co_return answered;
}

asio::awaitable<cloud_configs::CloudResult<Json>> forget(Deps deps, std::string install_id) {
  co_return co_await client(deps)->call("DELETE", desktop_path(install_id));
}

}  // namespace quorvia::desktops
