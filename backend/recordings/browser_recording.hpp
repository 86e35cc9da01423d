#pragma once
// A recording of browser activity as the browser tools feed it, shared between a turn, its tool calls and
// its turn report. The recording keeps its own lock, and none of these operations reports a failure (a
// frame or step that cannot be kept is logged and dropped by the recording).
#include <functional>
#include <string>

#include "backend/common/async.hpp"
#include "backend/common/json_fwd.hpp"

namespace quorvia::recording {

struct Recording {
  // Stores the machine the recording is made on, replacing an earlier one.
  std::function<void(std::string machine)> set_machine;
  // Adds one frame when `mime` is "image/png" or "image/jpeg" and `image` is non-empty base64 text.
  std::function<asio::awaitable<void>(Json image, Json mime)> add;
  // Keeps one step for the test script.
  std::function<asio::awaitable<void>(Json step)> add_step;
};

}  // namespace quorvia::recording
