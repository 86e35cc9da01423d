// The person's cloud items: GET and PUT /api/v1/configs, PUT and DELETE /api/v1/configs/{kind}/{item_id}.
#include <charconv>

#include "tests/peers/fake_cloud.hpp"

namespace quorvia::testing {
namespace {

// Keeps the person's items in one list, numbered by a single revision counter that all items
// share. Handlers check the request's shape and any expected revision, then go through `store` or
// `remove`, which take the next revision, change the list and publish the change with its writer.
// The check against the current revision and the write it guards sit in the same `with` call. The
// helpers at the end use the same two functions without a revision check, so a test can act as
// another client.
constexpr std::string_view kConfigsBase = "/api/v1/configs";

// The revision an "If-Match" asks for: `"17"` or `17`.
struct Precondition {
  // False when the header is absent; the write then goes ahead whatever the item's revision.
  bool given = false;
  bool malformed = false;
  std::int64_t revision = 0;
};

// Strips one pair of quotes, then needs the whole rest to be a number. `"17"` gives 17, while
// `17x`, `""` and a number too big for 64 bits come back malformed.
Precondition precondition(const CloudRequest& request) {
  auto value = request.headers.get("If-Match");
  if (!value) return {};
  std::string_view text = *value;
  // The size test keeps front() and back() off empty text and stops a lone quote from counting as
  // a pair.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  Precondition out{.given = true};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out.revision);
  // from_chars accepts the leading digits of `17x`, so the end pointer must be checked as well as
  // the error code.
  out.malformed = text.empty() || ec != std::errc() || end != text.data() + text.size();
  return out;
}

// An item that does not exist is never current, so a write that names a revision cannot create
// one.
bool current(const Json* item, std::int64_t revision) {
  if (item == nullptr) return false;
  const auto it = item->find("revision");
  return it != item->end() && it->is_number_integer() && it->get<std::int64_t>() == revision;
}

std::string changed_by(std::string_view client_id) { return "person/" + std::string(client_id); }

// Stores an item at a new revision, replacing the one with its key, and tells the streams.
Json store(CloudData& data, const std::string& kind, const std::string& item_id, const Json* name, const Json* body,
           std::string_view writer) {
  Json* existing = data.find_item(kind, item_id);
  Json item = Json::object();
  item["kind"] = kind;
  item["item_id"] = item_id;
  // A null pointer means the request left the member out: the stored value is kept, or a new item
  // starts with an empty name and an empty object. A JSON null that was sent is not a null pointer
  // and is stored as null.
  item["name"] = name != nullptr ? *name : existing != nullptr ? (*existing)["name"] : Json("");
  item["data"] = body != nullptr ? *body : existing != nullptr ? (*existing)["data"] : Json::object();
  // Raised before use: with the counter at 4, the item and its published change both carry 5.
  const std::int64_t at = ++data.revision;
  item["revision"] = at;
  // Replacing in place keeps the item's position in the list; new items go to the end.
  if (existing != nullptr) {
    *existing = item;
  } else {
    data.items.push_back(item);
  }
  Json changes = Json::array();
  changes.push_back(item);
  data.publish(at, std::move(changes), writer);
  return item;
}

// Raises the revision and publishes a deletion even if nothing matched, so callers first make sure
// the item exists.
void remove(CloudData& data, const std::string& kind, const std::string& item_id, std::string_view writer) {
  std::erase_if(data.items, [&](const Json& item) {
    return item.value("kind", "") == kind && item.value("item_id", "") == item_id;
  });
  const std::int64_t at = ++data.revision;
  Json note = Json::object();
  note["kind"] = kind;
  note["item_id"] = item_id;
  note["deleted"] = true;
  Json changes = Json::array();
  changes.push_back(std::move(note));
  data.publish(at, std::move(changes), writer);
}

// The result points into `object` and must not outlive it.
const Json* member(const Json& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

namespace fake_cloud {

void install_configs(FakeCloud& cloud) {
  cloud.route("GET", std::string(kConfigsBase), [&cloud](const CloudRequest&) {
    return cloud.with([](CloudData& data) {
      Json body = Json::object();
      body["items"] = Json::array();
      for (const auto& item : data.items) body["items"].push_back(item);
      return CloudAnswer::json(200, body);
    });
  });

  cloud.route("PUT", std::string(kConfigsBase), [&cloud](const CloudRequest& request) {
    auto body = request.json();
    const Json* list = body ? member(*body, "items") : nullptr;
    if (list == nullptr || !list->is_array()) return CloudAnswer::detail(422, "The body must hold \"items\".");
    // This pass runs before anything is stored, and lets the later get<std::string>() calls rely
    // on both members being strings.
    for (const auto& item : *list) {
      if (!item.is_object() || !item.value("kind", Json()).is_string() || !item.value("item_id", Json()).is_string()) {
        return CloudAnswer::detail(422, "Every item needs a kind and an id.");
      }
    }
    return cloud.with([&](CloudData& data) {
      // Every base revision is checked before the first store, so one stale item leaves the whole
      // batch unwritten. An item without an integer "base_revision" is not checked.
      for (const auto& item : *list) {
        const auto base = item.find("base_revision");
        if (base != item.end() && base->is_number_integer() &&
            !current(data.find_item(item["kind"].get<std::string>(), item["item_id"].get<std::string>()),
                     base->get<std::int64_t>())) {
          return CloudAnswer::stale();
        }
      }
      Json out = Json::object();
      out["items"] = Json::array();
      for (const auto& item : *list) {
        // Each item takes its own revision, in request order: three items starting from 4 get 5, 6
        // and 7, published one by one.
        out["items"].push_back(store(data, item["kind"].get<std::string>(), item["item_id"].get<std::string>(),
                                     member(item, "name"), member(item, "data"), changed_by(request.client_id())));
      }
      return CloudAnswer::json(200, out);
    });
  });

  cloud.route("PUT", std::string(kConfigsBase) + "/{kind}/{item_id}", [&cloud](const CloudRequest& request) {
    auto body = request.json();
    if (!body || !body->is_object()) return CloudAnswer::detail(422, "The body must be a JSON object.");
    const std::string& kind = request.params.at("kind");
    const std::string& item_id = request.params.at("item_id");
    if (kind.empty() || item_id.empty()) return CloudAnswer::detail(422, "An item needs a kind and an id.");
    const Precondition pre = precondition(request);
    // Refused rather than ignored, since ignoring it would turn a guarded write into an
    // unconditional one.
    if (pre.malformed) return CloudAnswer::detail(400, "If-Match must hold a revision.");
    return cloud.with([&](CloudData& data) {
      if (pre.given && !current(data.find_item(kind, item_id), pre.revision)) return CloudAnswer::stale();
      return CloudAnswer::json(200, store(data, kind, item_id, member(*body, "name"), member(*body, "data"),
                                          changed_by(request.client_id())));
    });
  });

  cloud.route("DELETE", std::string(kConfigsBase) + "/{kind}/{item_id}", [&cloud](const CloudRequest& request) {
    const std::string& kind = request.params.at("kind");
    const std::string& item_id = request.params.at("item_id");
    const Precondition pre = precondition(request);
    if (pre.malformed) return CloudAnswer::detail(400, "If-Match must hold a revision.");
    return cloud.with([&](CloudData& data) {
      const Json* existing = data.find_item(kind, item_id);
      // With If-Match, a missing item counts as stale. Without it, deleting a missing item gets
      // the empty answer, and no revision is used.
      if (pre.given && !current(existing, pre.revision)) return CloudAnswer::stale();
      if (existing != nullptr) remove(data, kind, item_id, changed_by(request.client_id()));
      return CloudAnswer::empty();
    });
  });
}

}  // namespace fake_cloud

std::optional<Json> FakeCloud::item(std::string_view kind, std::string_view item_id) {
  return with([&](CloudData& data) -> std::optional<Json> {
    const Json* found = data.find_item(kind, item_id);
    return found != nullptr ? std::optional<Json>(*found) : std::nullopt;
  });
}

Json FakeCloud::put_item_as(std::string_view client_id, Json item) {
  return with([&](CloudData& data) {
    // A missing kind or id is stored as "". The returned item carries its new revision, which a
    // test can use in a later If-Match.
    return store(data, item.value("kind", ""), item.value("item_id", ""), member(item, "name"), member(item, "data"),
                 changed_by(client_id));
  });
}

void FakeCloud::delete_item_as(std::string_view client_id, std::string_view kind, std::string_view item_id) {
  with([&](CloudData& data) {
    // Without this check, deleting an absent item would still publish a change.
    if (data.find_item(kind, item_id) != nullptr) {
      remove(data, std::string(kind), std::string(item_id), changed_by(client_id));
    }
  });
}

}  // namespace quorvia::testing
