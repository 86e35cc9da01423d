#pragma once
// What the tray menu shows: the person's agents with whether each can answer right now, and the person's
// desktops with their state. Computed here, drawn by the shell.
//
//   auto status = co_await tray_status::read(deps, store);   // never fails
//   for (const auto& row : status.agents) menu.add(row.text());
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/desktops/desktops.hpp"

namespace quorvia::cloud_store {
class CloudStore;
}

namespace quorvia::tray_status {

// The mark in front of a row's label.
enum class Presence { available = 0, unavailable = 1, undetermined = 2 };

// One line of a submenu. `id`: the agent's name, or the desktop's install id ("" when it has none).
struct Row {
  std::string id;
  std::string label;
  std::optional<std::string> status;  // shown after the label
  Presence presence = Presence::undetermined;

  // The mark, two spaces, the label, and " — " with the status word when there is one.
  [[nodiscard]] std::string text() const;
  bool operator==(const Row&) const = default;
};

// Absent: nobody is signed in; an error: the desktop list could not be read (its sentence); else the rows.
using Devices = std::optional<std::expected<std::vector<Row>, std::string>>;

struct TrayStatus {
  Devices devices;
  std::vector<Row> agents;
};

// An agent as the tray needs it: its name, label and the text of its config's "home" ("" when none).
struct AgentEntry {
  std::string name;
  std::string label;
  std::string home;
};

// One desktop record of the cloud's list: "(this computer)" and available for this desktop; otherwise
// "Disconnected", "Closed", nothing (running) or "Offline". A nameless desktop is "Unnamed computer".
[[nodiscard]] Row device_row(const Json& record);
// Every record of `records` (an array; anything else gives none), this computer's row first, the others
// in the cloud's order.
[[nodiscard]] std::vector<Row> device_rows(const Json& records);

// Whether an agent homed at `home` can answer, given the desktop records when the list was read.
[[nodiscard]] Presence agent_presence(std::string_view home, const std::optional<Json>& records);
// The built-in agent first, the others in the given order; "Offline" for unavailable, "Unknown" for
// undetermined; an agent without a label is shown by its name.
[[nodiscard]] std::vector<Row> agent_rows(std::vector<AgentEntry> entries, const std::optional<Json>& records);

// Reads the desktop list (only while signed in) and the agents; every failure is folded into the answer.
[[nodiscard]] asio::awaitable<TrayStatus> read(desktops::Deps deps, std::shared_ptr<cloud_store::CloudStore> store);

}  // namespace quorvia::tray_status
