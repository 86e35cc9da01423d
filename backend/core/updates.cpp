/*
 * Asks the cloud's metadata endpoint for the newest desktop version and tells whether it is above
 * the running one. `status` builds the answer, `latest` serves a cached result while it is fresh,
 * and `fetch` does the request and fills the cache under the mutex. Failures are not cached, so
 * the next call tries again, and they reach the caller as `checked` false, not as an error.
 */
#include "backend/core/updates.hpp"

#include <re2/re2.h>

#include <charconv>
#include <utility>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/text.hpp"
#include "backend/net/http.hpp"

#ifndef QUORVIA_VERSION
// Used only when the build defines no version.
#define QUORVIA_VERSION "1.0.0"
#endif

namespace quorvia::updates {
namespace {

constexpr std::string_view kModule = "quorvia::updates";
constexpr std::string_view kMetadataPath = "/api/v1/metadata";

// White space around the version is taken off with the Unicode trim before matching, so the pattern
// itself needs no `\s`.
const RE2& version_pattern() {
  // Compiled once and shared. The patch part is optional and suffixes do not match: "V1.4" passes,
  // "1.4.2-beta" does not.
  static const RE2 pattern(R"((?i)^v?([0-9]+)\.([0-9]+)(?:\.([0-9]+))?$)");
  return pattern;
}

std::uint64_t number_or_zero(std::string_view digits) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Too many digits for 64 bits gives 0, not an error: a major of 99999999999999999999 reads as 0,
  // so it cannot pose as a huge update.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return 0;
  return value;
}

Json status_answer(bool enabled, bool checked, std::string latest_version, bool update_available, std::string url) {
  Json out = Json::object();
  out["enabled"] = enabled;
  out["checked"] = checked;
  out["current_version"] = std::string(current_version());
  out["latest_version"] = std::move(latest_version);
  out["update_available"] = update_available;
  out["url"] = std::move(url);
  return out;
}

}  // namespace

std::string_view current_version() { return QUORVIA_VERSION; }

std::optional<Version> parse_version(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  re2::StringPiece major, minor, patch;
  // The pieces point into `text`, so they are turned into numbers before returning. "v1.4" leaves
  // `patch` empty and gives 1, 4, 0.
  if (!RE2::FullMatch(re2::StringPiece(trimmed.data(), trimmed.size()), version_pattern(), &major, &minor, &patch)) {
    return std::nullopt;
  }
  const auto digits = [](re2::StringPiece p) { return std::string_view(p.data(), p.size()); };
  return Version{number_or_zero(digits(major)), number_or_zero(digits(minor)),
                 patch.empty() ? 0 : number_or_zero(digits(patch))};
}

std::string download_url(std::string_view base, std::optional<std::string_view> osx) {
  if (osx) {
    if (osx->starts_with("https://")) return std::string(*osx);
    // The character after the base must be "/", since a bare prefix test would let a base ending
    // in port 80 match an address on port 8080.
    if (osx->size() > base.size() && osx->starts_with(base) && (*osx)[base.size()] == '/') return std::string(*osx);
  }
  return std::string(base);
}

Updates::Updates(Now now, std::chrono::milliseconds fetch_limit)
    : now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })), fetch_limit_(fetch_limit) {}

boost::asio::awaitable<Json> Updates::status(std::shared_ptr<http::Client> client, std::string base, bool enabled) {
  if (!enabled) co_return status_answer(false, false, "", false, std::move(base));
  // `base` is copied into the call because it is still needed as the fallback link below.
  auto latest = co_await this->latest(std::move(client), base);
  if (!latest) co_return status_answer(true, false, "", false, std::move(base));
  const auto current = parse_version(current_version());
  const auto announced = parse_version(latest->version);
  // An announced version that did not parse arrives as "", so `newer` is false although `checked`
  // is true.
  const bool newer = current && announced && *announced > *current;
  co_return status_answer(true, true, latest->version, newer, latest->url);
}

boost::asio::awaitable<std::optional<Latest>> Updates::latest(std::shared_ptr<http::Client> client, std::string base) {
  {
    // The lock ends before the fetch, so no mutex is held across a suspension; two callers may
    // then both fetch, and the later store wins. A hit ignores `base`, so after switching to
    // another base call `forget` first.
    std::lock_guard lock(mutex_);
    if (cache_ && now_() - cache_->at < kFresh) co_return cache_->latest;
  }
  co_return co_await fetch(std::move(client), std::move(base));
}

boost::asio::awaitable<std::optional<Latest>> Updates::fetch(std::shared_ptr<http::Client> client, std::string base) {
  http::Request request;
  request.method = "GET";
  request.url = base + std::string(kMetadataPath);
  request.headers.add("Accept", "application/json");
  request.headers.add("User-Agent", "Quorvia-Desktop/" + std::string(current_version()));
  request.timeout = fetch_limit_;

  if (!client) {  // the shared client could not be built at start-up
    log::event(log::Level::info, kModule, "update_check_unreachable", {{"error", "no HTTP client"}});
    co_return std::nullopt;
  }
  auto answer = co_await client->send(std::move(request));
  if (!answer) {
    log::event(log::Level::info, kModule, "update_check_unreachable", {{"error", answer.error().message}});
    co_return std::nullopt;
  }
  if (answer->status != 200) {
    log::event(log::Level::info, kModule, "update_check_refused", {{"status", answer->status}});
    co_return std::nullopt;
  }
  const auto metadata = json::parse(answer->body);
  if (!metadata) co_return std::nullopt;
  const Json* desktop = json::find(*metadata, "desktop");
  if (desktop == nullptr || !desktop->is_object()) co_return std::nullopt;

  Latest latest;
  // An unusable version leaves the text empty, but the result is still cached with its link.
  if (auto version = json::string_at(*desktop, "version"); version && parse_version(*version)) {
    // Only white space and the leading "v" go: " v1.4 " becomes "1.4", not "1.4.0".
    std::string_view v = text::trim(*version);
    while (v.starts_with('v') || v.starts_with('V')) v.remove_prefix(1);
    latest.version = std::string(v);
  }
  std::optional<std::string> osx;
  if (const Json* urls = json::find(*desktop, "download_urls")) osx = json::string_at(*urls, "osx");
  latest.url = download_url(base, osx ? std::optional<std::string_view>(*osx) : std::nullopt);

  std::lock_guard lock(mutex_);
  // Freshness counts from the end of the fetch, not from when the request was sent.
  cache_ = Entry{now_(), latest};
  co_return latest;
}

// A fetch already under way can still fill the cache after this.
void Updates::forget() {
  std::lock_guard lock(mutex_);
  cache_.reset();
}

}  // namespace quorvia::updates
