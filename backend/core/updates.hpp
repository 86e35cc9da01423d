#pragma once
// Whether a newer desktop build exists: the version the cloud announces for macOS, compared with this
// build's, and where to download it. A successful answer of the cloud is reused for six hours; a failed
// one is never kept, so the next check asks again.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/common/json_fwd.hpp"

namespace quorvia::http {
class Client;
}

namespace quorvia::updates {

// This build's version ("1.0.0").
[[nodiscard]] std::string_view current_version();

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// "1.2", "v1.2.3", " V10.0.1 " ...: two or three dot-separated digit groups, one optional leading "v" in
// either case, white space around. A missing patch gives 0, as does a group too large for 64 bits.
// Nothing for any other text (suffixes such as "-beta" included).
[[nodiscard]] std::optional<Version> parse_version(std::string_view text);

// Where to send the person for a download: `osx` when it is an https address or lies under `base` + "/";
// `base` otherwise (and when the metadata has no address).
[[nodiscard]] std::string download_url(std::string_view base, std::optional<std::string_view> osx);

// What one successful fetch learnt. `version` is "" when the announced one is not a version we can read.
struct Latest {
  std::string version;
  std::string url;
  bool operator==(const Latest&) const = default;
};

class Updates {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kFresh{21600};    // how long a fetched answer is reused
  static constexpr std::chrono::seconds kFetchLimit{10};  // the whole metadata request

  // `now` and `fetch_limit` are for tests; the defaults are the steady clock and kFetchLimit.
  explicit Updates(Now now = nullptr, std::chrono::milliseconds fetch_limit = kFetchLimit);

  // The page's update status, keys in this order: enabled, checked, current_version, latest_version,
  // update_available, url. With `enabled` false nothing is asked. Never fails: a failed fetch answers
  // `checked` false with `base` as the url.
  boost::asio::awaitable<Json> status(std::shared_ptr<http::Client> client, std::string base, bool enabled);

  // The cached answer while it is fresh, else `fetch`.
  boost::asio::awaitable<std::optional<Latest>> latest(std::shared_ptr<http::Client> client, std::string base);

  // Asks GET {base}/api/v1/metadata and, on success, replaces the cache. Nothing on any failure
  // (network, time-out, status, body, no `desktop` object); the cache then stays as it was.
  boost::asio::awaitable<std::optional<Latest>> fetch(std::shared_ptr<http::Client> client, std::string base);

  // Empties the cache (local reset on sign-out).
  void forget();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    Latest latest;
  };
  Now now_;
  std::chrono::milliseconds fetch_limit_;
  std::mutex mutex_;  // held only to copy or replace `cache_`, never across a request
  std::optional<Entry> cache_;
};

}  // namespace quorvia::updates
