/*
 * Tells whether a recorded action's JSON carries an "op" from a fixed list; the match is exact, so
 * "Click" or an "op" that is not text gives false.
 */
#include "backend/playwright_spec.hpp"

#include <array>
#include <string_view>

#include "backend/json.hpp"

namespace quorvia::playwright_spec {

bool is_step(const Json& step) {
  static constexpr std::array<std::string_view, 6> kOps = {"navigate", "click", "type", "drag", "mouse", "scroll"};
  const Json* op = json::find(step, "op");
  if (op == nullptr || !op->is_string()) return false;
  const auto& name = op->get_ref<const std::string&>();
  for (std::string_view known : kOps) {
    if (name == known) return true;
  }
  return false;
}

}  // namespace quorvia::playwright_spec
