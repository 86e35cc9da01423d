#pragma once
// A model provider whose answer depends on what the person last said: each rule names a piece of text
// and the answer to give when the last user message holds it; other turns get the default answer. It
// speaks the Anthropic messages API (through `ProviderPeer`, which checks the key, the version header and
// the body as the service does), so a backend pointed at `endpoints()` talks to it like to the real one.
//
//   testing::ScriptedModel model({{"please fail", testing::anthropic_error(500, "api_error", "Overloaded")}},
//                                testing::ScriptedModel::text("**Hello!**"));
//   state.endpoints = model.endpoints();
#include <string>
#include <string_view>
#include <vector>

#include "tests/peers/provider_peers.hpp"

namespace quorvia {
class App;
}

namespace quorvia::testing {
class FakeCloud;
}

namespace quorvia::testing {

class ScriptedModel {
 public:
  struct Rule {
    std::string when;  // found in the text of the last user message
    PeerAnswer answer;
  };

  ScriptedModel(std::vector<Rule> rules, PeerAnswer fallback);

  // An Anthropic message that says `said`.
  [[nodiscard]] static PeerAnswer text(std::string_view said);

  [[nodiscard]] providers::Endpoints endpoints() const { return peer_.endpoints(); }
  void expect_key(std::string key) { peer_.expect_key(std::move(key)); }
  [[nodiscard]] std::string url() const { return peer_.url(); }
  [[nodiscard]] ProviderPeer& peer() { return peer_; }

 private:
  ProviderPeer peer_;
};

// The script of the browser and shell tests' chats, by what the person last said:
//   "please fail"     a 500 of the provider
//   "take your time"  an answer that starts only after 30 s (for stopping a turn)
//   anything else     `kChatAnswer`, a short Markdown answer
inline constexpr std::string_view kChatAnswer = "**Hello!** I can help with:\n\n- plans\n- lists";
[[nodiscard]] std::vector<ScriptedModel::Rule> chat_rules();

// Gives the built-in agent of the backend `app` (signed in to `cloud`) a model of `model`, whose key it
// stores as a person would; false, with the reason on standard error, when the key is refused.
[[nodiscard]] bool seed_chat_model(FakeCloud& cloud, App& app, ScriptedModel& model);
// The same with a provider peer that the test scripts itself (Anthropic, model "claude-sonnet-5").
[[nodiscard]] bool seed_chat_model(FakeCloud& cloud, App& app, ProviderPeer& model);

// The text of the last user message of an Anthropic request body ("" when there is none).
[[nodiscard]] std::string last_user_text(const Json& body);

}  // namespace quorvia::testing
