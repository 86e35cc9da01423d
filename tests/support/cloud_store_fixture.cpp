/*
 * Connects cloud stores to the fake cloud over HTTP and answers questions about the traffic by
 * scanning the requests that cloud has recorded. SetUp attaches the fixture's own store; a test
 * may attach further stores, each with its own token source.
 */
#include "tests/support/cloud_store_fixture.hpp"

#include "backend/common/json.hpp"

namespace quorvia::testing {

void CloudStoreTest::attach(cloud_store::CloudStore& to, cloud_configs::TokenFn token) {
  if (!token) {
    // The token is copied when attaching, so this source keeps presenting that same text
    // afterwards.
    token = [token = cloud.token()]() -> asio::awaitable<cloud_configs::TokenResult> { co_return token; };
  }
  auto client = std::make_shared<const cloud_configs::CloudConfigsClient>(cloud.url(), http, std::move(token));
  // Both clients share ownership of one underlying HTTP client, and so its token source.
  to.set_client(cloud_configs::item_client(client));
  to.set_data_client(cloud_configs::data_client(client));
}

Json CloudStoreTest::seed(std::string_view item) {
  return cloud.put_item_as("other-desktop", json::parse(item).value());
}

std::size_t CloudStoreTest::count(std::string_view method, std::string_view path) const {
  std::size_t n = 0;
  for (const auto& r : cloud.requests()) n += r.method == method && r.path == path ? 1 : 0;
  return n;
}

std::size_t CloudStoreTest::count_under(std::string_view method, std::string_view prefix) const {
  std::size_t n = 0;
  for (const auto& r : cloud.requests()) n += r.method == method && r.path.starts_with(prefix) ? 1 : 0;
  return n;
}

}  // namespace quorvia::testing
