// The model lists of OpenAI-compatible servers, with only the models that can chat with tools kept.
#include <fmt/format.h>

#include <array>
#include <set>

#include "backend/common/text.hpp"
#include "backend/providers/models.hpp"
#include "backend/providers/providers.hpp"

namespace quorvia::providers {
namespace {

// Lower-case fragments, found anywhere in an id: "tts" rules out "x-tts-1", while "-mt-" needs a
// hyphen on both sides. The 28 must equal the number of entries. A larger size would leave empty
// views at the end, and an empty view is found in any id, so each model judged by this list would
// be dropped.
constexpr std::array<std::string_view, 28> kLongExclusions = {
    "embed", "rerank",        "tts",  "asr",        "audio",      "speech",  "realtime",  "omni",
    "image", "wanx",          "wan2", "video",      "paraformer", "sambert", "cosyvoice", "ocr",
    "-mt-",  "livetranslate", "gui-", "moderation", "voxtral",    "whisper", "voicevox",  "multilingual-e5",
    "veo",   "imagen",        "aqa",  "-live",
};
constexpr std::array<std::string_view, 1> kShortExclusions = {"embed"};

constexpr std::string_view kModelsPrefix = "models/";

// `lowered` must already be in lower case, since the search is by exact bytes. Any filter but
// few_exclusions takes the long list, so a provider judged by capabilities also gets it when an
// entry states none.
bool excluded(models::ModelFilter filter, std::string_view lowered) {
  const bool long_list = filter != models::ModelFilter::few_exclusions;
  auto any_in = [lowered](const auto& words) {
    for (std::string_view word : words) {
      if (lowered.find(word) != std::string_view::npos) return true;
    }
    return false;
  };
  return long_list ? any_in(kLongExclusions) : any_in(kShortExclusions);
}

}  // namespace

std::optional<std::string> chat_model(std::string_view provider, const Json& element) {
  const Json* id = json::find(element, "id");
  if (id == nullptr || !json::truthy(*id)) return std::nullopt;
  // A truthy id that is not a string is kept as its JSON text, so the number 7 becomes "7".
  std::string id_text = id->is_string() ? id->get<std::string>() : json::dump(*id);
  const models::ProviderSpec* spec = models::provider(provider);
  const auto filter = spec != nullptr ? spec->model_filter : models::ModelFilter::few_exclusions;
  const Json* capabilities = json::find(element, "capabilities");
  // Stated capabilities outrank the name: with the object there, both flags must be true and the
  // word lists are not consulted.
  if (filter == models::ModelFilter::capabilities && capabilities != nullptr && capabilities->is_object()) {
    if (!json::is_true(*capabilities, "completion_chat") || !json::is_true(*capabilities, "function_calling")) {
      return std::nullopt;
    }
  } else if (excluded(filter, lower(id_text))) {
    return std::nullopt;
  }
  // Cut after the filter has run, so the exclusions see the id as the server wrote it;
  // "models/abc" is returned as "abc".
  if (id_text.size() >= kModelsPrefix.size() && id_text.starts_with(kModelsPrefix)) {
    id_text.erase(0, kModelsPrefix.size());
  }
  return id_text;
}

asio::awaitable<std::expected<std::vector<std::string>, std::string>> list_models(std::shared_ptr<http::Client> client,
                                                                                  std::string provider,
                                                                                  std::string base, std::string key,
                                                                                  std::chrono::milliseconds limit) {
  http::Request request;
  request.url = base + "/models";
  request.timeout = limit;
  http::Result sent = co_await client->send(with_auth(std::move(request), key));

  std::uint16_t status = 0;
  std::string body;
  if (sent) {
    status = sent->status;
    body = text::to_valid_utf8(std::move(sent->body));
  } else if (sent.error().head && sent.error().kind != http::ErrorKind::timeout &&
             sent.error().kind != http::ErrorKind::cancelled) {
    status = sent.error().head->status;  // the body broke off: it reads as empty
  } else {
    co_return std::unexpected(unreachable(base, provider));
  }

  // When the body broke off, a 503 still gets here and is worded with its reason phrase, while a
  // 200 goes on with empty text and ends in the "not JSON" sentence below.
  if (status >= 400) {
    co_return std::unexpected(
        fmt::format("The server at {} answered {}: {}", base, status, error_message(status, body)));
  }
  auto answer = json::parse(body);
  if (!answer || !answer->is_object()) {
    co_return std::unexpected(fmt::format(
        "{} does not look like an OpenAI-compatible server (its model list is not JSON). Check the address — it "
        "usually ends in /v1.",
        base));
  }
  const Json* data = json::find(*answer, "data");
  if (data == nullptr || !data->is_array()) {
    co_return std::unexpected(fmt::format(
        "{} does not look like an OpenAI-compatible server. Check the address — it usually ends in /v1.", base));
  }
  // The set sorts the ids by bytes and merges duplicates, such as "models/a" and "a", which are
  // equal once the prefix is cut. An empty "data" array is a success with an empty list.
  std::set<std::string> ids;
  for (const Json& element : *data) {
    if (auto id = chat_model(provider, element)) ids.insert(std::move(*id));
  }
  co_return std::vector<std::string>(ids.begin(), ids.end());
}

}  // namespace quorvia::providers
