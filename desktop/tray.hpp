#pragma once
// The tray icon and its menu: "Open Quorvia", the Agents and Devices submenus, "Quit Quorvia". A refresh
// task reads the status (`tray_status::read`) every 30 s, and at once after the person opens the menu,
// and replaces the menu whole. The menu's rows are worked out by the pure functions below; `install`
// draws them as an app indicator with a GtkMenu.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/desktops/tray_status.hpp"
#include "desktop/shell.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::desktop::tray {

inline constexpr std::string_view kIconId = "quorvia";
inline constexpr std::chrono::seconds kRefreshPeriod{30};

// One plain item of a submenu, with its final item id.
struct Item {
  std::string id;
  std::string text;
  bool enabled = true;
  bool operator==(const Item&) const = default;
};

// The two submenus of a menu built from `status` (placeholders without one).
struct Menu {
  std::vector<Item> agents;
  std::vector<Item> devices;
};

// Items from (id, text, enabled) rows: an empty id becomes "note:" + title + ":" + the row's position.
[[nodiscard]] std::vector<Item> submenu(std::string_view title, std::vector<Item> rows);
[[nodiscard]] Menu menu(const std::optional<tray_status::TrayStatus>& status);

// What choosing a menu item does.
struct Choice {
  enum class Action { nothing, open, quit, route } action = Action::nothing;
  std::string route;  // for `route`: the page's hash route
  bool operator==(const Choice&) const = default;
};
[[nodiscard]] Choice choice(std::string_view item_id);

// The script that moves the page to `route`: the route as a JSON string literal.
[[nodiscard]] std::string route_script(std::string_view route);

// True when a status-notifier host, the part of the desktop that shows tray icons, is registered with the
// status-notifier watcher on the application's session bus. False without a bus, without a watcher, or when
// the watcher does not answer within half a second. Main thread.
[[nodiscard]] bool host_present(Shell& shell);

// Creates the icon with its initial menu and starts the refresh task. Fails with the reason when no
// status-notifier host runs (nothing would show the icon) or when the icon image or the menu cannot be
// built; nothing is installed then. Main thread.
std::expected<void, std::string> install(Shell& shell, std::shared_ptr<State> state);

}  // namespace quorvia::desktop::tray
