#pragma once
// Small Unicode helpers over UTF-8 text: white space, character counts and cuts, validity.
//
// A "character" is a Unicode scalar value. Where text may hold invalid UTF-8, each maximal ill-formed
// subpart (what one U+FFFD replaces, see to_valid_utf8) counts as one character and is never white space,
// so the functions below never fail and never split a well-formed sequence.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia::text {

// The Unicode White_Space property (tabs, line breaks, no-break and ideographic spaces included).
[[nodiscard]] bool is_white_space(char32_t c);

// `s` without Unicode white space at either end; a view into `s`.
[[nodiscard]] std::string_view trim(std::string_view s);

// True when some character of `s` is Unicode white space.
[[nodiscard]] bool has_white_space(std::string_view s);

// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
[[nodiscard]] bool valid_utf8(std::string_view s);

// `s` with each maximal ill-formed subpart replaced by U+FFFD (Unicode's recommended practice, as
// WHATWG's decoder does); valid text comes back unchanged.
[[nodiscard]] std::string to_valid_utf8(std::string s);

// The number of characters of `s`.
[[nodiscard]] std::size_t char_count(std::string_view s);

// The first `n` characters of `s` (all of `s` when it is shorter); a view into `s`.
[[nodiscard]] std::string_view first_chars(std::string_view s, std::size_t n);

// The character at `s[i]`, advancing `i` past it; an ill-formed subpart gives U+FFFD. `i` < s.size().
[[nodiscard]] char32_t next_scalar(std::string_view s, std::size_t& i);
// Appends the UTF-8 form of the Unicode scalar `c`.
void append_utf8(char32_t c, std::string& out);

// `text` with every occurrence of `from` (not empty) replaced by `to`, left to right.
[[nodiscard]] std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// `text` with each "%" and two hex digits replaced by that byte (a "%" without them stays as it is), and
// "+" read as a blank when `plus_is_space` (query strings and form bodies).
[[nodiscard]] std::string percent_decode(std::string_view text, bool plus_is_space);

// ASCII letters and digits, whatever the process locale; no other byte is one.
[[nodiscard]] constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
[[nodiscard]] constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
[[nodiscard]] constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

// `c` lowered (or raised) when it is an ASCII letter; every other byte as it is.
[[nodiscard]] constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
[[nodiscard]] constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// `s` with the ASCII letters A-Z lowered and every other byte kept.
[[nodiscard]] std::string ascii_lower(std::string_view s);

// True when `a` and `b` are equal once their ASCII letters are lowered (header and host names, SQL
// identifiers, e-mail addresses); other bytes must match exactly.
[[nodiscard]] bool iequals(std::string_view a, std::string_view b);

// A path or a program argument that holds NUL is refused, never cut: the system reads each only up to its
// first NUL, so the file opened or the program run would not be the one asked for.
// "The {what} holds a NUL character, which no file name may hold." when `text` holds NUL; else nothing.
[[nodiscard]] std::optional<std::string> nul_in_path(std::string_view text, std::string_view what = "path");
// "Argument {number} holds a NUL character, which no program argument may hold." when `text` holds NUL;
// else nothing. `number` counts from 1.
[[nodiscard]] std::optional<std::string> nul_in_argument(std::string_view text, std::size_t number);

}  // namespace quorvia::text
