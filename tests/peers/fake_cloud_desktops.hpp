#pragma once
// The desktops area of the fake cloud (fake_cloud_desktops.cpp), read and set as a test needs it.
#include <optional>
#include <string_view>
#include <vector>

#include "backend/common/json.hpp"
#include "tests/peers/fake_cloud.hpp"

namespace quorvia::testing {

// The records in the order first reported.
[[nodiscard]] std::vector<Json> desktop_records(FakeCloud& cloud);
[[nodiscard]] std::optional<Json> desktop_record(FakeCloud& cloud, std::string_view install_id);
// A record put in place as another desktop's report would leave it (keyed by its "install_id").
void set_desktop(FakeCloud& cloud, Json record);
// The person as the last PUT /api/v1/me left it; null before any.
[[nodiscard]] Json introduced_person(FakeCloud& cloud);

}  // namespace quorvia::testing
