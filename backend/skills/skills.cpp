/*
 * Turns the text of a SKILL.md into a checked `Manifest` and back, splits script commands into
 * words, and reads which skills a config attaches. `parse` cleans the text, cuts it into lines,
 * walks the front matter with `value_of` (which hands each value to `unquote` or `block`), then
 * passes the results through `check_scripts` and `check`. `render` writes values in a form that
 * `unquote` reads back, so the two must change together. The functions share no state, and bad
 * input comes back as a sentence for the user rather than as an exception.
 */
#include "backend/skills/skills.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "backend/common/json.hpp"
#include "backend/common/text.hpp"

namespace quorvia::skills {
namespace {

// This limit is compared with bytes, those on text with `char_count`. Several limits are also
// written as digits in the error sentences, so a changed number has to be changed there too.
constexpr std::size_t kNameMax = 40;
constexpr std::size_t kScriptsMax = 20;
constexpr std::size_t kCommandMax = 1000;
constexpr std::size_t kScriptDescriptionMax = 1000;
constexpr std::size_t kDescriptionMax = 1024;
constexpr std::size_t kInstructionsMax = 100000;

constexpr std::string_view kDelimiterMessage =
    "SKILL.md starts with a line '---', then 'name:' and 'description:', then another '---'.";

// Works on bytes, so a non-ASCII letter fails. `dash` is the sole difference between skill names
// and script names: "pdf-tools" passes as the former and fails as the latter.
bool name_like(std::string_view name, bool dash) {
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (name.empty() || name.size() > kNameMax || !lower(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return lower(c) || (c >= '0' && c <= '9') || (dash && c == '-') || c == '_'; });
}

// `s` without trailing white space (leading white space stays).
std::string_view trim_end(std::string_view s) {
  // Relies on `trim` answering a view into `s`, since the two data pointers are subtracted. For "
  // --- " the offset is 2 and the trimmed size 3, so the first 5 bytes are kept.
  const std::string_view both = text::trim(s);
  if (both.empty()) return both;
  return s.substr(0, static_cast<std::size_t>(both.data() - s.data()) + both.size());
}

// Counts spaces alone: a line indented with a tab has indent 0 and is read as a top-level line.
std::size_t leading_spaces(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

// `text` with every carriage return that ends a line dropped, however many there are: a line read here
// never ends in one, so that its text written back out (which cannot keep a carriage return at a line's
// end) reads the same again.
std::string without_line_end_returns(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t returns = 0;  // carriage returns seen and not yet written
  for (const char c : text) {
    if (c == '\r') {
      ++returns;
      continue;
    }
    // Held-back returns are dropped before a newline and restored before anything else:
    // "a\r\r\nb\rc" becomes "a\nb\rc".
    if (c != '\n') out.append(returns, '\r');
    returns = 0;
    out.push_back(c);
  }
  out.append(returns, '\r');
  return out;
}

std::string line_fault(std::string_view line) {
  return fmt::format("The line '{}' of SKILL.md could not be read.", line);
}

// The value of `key: raw` on `lines[index]`; advances `index` past a block value.
std::expected<std::string, std::string> value_of(std::string_view raw, const std::vector<std::string_view>& lines,
                                                 std::size_t count, std::size_t& index, std::size_t indent) {
  // `raw` must come trimmed, as the test looks at its first byte alone. Both branches move `index`
  // forward, which the loop in `parse` needs in order to end.
  if (raw.empty() || (raw.front() != '|' && raw.front() != '>')) {
    ++index;
    return unquote(raw);
  }
  auto [value, next] = block(lines, count, index, indent, raw);
  index = next;
  return value;
}

}  // namespace

bool valid_name(std::string_view name) { return name_like(name, true); }
bool valid_script_name(std::string_view name) { return name_like(name, false); }

// A double-quoted value is read as a JSON string, so its escapes count. In single quotes only a
// doubled quote is special: 'it''s' gives it's. Any other text, including one with an unclosed
// single quote, is kept as it stands.
std::expected<std::string, std::string> unquote(std::string_view value) {
  const std::string_view v = text::trim(value);
  if (v.empty()) return std::string();
  if (v.front() == '"') {
    auto parsed = json::parse(v);
    if (!parsed || !parsed->is_string()) return std::unexpected(fmt::format("The value {} could not be read.", v));
    return parsed->get<std::string>();
  }
  // The size test keeps a lone quote from serving as both opening and closing one, which would
  // make `v.size() - 2` wrap around.
  if (v.front() == '\'' && v.size() >= 2 && v.back() == '\'') {
    return text::replace_all(v.substr(1, v.size() - 2), "''", "'");
  }
  return std::string(v);
}

// Gathers the lines after `index` that are indented deeper than `indent`, and answers the text
// with the index of the first line not taken. Only the first byte of `indicator` counts, so "|-"
// acts like "|". Each line is trimmed, so deeper indentation inside the block is lost. `parse`
// passes the closing delimiter's index as `count`, which keeps a block from running into the
// instructions.
std::pair<std::string, std::size_t> block(const std::vector<std::string_view>& lines, std::size_t count,
                                          std::size_t index, std::size_t indent, std::string_view indicator) {
  std::vector<std::string_view> taken;
  std::size_t i = index + 1;
  for (; i < count && i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // A blank line does not end the block, whatever its indentation; it is kept as an empty entry,
    // so lines a, blank, b joined for ">" give two spaces between a and b.
    if (!text::trim(line).empty() && leading_spaces(line) <= indent) break;
    taken.push_back(text::trim(line));
  }
  const std::string_view joiner = !indicator.empty() && indicator.front() == '|' ? "\n" : " ";
  std::string joined;
  for (std::size_t k = 0; k < taken.size(); ++k) {
    if (k > 0) joined += joiner;
    joined += taken[k];
  }
  return {std::string(text::trim(joined)), i};
}

// Answers the first fault found, or nothing when all is well. Empty instructions pass. A
// description written as a "|" block of two lines fails on its newline, while the same lines under
// ">" are joined by a space and pass.
std::optional<std::string> check(std::string_view name, std::string_view description, std::string_view instructions) {
  if (!valid_name(name)) return fmt::format("'{}': {}.", name, kNameRule);
  if (text::trim(description).empty() || text::char_count(description) > kDescriptionMax ||
      description.find('\n') != std::string_view::npos) {
    return fmt::format("'{}': describe what it is for and when to use it, on one line of 1 to 1024 characters.", name);
  }
  if (text::char_count(instructions) > kInstructionsMax) {
    return fmt::format("'{}': the instructions are at most 100000 characters.", name);
  }
  return std::nullopt;
}

// Stops at the first faulty script, and null counts as no scripts. `number` starts at 1 and
// identifies a script whose name cannot be used in the sentence.
std::expected<std::vector<Script>, std::string> check_scripts(const Json& value) {
  std::vector<Script> scripts;
  if (value.is_null()) return scripts;
  if (!value.is_array() || value.size() > kScriptsMax) return std::unexpected("A skill has at most 20 scripts.");
  std::set<std::string> seen;
  std::size_t number = 0;
  for (const Json& element : value) {
    ++number;
    // An element that is not an object yields empty members, so the name check below refuses it.
    const auto member = [&](std::string_view key) {
      if (!element.is_object()) return std::string();
      return std::string(text::trim(json::string_at(element, key).value_or("")));
    };
    Script script{member("name"), member("command"), member("description")};
    if (!valid_script_name(script.name)) {
      return std::unexpected(fmt::format(
          "Script {}: its name is lowercase letters, digits and _, starting with a letter (up to 40).", number));
    }
    if (script.command.empty() || text::char_count(script.command) > kCommandMax) {
      return std::unexpected(
          fmt::format("Script '{0}': give the command that runs it, like 'python3 scripts/{0}.py'.", script.name));
    }
    // The split runs only to find an unclosed quote; the words are thrown away and the command is
    // stored as written.
    if (!split_command(script.command)) {
      return std::unexpected(fmt::format("Script '{}': a quote in its command is not closed.", script.name));
    }
    if (text::char_count(script.description) > kScriptDescriptionMax) {
      return std::unexpected(fmt::format("Script '{}': the description is at most 1000 characters.", script.name));
    }
    if (!seen.insert(script.name).second) {
      return std::unexpected(fmt::format("Two scripts are named '{}'.", script.name));
    }
    scripts.push_back(std::move(script));
  }
  return scripts;
}

std::expected<Manifest, std::string> parse(std::string_view input, std::string_view fallback_name) {
  // Left in place, the byte order mark would keep the first line from equalling "---".
  if (input.starts_with("\xEF\xBB\xBF")) input.remove_prefix(3);
  // Invalid UTF-8 becomes U+FFFD here, as `render` would write it, so that a manifest read back from its
  // own text is the same.
  const std::string normalised = without_line_end_returns(text::to_valid_utf8(std::string(input)));
  // These are views into `normalised`, which must stay alive and unchanged while they are used.
  // Even an empty text yields one line, and a final newline adds an empty last one.
  std::vector<std::string_view> lines;
  {
    std::string_view rest = normalised;
    while (true) {
      const auto end = rest.find('\n');
      lines.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  if (lines.size() < 2 || trim_end(lines[0]) != "---") return std::unexpected(std::string(kDelimiterMessage));
  // The first later line that is "---" from its first column closes the front matter. An indented
  // one does not, because `trim_end` keeps leading space, and later ones belong to the
  // instructions.
  std::size_t close = 1;
  while (close < lines.size() && trim_end(lines[close]) != "---") ++close;
  if (close == lines.size()) return std::unexpected(std::string(kDelimiterMessage));

  std::string instructions;
  for (std::size_t i = close + 1; i < lines.size(); ++i) {
    if (i > close + 1) instructions += '\n';
    instructions += lines[i];
  }
  instructions = std::string(text::trim(instructions));

  // The front matter is lines[1 .. close).
  std::optional<std::string> name;
  std::optional<std::string> description;
  // Gathered as JSON so that `check_scripts` can judge them by the same rules as a list that
  // arrives as JSON.
  Json scripts = Json::array();
  bool in_scripts = false;
  std::size_t i = 1;
  // Each path through the loop must advance `i` or return: the skipping branches do it themselves,
  // the others through `value_of`.
  while (i < close) {
    const std::string_view line = lines[i];
    const std::string_view t = text::trim(line);
    if (t.empty() || t.front() == '#') {
      ++i;
      continue;
    }
    const std::size_t indent = leading_spaces(line);
    if (indent > 0) {
      // Indented lines under any key other than "scripts" are passed over without being checked.
      if (!in_scripts) {
        ++i;
        continue;
      }
      std::string_view rest = t;
      // A dash opens a new script, and the rest of its line is read as that script's first member:
      // "- name: build" adds an object and then sets its name.
      if (rest == "-" || rest.starts_with("- ")) {
        scripts.push_back(Json::object());
        rest = text::trim(rest.substr(1));
        if (rest.empty()) {
          ++i;
          continue;
        }
      }
      const auto colon = rest.find(':');
      // Refuses a member that comes before the first dash, and an item without a colon such as "-
      // build".
      if (scripts.empty() || colon == std::string_view::npos) return std::unexpected(line_fault(t));
      const std::string key(text::trim(rest.substr(0, colon)));
      auto value = value_of(text::trim(rest.substr(colon + 1)), lines, close, i, indent);
      if (!value) return std::unexpected(value.error());
      scripts.back()[key] = std::move(*value);
      continue;
    }
    // Only the first colon separates, so "description: use: daily" gives the value "use: daily".
    const auto colon = t.find(':');
    if (colon == std::string_view::npos) return std::unexpected(line_fault(t));
    const std::string_view key = text::trim(t.substr(0, colon));
    auto value = value_of(text::trim(t.substr(colon + 1)), lines, close, i, 0);
    if (!value) return std::unexpected(value.error());
    // Any other top-level key ends the script list. Text on the "scripts" line itself is read and
    // dropped, and unknown keys are ignored once their value has been read.
    in_scripts = key == "scripts";
    if (key == "name") name = std::move(*value);
    if (key == "description") description = std::move(*value);
  }
  // The fallback gets no special treatment: it goes through `check` like a name from the file.
  if (!name || name->empty()) name = std::string(fallback_name);
  auto checked = check_scripts(scripts);
  if (!checked) return std::unexpected(checked.error());
  if (auto fault = check(*name, description.value_or(""), instructions)) return std::unexpected(*fault);
  return Manifest{std::move(*name), description.value_or(""), std::move(*checked), std::move(instructions)};
}

// Checks nothing, so the manifest must already be valid: the name is written bare, which the
// characters allowed by `valid_name` permit. The other values are dumped as JSON strings, which
// keeps quotes, colons and newlines within one line.
std::string render(const Manifest& manifest) {
  std::string out = "---\n";
  out += fmt::format("name: {}\n", manifest.name);
  out += fmt::format("description: {}\n", json::dump(Json(manifest.description)));
  if (!manifest.scripts.empty()) {
    out += "scripts:\n";
    for (const Script& script : manifest.scripts) {
      out += fmt::format("  - name: {}\n", script.name);
      out += fmt::format("    command: {}\n", json::dump(Json(script.command)));
      out += fmt::format("    description: {}\n", json::dump(Json(script.description)));
    }
  }
  out += "---\n\n";
  out += text::trim(manifest.instructions);
  out += '\n';
  return out;
}

// Splits at white space outside quotes, with no escapes: a backslash is an ordinary character.
// Quoted and bare parts that touch form one word, so a"b c"d gives "ab cd". An empty command gives
// an empty list, an unclosed quote gives nothing.
std::optional<std::vector<std::string>> split_command(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  // Remembers that a quote was opened, so that '' counts as an empty word instead of vanishing.
  bool started = false;
  char32_t quote = 0;
  std::size_t i = 0;
  while (i < command.size()) {
    const std::size_t at = i;
    const char32_t c = text::next_scalar(command, i);
    const std::string_view piece = command.substr(at, i - at);
    if (quote != 0) {
      // Only the same kind of quote closes; the other kind is plain text inside it.
      if (c == quote) {
        quote = 0;
      } else {
        word += piece;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      started = true;
    } else if (text::is_white_space(c)) {
      if (started || !word.empty()) words.push_back(std::move(word));
      // The word may have just been moved from, which leaves its content unspecified, so it is
      // cleared before reuse.
      word.clear();
      started = false;
    } else {
      word += piece;
    }
  }
  if (quote != 0) return std::nullopt;
  if (started || !word.empty()) words.push_back(std::move(word));
  return words;
}

Json Skill::to_json() const {
  Json scripts_json = Json::array();
  for (const Script& script : scripts) {
    Json one = Json::object();
    one["name"] = script.name;
    one["command"] = script.command;
    one["description"] = script.description;
    scripts_json.push_back(std::move(one));
  }
  Json files_json = Json::array();
  for (const FileInfo& file : files) {
    Json one = Json::object();
    one["path"] = file.path;
    one["size"] = file.size;
    one["local_only"] = file.local_only ? Json(*file.local_only) : Json(nullptr);
    files_json.push_back(std::move(one));
  }
  Json out = Json::object();
  out["name"] = name;
  out["description"] = description;
  out["instructions"] = instructions;
  out["scripts"] = std::move(scripts_json);
  out["files"] = std::move(files_json);
  out["path"] = path.string();
  return out;
}

// Elements that are not strings or not valid names are skipped silently. Order and duplicates are
// kept, and whether such a skill exists is not looked at.
std::vector<std::string> attached(const Json& config) {
  std::vector<std::string> names;
  const Json* skills = json::find(config, "skills");
  if (skills == nullptr || !skills->is_array()) return names;
  for (const Json& element : *skills) {
    if (!element.is_string()) continue;
    const auto& name = element.get_ref<const std::string&>();
    if (valid_name(name)) names.push_back(name);
  }
  return names;
}

// Builds one key per attached name, in the same order: "pdf" gives "skill:pdf", and they all carry
// the same label.
std::vector<usage::ToolKey> usage_grants(const Json& config) {
  std::vector<usage::ToolKey> out;
  for (const auto& skill : attached(config)) out.push_back({"skill:" + skill, usage::pack_label("skill")});
  return out;
}

}  // namespace quorvia::skills
