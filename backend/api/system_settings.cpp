// The local user records, and the system settings with onboarding.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "backend/api/cloud_deps.hpp"
#include "backend/api/system.hpp"
#include "backend/app/state.hpp"
#include "backend/cloud/account.hpp"
#include "backend/common/json.hpp"
#include "backend/common/text.hpp"
#include "backend/common/try.hpp"
#include "backend/core/settings.hpp"
#include "backend/core/usage.hpp"
#include "backend/core/users.hpp"
#include "backend/mcp/mcp_origin.hpp"
#include "backend/mcp/mcp_relay.hpp"

namespace quorvia::api::system {
namespace {

// Compared exactly, so "agent_admin" is refused. role_of spells the same three names in its
// refusal sentence, which has to change together with this list.
constexpr std::array<std::string_view, 3> kRoles = {"AGENT_ADMIN", "AGENT_EDITOR", "AGENT_READER"};
// The empty text is an accepted value too, so a client can store "no language" without sending
// null, which put_settings skips.
constexpr std::array<std::string_view, 6> kLanguages = {"", "en", "fr", "ja", "zh-CN", "zh-TW"};
constexpr std::string_view kNoSuchUser = "No such user";
constexpr std::string_view kForwardSentence =
    "The forwarding domain must be a domain, like mcp.example.com, or its https:// address.";

// What a settings key accepts.
enum class Accepts { language, text, flag, port, forward };

struct Writable {
  std::string_view key;
  Accepts accepts;
};

// The table is the allow-list of put_settings: a key that is not here is skipped without an error.
// "onboarding_completed", for one, is absent and is set by complete_onboarding. A new entry also
// needs the array size raised.
constexpr std::array<Writable, 14> kWritable = {{
    {"language", Accepts::language},
    {"auth_choice", Accepts::text},
    {"auth_connection", Accepts::text},
    {"welcome_seen", Accepts::flag},
    {"show_feedback_nav", Accepts::flag},
    {"show_evaluation_nav", Accepts::flag},
    {"telemetry_enabled", Accepts::flag},
    {"recording_enabled", Accepts::flag},
    {"update_check_enabled", Accepts::flag},
    {"mcp_relay_enabled", Accepts::flag},
    {"mcp_local_enabled", Accepts::flag},
    {"mcp_local_auth", Accepts::flag},
    {"mcp_local_port", Accepts::port},
    {"mcp_local_forward", Accepts::forward},
}};

// The pointer leads into the constant table and stays valid for the life of the program; null
// means that the key may not be written.
const Writable* writable(std::string_view key) {
  for (const auto& w : kWritable) {
    if (w.key == key) return &w;
  }
  return nullptr;
}

// The stored form of one member, or the 422 that refuses it.
std::expected<Json, ApiError> accepted(const Writable& w, const Json& value) {
  // Built ahead of the switch, as nearly every case refuses with it. Only the forwarding domain
  // answers with a sentence of its own.
  const ApiError invalid = ApiError::unprocessable(fmt::format("'{}' has an invalid value.", w.key));
  switch (w.accepts) {
    case Accepts::language:
      if (value.is_string() &&
          std::find(kLanguages.begin(), kLanguages.end(), value.get_ref<const std::string&>()) != kLanguages.end()) {
        return value;
      }
      return std::unexpected(invalid);
    case Accepts::text:
      if (value.is_string()) return value;
      return std::unexpected(invalid);
    case Accepts::flag:
      if (value.is_boolean()) return value;
      return std::unexpected(invalid);
    case Accepts::port:
      // nlohmann keeps integers written with a fraction or an exponent as floating point, so only plain
      // integers are integers here.
      if (value.is_number_unsigned() && value.get<std::uint64_t>() >= 1024 && value.get<std::uint64_t>() <= 65535) {
        return value;
      }
      // Takes integers held as signed. Unsigned ones refused above also get here, and they fail
      // again: 70000 is still too large, and a value beyond the signed range turns negative and
      // falls below 1024.
      if (value.is_number_integer() && value.get<std::int64_t>() >= 1024 && value.get<std::int64_t>() <= 65535) {
        return value;
      }
      return std::unexpected(invalid);
    case Accepts::forward:
      if (value.is_string()) {
        // What is stored is the origin that forward_origin made of the text, not the text as
        // typed, so the settings may show it in another form than the one posted.
        if (auto origin = mcp_local::forward_origin(value.get_ref<const std::string&>())) return Json(*origin);
      }
      return std::unexpected(ApiError::unprocessable(std::string(kForwardSentence)));
  }
  return std::unexpected(invalid);
}

// Which running parts must follow a stored update. Presence of the key counts, not a change.
struct Follow {
  // Empty means that the update did not name the language, which differs from a given empty text:
  // that one is passed on to the probes.
  std::optional<std::string> language;
  bool mcp_local = false;
  bool mcp_relay = false;
};

// Brings the running parts in line with stored settings: the local MCP server (restarted on its new
// port, or stopped; awaited, so that the answer's status is the new one), the language the browser probe
// links send to their probes, and the cloud MCP relay's loop.
asio::awaitable<void> follow(std::shared_ptr<State> state, Follow follow) {
  if (follow.language) {
    // The shared language must be replaced before sync_all, or the probes would be synced with the
    // old one.
    state->probes.configure.language->replace(std::move(*follow.language));
    state->probes.sync_all();
  }
  if (follow.mcp_local) co_await state->mcp_local.sync(state);
  if (follow.mcp_relay) state->mcp_relay->wake();
}

std::optional<std::string> email_of(const Json& body) { return json::string_at(body, "email"); }

}  // namespace

// ---- local users ----

std::expected<std::string, ApiError> role_of(const Json& body) {
  // A missing role and an unknown one lead to the same refusal below.
  if (auto role = json::string_at(body, "user_role")) {
    if (std::find(kRoles.begin(), kRoles.end(), *role) != kRoles.end()) return *role;
  }
  return std::unexpected(
      ApiError::unprocessable("user_role must be one of ['AGENT_ADMIN', 'AGENT_EDITOR', 'AGENT_READER']"));
}

std::expected<Json, ApiError> list_users(State& state, const Request&) {
  auto rows = users::list(*state.db);
  if (!rows) return std::unexpected(ApiError::from(rows.error()));
  Json list = Json::array();
  for (auto& row : *rows) list.push_back(std::move(row));
  Json out = Json::object();
  out["rows"] = std::move(list);
  return out;
}

asio::awaitable<Response> create_user(std::shared_ptr<State> state, Request request) {
  const Json& body = request.json;
  const auto subject = json::string_at(body, "provider_subject");
  // The body is checked before the database is touched: first the subject, then the role, so a
  // body that lacks both is told about the subject.
  if (!subject || subject->empty()) {
    co_return error_response(ApiError::unprocessable("'provider_subject' is required."));
  }
  auto role = role_of(body);
  if (!role) co_return error_response(role.error());
  auto existing = users::by_subject(*state->db, *subject);
  // The result has two layers: the outer one says whether the query worked, the inner one whether
  // a user was found. A failed query must answer 500 here and not pass for a free subject.
  if (!existing) co_return error_response(ApiError::from(existing.error()));
  if (*existing) co_return error_response(ApiError::conflict("A user with this provider_subject already exists."));
  auto created = users::create(*state->db, *subject, email_of(body), *role);
  if (!created) co_return error_response(ApiError::from(created.error()));
  // Again two layers: the insert went through, but no row came back. This is a 500 and not a 201
  // with an empty body.
  if (!*created) co_return error_response(ApiError::make(500, "User was created but could not be read back."));
  co_return json_response(**created, 201);
}

std::expected<Json, ApiError> update_user(State& state, const Request& request) {
  // A bad role returns its 422 from here, before anything is written.
  const std::string role = QV_TRY(role_of(request.json));
  const std::string& id = request.param("user_id");
  auto changed = users::update(*state.db, id, email_of(request.json), role);
  if (!changed) return std::unexpected(ApiError::from(changed.error()));
  // The number of changed rows tells an unknown id from a stored one, so no lookup is needed
  // before the update.
  if (*changed == 0) return std::unexpected(ApiError::not_found(std::string(kNoSuchUser)));
  auto row = users::by_id(*state.db, id);
  if (!row) return std::unexpected(ApiError::from(row.error()));
  // The update and this read are separate calls, so the user can be gone in between; that answers
  // the same 404 as an unknown id.
  if (!*row) return std::unexpected(ApiError::not_found(std::string(kNoSuchUser)));
  return std::move(**row);
}

asio::awaitable<Response> delete_user(std::shared_ptr<State> state, Request request) {
  auto removed = users::remove(*state->db, request.param("user_id"));
  if (!removed) co_return error_response(ApiError::from(removed.error()));
  // Deleting the same user twice answers 204 first and 404 the second time, as no row is left to
  // remove.
  if (*removed == 0) co_return error_response(ApiError::not_found(std::string(kNoSuchUser)));
  co_return Response{204, "application/json", ""};
}

// ---- system settings ----

asio::awaitable<Response> get_settings(std::shared_ptr<State> state, Request) {
  auto document = settings::ensure_install_id(*state->db);
  if (!document) co_return error_response(ApiError::from(document.error()));
  // Signed out (no account record in the document just read) there is no cloud copy to pull, and that
  // document is the one to show.
  const Json* record = json::find(**document, "account");
  // Worked out now and kept as a bool, because `record` points into the document, which is
  // replaced after the pull and would leave the pointer dangling.
  const bool signed_in = record != nullptr && account::is_record(*record);
  if (signed_in) {
    // Without cloud data to ask, the pull is skipped and the document already read is answered.
    // The test has to precede the call, which moves `deps` away.
    if (auto deps = cloud::mirror_deps(*state); deps.data) {
      co_await cloud_data::pull_settings(std::move(deps));  // its failures leave the local document as it is
      // The first document was read before the pull and knows nothing of what it brought, so it is
      // read again.
      document = settings::kept(*state->db);
      if (!document) co_return error_response(ApiError::from(document.error()));
    }
  }
  co_return Response{200, "application/json", settings::public_text(*document)};
}

asio::awaitable<Response> put_settings(std::shared_ptr<State> state, Request request) {
  const Json& body = request.json;
  if (!body.is_object()) co_return error_response(ApiError::unprocessable("Expected an object."));

  // Accepted values are gathered here and written in one update after the loop. A refusal in the
  // middle, as for {"language": "fr", "mcp_local_port": 80}, therefore leaves the language
  // unstored as well.
  Json changes = Json::object();
  for (const auto& [key, value] : body.items()) {
    const Writable* w = writable(key);
    // Unknown keys and nulls are passed over, not refused, so null cannot be used to clear a
    // setting. A body with nothing else leaves `changes` empty.
    if (w == nullptr || value.is_null()) continue;
    auto stored = accepted(*w, value);
    if (!stored) co_return error_response(stored.error());
    changes[key] = std::move(*stored);
  }

  Follow follow_up;
  // get<std::string> cannot throw here, since accepted lets only strings through for this key.
  if (const Json* language = json::find(changes, "language")) follow_up.language = language->get<std::string>();
  follow_up.mcp_local = changes.contains("mcp_local_enabled") || changes.contains("mcp_local_port");
  follow_up.mcp_relay = changes.contains("mcp_relay_enabled");

  // Read before the update because the usage record compares the settings before and after it. It
  // also serves as the answer when there is nothing to store.
  auto before = settings::get(*state->db);
  if (!before) co_return error_response(ApiError::from(before.error()));
  // Nothing to store: no write, no usage record and no restart, only the current settings.
  if (changes.empty()) co_return json_response(settings::public_view(*before));

  // The steps below run only once this has succeeded, so a failed write leaves the running parts
  // as they were.
  auto after = settings::update(*state->db, changes);
  if (!after) co_return error_response(ApiError::from(after.error()));
  usage::mcp_settings_changed(state->usage, *before, *after);
  co_await follow(state, std::move(follow_up));
  co_return json_response(settings::public_view(*after));
}

std::expected<Json, ApiError> complete_onboarding(State& state, const Request&) {
  // The answer below is a constant, so a failed write has to return first, or the page would be
  // told that onboarding is complete when it was not stored.
  if (auto set = settings::set_field(*state.db, "onboarding_completed", true); !set) {
    return std::unexpected(ApiError::from(set.error()));
  }
  Json out = Json::object();
  out["onboarding_completed"] = true;
  return out;
}

}  // namespace quorvia::api::system
