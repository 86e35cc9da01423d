/*
 * Exercises the tool library from its fixed catalog to the text handed back after a call.
 * Definitions come from catalog() or are read from JSON, a config decides which of them are
 * offered, and prepare_args checks and completes a call's arguments against the chosen
 * definition's schema. The remaining tests cover the helpers around that path: reading a
 * property's types, cutting long results, writing errors and summarising descriptions. Most tests
 * run a table of inputs and compare exact text, so a change of wording, key order or number format
 * fails them.
 */
#include "backend/tools/tools.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "backend/common/json.hpp"
#include "backend/common/text.hpp"

namespace quorvia::tools {
namespace {

// Dereferences the parse result unchecked, so pass only well-formed JSON. The malformed catalog
// text further down goes straight to read_catalog for that reason.
Json parse(std::string_view text) { return *json::parse(text); }

TEST(BrowserCatalog, ListsTheBrowserToolsThenTheDevtoolsInTheSharedSchemaShape) {
  const auto& defs = catalog();
  ASSERT_EQ(defs.size(), 22u);
  std::set<std::string> names;
  for (std::size_t i = 0; i < defs.size(); ++i) {
    const auto& def = defs[i];
    SCOPED_TRACE(def.name);
    // Position decides the pack: entries 0 to 12 are "browser" and 13 to 21 are "devtools". A new
    // browser tool must go before the first devtool, and both numbers here and the counts in the
    // offering test must move with it.
    EXPECT_EQ(def.pack, i < 13 ? "browser" : "devtools");
    EXPECT_TRUE(names.insert(def.name).second) << "names are unique";
    // "run the tool" is the answer for a name that has no phrase of its own, so a tool added
    // without one fails here.
    EXPECT_NE(what(def.name), "run the tool");

    // The first paragraph is the one-sentence summary the tool library shows.
    const auto summary = summary_of(def.description);
    EXPECT_TRUE(summary.ends_with('.')) << summary;
    // A full stop followed by a space would mean a second sentence. The closing full stop has
    // nothing after it and passes.
    EXPECT_EQ(summary.find(". "), std::string::npos) << summary;
    EXPECT_NE(def.description.find("\n\n"), std::string::npos);

    const auto& schema = def.input_schema;
    EXPECT_EQ(schema["type"], "object");
    ASSERT_TRUE(schema["properties"].is_object());
    EXPECT_EQ(schema["additionalProperties"], false);
    // "required" is either left out or lists at least one key, and each listed key must be a
    // declared property.
    if (schema.contains("required")) {
      ASSERT_FALSE(schema["required"].empty());
      for (const auto& key : schema["required"]) EXPECT_TRUE(schema["properties"].contains(key.get<std::string>()));
    }
    for (const auto& [key, property] : schema["properties"].items()) {
      SCOPED_TRACE(key);
      EXPECT_TRUE(property["description"].is_string());
      EXPECT_FALSE(type_of(property).empty());
      const bool required =
          schema.contains("required") &&
          std::find(schema["required"].begin(), schema["required"].end(), key) != schema["required"].end();
      // Exactly one of the two holds for each property: it is required, or it has a default.
      // prepare_args can then fill whatever a caller omits, as browser_scroll shows below with
      // pages 1.0 for an empty call.
      EXPECT_EQ(property.contains("default"), !required) << "optional arguments carry a default";
    }
  }
}

TEST(BrowserCatalog, FindsToolsByTheirExactName) {
  ASSERT_NE(find("browser_snapshot"), nullptr);
  EXPECT_EQ(find("browser_snapshot")->pack, "browser");
  EXPECT_EQ(find("browser_evaluate")->pack, "devtools");
  // Names are neither trimmed nor case-folded, unlike the configured browser name, which loses its
  // outer whitespace.
  EXPECT_EQ(find("browser_snapshot "), nullptr);
  EXPECT_EQ(find("Browser_snapshot"), nullptr);
  EXPECT_EQ(what("docker_run"), "run the tool");
  EXPECT_EQ(what("browser_network_body"), "read the response body");
}

TEST(BrowserCatalog, OffersToolsOnlyForAChosenBrowser) {
  struct Case {
    const char* config;
    std::size_t count;
  };
  // A browser name that is blank or not a string offers nothing, whatever the other keys say. With
  // a browser chosen, access counts as granted unless it is false, and false withdraws the
  // devtools too. Devtools need a real true: the text "true" still gives 13 tools, not 22.
  const Case cases[] = {
      {R"({})", 0},
      {R"({"browser": "  "})", 0},
      {R"({"browser": "Chrome on mac"})", 13},
      {R"({"browser": "Chrome on mac", "browser_access": true})", 13},
      {R"({"browser": "Chrome on mac", "browser_access": false, "browser_devtools": true})", 0},
      {R"({"browser": "Chrome on mac", "browser_devtools": "true"})", 13},
      {R"({"browser": "Chrome on mac", "browser_devtools": true})", 22},
      {R"({"browser": 7, "browser_devtools": true})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    const auto offered = tools_for(parse(c.config));
    ASSERT_EQ(offered.size(), c.count);
    // Compares addresses, not contents: the offered tools are pointers into the catalog's own
    // storage, in its order from the first entry. This needs catalog() to return the same storage
    // on each call.
    for (std::size_t i = 0; i < offered.size(); ++i) EXPECT_EQ(offered[i], &catalog()[i]);
  }
  EXPECT_EQ(browser_of(parse(R"({"browser": " Edge on pc\n"})")), "Edge on pc");
}

TEST(ToolDefs, ReadEitherFormAndNameTheFirstProblem) {
  struct Case {
    const char* json;
    const char* error;  // empty: reads
  };
  // A definition reads from an object, where unknown keys are ignored, or from an array of exactly
  // four values in field order. When several fields are wrong only one is named: the third case
  // lacks both `name` and `input_schema` and reports `name`.
  const Case cases[] = {
      {R"({"name": "a", "pack": "p", "description": "d", "input_schema": {}, "extra": 1})", ""},
      {R"(["a", "p", "d", {"type": "object"}])", ""},
      {R"({"pack": "p", "description": "d"})", "missing field `name`"},
      {R"({"name": "a", "pack": "p", "description": "d"})", "missing field `input_schema`"},
      {R"(["a", "p", "d"])", "invalid length 3, expected struct ToolDef with 4 elements"},
      {R"("tool")", "invalid type: string \"tool\", expected struct ToolDef"},
      {R"(5)", "invalid type: integer `5`, expected struct ToolDef"},
      {R"(null)", "invalid type: null, expected struct ToolDef"},
      {R"({"name": 5, "pack": "p", "description": "d", "input_schema": null})",
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto def = tool_def_of(parse(c.json));
    if (std::string_view(c.error).empty()) {
      // The streamed error is evaluated only when the assertion fails, so a successful result is
      // never asked for its error.
      ASSERT_TRUE(def.has_value()) << def.error();
      EXPECT_EQ(def->name, "a");
    } else {
      ASSERT_FALSE(def.has_value());
      EXPECT_EQ(def.error(), c.error);
    }
  }
}

TEST(ToolDefs, CatalogsRefuseKeysWrittenTwice) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"tools": [{"name": "a", "name": "b", "pack": "p", "description": "d", "input_schema": {}}]})",
       "duplicate field `name`"},
      {R"({"tools": [], "tools": []})", "duplicate field `tools`"},
      {R"({"other": 1})", "missing field `tools`"},
      {R"({"tools": "x"})", "invalid type: string \"x\", expected a sequence"},
      {R"([])", "invalid length 0, expected struct Catalog with 1 element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Takes raw text because a parsed object keeps one value per key, and a repeated key could no
    // longer be noticed.
    auto read = read_catalog(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
  // Repeated keys elsewhere (inside a schema, or a member the catalog ignores) are the JSON's own business.
  auto read = read_catalog(
      R"({"note": 1, "note": 2, "tools": [{"name": "a", "pack": "p", "description": "d",
          "input_schema": {"type": "object", "type": "object"}}, ["b", "p", "d", {}]]})");
  ASSERT_TRUE(read.has_value()) << read.error();
  // The two entries use different forms, object then array, so one list may mix them.
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].name, "b");
  EXPECT_FALSE(read_catalog("{").has_value());
}

// The order of checks shows in the errors: first that the arguments are an object, then unknown
// keys, then missing ones. {"button": "left"} also lacks 'ref', yet the error is about 'button'.
TEST(PrepareArgs, ChecksKeysThenFillsTheSchemaInOrder) {
  const auto& click = *find("browser_click");
  struct Case {
    const ToolDef* def;
    const char* args;
    const char* want;  // the prepared object's text, or the error
  };
  // Text is converted only where the property's type allows it and the whole value reads as that
  // type. For tab_id, " 17 " becomes 17, while "17.5" and a number too large for an integer stay
  // text for the tool to deal with. Values for text properties are left alone, so "42" stays "42"
  // and " t " keeps its spaces. For pages, "1e400" overflows to infinity, which JSON can only
  // write as null, and "-1e-400" shrinks to -0.0.
  const Case cases[] = {
      {&click, "[]", "The tool arguments were not a valid JSON object."},
      {&click, R"("x")", "The tool arguments were not a valid JSON object."},
      {&click, "null", "The tool arguments were not a valid JSON object."},
      {&click, "{}", "Error calling tool 'browser_click': missing required argument 'ref'."},
      {&click, R"({"ref": "e1", "button": "left"})",
       "Error calling tool 'browser_click': unexpected argument 'button'."},
      {&click, R"({"button": "left"})", "Error calling tool 'browser_click': unexpected argument 'button'."},
      {find("browser_scroll"), "{}", R"({"direction":"down","pages":1.0,"ref":null,"tab_id":null})"},
      {find("browser_type"), R"({"text": "42", "ref": "e3", "submit": " Yes "})",
       R"({"ref":"e3","text":"42","submit":true,"tab_id":null})"},
      {find("browser_activate"), R"({"tab_id": " 17 "})", R"({"tab_id":17})"},
      {find("browser_activate"), R"({"tab_id": "17.5"})", R"({"tab_id":"17.5"})"},
      {find("browser_activate"), R"({"tab_id": "+17"})", R"({"tab_id":17})"},
      {find("browser_activate"), R"({"tab_id": "99999999999999999999"})", R"({"tab_id":"99999999999999999999"})"},
      {&click, R"({"ref": "e1", "tab_id": "null"})", R"({"ref":"e1","tab_id":"null"})"},
      {&click, R"({"ref": "e1", "tab_id": 3.5})", R"({"ref":"e1","tab_id":3.5})"},
      {&click, R"({"ref": 12, "tab_id": " 4"})", R"({"ref":12,"tab_id":4})"},
      {find("browser_scroll"), R"({"pages": "1e3"})",
       R"({"direction":"down","pages":1000.0,"ref":null,"tab_id":null})"},
      {find("browser_scroll"), R"({"pages": "2"})", R"({"direction":"down","pages":2.0,"ref":null,"tab_id":null})"},
      {find("browser_scroll"), R"({"pages": "abc"})", R"({"direction":"down","pages":"abc","ref":null,"tab_id":null})"},
      {find("browser_scroll"), R"({"pages": "inf"})", R"({"direction":"down","pages":null,"ref":null,"tab_id":null})"},
      {find("browser_scroll"), R"({"pages": "1e400"})",
       R"({"direction":"down","pages":null,"ref":null,"tab_id":null})"},
      {find("browser_scroll"), R"({"pages": "-1e-400"})",
       R"({"direction":"down","pages":-0.0,"ref":null,"tab_id":null})"},
      {find("browser_scroll"), R"({"pages": ".5", "direction": "sideways"})",
       R"({"direction":"sideways","pages":0.5,"ref":null,"tab_id":null})"},
      {find("browser_type"), R"({"ref": "e1", "text": "t", "submit": "maybe"})",
       R"({"ref":"e1","text":"t","submit":"maybe","tab_id":null})"},
      {find("browser_type"), R"({"ref": "e1", "text": " t ", "submit": "OFF"})",
       R"({"ref":"e1","text":" t ","submit":false,"tab_id":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.def->name) + " " + c.args);
    auto prepared = prepare_args(*c.def, parse(c.args));
    // Comparing dumped text also pins the key order, which is the schema's and not the caller's,
    // and the number form, such as 2.0 for "2".
    EXPECT_EQ(prepared ? json::dump(*prepared) : prepared.error(), c.want);
  }
}

TEST(PrepareArgs, AnEmptySchemaRefusesEveryArgument) {
  // The schema requires "a" but declares no properties. Required names count only through declared
  // properties, so an empty call passes and "a" itself is refused.
  const ToolDef def{"t", "p", "d", parse(R"({"type": "object", "required": ["a", 3]})")};
  EXPECT_EQ(prepare_args(def, parse("{}")).value(), Json::object());
  EXPECT_EQ(prepare_args(def, parse(R"({"a": 1})")).error(), "Error calling tool 't': unexpected argument 'a'.");
}

TEST(TypeOf, ReadsTypeThenAnyOf) {
  EXPECT_EQ(type_of(parse(R"({"type": "integer", "anyOf": [{"type": "string"}]})")),
            std::vector<std::string>{"integer"});
  // A list under "type" is not read, so anyOf decides, and its entry without a type adds nothing.
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(type_of(parse(R"({"type": ["integer"], "anyOf": [{"type": "string"}, {}, {"type": "null"}]})")),
            (std::vector<std::string>{"string", "null"}));
  EXPECT_TRUE(type_of(parse("{}")).empty());
  EXPECT_TRUE(type_of(parse("true")).empty());
}

TEST(Truncate, CutsAtFiftyThousandCharacters) {
  const std::string exact(kResultLimit, 'a');
  EXPECT_EQ(truncate(exact), exact);
  // Two-byte characters: the cut counts characters and never splits one.
  std::string long_text;
  // The <= makes the text one character longer than the limit, the smallest input that gets cut.
  for (std::size_t i = 0; i <= kResultLimit; ++i) long_text += "é";
  const auto cut = truncate(long_text);
  const std::string note = "\n…[truncated at 50000 characters]";
  ASSERT_TRUE(cut.ends_with(note));
  // The note comes on top of the limit, so the kept part alone has the full count. The subtraction
  // is in bytes and relies on the assertion above, which has proved that the note is there.
  EXPECT_EQ(text::char_count(cut.substr(0, cut.size() - note.size())), kResultLimit);
  EXPECT_TRUE(text::valid_utf8(cut));
}

TEST(Err, WritesEscapedCompactJson) {
  const auto text = err("browser_error", "a \"quoted\"\nline");
  EXPECT_EQ(text, R"({"error":"browser_error","message":"a \"quoted\"\nline"})");
  EXPECT_EQ((*json::parse(text))["message"], "a \"quoted\"\nline");
}

TEST(Summary, KeepsTheFirstParagraphOnOneLine) {
  struct Case {
    const char* description;
    const char* want;
  };
  // Runs of whitespace, line breaks and no-break spaces included, become one space, the ends are
  // trimmed and double backquotes are dropped.
  const Case cases[] = {
      {"Close a tab.\n\nA tab opened by browser_open_tab closes at once.", "Close a tab."},
      {"  Scroll, with ``ref`` the panel\n  it sits in.  ", "Scroll, with ref the panel it sits in."},
      {"One\tline\u00a0here", "One line here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_of(c.description), c.want) << c.description;
}

TEST(Summary, PackEntriesWalkTheCatalogsInTheOrderGivenAndMarkChanges) {
  // The names are chosen so that sorting would show: z_look must stay ahead of a_change because
  // its catalog is given first.
  const std::vector<ToolDef> first = {{"z_look", "p", "Look.\n\nAt length.", {}}, {"other", "q", "Other.", {}}};
  const std::vector<ToolDef> second = {{"a_change", "p", " Change\n it. ", {}}};
  const std::vector<const std::vector<ToolDef>*> catalogs = {&first, &second};
  // Also answers true for "other", which belongs to pack "q" and must still stay out of the list
  // for "p".
  constexpr auto changes = [](std::string_view name) { return name == "a_change" || name == "other"; };
  EXPECT_EQ(
      json::dump(pack_summaries("p", catalogs, changes)),
      R"([{"name":"z_look","description":"Look."},{"name":"a_change","description":"Change it.","changes":true}])");
  // Without the predicate no entry carries "changes". With it, an entry that changes nothing
  // leaves the key out and does not write false.
  EXPECT_EQ(json::dump(pack_summaries("p", catalogs)),
            R"([{"name":"z_look","description":"Look."},{"name":"a_change","description":"Change it."}])");
  EXPECT_TRUE(pack_summaries("nothing", catalogs, changes).empty());
}

}  // namespace
}  // namespace quorvia::tools
