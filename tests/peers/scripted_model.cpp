#include "tests/peers/scripted_model.hpp"

#include <iostream>

#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "tests/peers/fake_cloud.hpp"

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

std::vector<ScriptedModel::Rule> chat_rules() {
  auto slow = ScriptedModel::text("Done at last.");
  slow.delay = std::chrono::seconds(30);
  return {{"please fail", anthropic_error(500, "api_error", "Internal server error")},
          {"take your time", std::move(slow)}};
}

bool seed_chat_model(FakeCloud& cloud, App& app, ScriptedModel& model) {
  return seed_chat_model(cloud, app, model.peer());
}

bool seed_chat_model(FakeCloud& cloud, App& app, ProviderPeer& model) {
  constexpr std::string_view kKey = "sk-ant-chat";
  model.expect_key(std::string(kKey));
  app.state()->endpoints = model.endpoints();
  Json data = Json::object();
  data["AGENT_NAME"] = "quorvia";
  data["CONFIG"] = json::dump(Json{{"chat_model", "anthropic:claude-sonnet-5"}});
  cloud.put_item_as("elsewhere",
                    Json{{"kind", "agent"}, {"item_id", "id-quorvia"}, {"name", "quorvia"}, {"data", data}});
  auto [status, body] = runtime::block_on(
      app.request("PUT", "/api/v1/config/ai-providers/anthropic", json::dump(Json{{"api_key", std::string(kKey)}})));
  if (status != 200) std::cerr << "the provider key was refused: " << body << "\n";
  return status == 200;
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
