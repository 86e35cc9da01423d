/*
 * Turns JSON tool catalogs into `ToolDef` lists, picks the tools an agent is offered, and prepares
 * a model's arguments for a call. Catalog text goes through `read_catalog`, which parses it while
 * `DuplicateFinder` watches for repeated keys and then hands each item to `tool_def_of`; one bad
 * tool rejects the whole catalog. `catalog` keeps the browser list for the life of the process,
 * and `find` and `tools_for` return pointers into it. `prepare_args` walks the schema's properties
 * and uses `coerce` to turn strings into the types that `type_of` lists. The state kept between
 * calls is constant once built.
 */
#include "backend/tools/tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "backend/common/data.hpp"
#include "backend/common/log.hpp"
#include "backend/common/text.hpp"

namespace quorvia::tools {
namespace {

constexpr std::string_view kModule = "quorvia::tools";
// The order is a contract: index i here is also the position in a tool's array form and the slot
// that `def_of` reads, so the first three must stay the string fields and the last the schema.
constexpr std::array<std::string_view, 4> kFields = {"name", "pack", "description", "input_schema"};

// How a JSON value is named in a type error ("integer `5`", "string \"x\"", "null" ...).
std::string unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", json::dump(value));
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", json::dump(value));
    case Json::value_t::string:
      return fmt::format("string {}", json::dump(value));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    // Reached by the kinds JSON text cannot produce, such as binary values.
    default:
      return "value";
  }
}

// For the integer 5 where a name belongs, this gives "invalid type: integer `5`, expected a
// string".
std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

std::expected<std::string, std::string> text_field(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

// Needs all four pointers set. On failure `error` is filled and the returned definition is only
// partly built, so the caller must look at `error` before using it. The fields are checked in
// order, so a bad name is reported ahead of a bad pack.
ToolDef def_of(std::array<const Json*, 4> parts, std::string& error) {
  ToolDef def;
  std::string* texts[] = {&def.name, &def.pack, &def.description};
  for (std::size_t i = 0; i < 3; ++i) {
    auto text = text_field(*parts[i]);
    if (!text) {
      error = text.error();
      return def;
    }
    *texts[i] = std::move(*text);
  }
  // The schema is copied as it stands, whatever its JSON type; `prepare_args` copes with one that
  // has no usable "properties".
  def.input_schema = *parts[3];
  return def;
}

// Keys written twice where the catalog shape names them: "tools" in the catalog object and the four
// fields in a tool object. The JSON value keeps only one of them, so this is found while reading.
class DuplicateFinder {
 public:
  // The parser reports depth 0 for the root's start, 1 for the root's keys and the start of their
  // values, 2 for the start of a tool, and 3 for a tool's keys. Keys inside an input schema lie
  // deeper and are never compared. The result is always true because false would make the parser
  // drop the value.
  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    // The earliest repeat is the one reported, so nothing after it is looked at.
    if (!first_.empty()) return true;
    switch (event) {
      case E::object_start:
        if (depth == 0) root_keys_.clear();
        // Each tool starts with an empty list; otherwise the "name" of the second tool would count
        // as a repeat of the first one's.
        if (depth == 2 && in_tools_) tool_keys_.clear();
        break;
      case E::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (depth == 1) {
          last_root_key_ = key;
          if (key == "tools") {
            root_keys_.push_back(key);
            if (count(root_keys_, key) > 1) first_ = key;
          }
        } else if (depth == 3 && in_tools_ && in_tool_object_) {
          for (auto field : kFields) {
            if (key != field) continue;
            tool_keys_.push_back(key);
            if (count(tool_keys_, key) > 1) first_ = key;
          }
        }
        break;
      }
      case E::array_start:
        // An array starting at depth 1 is the value of the root key read last, which is why that
        // key is remembered.
        if (depth == 1 && last_root_key_ == "tools") in_tools_ = true;
        break;
      case E::array_end:
        if (depth == 1) in_tools_ = false;
        break;
      default:
        break;
    }
    // Set on the tool's opening brace, before its keys arrive at depth 3, and reset on its closing
    // brace, which the parser also reports at depth 2.
    if (event == E::object_start && depth == 2) in_tool_object_ = in_tools_;
    if (event == E::object_end && depth == 2) in_tool_object_ = false;
    return true;
  }
  [[nodiscard]] const std::string& first() const { return first_; }

 private:
  static std::size_t count(const std::vector<std::string>& keys, const std::string& key) {
    return static_cast<std::size_t>(std::count(keys.begin(), keys.end(), key));
  }
  std::vector<std::string> root_keys_, tool_keys_;
  std::string last_root_key_, first_;
  bool in_tools_ = false, in_tool_object_ = false;
};

// Reads a decimal floating-point number: a sign, digits with an optional fraction, an optional exponent;
// or the words inf, infinity and nan. Nothing for any other text. Infinite and not-a-number results come
// back as null.
std::optional<Json> parse_number(std::string_view t) {
  std::string_view body = t;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const auto lower = text::ascii_lower(body);
  // A null inside the optional means the text was read as a number that JSON cannot hold; an empty
  // optional means it is no number. `coerce` stops at the first and goes on to the next type after
  // the second.
  if (lower == "inf" || lower == "infinity" || lower == "nan") return Json(nullptr);
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, while "." and "e5" do
  // not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
    const std::size_t start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
      // Growth stops once the value reaches 1000000, so it never passes 9999999 and a very long
      // exponent cannot overflow. The remaining digits are still stepped over.
      if (exponent < 1000000) exponent = exponent * 10 + (body[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != body.size()) return std::nullopt;

  double value = 0;
  // `from_chars` does not accept a leading plus, so it gets the text without its sign, which is
  // put back below. The scan above has already ruled out the other spellings it would take.
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large gives infinity (null), too small gives zero, as a correctly rounded reader would.
    const auto digits = body.substr(0, int_digits);
    const auto first = digits.find_first_not_of('0');
    // Estimates the power of ten to tell overflow from underflow, since the error code is the same
    // for both. "1e400" gives 400 + 1 = 401 and becomes null; "1e-400" gives -399 and becomes
    // zero. With only zeros before the point, the zeros after it are subtracted: "0.001e-400"
    // gives -400 - 2 = -402.
    long long magnitude = exponent;
    if (first != std::string_view::npos) {
      magnitude += static_cast<long long>(digits.size() - first);
    } else {
      const auto fraction = body.substr(int_digits + 1, frac_digits);
      const auto nonzero = fraction.find_first_not_of('0');
      magnitude -= nonzero == std::string_view::npos ? 0 : static_cast<long long>(nonzero);
    }
    if (magnitude > 0) return Json(nullptr);
    value = 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  if (negative) value = -value;
  if (!std::isfinite(value)) return Json(nullptr);
  return Json(value);
}

// Reads a signed 64-bit integer: an optional sign and decimal digits, nothing else.
std::optional<std::int64_t> parse_integer(std::string_view t) {
  std::string_view body = t;
  // `from_chars` reads a minus itself but not a plus. The plus is removed here, and "+-5" has to
  // be refused by hand because the rest would read as -5.
  if (!body.empty() && body[0] == '+') {
    body.remove_prefix(1);
    if (!body.empty() && body[0] == '-') return std::nullopt;
  }
  if (body.empty() || body == "-") return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, 10);
  // Text with anything left over, such as "5.0", and values outside 64 bits both give nothing, so
  // `coerce` tries the next type instead of rounding or wrapping.
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return value;
}

std::optional<bool> parse_boolean(std::string_view t) {
  const auto lower = text::ascii_lower(t);
  if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") return true;
  if (lower == "false" || lower == "no" || lower == "off" || lower == "0") return false;
  return std::nullopt;
}

// A model's string argument turned into the first type of the schema it reads as.
Json coerce(const std::string& s, const Json& schema) {
  const auto t = text::trim(s);
  // The schema's order decides: "1" becomes true when boolean comes before integer, and the number
  // 1 the other way round. A "string" entry ends the search, so types listed after it are never
  // tried.
  for (const auto& type : type_of(schema)) {
    if (type == "number") {
      if (auto number = parse_number(t)) return *number;
    } else if (type == "integer") {
      if (auto integer = parse_integer(t)) return *integer;
    } else if (type == "boolean") {
      if (auto boolean = parse_boolean(t)) return *boolean;
    } else if (type == "string") {
      // The original text goes back, not the trimmed copy, so blanks at the ends of a real string
      // argument survive.
      return s;
    }
  }
  // Text that fits no listed type is passed on unchanged and is not an error here.
  return s;
}

}  // namespace

std::expected<ToolDef, std::string> tool_def_of(const Json& value) {
  std::array<const Json*, 4> parts{};
  if (value.is_object()) {
    // All four fields are looked up before any type is checked, so a missing "input_schema" is
    // reported ahead of a "name" that is not a string.
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      parts[i] = json::find(value, kFields[i]);
      if (parts[i] == nullptr) return std::unexpected(fmt::format("missing field `{}`", kFields[i]));
    }
  } else if (value.is_array()) {
    if (value.size() != 4) {
      return std::unexpected(fmt::format("invalid length {}, expected struct ToolDef with 4 elements", value.size()));
    }
    for (std::size_t i = 0; i < 4; ++i) parts[i] = &value[i];
  } else {
    return std::unexpected(invalid_type(value, "struct ToolDef"));
  }
  std::string error;
  auto def = def_of(parts, error);
  if (!error.empty()) return std::unexpected(std::move(error));
  return def;
}

std::expected<std::vector<ToolDef>, std::string> read_catalog(std::string_view text) {
  DuplicateFinder duplicates;
  Json root;
  try {
    // The callback is stored in a `std::function`, which copies what it is given. Without
    // `std::ref` the parser would fill a copy and `duplicates` would stay empty.
    root = Json::parse(text.begin(), text.end(), std::ref(duplicates));
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Checked only after a complete parse, so malformed JSON is reported ahead of a repeated key,
  // and a repeated key ahead of a wrong shape.
  if (!duplicates.first().empty()) return std::unexpected(fmt::format("duplicate field `{}`", duplicates.first()));

  const Json* tools = nullptr;
  if (root.is_object()) {
    tools = json::find(root, "tools");
    if (tools == nullptr) return std::unexpected(std::string("missing field `tools`"));
  } else if (root.is_array()) {
    if (root.size() != 1) {
      return std::unexpected(fmt::format("invalid length {}, expected struct Catalog with 1 element", root.size()));
    }
    tools = &root[0];
  } else {
    return std::unexpected(invalid_type(root, "struct Catalog"));
  }
  if (!tools->is_array()) return std::unexpected(invalid_type(*tools, "a sequence"));

  std::vector<ToolDef> defs;
  defs.reserve(tools->size());
  for (const auto& item : *tools) {
    auto def = tool_def_of(item);
    if (!def) return std::unexpected(std::move(def).error());
    defs.push_back(std::move(*def));
  }
  return defs;
}

// Returns a plain list with no error to handle, because a failed read does not return at all.
std::vector<ToolDef> embedded_catalog(std::string_view file) {
  auto read = read_catalog(data::get(file));
  if (!read) {
    log::event(log::Level::error, kModule, "catalog_unreadable", {{"file", file}, {"error", read.error()}});
    fmt::print(stderr, "data/{} is valid\n", file);
    std::abort();
  }
  return std::move(*read);
}

// The pointer refers into `catalog` and holds only while that vector lives unchanged.
// `read_catalog` does not compare names between tools; if two are equal, the first is found.
const ToolDef* find_in(const std::vector<ToolDef>& catalog, std::string_view name) {
  for (const auto& def : catalog) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

const std::vector<ToolDef>& catalog() {
  // A function-local static is initialized once even when several threads arrive together; the
  // others wait for the read to finish. Nothing changes the vector later, so pointers to its
  // elements stay valid.
  static const std::vector<ToolDef> loaded = embedded_catalog("browser_tools.json");
  return loaded;
}

const ToolDef* find(std::string_view name) { return find_in(catalog(), name); }

std::string browser_of(const Json& config) {
  const Json* access = json::find(config, "browser_access");
  // Only a boolean false switches the browser off. A missing member, null or the string "false"
  // leaves the decision to the "browser" member.
  if (access != nullptr && access->is_boolean() && !access->get<bool>()) return {};
  const Json* browser = json::find(config, "browser");
  if (browser == nullptr || !browser->is_string()) return {};
  return std::string(text::trim(browser->get_ref<const std::string&>()));
}

std::vector<const ToolDef*> tools_for(const Json& config) {
  std::vector<const ToolDef*> offered;
  if (browser_of(config).empty()) return offered;
  const bool with_devtools = json::is_true(config, "browser_devtools");
  for (const auto& def : catalog()) {
    // A tool of any other pack in the catalog is never offered, and the devtools switch has no
    // effect without a browser.
    if (def.pack == "browser" || (with_devtools && def.pack == "devtools")) offered.push_back(&def);
  }
  return offered;
}

// The views returned point at string literals, so callers may keep them.
std::string_view what(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kPhrases[] = {
      {"browser_tabs", "list tabs"},
      {"browser_activate", "switch tab"},
      {"browser_snapshot", "read the page"},
      {"browser_screenshot", "take a screenshot"},
      {"browser_navigate", "navigate"},
      {"browser_click", "click"},
      {"browser_type", "type"},
      {"browser_open_tab", "open a tab"},
      {"browser_close_tab", "close the tab"},
      {"browser_scroll", "scroll"},
      {"browser_drag", "drag"},
      {"browser_mouse", "use the mouse"},
      {"browser_bookmarks", "read bookmarks"},
      {"browser_console", "read the console"},
      {"browser_network", "read network activity"},
      {"browser_network_body", "read the response body"},
      {"browser_evaluate", "run the script"},
      {"browser_viewport", "change the viewport"},
      {"browser_inspect", "inspect the element"},
      {"browser_audit", "audit the page"},
      {"browser_performance", "measure performance"},
      {"browser_reload", "reload"},
  };
  for (const auto& [tool, phrase] : kPhrases) {
    if (tool == name) return phrase;
  }
  return "run the tool";
}

std::string err(std::string_view code, std::string_view message) {
  Json body = Json::object();
  body["error"] = code;
  body["message"] = message;
  return json::dump(body);
}

// Counts characters, not bytes. The note is added on top of the limit, so a cut text is slightly
// longer than `kResultLimit`; cutting it again keeps the same 50000 characters and yields the same
// text.
std::string truncate(std::string text) {
  if (text::char_count(text) <= kResultLimit) return text;
  std::string cut(text::first_chars(text, kResultLimit));
  cut += fmt::format("\n…[truncated at {} characters]", kResultLimit);
  return cut;
}

Json enum_property(const std::vector<std::string>& values, std::string_view description) {
  Json property = Json::object();
  property["type"] = "string";
  property["enum"] = values;
  property["description"] = description;
  return property;
}

// A string "type" wins and "anyOf" is then not read. With "anyOf" of integer and null the result
// is "integer", "null". A "type" that is not a string is passed over, and an empty result makes
// `coerce` keep the string.
std::vector<std::string> type_of(const Json& schema) {
  std::vector<std::string> types;
  if (const Json* type = json::find(schema, "type"); type != nullptr && type->is_string()) {
    types.push_back(type->get<std::string>());
    return types;
  }
  const Json* any_of = json::find(schema, "anyOf");
  if (any_of == nullptr || !any_of->is_array()) return types;
  for (const auto& item : *any_of) {
    if (const Json* type = json::find(item, "type"); type != nullptr && type->is_string()) {
      types.push_back(type->get<std::string>());
    }
  }
  return types;
}

// With properties a (integer, required), b (default 3) and c, the arguments {"a": " 7 "} become
// {"a": 7, "b": 3, "c": null}. Only strings are converted; other values are copied without a check
// against their type.
std::expected<Json, std::string> prepare_args(const ToolDef& def, const Json& args) {
  if (!args.is_object()) return std::unexpected(std::string("The tool arguments were not a valid JSON object."));
  // A named object lets the conditional below yield a reference on both sides; a temporary in its
  // place would force a copy of the schema's properties.
  static const Json kNoProperties = Json::object();
  const Json* found = json::find(def.input_schema, "properties");
  const Json& properties = found != nullptr && found->is_object() ? *found : kNoProperties;
  std::vector<std::string_view> required;
  if (const Json* list = json::find(def.input_schema, "required"); list != nullptr && list->is_array()) {
    for (const auto& item : *list) {
      // These views point into `def.input_schema`, which outlives them.
      if (item.is_string()) required.push_back(item.get_ref<const std::string&>());
    }
  }

  // Unknown names are refused before anything is prepared, so a call with both an unknown and a
  // missing argument is told about the unknown one.
  for (const auto& [key, _] : args.items()) {
    if (!properties.contains(key)) {
      return std::unexpected(fmt::format("Error calling tool '{}': unexpected argument '{}'.", def.name, key));
    }
  }
  Json prepared = Json::object();
  for (const auto& [key, schema] : properties.items()) {
    // Being present is what counts: an explicit null satisfies "required" and is not replaced by
    // the default.
    if (auto given = args.find(key); given != args.end()) {
      prepared[key] = given->is_string() ? coerce(given->get_ref<const std::string&>(), schema) : *given;
    } else if (std::find(required.begin(), required.end(), key) != required.end()) {
      return std::unexpected(fmt::format("Error calling tool '{}': missing required argument '{}'.", def.name, key));
    } else if (const Json* fallback = json::find(schema, "default"); fallback != nullptr) {
      prepared[key] = *fallback;
    } else {
      prepared[key] = nullptr;
    }
  }
  return prepared;
}

std::string summary_of(std::string_view description) {
  auto trimmed = text::trim(description);
  // Only two newlines in a row end the paragraph; a line holding blanks does not.
  if (auto blank = trimmed.find("\n\n"); blank != std::string_view::npos) trimmed = trimmed.substr(0, blank);
  std::string without_ticks;
  without_ticks.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if (trimmed.compare(i, 2, "``") == 0) {
      // Together with the loop's own step this passes both ticks. Pairs are taken from the left,
      // so three ticks in a row leave one, and single ticks stay.
      ++i;
      continue;
    }
    without_ticks += trimmed[i];
  }
  // Every run of white space becomes one blank; the ends are already trimmed.
  std::string out;
  out.reserve(without_ticks.size());
  std::string_view rest = without_ticks;
  bool in_space = false;
  while (!rest.empty()) {
    // Steps by character because white space may take several bytes in UTF-8; `c.size()` is the
    // byte length to move on by. This runs after the ticks are gone, so blanks that stood on both
    // sides of a removed pair also merge into one.
    const auto c = text::first_chars(rest, 1);
    if (text::has_white_space(c)) {
      if (!in_space) out += ' ';
      in_space = true;
    } else {
      out += c;
      in_space = false;
    }
    rest.remove_prefix(c.size());
  }
  return out;
}

// The pointers in `catalogs` must not be null. Equal names from two catalogs are both listed.
Json pack_summaries(std::string_view pack, std::span<const std::vector<ToolDef>* const> catalogs,
                    bool (*changes)(std::string_view name)) {
  Json entries = Json::array();
  for (const auto* tools : catalogs) {
    for (const auto& def : *tools) {
      if (def.pack != pack) continue;
      Json entry = Json::object();
      entry["name"] = def.name;
      entry["description"] = summary_of(def.description);
      // The member is written only when true, so readers must take its absence as "does not change
      // anything" or as "no `changes` function was given".
      if (changes != nullptr && changes(def.name)) entry["changes"] = true;
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

}  // namespace quorvia::tools
