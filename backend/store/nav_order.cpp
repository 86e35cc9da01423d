#include "backend/store/nav_order.hpp"

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/common/try.hpp"

namespace quorvia::nav_order {
namespace {

// "t" is kept unless it is null, false, zero or the empty text (an empty array or object still counts).
bool t_counts(const Json& t) {
  if (t.is_null()) return false;
  if (t.is_boolean()) return t.get<bool>();
  if (t.is_number()) return t.get<double>() != 0.0;
  if (t.is_string()) return !t.get_ref<const std::string&>().empty();
  return true;
}

bool is_element(std::string_view kind, std::string_view id) { return (kind == "c" || kind == "i") && !id.empty(); }

// A normalised document changed by placements in turn. An element leaves its lists by being marked, so a
// placement costs the element's own occurrences and not a pass over every list; a list left empty is
// dropped, as normalising drops it, and a later placement into its key opens it again at the end.
class Folding {
 public:
  explicit Folding(const Json& normalized) {
    for (const auto& [key, list] : normalized.items()) {
      const std::size_t at = open(key);
      for (const auto& element : list) {
        add(at, element["k"].get<std::string>(), element["id"].get<std::string>(), element.contains("t"));
      }
    }
  }

  void place_last(const std::string& key, const std::string& kind, const std::string& id) {
    std::vector<std::size_t> touched;
    if (is_element(kind, id)) {
      // The kind is one character, so kind and id joined name the pair without a separator.
      if (const auto found = where_.find(kind + id); found != where_.end()) {
        for (const auto& [list, index] : found->second) {
          lists_[list].elements[index].live = false;
          --lists_[list].live;
          touched.push_back(list);
        }
        where_.erase(found);
      }
    }
    const auto current = open_lists_.find(key);
    const std::size_t target = current != open_lists_.end() ? current->second : open(key);
    if (is_element(kind, id)) add(target, kind, id, true);
    touched.push_back(target);
    for (const std::size_t list : touched) {
      if (lists_[list].live == 0) open_lists_.erase(lists_[list].key);
    }
  }

  [[nodiscard]] Json document() const {
    Json out = Json::object();
    for (std::size_t at = 0; at < lists_.size(); ++at) {
      const List& list = lists_[at];
      const auto current = open_lists_.find(list.key);
      if (current == open_lists_.end() || current->second != at) continue;
      Json elements = Json::array();
      for (const auto& element : list.elements) {
        if (!element.live) continue;
        Json clean = Json::object();
        clean["k"] = element.kind;
        clean["id"] = element.id;
        if (element.t) clean["t"] = 1;
        elements.push_back(std::move(clean));
      }
      out[list.key] = std::move(elements);
    }
    return out;
  }

 private:
  struct Element {
    std::string kind;
    std::string id;
    bool t = false;
    bool live = true;
  };
  struct List {
    std::string key;
    std::vector<Element> elements;
    std::size_t live = 0;
  };

  std::size_t open(const std::string& key) {
    lists_.push_back(List{key, {}, 0});
    open_lists_[key] = lists_.size() - 1;
    return lists_.size() - 1;
  }

  void add(std::size_t list, const std::string& kind, const std::string& id, bool t) {
    where_[kind + id].emplace_back(list, lists_[list].elements.size());
    lists_[list].elements.push_back(Element{kind, id, t, true});
    ++lists_[list].live;
  }

  std::vector<List> lists_;                                  // in the order opened, dropped ones too
  std::unordered_map<std::string, std::size_t> open_lists_;  // key to the list it names now
  std::unordered_map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> where_;  // live places
};

db::Result<Json> row_document_in(db::Conn& conn, std::string_view scope) {
  const auto text = QV_TRY(conn.scalar_text("SELECT CONFIG FROM config_NAV_ORDER WHERE SCOPE = ?", scope));
  if (text) {
    if (auto document = json::parse(*text, json::kStoredText); document && document->is_object())
      return std::move(*document);
  }
  return Json::object();
}

// Stores `text` as the scope's document row, stamped `at`, or now when that is nothing.
db::Result<void> store_row_in(db::Conn& conn, std::string_view scope, std::string_view text,
                              const std::optional<std::string>& at) {
  return conn.run(
      "INSERT INTO config_NAV_ORDER (SCOPE, CONFIG, UPDATED_AT) VALUES (?, ?, COALESCE(?, CURRENT_TIMESTAMP)) "
      "ON CONFLICT(SCOPE) DO UPDATE SET CONFIG = excluded.CONFIG, UPDATED_AT = excluded.UPDATED_AT",
      scope, text, at);
}

// Runs `steps` inside a savepoint, so that they take effect together or not at all, inside a caller's
// transaction or not.
template <typename F>
db::Result<void> all_or_nothing(db::Conn& conn, F&& steps) {
  QV_TRY_VOID(conn.exec("SAVEPOINT nav_order"));
  if (auto done = steps(); !done) {
    (void)conn.exec("ROLLBACK TO nav_order; RELEASE nav_order");
    return done;
  }
  return conn.exec("RELEASE nav_order");
}

db::Result<void> fold_in(db::Conn& conn, std::string_view scope) {
  auto placed = QV_TRY(
      conn.prepare("SELECT LIST, KIND, ID, PLACED_AT FROM config_NAV_ORDER_PLACED WHERE SCOPE = ? ORDER BY SEQ"));
  placed.bind(1, scope);
  if (!QV_TRY(placed.step())) return {};
  Folding folding(normalize(QV_TRY(row_document_in(conn, scope))));
  std::string placed_at;
  do {
    folding.place_last(placed.text_or_empty(0), placed.text_or_empty(1), placed.text_or_empty(2));
    placed_at = placed.text_or_empty(3);
  } while (QV_TRY(placed.step()));
  QV_TRY_VOID(store_row_in(conn, scope, json::dump(folding.document()), placed_at));
  return conn.run("DELETE FROM config_NAV_ORDER_PLACED WHERE SCOPE = ?", scope);
}

}  // namespace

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
      if (!kind || !id || !is_element(*kind, *id)) continue;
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

db::Result<void> settle_in(db::Conn& conn, std::string_view scope) {
  return all_or_nothing(conn, [&] { return fold_in(conn, scope); });
}

db::Result<Json> document_in(db::Conn& conn, std::string_view scope) {
  QV_TRY_VOID(settle_in(conn, scope));
  return row_document_in(conn, scope);
}

db::Result<void> replace_in(db::Conn& conn, std::string_view scope, std::string_view text) {
  return all_or_nothing(conn, [&]() -> db::Result<void> {
    QV_TRY_VOID(conn.run("DELETE FROM config_NAV_ORDER_PLACED WHERE SCOPE = ?", scope));
    return store_row_in(conn, scope, text, std::nullopt);
  });
}

db::Result<void> place_last_in(db::Conn& conn, std::string_view scope, std::string_view list_key, std::string_view kind,
                               std::string_view id) {
  return conn.run(
      "INSERT INTO config_NAV_ORDER_PLACED (SCOPE, LIST, KIND, ID, PLACED_AT) VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP)",
      scope, list_key, kind, id);
}

}  // namespace quorvia::nav_order
