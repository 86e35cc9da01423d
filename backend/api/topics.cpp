/*
 * Serves topics and the saved conversations behind them, over HTTP and to callers that want JSON
 * or an `ApiError`. Topics are listed, created and deleted by their own handlers; conversations
 * are addressed by a key, which `known` must accept before one is read, saved or cleared. Listing
 * and reading first ask the cloud mirror for its copy and then answer from the local database,
 * whether or not the pull worked. Reading and saving a conversation run on the blocking pool,
 * since the text can be large.
 */
#include "backend/api/topics.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "backend/agents/agents.hpp"
#include "backend/api/cloud_deps.hpp"
#include "backend/api/system.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "backend/home/topics.hpp"

namespace quorvia::api::topics {
namespace {

namespace store = quorvia::topics;

// The name of a `CreateRequest` body ({"name": text}, or [text]), or the table's rejection.
std::expected<std::string, Response> requested_name(const Json& body) {
  // Points into `body`, so it is valid only as long as the body is; the text is copied out on
  // return.
  const Json* name = nullptr;
  if (body.is_array()) {
    // The array form needs exactly one element: ["Home"] gives "Home", while [] and ["a", "b"] are
    // refused with their length in the message.
    if (body.size() != 1) {
      return std::unexpected(
          shape_error(fmt::format("invalid length {}, expected struct CreateRequest with 1 element", body.size())));
    }
    name = &body[0];
  } else if (body.is_object()) {
    name = json::find(body, "name");
    if (name == nullptr) return std::unexpected(shape_error("missing field `name`"));
  } else {
    return std::unexpected(shape_error(fmt::format("invalid type: {}, expected struct CreateRequest", kind_of(body))));
  }
  // Both accepted forms meet here, so {"name": 5} and [5] get the same type error.
  if (!name->is_string()) {
    return std::unexpected(shape_error(fmt::format("name: invalid type: {}, expected a string", kind_of(*name))));
  }
  return name->get<std::string>();
}

// Checks the key and pulls the cloud's copy of its conversation, as the reads of a conversation begin.
asio::awaitable<std::expected<void, ApiError>> checked_and_pulled(std::shared_ptr<State> state, std::string key) {
  // An unknown key is refused before the cloud is asked. The pull's own outcome is dropped on
  // purpose: a failed pull must not stop the local copy from being read.
  if (auto checked = known(*state, key); !checked) co_return std::unexpected(std::move(checked).error());
  (void)co_await cloud_data::pull_one(cloud::mirror_deps(*state), cloud_data::kConversations, key);
  co_return std::expected<void, ApiError>{};
}

// `tail`, the number of newest messages a read asks for: absent is the whole conversation; anything but a
// whole number from 1 to `kMaxTailMessages` refuses the request.
std::expected<std::optional<std::size_t>, Response> tail_of(const Request& request) {
  if (auto repeated = system::repeated_query_member(request, {"tail"})) return std::unexpected(std::move(*repeated));
  const auto text = request.query_param("tail");
  // An empty optional inside a successful result: no limit was asked for, which is different from
  // a refused one.
  if (!text) return std::nullopt;
  std::size_t value = 0;
  const char* end = text->data() + text->size();
  const auto [at, ec] = std::from_chars(text->data(), end, value);
  // Each part catches its own case: "5x" stops before `end`, "-3" and an overflowing number set
  // `ec`, and "0" parses well but is below the range. The upper bound itself is accepted.
  if (text->empty() || ec != std::errc() || at != end || value == 0 || value > store::kMaxTailMessages) {
    return std::unexpected(
        text_response(400, fmt::format("'tail' must be a whole number from 1 to {}.", store::kMaxTailMessages)));
  }
  return value;
}

Json one_member(std::string_view key, Json value) {
  Json out = Json::object();
  out[std::string(key)] = std::move(value);
  return out;
}

}  // namespace

asio::awaitable<std::expected<Json, ApiError>> listed(std::shared_ptr<State> state) {
  // The cloud's rows first; without the cloud the local table is answered as it is.
  (void)co_await cloud_data::pull_list(cloud::mirror_deps(*state), cloud_data::kTopics, std::nullopt);
  auto topics = store::list(*state->db);
  if (!topics) co_return std::unexpected(ApiError::from(topics.error()));
  co_return one_member("topics", std::move(*topics));
}

asio::awaitable<std::expected<Json, ApiError>> conversation(std::shared_ptr<State> state, std::string key) {
  // `key` is copied into the call because the read below uses it again.
  if (auto ready = co_await checked_and_pulled(state, key); !ready) co_return std::unexpected(std::move(ready).error());
  // A conversation may be megabytes of JSON: it is read and parsed on the blocking pool.
  auto read = [&] { return store::conversation(*state->db, key); };
  // The lambda holds `state` and `key` by reference. That holds up because this coroutine stays
  // suspended, with its frame alive, until the read has finished.
  auto saved = co_await runtime::blocking(read);
  if (!saved) co_return std::unexpected(ApiError::from(saved.error()));
  co_return std::move(*saved);
}

std::expected<Json, ApiError> create_topic(State& state, std::string_view name) {
  auto made = store::create(*state.db, name);
  if (made) return std::move(*made);
  // `detail` means different things by code: for `invalid` it is the whole sentence to show, for
  // `taken` only the name to put into one. A storage failure leaves the switch and is answered
  // from `db`.
  switch (made.error().code) {
    case store::TopicErrorCode::invalid:
      return std::unexpected(ApiError::unprocessable(std::move(made.error().detail)));
    case store::TopicErrorCode::taken:
      return std::unexpected(
          ApiError::conflict(fmt::format("There is already a topic named '{}'.", made.error().detail)));
    case store::TopicErrorCode::storage:
      break;
  }
  return std::unexpected(ApiError::from(made.error().db));
}

std::expected<Json, ApiError> delete_topic(State& state, std::string_view id) {
  auto removed = store::remove(*state.db, id);
  if (!removed) return std::unexpected(ApiError::from(removed.error()));
  // The delete itself worked but matched no topic, so a second delete of the same id answers 404,
  // not success.
  if (!*removed) return std::unexpected(ApiError::not_found(std::string(kNoTopicText)));
  return one_member("deleted", true);
}

std::expected<void, ApiError> known(State& state, std::string_view key) {
  // `agents::valid_name` is handed to the lookup together with the key, so changing that rule also
  // changes which keys are accepted here.
  auto found = store::exists(*state.db, key, agents::valid_name);
  if (!found) return std::unexpected(ApiError::from(found.error()));
  if (!*found) return std::unexpected(ApiError::not_found(std::string(kNoConversationText)));
  return {};
}

std::expected<Json, ApiError> save_conversation(State& state, std::string_view key, const Json& body) {
  if (auto checked = known(state, key); !checked) return std::unexpected(std::move(checked).error());
  // A body that is no object, one without "messages" and one whose "messages" is no array all end
  // in the same error.
  const Json* messages = body.is_object() ? json::find(body, "messages") : nullptr;
  if (messages == nullptr || !messages->is_array()) {
    return std::unexpected(ApiError::unprocessable(std::string(kNotListText)));
  }
  // Every message is checked before anything is saved, so one message without a text "role"
  // refuses the whole list and the stored conversation stays as it was. An empty list passes and
  // saves an empty conversation. Only the presence and type of "role" are checked, not its value.
  for (const Json& message : *messages) {
    const Json* role = message.is_object() ? json::find(message, "role") : nullptr;
    if (role == nullptr || !role->is_string())
      return std::unexpected(ApiError::unprocessable(std::string(kNoRoleText)));
  }
  auto saved = store::save(*state.db, key, *messages);
  if (!saved) return std::unexpected(ApiError::from(saved.error()));
  return std::move(*saved);
}

asio::awaitable<Response> list(std::shared_ptr<State> state, Request) {
  co_return respond(co_await listed(std::move(state)));
}

asio::awaitable<Response> create(std::shared_ptr<State> state, Request request) {
  // The error side already holds a finished response, so it is returned directly and does not go
  // through `respond`.
  auto name = requested_name(request.json);
  if (!name) co_return std::move(name).error();
  co_return respond(create_topic(*state, *name));
}

asio::awaitable<Response> remove(std::shared_ptr<State> state, Request request) {
  co_return respond(delete_topic(*state, request.param("topic_id")));
}

asio::awaitable<Response> get(std::shared_ptr<State> state, Request request) {
  const std::string key = request.param("key");
  // The query is checked before the key and the pull, so a malformed `tail` costs no cloud request
  // and is reported even when the key is unknown.
  auto tail = tail_of(request);
  if (!tail) co_return std::move(tail).error();
  if (auto ready = co_await checked_and_pulled(state, key); !ready) co_return error_response(ready.error());
  // The stored text goes out as it is, checked on the blocking pool: a conversation may be megabytes.
  auto read = [&] {
    // The first star unwraps the checked result, the second the optional count. With ?tail=50 the
    // newest 50 messages are read; without it the whole text is.
    return *tail ? store::conversation_tail(*state->db, key, **tail) : store::conversation_text(*state->db, key);
  };
  auto text = co_await runtime::blocking(read);
  if (!text) co_return error_response(ApiError::from(text.error()));
  co_return Response{200, "application/json", std::move(*text)};
}

asio::awaitable<Response> put(std::shared_ptr<State> state, Request request) {
  const std::string key = request.param("key");
  // The key check, the checks of each message and the write all run inside this one call on the
  // blocking pool. The references to `state`, `key` and `request` stay valid because the coroutine
  // waits for it to end.
  auto save = [&] { return save_conversation(*state, key, request.json); };
  co_return respond(co_await runtime::blocking(save));
}

asio::awaitable<Response> clear(std::shared_ptr<State> state, Request request) {
  const std::string key = request.param("key");
  if (auto checked = known(*state, key); !checked) co_return error_response(checked.error());
  // Clearing is a save of an empty list through the same store call as a put, not a removal. The
  // reply is a plain flag instead of what the save returns.
  auto cleared = store::save(*state->db, key, Json::array());
  if (!cleared) co_return error_response(ApiError::from(cleared.error()));
  co_return json_response(one_member("cleared", true));
}

}  // namespace quorvia::api::topics
