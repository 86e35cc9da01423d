// Which models may see images: fixed per provider where the vendor decides, else probed from a local
// server or guessed from the model's name, and remembered for the life of the process.
#include <re2/re2.h>

#include <map>
#include <mutex>
#include <tuple>

#include "backend/providers/providers.hpp"

namespace quorvia::providers {
namespace {

using VisionKey = std::tuple<std::string, std::string, std::string>;  // provider, server address, model

// Answers by (provider, address, model). The mutex is held only for one lookup or one insert, never
// across a probe; two turns deciding the same key at once both probe, and the later write stands.
struct VisionKnown {
  std::mutex mutex;
  std::map<VisionKey, bool> answers;
};

VisionKnown& vision_known() {
  static VisionKnown known;
  return known;
}

const re2::RE2& vision_name() {
  static const re2::RE2 pattern(
      R"((?i)(?:^|[^a-z])(?:vl|vision|llava|pixtral|qvq|omni|minicpm-v|moondream)(?:[^a-z]|$)|gemma-?3|qwen3\.[5-9])");
  return pattern;
}

std::optional<bool> known(const VisionKey& key) {
  auto& store = vision_known();
  std::lock_guard lock(store.mutex);
  auto found = store.answers.find(key);
  if (found == store.answers.end()) return std::nullopt;
  return found->second;
}

void remember(VisionKey key, bool answer) {
  auto& store = vision_known();
  std::lock_guard lock(store.mutex);
  store.answers.insert_or_assign(std::move(key), answer);
}

// The server's root: no trailing slashes, and one trailing "/v1" less.
std::string server_root(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  if (base.ends_with("/v1")) base.resize(base.size() - 3);
  return base;
}

// LM Studio's list of loaded and downloaded models: "vlm" sees images, "llm" does not.
std::optional<bool> lm_studio_says(const Json& answer, std::string_view model) {
  const Json* data = json::find(answer, "data");
  if (data == nullptr || !data->is_array()) return std::nullopt;
  for (const Json& element : *data) {
    if (json::string_at(element, "id") != model) continue;
    const auto type = json::string_at(element, "type");
    if (type == "vlm") return true;
    if (type == "llm") return false;
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<bool> sees_images(std::shared_ptr<http::Client> client, std::string provider, std::string base,
                                  std::string key, std::string model) {
  if (provider == "openai" || provider == "gemini" || provider == "anthropic") co_return true;
  if (provider == "deepseek") co_return false;
  VisionKey vision_key{provider, base, model};
  if (auto answer = known(vision_key)) co_return *answer;
  bool answer = false;
  if (provider == "local") {
    const std::optional<bool> probed = co_await local_vision(std::move(client), base, key, model);
    answer = probed ? *probed : vision_by_name(model);
  } else {
    answer = vision_by_name(model);
  }
  remember(std::move(vision_key), answer);
  co_return answer;
}

asio::awaitable<std::optional<bool>> local_vision(std::shared_ptr<http::Client> client, std::string base,
                                                  std::string key, std::string model, std::chrono::milliseconds limit) {
  const std::string root = server_root(std::move(base));

  http::Request models;
  models.url = root + "/api/v0/models";
  models.timeout = limit;
  const http::Result listed = co_await client->send(with_auth(std::move(models), key));
  if (auto answer = json_of(listed)) {
    if (auto said = lm_studio_says(*answer, model)) co_return said;
  }

  Json show_body = Json::object();
  show_body["model"] = model;
  http::Request show = with_auth(http::json_request("POST", root + "/api/show", show_body), key);
  show.timeout = limit;
  const http::Result shown = co_await client->send(std::move(show));
  if (auto answer = json_of(shown)) {
    const Json* capabilities = json::find(*answer, "capabilities");
    if (capabilities != nullptr && capabilities->is_array()) {
      for (const Json& capability : *capabilities) {
        if (capability.is_string() && capability.get_ref<const std::string&>() == "vision") co_return true;
      }
      co_return false;
    }
  }
  co_return std::nullopt;
}

bool vision_by_name(std::string_view model) { return re2::RE2::PartialMatch(model, vision_name()); }

void remember_no_images(std::string_view provider, std::string_view model, std::string_view base) {
  remember(VisionKey{std::string(provider), std::string(base), std::string(model)}, false);
}

}  // namespace quorvia::providers
