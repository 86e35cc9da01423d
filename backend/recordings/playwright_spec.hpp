#pragma once
// The test script written from a recording's steps: a Playwright test in TypeScript that replays what the
// agent did in the browser, as a starting point for the person. Pure text work; nothing here fails.
//
// Every value taken from a step (addresses, typed text, locator texts, mouse buttons) enters the script
// only inside a string literal made by `js_str`, or as a number made by `num`, so no recorded value can
// become code. Text typed into sensitive fields (a "type" step without "text") is read from environment
// variables QUORVIA_INPUT_1, QUORVIA_INPUT_2 ... instead of being written into the file.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/common/json_fwd.hpp"

namespace quorvia::playwright_spec {

// Whether a recorded action becomes a step of the script: an object whose "op" is one of "navigate",
// "click", "type", "drag", "mouse", "scroll".
[[nodiscard]] bool is_step(const Json& step);

// The whole script for `steps` (anything that is not a step is skipped), named `title`. `title` lands in a
// comment line as it is, apart from line breaks, which become spaces; the test's name is its string literal.
[[nodiscard]] std::string render(std::span<const Json> steps, std::string_view title);

// A locator expression for a locator object (members "testid", "role" with "name", "label", "placeholder",
// "text", "css", tried in that order, each only when a non-empty text); nothing for anything else.
[[nodiscard]] std::optional<std::string> locator(const Json* target);

// `text` as a double-quoted JSON string literal, which is also a JavaScript string literal. U+2028 and
// U+2029 are escaped too, so the literal may also stand inside a `//` comment.
[[nodiscard]] std::string js_str(std::string_view text);

// A number (a JSON number, boolean or numeric text; anything else reads as 0) rounded to one decimal, as
// JavaScript source: "12.3", "-40", "0".
[[nodiscard]] std::string num(const Json& value);

// The shortest decimal text that reads back as `x`: "0.25", "120.0", "1e+16", "1.5e-05", "-0.0", "nan", "inf".
[[nodiscard]] std::string py_float_repr(double x);

}  // namespace quorvia::playwright_spec
