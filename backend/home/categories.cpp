#include "backend/home/categories.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/text.hpp"
#include "backend/common/try.hpp"
#include "backend/store/outbox.hpp"

namespace quorvia::categories {
namespace {

constexpr std::string_view kModule = "quorvia::categories";
constexpr std::string_view kCloudTable = "nav_order";

db::Result<std::optional<std::string>> stored_text_in(db::Conn& conn, std::string_view scope) {
  return conn.scalar_text("SELECT CONFIG FROM config_NAV_ORDER WHERE SCOPE = ?", scope);
}

// The document of a stored text: an empty object for none, for text that is not JSON and for another value.
Json document_of(const std::optional<std::string>& text) {
  if (text) {
    if (auto document = json::parse(*text); document && document->is_object()) return std::move(*document);
  }
  return Json::object();
}

// Stores the document's text and records its outbox entry; the caller wakes the push loop once the lock is
// gone.
db::Result<void> store_in(db::Conn& conn, std::string_view scope, std::string_view text) {
  QV_TRY_VOID(
      conn.run("INSERT INTO config_NAV_ORDER (SCOPE, CONFIG, UPDATED_AT) VALUES (?, ?, CURRENT_TIMESTAMP) "
               "ON CONFLICT(SCOPE) DO UPDATE SET CONFIG = excluded.CONFIG, UPDATED_AT = CURRENT_TIMESTAMP",
               scope, text));
  return outbox::mark_entry_in(conn, kCloudTable, scope);
}

std::string pair_key(std::string_view kind, std::string_view id) {
  std::string key(kind);
  key += '\0';
  key += id;
  return key;
}

// The text of a normalised document this process stored, with what placing an element last needs to know
// of it: the lists' ends and every (kind, id) pair it holds. A stored text equal to `text` is that document,
// whoever wrote it and in whichever database, so a new element can be put at the end of a list by editing
// the text, without reading the document's elements again.
struct Known {
  std::string text;
  std::vector<std::pair<std::string, std::size_t>> ends;  // each list's key and the offset of its closing ']'
  std::unordered_set<std::string> pairs;
};

// The documents stored last, the latest at the back.
constexpr std::size_t kKnown = 4;
std::mutex known_mutex;
std::vector<Known> known_texts;

// Remembers the normalised `document` and answers its text (its compact JSON).
std::string remember(const Json& document) {
  Known known;
  known.text = "{";
  bool exact = true;  // every text is valid UTF-8, so the stored text gives it back as it is
  for (const auto& [key, list] : document.items()) {
    if (known.text.size() > 1) known.text += ',';
    known.text += json::dump(Json(key)) + ":" + json::dump(list);
    known.ends.emplace_back(key, known.text.size() - 1);
    exact = exact && text::valid_utf8(key);
    for (const auto& element : list) {
      const auto& id = element["id"].get_ref<const std::string&>();
      exact = exact && text::valid_utf8(id);
      known.pairs.insert(pair_key(element["k"].get_ref<const std::string&>(), id));
    }
  }
  known.text += '}';
  std::string text = json::dump(document);
  if (!exact || known.text != text) return text;  // an element the text does not give back as it was
  const std::lock_guard lock(known_mutex);
  std::erase_if(known_texts, [&](const Known& k) { return k.text == text; });
  if (known_texts.size() >= kKnown) known_texts.erase(known_texts.begin());
  known_texts.push_back(std::move(known));
  return text;
}

// Puts the new element (kind, id) last in the list `list_key` of the remembered text `stored` and answers the
// new text, remembered in its place; nothing when `stored` is not a remembered text or the element is not
// simply new (it is in the document already, or normalising would drop or change it).
std::optional<std::string> append_known(const std::optional<std::string>& stored, std::string_view list_key,
                                        std::string_view kind, std::string_view id) {
  if (!stored) return std::nullopt;
  const std::lock_guard lock(known_mutex);
  const auto found = std::ranges::find(known_texts, *stored, &Known::text);
  if (found == known_texts.end()) return std::nullopt;
  std::rotate(found, found + 1, known_texts.end());  // the latest at the back
  Known& known = known_texts.back();
  if ((kind != "c" && kind != "i") || id.empty() || !text::valid_utf8(id) || !text::valid_utf8(list_key)) {
    return std::nullopt;
  }
  std::string key = pair_key(kind, id);
  if (known.pairs.contains(key)) return std::nullopt;

  Json element = Json::object();
  element["k"] = kind;
  element["id"] = id;
  element["t"] = 1;
  const auto list = std::ranges::find(known.ends, list_key, &std::pair<std::string, std::size_t>::first);
  std::string piece;
  std::size_t at = 0;
  if (list != known.ends.end()) {
    at = list->second;
    piece = "," + json::dump(element);
  } else {
    at = known.text.size() - 1;  // before the closing '}'
    piece =
        (known.ends.empty() ? "" : ",") + json::dump(Json(std::string(list_key))) + ":[" + json::dump(element) + "]";
  }
  known.text.insert(at, piece);
  for (auto& [name, end] : known.ends) {
    if (end >= at) end += piece.size();
  }
  if (list == known.ends.end()) known.ends.emplace_back(std::string(list_key), at + piece.size() - 1);
  known.pairs.insert(std::move(key));
  return known.text;
}

// "t" is kept unless it is null, false, zero or the empty text (an empty array or object still counts).
bool t_counts(const Json& t) {
  if (t.is_null()) return false;
  if (t.is_boolean()) return t.get<bool>();
  if (t.is_number()) return t.get<double>() != 0.0;
  if (t.is_string()) return !t.get_ref<const std::string&>().empty();
  return true;
}

}  // namespace

db::Result<Json> stored_order(db::Db& db, std::string_view scope) {
  return db.with([&](db::Conn& conn) -> db::Result<Json> { return document_of(QV_TRY(stored_text_in(conn, scope))); });
}

Json normalize(const Json& document) {
  Json result = Json::object();
  if (!document.is_object()) return result;
  for (const auto& [key, list] : document.items()) {
    if (!list.is_array()) continue;
    Json kept = Json::array();
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& element : list) {
      const auto kind = json::string_at(element, "k");
      const auto id = json::string_at(element, "id");
      if (!kind || (*kind != "c" && *kind != "i") || !id || id->empty()) continue;
      if (!seen.emplace(*kind, *id).second) continue;
      Json clean = Json::object();
      clean["k"] = *kind;
      clean["id"] = *id;
      if (const Json* t = json::find(element, "t"); t && t_counts(*t)) clean["t"] = 1;
      kept.push_back(std::move(clean));
    }
    if (!kept.empty()) result[key] = std::move(kept);
  }
  return result;
}

db::Result<Json> save_order(db::Db& db, std::string_view scope, const Json& document) {
  Json normalized = normalize(document);
  const std::string text = remember(normalized);
  QV_TRY_VOID(db.with([&](db::Conn& conn) { return store_in(conn, scope, text); }));
  outbox::kick().notify();
  return normalized;
}

void place_last(db::Db& db, std::string_view scope, std::string_view id, std::optional<std::string_view> category,
                std::string_view kind) {
  const std::string list_key = category && !category->empty() ? std::string(*category) : std::string("root");
  auto placed = db.with([&](db::Conn& conn) -> db::Result<void> {
    const auto stored = QV_TRY(stored_text_in(conn, scope));
    if (auto text = append_known(stored, list_key, kind, id)) return store_in(conn, scope, *text);
    Json document = normalize(document_of(stored));
    for (auto& list : document) {
      Json rest = Json::array();
      for (auto& element : list) {
        const bool same = json::string_at(element, "k") == kind && json::string_at(element, "id") == id;
        if (!same) rest.push_back(std::move(element));
      }
      list = std::move(rest);
    }
    Json element = Json::object();
    element["k"] = kind;
    element["id"] = id;
    element["t"] = 1;
    document[list_key].push_back(std::move(element));  // a missing list is added after the others
    return store_in(conn, scope, remember(normalize(document)));
  });
  if (!placed) {
    log::event(log::Level::warn, kModule, "nav_order_place_last_failed",
               {{"scope", scope}, {"error", placed.error().text()}});
    return;
  }
  outbox::kick().notify();
}

}  // namespace quorvia::categories
