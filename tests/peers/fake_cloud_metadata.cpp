// GET /api/v1/metadata, the one request that needs no token: the sign-in settings and the latest desktop
// release. Tests change it through `with` (CloudData::metadata).
#include "tests/peers/fake_cloud.hpp"

namespace quorvia::testing::fake_cloud {

void install_metadata(FakeCloud& cloud) {
  cloud.route(
      "GET", "/api/v1/metadata",
      [&cloud](const CloudRequest&) {
        return cloud.with([](CloudData& data) { return CloudAnswer::json(200, data.metadata); });
      },
      /*signed_in=*/false);
}

}  // namespace quorvia::testing::fake_cloud
