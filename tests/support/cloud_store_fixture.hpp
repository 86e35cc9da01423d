#pragma once
// A database and a cloud store attached to a fake cloud, for the suites of what the cloud keeps (the store
// itself, the agents).
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "backend/cloud/cloud_configs.hpp"
#include "backend/cloud/cloud_store.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/net/http.hpp"
#include "backend/store/db.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::testing {

// A picture that passes as PNG, and its data address.
inline constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n a picture";
inline constexpr std::string_view kPngUrl = "data:image/png;base64,iVBORw0KGgogYSBwaWN0dXJl";  // kPng

class CloudStoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<db::Db> db = db::Db::open(dir / "quorvia.db").value();
  FakeCloud cloud;
  std::shared_ptr<http::Client> http = http::Client::create().value();
  // The store's clock; the test moves it on.
  std::chrono::steady_clock::time_point clock_now = std::chrono::steady_clock::now();
  cloud_store::CloudStore store{db, [this] { return clock_now; }};

  void SetUp() override { attach(store); }

  // Gives `to` item and data clients of the fake cloud that present `token`, the cloud's own when empty.
  void attach(cloud_store::CloudStore& to, cloud_configs::TokenFn token = {});
  // Puts an item as another desktop does.
  Json seed(std::string_view item);
  // Requests of one method and path (without query).
  [[nodiscard]] std::size_t count(std::string_view method, std::string_view path) const;
  // Requests of one method whose path starts with `prefix`.
  [[nodiscard]] std::size_t count_under(std::string_view method, std::string_view prefix) const;
};

}  // namespace quorvia::testing
