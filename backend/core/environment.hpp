#pragma once
// Which cloud service the desktop talks to, and which cloud environment it belongs to. Pure functions over
// a reader of the environment, so that a caller can pass a made-up one.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia::environment {

// An environment reader: a variable's value as text, or nothing.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment; nothing when the variable is unset or its value is not valid UTF-8.
[[nodiscard]] std::optional<std::string> process_env(std::string_view name);

// The cloud environment: QUORVIA_CLOUD_ENV trimmed and lower-cased when it is "dev", "local" or "prod";
// otherwise (unset, empty, any other word) build_env(). The answer is one of those three static texts.
[[nodiscard]] std::string_view cloud_env_with(const EnvReader& env);

// The environment this program was built for (QUORVIA_BUILD_ENV, "prod" unless the build says otherwise):
// "local" and "prod" stand for themselves, any other value means "dev".
[[nodiscard]] std::string_view build_env();

// True when `address` may be used as a cloud or usage address: an https address, or a plain http address
// whose host is exactly localhost, 127.0.0.1 or [::1] and which carries no user information. Blanks at
// either end and the case of ASCII letters are ignored.
[[nodiscard]] bool secure(std::string_view address);

// `address` with the user information of its authority (everything before its last "@") shown as "***",
// so that a password written into an address never reaches the log. Other addresses come back unchanged.
[[nodiscard]] std::string redact_userinfo(std::string_view address);

// The cloud base address, without trailing "/": QUORVIA_CLOUD_URL (trimmed, otherwise as written) when it
// is set, not blank and secure; otherwise the default address of cloud_env_with(env). A refused address is
// logged once ("cloud_url_refused_insecure", with any user information hidden) and ignored.
[[nodiscard]] std::string base_url_with(const EnvReader& env);

}  // namespace quorvia::environment
