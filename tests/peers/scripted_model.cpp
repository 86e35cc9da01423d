#include "tests/peers/scripted_model.hpp"

#include "backend/common/json.hpp"

namespace quorvia::testing {

ScriptedModel::ScriptedModel(std::vector<Rule> rules, PeerAnswer fallback) {
  peer_.script([rules = std::move(rules), fallback = std::move(fallback)](
                   Family family, const Json& body) -> std::optional<PeerAnswer> {
    if (family != Family::anthropic) return std::nullopt;
    const std::string said = last_user_text(body);
    for (const auto& rule : rules) {
      if (said.find(rule.when) != std::string::npos) return rule.answer;
    }
    return fallback;
  });
}

PeerAnswer ScriptedModel::text(std::string_view said) {
  return json_answer(anthropic_message("claude-sonnet-5", Json::array({Json{{"type", "text"}, {"text", said}}})));
}

std::string last_user_text(const Json& body) {
  const Json* messages = json::find(body, "messages");
  if (messages == nullptr || !messages->is_array()) return {};
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if (!it->is_object() || json::string_at(*it, "role").value_or("") != "user") continue;
    const Json* content = json::find(*it, "content");
    if (content == nullptr) return {};
    if (content->is_string()) return content->get<std::string>();
    std::string out;
    if (content->is_array()) {
      for (const Json& block : *content) {
        if (json::string_at(block, "type").value_or("") == "text") out += json::string_at(block, "text").value_or("");
      }
    }
    return out;
  }
  return {};
}

}  // namespace quorvia::testing
