/*
 * Checks the text and order of the tray's device and agent rows, the presence worked out for an
 * agent from its home desktop, and the status that read() puts together from the cloud and the
 * agent store. The first tests feed hand-made records straight into the row functions. The last
 * one goes through a signed-in app and a fake cloud, moving from a working list to a failing one
 * and then to a signed-out app, so its steps depend on their order.
 */
#include "backend/desktops/tray_status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/api/desktops.hpp"
#include "backend/app/state.hpp"
#include "backend/cloud/cloud_store.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "tests/peers/fake_cloud_desktops.hpp"
#include "tests/peers/signed_in_app.hpp"

namespace quorvia::tray_status {
namespace {

// A null status leaves the key out altogether, which gives the tests a record with no status
// rather than one with a null in it.
Json record(std::string id, std::string name, Json status, Json disconnected_at = nullptr, bool mine = false) {
  Json out{{"install_id", id}, {"name", name}, {"disconnected_at", disconnected_at}, {"this", mine}};
  if (!status.is_null()) out["status"] = status;
  return out;
}

TEST(TrayStatus, DeviceRowsShowThisComputerFirstAndEachState) {
  // This computer is sixth here and recorded as closed and disconnected, yet it comes first and
  // green. The others keep their order. A disconnect time outranks "running", as for "b", but an
  // empty one counts as none, so "f" reads Closed. An unknown or absent status reads Offline.
  const Json records = Json::array({
      record("a", "Studio", "running"),
      record("b", "Laptop", "running", "2026-01-01T00:00:00+00:00"),
      record("c", "Old", "closed"),
      record("d", "", "sleeping"),
      record("e", "Nowhere", nullptr),
      record("me", "Mine", "closed", "2026-01-01", true),
      record("f", "Back", "closed", ""),
  });
  std::vector<std::string> texts;
  for (const auto& row : device_rows(records)) texts.push_back(row.text());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "\U0001F7E2  Mine (this computer)",
                       "\U0001F7E2  Studio",
                       "\u26AA  Laptop \u2014 Disconnected",
                       "\u26AA  Old \u2014 Closed",
                       "\u26AA  Unnamed computer \u2014 Offline",
                       "\u26AA  Nowhere \u2014 Offline",
                       "\u26AA  Back \u2014 Closed",
                   }));
  EXPECT_EQ(device_rows(records)[0].id, "me");
  // Fields of the wrong type or absent ones must not throw: a numeric name and no install_id still
  // give a row, with an empty id.
  EXPECT_EQ(device_row(Json{{"name", 3}}).id, "");
  EXPECT_TRUE(device_rows(Json(nullptr)).empty());
}

TEST(TrayStatus, AgentPresenceFollowsTheHomeDesktop) {
  const Json records = Json::array({record("me", "Mine", "closed", nullptr, true), record("on", "On", "running"),
                                    record("cut", "Cut", "running", "2026-01-01"), record("shut", "Shut", "closed")});
  // `unread` means the list could not be had, while `none` is a list that was read and is empty.
  // The cases below depend on that difference.
  const std::optional<Json> unread;
  const std::optional<Json> none = Json::array();
  struct Case {
    std::string home;
    std::optional<Json> records;
    Presence want;
  };
  // For "on", no list leaves the answer undetermined, but an empty list settles it as unavailable.
  // For "cloud", what counts is whether the list was read at all, not what is in it. An empty home
  // needs no list, and "me" is available even though its record says closed.
  const Case cases[] = {
      {"cloud", records, Presence::available},  {"cloud", none, Presence::available},
      {"cloud", unread, Presence::unavailable}, {"", unread, Presence::available},
      {"on", unread, Presence::undetermined},   {"on", none, Presence::unavailable},
      {"me", records, Presence::available},     {"on", records, Presence::available},
      {"cut", records, Presence::unavailable},  {"shut", records, Presence::unavailable},
      {"gone", records, Presence::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home + (c.records ? " with the list" : " without the list"));
    EXPECT_EQ(agent_presence(c.home, c.records), c.want);
  }
}

TEST(TrayStatus, AgentRowsPutTheBuiltInAgentFirstAndNameTheUnlabelled) {
  // The third value is the agent's home. Without a list, "far" gives Unknown, "cloud" gives
  // Offline and an empty home stays available. The built-in agent moves up from third place, the
  // rest keep their order, and "bob" has no label, so his id is shown.
  const std::vector<AgentEntry> entries = {
      {"ann", "Ann", "far"}, {"bob", "", ""}, {"quorvia", "Quorvia", ""}, {"cat", "Cat", "cloud"}};
  std::vector<std::string> texts;
  for (const auto& row : agent_rows(entries, std::nullopt)) texts.push_back(row.id + "|" + row.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"quorvia|\U0001F7E2  Quorvia", "ann|\u25CC  Ann \u2014 Unknown",
                                             "bob|\U0001F7E2  bob", "cat|\u26AA  Cat \u2014 Offline"}));
}

TEST(TrayStatus, ReadFoldsEveryFailureIntoTheStatus) {
  testing::FakeCloud cloud;
  testing::SignedInApp app(cloud);
  const auto& state = app.state();
  auto read_now = [&] {
    // This shared_ptr points at the store inside the state but shares ownership of the whole
    // state, so the store cannot be destroyed while read() still uses it.
    auto store = std::shared_ptr<cloud_store::CloudStore>(state, &state->cloud_store);
    return runtime::block_on(read(api::desktops::deps(state), std::move(store)));
  };
  testing::set_desktop(cloud, record("other", "Other", "running"));
  TrayStatus status = read_now();
  // There are two layers to check: the outer optional says whether there is a device list to show
  // at all, the inner value whether reading it worked.
  ASSERT_TRUE(status.devices && *status.devices);
  ASSERT_EQ((*status.devices)->size(), 1u);
  EXPECT_EQ((*status.devices)->front().text(), "\U0001F7E2  Other");
  ASSERT_FALSE(status.agents.empty());
  EXPECT_EQ(status.agents.front().id, "quorvia");

  cloud.fail({.status = 500, .times = -1});
  status = read_now();
  ASSERT_TRUE(status.devices.has_value());
  EXPECT_FALSE(status.devices->has_value()) << "the list's failure is its sentence";
  EXPECT_EQ(status.agents.front().id, "quorvia") << "the agents are still listed";

  // The fault has to go before the sign-out, so that the missing devices below can only come from
  // being signed out.
  cloud.clear_faults();
  app.sign_out();
  status = read_now();
  // Signed out, the outer optional itself is empty, unlike the failed read above, where it held an
  // error. The agents are listed in both cases.
  EXPECT_FALSE(status.devices.has_value());
  EXPECT_EQ(status.agents.front().id, "quorvia");
}

}  // namespace
}  // namespace quorvia::tray_status
