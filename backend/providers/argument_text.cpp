/*
 * Writes a JSON value as text by walking it recursively. `write_py` picks the form by the stored
 * type, sends strings and object keys through `py_str` and floats through `py_float`, and appends
 * everything to one string passed by reference. Spacing, escapes and float layout match what
 * Python's json.dumps writes by default.
 */
#include "backend/providers/argument_text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "backend/common/json.hpp"
#include "backend/common/text.hpp"

namespace quorvia::providers {
namespace {

// Writes four digits from the highest down. `v` must fit in 16 bits, as higher bits are dropped.
void hex4(char32_t v, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Needs valid UTF-8, which `py_str` ensures. `next_scalar` moves `i` forward, so the loop has no
// step of its own, and each `continue` in the switch goes on to the next character.
void py_str_valid(std::string_view s, std::string& out) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = text::next_scalar(s, i);
    switch (c) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\b':
        out += "\\b";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\f':
        out += "\\f";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c <= 0x7E) {
      out += static_cast<char>(c);
    } else if (c <= 0xFFFF) {
      hex4(c, out);
    } else {
      const char32_t v = c - 0x10000;
      hex4(0xD800 + (v >> 10), out);
      hex4(0xDC00 + (v & 0x3FF), out);
    }
  }
  out += '"';
}

}  // namespace

void py_str(std::string_view s, std::string& out) {
  if (text::valid_utf8(s)) {
    py_str_valid(s, out);
  } else {
    py_str_valid(text::to_valid_utf8(std::string(s)), out);
  }
}

std::string py_float(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-Infinity" : "Infinity";
  // The shortest digits that read back as the same float, as "d.ddde+XX".
  char buf[64];
  // The sign is kept out of the digits here and put back from `signbit` below, which also
  // preserves the minus of -0.0.
  const auto done = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(done.ptr - buf));
  const std::size_t e_at = sci.find('e');
  // Collects the digits without the point: 1234.5 is "1.2345e+03", so digits is "12345" and e is
  // 3.
  std::string digits(1, sci[0]);
  if (sci.size() > 1 && sci[1] == '.') digits.append(sci.substr(2, e_at - 2));
  int e = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // `from_chars` does not accept a leading plus sign, though it does accept a minus.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), e);

  std::string out = std::signbit(f) ? "-" : "";
  const int n = static_cast<int>(digits.size());
  if (e < -4 || e >= 16) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += fmt::format("e{}{:02d}", e < 0 ? '-' : '+', std::abs(e));
  } else if (e >= 0) {
    // p is the count of digits before the point. "12345" with e = 3 splits after four digits into
    // 1234.5; "1" with e = 2 is padded with two zeros to 100.0.
    const int p = e + 1;
    if (p < n) {
      out.append(digits, 0, static_cast<std::size_t>(p));
      out += '.';
      out.append(digits, static_cast<std::size_t>(p));
    } else {
      out += digits;
      out.append(static_cast<std::size_t>(p - n), '0');
      out += ".0";
    }
  } else {
    out += "0.";
    // "12" with e = -4 gets three zeros after the point: 0.00012.
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += digits;
  }
  return out;
}

void write_py(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out += py_float(value.get<double>());
      return;
    case Json::value_t::string:
      py_str(value.get_ref<const std::string&>(), out);
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ", ";
        first = false;
        write_py(element, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ", ";
        first = false;
        py_str(key, out);
        out += ": ";
        write_py(member, out);
      }
      out += '}';
      return;
    }
    default:
      out += "null";
      return;
  }
}

std::string argument_text(const Json& value) {
  std::string out;
  write_py(value, out);
  return out;
}

}  // namespace quorvia::providers
