// Which models may see images: fixed per provider where the vendor decides, else probed from a local
// server or guessed from the model's name, and remembered for the life of the process. Also the context
// window a local server states for a model, remembered per server and model.
#include <re2/re2.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "backend/common/runtime.hpp"
#include "backend/providers/models.hpp"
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

// A context length as a server writes it: a whole number above zero.
std::optional<std::uint64_t> length_of(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    return n > 0 ? std::optional(n) : std::nullopt;
  }
  const auto n = value->get<std::int64_t>();
  return n > 0 ? std::optional(static_cast<std::uint64_t>(n)) : std::nullopt;
}

// LM Studio's list: the window the model is loaded with, else the longest it takes.
std::optional<std::uint64_t> lm_studio_length(const Json& answer, std::string_view model) {
  const Json* data = json::find(answer, "data");
  if (data == nullptr || !data->is_array()) return std::nullopt;
  for (const Json& element : *data) {
    if (json::string_at(element, "id") != model) continue;
    if (auto loaded = length_of(json::find(element, "loaded_context_length"))) return loaded;
    return length_of(json::find(element, "max_context_length"));
  }
  return std::nullopt;
}

// Ollama's model information keys the length by the model's architecture ("llama.context_length").
std::optional<std::uint64_t> ollama_length(const Json& answer) {
  const Json* info = json::find(answer, "model_info");
  if (info == nullptr || !info->is_object()) return std::nullopt;
  const auto architecture = json::string_at(*info, "general.architecture");
  if (!architecture || architecture->empty()) return std::nullopt;
  return length_of(json::find(*info, *architecture + ".context_length"));
}

// vLLM's OpenAI-style model list: the window it serves the model with.
std::optional<std::uint64_t> vllm_length(const Json& answer, std::string_view model) {
  const Json* data = json::find(answer, "data");
  if (data == nullptr || !data->is_array()) return std::nullopt;
  for (const Json& element : *data) {
    if (json::string_at(element, "id") == model) return length_of(json::find(element, "max_model_len"));
  }
  return std::nullopt;
}

// llama.cpp's server properties: the window of its slots. It serves one model, whatever name is asked for.
std::optional<std::uint64_t> llama_cpp_length(const Json& answer) {
  const Json* settings = json::find(answer, "default_generation_settings");
  if (settings == nullptr || !settings->is_object()) return std::nullopt;
  return length_of(json::find(*settings, "n_ctx"));
}

// The answer as JSON when the status is 200, its body is at most `kProbeBytes` and parses; else nothing.
asio::awaitable<std::optional<Json>> bounded_json(http::Client& client, http::Request request) {
  request.max_body = kProbeBytes;
  const http::Result sent = co_await client.send(std::move(request));
  co_return json_of(sent);
}

http::Request probe_get(std::string url, std::string_view key, std::chrono::milliseconds limit) {
  http::Request request;
  request.url = std::move(url);
  request.timeout = limit;
  return with_auth(std::move(request), key);
}

http::Request ollama_show_request(const std::string& root, std::string_view key, const std::string& model,
                                  std::chrono::milliseconds limit) {
  Json show_body = Json::object();
  show_body["model"] = model;
  http::Request show = with_auth(http::json_request("POST", root + "/api/show", show_body), key);
  show.timeout = limit;
  return show;
}

// Ollama's model information: its capabilities decide, when it lists them.
std::optional<bool> ollama_sees(const Json& answer) {
  const Json* capabilities = json::find(answer, "capabilities");
  if (capabilities == nullptr || !capabilities->is_array()) return std::nullopt;
  for (const Json& capability : *capabilities) {
    if (capability.is_string() && capability.get_ref<const std::string&>() == "vision") return true;
  }
  return false;
}

}  // namespace

asio::awaitable<bool> sees_images(std::shared_ptr<http::Client> client, std::string provider, std::string base,
                                  std::string key, std::string model) {
  const models::ProviderSpec* spec = models::provider(provider);
  const models::Vision vision = spec != nullptr ? spec->vision : models::Vision::by_name;
  if (vision == models::Vision::always) co_return true;
  if (vision == models::Vision::never) co_return false;
  VisionKey vision_key{provider, base, model};
  if (auto answer = known(vision_key)) co_return *answer;
  bool answer = false;
  if (vision == models::Vision::server_or_name) {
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
  if (auto answer = co_await bounded_json(*client, probe_get(root + "/api/v0/models", key, limit))) {
    if (auto said = lm_studio_says(*answer, model)) co_return said;
  }
  if (auto answer = co_await bounded_json(*client, ollama_show_request(root, key, model, limit))) {
    co_return ollama_sees(*answer);
  }
  co_return std::nullopt;
}

namespace {

// What the context-length probes learnt of a server: the length it states, and whether it said anything
// at all (an answer, or a probe's time-out) rather than failing to be reached.
struct Stated {
  std::optional<std::uint64_t> length;
  bool heard = false;
};

// One probe's outcome, with its place in the order in which the shapes are believed.
struct ProbeOutcome {
  std::size_t place = 0;
  Stated stated;
};

using LengthReader = std::function<std::optional<std::uint64_t>(const Json&)>;

asio::awaitable<ProbeOutcome> length_probe(std::shared_ptr<http::Client> client, http::Request request,
                                           LengthReader read, std::size_t place) {
  request.max_body = kProbeBytes;
  ProbeOutcome out{.place = place};
  try {
    const http::Result sent = co_await client->send(std::move(request));
    out.stated.heard = sent.has_value() || sent.error().kind == http::ErrorKind::timeout;
    if (auto answer = json_of(sent)) out.stated.length = read(*answer);
  } catch (const std::exception&) {
    // Stopped before it was sent (the group or the caller cancelled): it states nothing.
  }
  co_return out;
}

constexpr std::size_t kShapes = 4;

// The probes run side by side; the first shape in order that states a length answers, as soon as every
// shape before it has answered without one (or failed), and the probes still running are cancelled.
asio::awaitable<Stated> probe_lengths(std::shared_ptr<http::Client> client, std::string base, std::string key,
                                      std::string model, std::chrono::milliseconds limit) {
  const std::string root = server_root(std::move(base));
  std::array<std::pair<http::Request, LengthReader>, kShapes> shapes = {{
      {probe_get(root + "/api/v0/models", key, limit), [model](const Json& a) { return lm_studio_length(a, model); }},
      {probe_get(root + "/v1/models", key, limit), [model](const Json& a) { return vllm_length(a, model); }},
      {ollama_show_request(root, key, model, limit), [](const Json& a) { return ollama_length(a); }},
      {probe_get(root + "/props", key, limit), [](const Json& a) { return llama_cpp_length(a); }},
  }};
  const auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<ProbeOutcome>>(), asio::deferred));
  std::vector<Op> probes;
  for (std::size_t place = 0; place < kShapes; ++place) {
    auto& [request, read] = shapes[place];
    probes.push_back(
        asio::co_spawn(executor, length_probe(client, std::move(request), std::move(read), place), asio::deferred));
  }
  // Called as each probe ends, on this strand: the group stops the others once the answer is decided.
  auto settled = std::make_shared<std::array<std::optional<Stated>, kShapes>>();
  auto decided = [settled](std::exception_ptr, ProbeOutcome outcome) {
    (*settled)[outcome.place] = outcome.stated;
    for (const auto& earlier : *settled) {
      if (!earlier) return asio::cancellation_type::none;
      if (earlier->length) return asio::cancellation_type::all;
    }
    return asio::cancellation_type::none;
  };
  auto group = asio::experimental::make_parallel_group(std::move(probes));
  auto token = asio::use_awaitable;  // named: see the g++ 12 note in runtime.hpp
  (void)co_await group.async_wait(decided, token);
  Stated out;
  for (std::size_t place = 0; place < kShapes; ++place) {
    const auto& stated = (*settled)[place];
    if (!stated) continue;
    out.heard = out.heard || stated->heard;
    if (!out.length) out.length = stated->length;
  }
  co_return out;
}

using LengthKey = std::pair<std::string, std::string>;  // server root, model

// Lengths by server and model, kept for the life of the process. As with the vision answers, the mutex
// is held for one lookup or insert only, and two turns asking at once both probe.
struct LengthsKnown {
  std::mutex mutex;
  std::map<LengthKey, std::optional<std::uint64_t>> lengths;
};

LengthsKnown& lengths_known() {
  static LengthsKnown known;
  return known;
}

}  // namespace

asio::awaitable<std::optional<std::uint64_t>> local_context_length(std::shared_ptr<http::Client> client,
                                                                   std::string base, std::string key, std::string model,
                                                                   std::chrono::milliseconds limit) {
  auto probe = probe_lengths(std::move(client), std::move(base), std::move(key), std::move(model), limit);
  const Stated stated = co_await runtime::on_strand(std::move(probe));
  co_return stated.length;
}

asio::awaitable<std::optional<std::uint64_t>> stated_context_length(std::shared_ptr<http::Client> client,
                                                                    std::string base, std::string key,
                                                                    std::string model,
                                                                    std::chrono::milliseconds limit) {
  LengthKey length_key{server_root(base), model};
  auto& known = lengths_known();
  {
    std::lock_guard lock(known.mutex);
    if (auto found = known.lengths.find(length_key); found != known.lengths.end()) co_return found->second;
  }
  auto probe = probe_lengths(std::move(client), std::move(base), std::move(key), std::move(model), limit);
  const Stated stated = co_await runtime::on_strand(std::move(probe));
  // A server that could not be reached is asked again next time: it may not have been started yet.
  if (stated.heard) {
    std::lock_guard lock(known.mutex);
    known.lengths.insert_or_assign(std::move(length_key), stated.length);
  }
  co_return stated.length;
}

bool vision_by_name(std::string_view model) { return re2::RE2::PartialMatch(model, vision_name()); }

void remember_no_images(std::string_view provider, std::string_view model, std::string_view base) {
  remember(VisionKey{std::string(provider), std::string(base), std::string(model)}, false);
}

}  // namespace quorvia::providers
