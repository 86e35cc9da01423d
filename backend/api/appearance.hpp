#pragma once
// The colour theme routes (GET and PUT /api/v1/config/appearance). The theme, "dark" or "light", lives
// under "theme" in the shared configuration of the built-in agent's cloud item, so every desktop of the
// account reads the same one; "dark" when no valid value can be read. Both routes hand the theme to the
// connected browser probes.
#include <memory>
#include <string>
#include <string_view>

#include "backend/api/routes.hpp"

namespace quorvia {
struct State;
}

namespace quorvia::api::appearance {

inline constexpr std::string_view kDark = "dark";
inline constexpr std::string_view kLight = "light";
inline constexpr std::string_view kBadThemeText = "'theme' is dark or light.";

// The body of PUT /api/v1/config/appearance: {"theme": text} (other keys ignored) or ["theme"].
struct Request {
  std::string theme;
};

// Records `theme` as the probes' theme and, only when it differs from the one recorded before, asks the
// probes to re-send their configure request. Returns without waiting for them.
void tell_browsers(State& state, std::string theme);

// GET /api/v1/config/appearance: 200 {"theme"}. Never fails: the built-in agent's fallback reads "dark".
asio::awaitable<Response> get(std::shared_ptr<State> state, api::Request request);

// PUT /api/v1/config/appearance: saves the theme into the built-in agent's shared configuration, keeping
// every other key and this desktop's own settings; 200 {"theme"}. 422 for a theme other than "dark" or
// "light"; the cloud error's answer when the agent cannot be read or saved (the browsers are not told
// then); a body of the wrong shape is refused in plain text.
asio::awaitable<Response> put(std::shared_ptr<State> state, api::Request request);

}  // namespace quorvia::api::appearance
