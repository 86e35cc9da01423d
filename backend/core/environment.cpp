#include "backend/core/environment.hpp"

#include <algorithm>
#include <cstdlib>

#include "backend/common/log.hpp"
#include "backend/common/text.hpp"

#ifndef QUORVIA_BUILD_ENV
#define QUORVIA_BUILD_ENV "prod"
#endif

namespace quorvia::environment {
namespace {

constexpr std::string_view kModule = "quorvia::cloud";
constexpr std::string_view kCloudEnv = "QUORVIA_CLOUD_ENV";
constexpr std::string_view kCloudUrl = "QUORVIA_CLOUD_URL";

// Trimmed and lower-cased. Lowering the ASCII letters is enough: the answer is only compared with "dev",
// "local" and "prod", and the only non-ASCII characters whose full lower-case forms hold an ASCII letter
// are the Kelvin sign ("k") and the capital I with dot above ("i" and a combining dot), so full Unicode
// lowering would decide every comparison the same way.
std::string normalized(std::string_view value) { return text::ascii_lower(text::trim(value)); }

std::string_view default_url(std::string_view env) {
  if (env == "local") return "http://localhost:8000";
  if (env == "dev") return "https://staging.cloud.quorvia.app";
  return "https://cloud.quorvia.app";
}

}  // namespace

std::string redact_userinfo(std::string_view address) {
  const auto scheme_end = address.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t end = std::min(address.find_first_of("/?#", start), address.size());
  const auto at = address.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  std::string out(address.substr(0, start));
  out += "***";
  out += address.substr(start + at);
  return out;
}

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !text::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string_view cloud_env_with(const EnvReader& env) {
  const std::string name = normalized(env(kCloudEnv).value_or(""));
  if (name == "dev") return "dev";
  if (name == "local") return "local";
  if (name == "prod") return "prod";
  return build_env();
}

std::string_view build_env() {
  const std::string name = normalized(QUORVIA_BUILD_ENV);
  if (name == "local") return "local";
  if (name == "prod") return "prod";
  return "dev";
}

bool secure(std::string_view address) {
  const std::string text = text::ascii_lower(text::trim(address));
  if (text.empty()) return false;
  if (text.starts_with("https://")) return true;
  constexpr std::string_view kHttp = "http://";
  if (!text.starts_with(kHttp)) return false;
  const std::string_view rest = std::string_view(text).substr(kHttp.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host;
  if (authority.starts_with('[')) {
    host = authority.substr(1, authority.find(']') - 1);  // to the end when there is no "]"
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

std::string base_url_with(const EnvReader& env) {
  const std::string given(text::trim(env(kCloudUrl).value_or("")));
  std::string url;
  if (!given.empty() && secure(given)) {
    url = given;
  } else if (!given.empty()) {
    log::event(log::Level::warn, kModule, "cloud_url_refused_insecure", {{"url", redact_userinfo(given)}});
    return base_url_with([&env](std::string_view name) -> std::optional<std::string> {
      if (name == kCloudUrl) return std::nullopt;
      return env(name);
    });
  } else {
    url = default_url(cloud_env_with(env));
  }
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace quorvia::environment
