#pragma once
// The argument JSON text: the one fixed form in which the arguments of earlier tool calls travel back to a
// provider inside a string. ASCII only (everything else escaped), ", " between elements, ": " between a
// key and its value, keys in their stored order, floats in their shortest round-trip digits. Only the
// arguments take this form; request bodies around them are written compactly.
#include <string>
#include <string_view>

#include "backend/common/json_fwd.hpp"

namespace quorvia::providers {

// Appends the text of `value` to `out`. A number is an integer or a float as the JSON reader held it.
void write_py(const Json& value, std::string& out);
// Appends the quoted, escaped form of `s` (UTF-8; ill-formed bytes count as U+FFFD).
void py_str(std::string_view s, std::string& out);
// The float form: "1.0", "-0.0", "1e+16", "1e-05", "1234.5" ...
[[nodiscard]] std::string py_float(double f);

// The whole text of `value`.
[[nodiscard]] std::string argument_text(const Json& value);

}  // namespace quorvia::providers
