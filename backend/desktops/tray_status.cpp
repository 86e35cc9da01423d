/*
 * Turns the cloud's desktop list and the person's agents into labelled rows with a presence mark.
 * read gathers both and uses the desktop records twice: device_rows makes the desktops' rows, and
 * agent_rows judges each agent by the record of its home desktop. Absent records differ from empty
 * ones: an agent homed on a desktop is undetermined without a list, but unavailable when the list
 * lacks its home. A failed list call therefore still lets the agents' rows be built.
 */
#include "backend/desktops/tray_status.hpp"

#include <algorithm>

#include "backend/agents/agents.hpp"
#include "backend/cloud/cloud_store.hpp"
#include "backend/common/json.hpp"

namespace quorvia::tray_status {
namespace {

constexpr std::string_view kThisComputer = " (this computer)";
constexpr std::string_view kBuiltin = "quorvia";

std::string text_of(const Json& record, std::string_view key) { return json::string_at(record, key).value_or(""); }

bool is_this(const Json& record) { return json::is_true(record, "this"); }

bool disconnected(const Json& record) { return !text_of(record, "disconnected_at").empty(); }

std::string_view mark(Presence presence) {
  switch (presence) {
    case Presence::available:
      return "\U0001F7E2";
    case Presence::unavailable:
      return "\u26AA";
    case Presence::undetermined:
      break;
  }
  // Reached for undetermined. The switch has no default, so a compiler can warn when a new
  // Presence is left out.
  return "\u25CC";
}

}  // namespace

std::string Row::text() const {
  std::string out(mark(presence));
  out += "  ";
  out += label;
  if (status) out += " \u2014 " + *status;
  return out;
}

Row device_row(const Json& record) {
  Row row;
  row.id = text_of(record, "install_id");
  std::string name = text_of(record, "name");
  if (name.empty()) name = "Unnamed computer";
  // Decided before the record's status is read, so this computer shows as available whatever the
  // cloud last recorded.
  if (is_this(record)) {
    row.label = name + std::string(kThisComputer);
    row.presence = Presence::available;
    return row;
  }
  row.label = std::move(name);
  const std::string status = text_of(record, "status");
  row.presence = Presence::unavailable;
  // Tested before the status: a record that says "running" but has a disconnected_at shows as
  // "Disconnected" and unavailable.
  if (disconnected(record)) {
    row.status = "Disconnected";
  } else if (status == "closed") {
    row.status = "Closed";
  } else if (status == "running") {
    row.presence = Presence::available;
  } else {
    row.status = "Offline";
  }
  return row;
}

std::vector<Row> device_rows(const Json& records) {
  std::vector<Row> rows;
  if (!records.is_array()) return rows;
  for (const auto& record : records) rows.push_back(device_row(record));
  // This computer's row is found by the suffix that device_row appends, so the suffix must stay at
  // the end of the label. The stable partition keeps the others in order.
  std::stable_partition(rows.begin(), rows.end(), [](const Row& row) { return row.label.ends_with(kThisComputer); });
  return rows;
}

Presence agent_presence(std::string_view home, const std::optional<Json>& records) {
  // An agent homed in the cloud counts as available only if the desktop list was read, which takes
  // a sign-in and an answering cloud.
  if (home == "cloud") return records ? Presence::available : Presence::unavailable;
  if (home.empty()) return Presence::available;
  if (!records) return Presence::undetermined;
  if (!records->is_array() || records->empty()) return Presence::unavailable;
  for (const auto& record : *records) {
    // The first record with the home's id decides; later ones are not looked at.
    if (text_of(record, "install_id") != home) continue;
    if (is_this(record)) return Presence::available;
    if (text_of(record, "status") == "running")
      return disconnected(record) ? Presence::unavailable : Presence::available;
    return Presence::unavailable;
  }
  return Presence::unavailable;
}

std::vector<Row> agent_rows(std::vector<AgentEntry> entries, const std::optional<Json>& records) {
  // Matched by name, not label, so relabelling the built-in agent does not move it.
  std::stable_partition(entries.begin(), entries.end(), [](const AgentEntry& e) { return e.name == kBuiltin; });
  std::vector<Row> rows;
  for (auto& entry : entries) {
    Row row;
    row.id = entry.name;
    row.label = entry.label.empty() ? entry.name : entry.label;
    row.presence = agent_presence(entry.home, records);
    if (row.presence == Presence::unavailable) row.status = "Offline";
    if (row.presence == Presence::undetermined) row.status = "Unknown";
    rows.push_back(std::move(row));
  }
  return rows;
}

asio::awaitable<TrayStatus> read(desktops::Deps deps, std::shared_ptr<cloud_store::CloudStore> store) {
  TrayStatus status;
  // Stays absent both when signed out and when the list fails; only `devices` tells the two apart.
  // In either case an agent homed on "d2" reads "Unknown" and one homed in the cloud "Offline".
  std::optional<Json> records;
  if (deps.account.signed_in()) {
    auto listed = co_await desktops::list(deps);
    if (!listed) {
      status.devices = std::unexpected(listed.error().message);
    } else {
      const Json* all = json::find(*listed, "desktops");
      // An answer without a "desktops" array counts as an empty list, not an unread one, so agents
      // homed on a desktop read "Offline".
      records = all != nullptr && all->is_array() ? *all : Json::array();
      status.devices = device_rows(*records);
    }
  }
  std::vector<AgentEntry> entries;
  // Both pointers are dereferenced unchecked, so `deps.db` and `store` must not be null.
  for (const auto& agent : co_await agents::list_all(*deps.db, *store)) {
    entries.push_back({agent.name, agent.label(), text_of(agent.config, "home")});
  }
  status.agents = agent_rows(std::move(entries), records);
  co_return status;
}

}  // namespace quorvia::tray_status
