/*
 * Checks the tray menu as plain data, with no real tray involved. A status read is turned into two
 * submenus of items, each with an id, a label and an enabled flag. The id of a chosen item is then
 * mapped back to an action, and a route becomes a script for the page. The id prefixes are
 * therefore a contract between building the menu and handling a choice.
 */
#include "desktop/tray.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvia::desktop::tray {
namespace {

using tray_status::Presence;
using tray_status::Row;
using tray_status::TrayStatus;

TEST(TrayMenu, BeforeTheFirstReadBothSubmenusSayLoading) {
  // No status at all means nothing has been read yet, which differs from a read that found no
  // devices.
  const Menu initial = menu(std::nullopt);
  EXPECT_EQ(initial.agents, (std::vector<Item>{{"note:Agents:0", "Loading\u2026", false}}));
  EXPECT_EQ(initial.devices, (std::vector<Item>{{"note:Devices:0", "Loading\u2026", false}}));
}

TEST(TrayMenu, DevicesSubmenuByWhatTheReadFound) {
  const std::vector<Row> agents = {{"quorvia", "Quorvia", std::nullopt, Presence::available},
                                   {"ann", "Ann", "Unknown", Presence::undetermined}};
  const Row mine{"id-1", "Mine (this computer)", std::nullopt, Presence::available};
  struct Case {
    std::string name;
    tray_status::Devices devices;
    std::vector<Item> want;
  };
  // Devices have three outer states: absent when signed out, an error, or a list that may be
  // empty. The error's own text is not shown; a fixed sentence replaces it.
  const std::vector<Case> cases = {
      {"signed out", std::nullopt, {{"note:Devices:0", "Sign in to see your devices", false}}},
      {"unreadable",
       std::unexpected(std::string("Could not reach it.")),
       {{"note:Devices:0", "Could not reach Quorvia Cloud", false}}},
      {"empty", std::vector<Row>{}, {{"note:Devices:0", "No devices yet", false}}},
      {"listed", std::vector<Row>{mine}, {{"device:id-1", "\U0001F7E2  Mine (this computer)", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Menu built = menu(TrayStatus{c.devices, agents});
    EXPECT_EQ(built.devices, c.want);
    // The agents must come out the same in every case, whatever happened to the devices. A detail
    // such as "Unknown" follows the name after a dash.
    EXPECT_EQ(built.agents, (std::vector<Item>{{"agent:quorvia", "\U0001F7E2  Quorvia", true},
                                               {"agent:ann", "\u25CC  Ann \u2014 Unknown", true}}));
  }
}

TEST(TrayMenu, ChoicesOpenRouteQuitOrDoNothing) {
  struct Case {
    std::string id;
    Choice want;
  };
  // An agent route needs the id, so a bare "agent:" does nothing; devices share one settings page,
  // so a bare "device:" still routes.
  const Case cases[] = {
      {"open", {Choice::Action::open, ""}},
      {"quit", {Choice::Action::quit, ""}},
      {"agent:ann", {Choice::Action::route, "#/home/dm/ann"}},
      {"agent:", {}},
      {"device:id-1", {Choice::Action::route, "#/settings/connections"}},
      {"device:", {Choice::Action::route, "#/settings/connections"}},
      {"note:Agents:0", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(choice(c.id), c.want);
  }
  // The route is embedded as a quoted literal, so a quote inside it is escaped instead of ending
  // the string.
  EXPECT_EQ(route_script("#/home/dm/a\"b"), R"(window.location.hash = "#/home/dm/a\"b")");
}

}  // namespace
}  // namespace quorvia::desktop::tray
