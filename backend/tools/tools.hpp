#pragma once
// The tool model every tool family shares: a tool's definition (`ToolDef`), the result of one call
// (`ToolOutput`), the stored form of a built-in catalog, and the browser catalog with the helpers the
// families reuse: argument checking, the error text shown to a model, the result cap and the lookups.
//
// The browser catalog is read once, on first use, from the compiled-in data file and shared read-only by
// every thread afterwards; everything else here is a pure function that any thread may call.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/common/json.hpp"

namespace quorvia::tools {

// One tool definition. `description` starts with a one-sentence summary ended by a blank line.
struct ToolDef {
  std::string name;  // unique within its catalog
  std::string pack;  // the tool family: "browser", "devtools", or another family's pack name
  std::string description;
  Json input_schema;  // a JSON Schema object of the arguments
  bool operator==(const ToolDef&) const = default;
};

// The result of one tool call, owned by the caller.
struct ToolOutput {
  std::string text;          // what the model reads
  std::vector<Json> images;  // {"media_type", "data"} blocks
  bool is_error = false;
};

// One `ToolDef` from its JSON form: an object with the string members "name", "pack", "description" and
// any "input_schema" (other members ignored), or an array of those four values in that order. Fails with
// the first problem, as "missing field `pack`", "invalid length 3, expected struct ToolDef with 4
// elements" or "invalid type: ..., expected struct ToolDef".
[[nodiscard]] std::expected<ToolDef, std::string> tool_def_of(const Json& value);

// A stored catalog, `{"tools": [ToolDef ...]}` (other members ignored), from its JSON text. A member of
// a tool or of the catalog written twice fails with "duplicate field `name`"; the other failures are
// those of `tool_def_of`, or the text's own JSON error.
[[nodiscard]] std::expected<std::vector<ToolDef>, std::string> read_catalog(std::string_view text);

// The catalog stored in the program under `file` (in data/). The file is part of the build: one that does not
// read stops the process, after logging why and writing "data/<file> is valid" to stderr.
[[nodiscard]] std::vector<ToolDef> embedded_catalog(std::string_view file);

// The tool of `catalog` named exactly `name`; null when none is.
[[nodiscard]] const ToolDef* find_in(const std::vector<ToolDef>& catalog, std::string_view name);

// The browser catalog: its "browser" tools, then its "devtools" tools. A build whose data file does not
// read stops the process on first use.
[[nodiscard]] const std::vector<ToolDef>& catalog();

// The browser tool of that exact name, or nothing.
[[nodiscard]] const ToolDef* find(std::string_view name);

// The machine name of the browser an agent drives: empty when "browser_access" is false, else its
// "browser" string trimmed, else empty. An empty name means "no browser".
[[nodiscard]] std::string browser_of(const Json& config);

// The browser tools offered to an agent, in catalog order: none without a browser; the devtools ones only
// when "browser_devtools" is the JSON value true.
[[nodiscard]] std::vector<const ToolDef*> tools_for(const Json& config);

// A short verb phrase of a browser tool for messages ("take a screenshot"); "run the tool" otherwise.
[[nodiscard]] std::string_view what(std::string_view name);

// The compact JSON text {"error": code, "message": message} handed to a model instead of a result.
[[nodiscard]] std::string err(std::string_view code, std::string_view message);

inline constexpr std::size_t kResultLimit = 50000;  // characters of one tool result
// The text, cut to its first 50,000 characters followed by "\n…[truncated at 50000 characters]" when
// longer.
[[nodiscard]] std::string truncate(std::string text);

// The type names one property schema allows, in order: its string "type", else the string "type" of each
// "anyOf" item.
[[nodiscard]] std::vector<std::string> type_of(const Json& schema);

// The schema of a string property that takes one of `values`: {"type": "string", "enum": values,
// "description": description}, members in that order.
[[nodiscard]] Json enum_property(const std::vector<std::string>& values, std::string_view description);

// Checks a model's arguments against the tool's input schema and gives the prepared arguments: every
// property of the schema in schema order (given, else its default, else null), strings coerced to the
// first number, integer or boolean type they read as. Fails with the sentence the model is shown.
[[nodiscard]] std::expected<Json, std::string> prepare_args(const ToolDef& def, const Json& args);

// The one-sentence summary of a description: its first paragraph, trimmed, without "``", with every run
// of white space turned into one blank.
[[nodiscard]] std::string summary_of(std::string_view description);

// The tool library's entries of one pack: {"name", "description" (the summary)} for every tool of that
// pack, walking `catalogs` in the order given and each in its own order, with "changes": true added for
// the tools `changes` names (when given). The families above this module pass their catalogs in.
[[nodiscard]] Json pack_summaries(std::string_view pack, std::span<const std::vector<ToolDef>* const> catalogs,
                                  bool (*changes)(std::string_view name) = nullptr);

}  // namespace quorvia::tools
