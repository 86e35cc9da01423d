#include "backend/common/json.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace quorvia::json {

std::optional<Json> parse(std::string_view text) {
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

bool remove(Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto& members = object.get_ref<Json::object_t&>();
  auto found = std::find_if(members.begin(), members.end(), [key](const auto& m) { return m.first == key; });
  if (found == members.end()) return false;
  if (std::next(found) == members.end()) {
    members.erase(found);
    return true;
  }
  // The stored pairs have const keys, so the last member is moved into the gap by rebuilding.
  const auto index = found - members.begin();
  auto last = std::prev(members.end());
  std::vector<std::pair<std::string, Json>> rest;
  rest.reserve(members.size() - 1);
  for (auto it = members.begin(); it != last; ++it) {
    if (it - members.begin() == index)
      rest.emplace_back(last->first, std::move(last->second));
    else
      rest.emplace_back(it->first, std::move(it->second));
  }
  members.clear();
  for (auto& [k, v] : rest) members.emplace_back(std::move(k), std::move(v));
  return true;
}

bool is_empty(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      return value.get<double>() == 0.0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json kNull;
  const Json* member = find(object, key);
  return member != nullptr ? *member : kNull;
}

std::optional<std::string> string_at(const Json& object, std::string_view key) {
  const Json* member = find(object, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace quorvia::json
