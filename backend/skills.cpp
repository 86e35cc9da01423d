/*
 * Picks the usable skill names out of an agent's configuration, judging each entry by itself so
 * that a malformed one drops out without costing the others.
 */
#include "backend/skills.hpp"

#include <algorithm>
#include <string_view>

#include "backend/json.hpp"

namespace quorvia::skills {
namespace {

constexpr std::size_t kNameMax = 40;

bool valid_name(std::string_view name) {
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (name.empty() || name.size() > kNameMax || !lower(name.front())) return false;
  // The emptiness test above has to come first, since begin() + 1 needs at least one character.
  return std::all_of(name.begin() + 1, name.end(), [&](char c) {
    return lower(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

std::vector<std::string> attached(const Json& config) {
  std::vector<std::string> names;
  const Json* skills = json::find(config, "skills");
  if (skills == nullptr || !skills->is_array()) return names;
  for (const Json& element : *skills) {
    if (!element.is_string()) continue;
    const auto& name = element.get_ref<const std::string&>();
    // Repeated names are kept as often as they occur.
    if (valid_name(name)) names.push_back(name);
  }
  return names;
}

}  // namespace quorvia::skills
