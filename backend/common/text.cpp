/*
 * Walks UTF-8 text character by character through one decoder, which says for each position the
 * value, the bytes taken and whether they were well formed. Since it takes at least one byte even
 * from broken input, the loops built on it always advance. Validation, counting and cutting first
 * jump over runs of ASCII eight bytes at a time and decode only what remains. The case,
 * replacement, percent and NUL helpers work on plain bytes instead and do not check the encoding.
 */
#include "backend/common/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quorvia::text {
namespace {

// The top bit of each of eight bytes. ASCII bytes have it clear, so one AND tests a whole word,
// whatever the machine's byte order.
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The position of the first byte at or after `pos` that is not ASCII (or the end), read a word at a time.
std::size_t skip_ascii(std::string_view s, std::size_t pos) {
  while (pos + 8 <= s.size()) {
    std::uint64_t word = 0;
    // Copied rather than read through a cast pointer, since `pos` need not be aligned for a 64-bit
    // read.
    std::memcpy(&word, s.data() + pos, 8);
    // The word is not skipped: the byte loop below finds where in it the first non-ASCII byte
    // stands.
    if ((word & kHighBits) != 0) break;
    pos += 8;
  }
  while (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
  return pos;
}

struct Decoded {
  char32_t value;    // meaningful only when `ok`
  std::size_t size;  // bytes taken: the sequence, or the maximal ill-formed subpart
  bool ok;
};

// Decodes the character at `s[pos]`. Follows the well-formed byte sequences of Unicode's table 3-7, so
// surrogates, overlong forms and values above U+10FFFF are invalid. An ill-formed sequence takes its
// maximal subpart (a lead byte with the continuation bytes that were still allowed), which is what one
// U+FFFD stands for in Unicode's recommended replacement practice.
Decoded decode(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t size = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  char32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, value = b0 & 0x0F;
    // The second byte's range does the work of later value checks: after E0 anything below A0
    // would be overlong, after ED anything above 9F a surrogate. Likewise F0 needs at least 90,
    // and F4 at most 8F to stay within U+10FFFF.
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, value = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (std::size_t i = 1; i < size; ++i) {
    if (pos + i >= s.size()) return {0, i, false};
    const unsigned char b = byte(i);
    const unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    // The offending byte is not taken, so it is decoded afresh as a possible start: E2 82 41 gives
    // one bad part of two bytes, then "A".
    if (b < lo || b > hi) return {0, i, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  return {value, size, true};
}

// The size in bytes of the white-space character that ends just before `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  for (std::size_t size = 1; size <= 4 && size <= end; ++size) {
    const auto lead = static_cast<unsigned char>(s[end - size]);
    if ((lead & 0xC0) == 0x80 && size < 4) continue;  // a continuation byte: the character starts earlier
    const Decoded d = decode(s, end - size);
    // The size must match exactly, or the character would not end at `end`. For C2 A0 the step
    // back passes A0, decodes U+00A0 at C2 with size 2, and answers 2.
    return d.ok && d.size == size && is_white_space(d.value) ? size : 0;
  }
  return 0;
}

}  // namespace

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = decode(s, begin);
    if (!d.ok || !is_white_space(d.value)) break;
    begin += d.size;
  }
  std::size_t end = s.size();
  // Text that is all white space has `begin` at the end already, so this loop is skipped and the
  // view is empty.
  while (end > begin) {
    const std::size_t size = white_space_before(s, end);
    if (size == 0) break;
    end -= size;
  }
  return s.substr(begin, end - begin);
}

bool has_white_space(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode(s, pos);
    if (d.ok && is_white_space(d.value)) return true;
    pos += d.size;
  }
  return false;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t pos = skip_ascii(s, 0); pos < s.size(); pos = skip_ascii(s, pos)) {
    const Decoded d = decode(s, pos);
    if (!d.ok) return false;
    pos += d.size;
  }
  return true;
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t ascii_end = skip_ascii(s, pos);
    count += ascii_end - pos;
    pos = ascii_end;
    // The ASCII run may reach the end, where there is no byte left to decode.
    if (pos == s.size()) break;
    pos += decode(s, pos).size;
    ++count;
  }
  return count;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < n && pos < s.size();) {
    // The run is capped at what is still wanted, one byte being one character here. With "abé" and
    // `n` = 3, two bytes come from the run and two from the decoder, so the cut falls at byte 4.
    const std::size_t ascii = std::min(skip_ascii(s, pos) - pos, n - taken);
    pos += ascii;
    taken += ascii;
    if (taken == n || pos == s.size()) break;
    pos += decode(s, pos).size;
    ++taken;
  }
  return s.substr(0, pos);
}

std::string to_valid_utf8(std::string s) {
  if (valid_utf8(s)) return s;
  std::string out;
  // A replacement takes three bytes and may stand for a single one, so the result can outgrow the
  // input; the extra room covers a few of these before the string must grow.
  out.reserve(s.size() + 8);
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode(s, pos);
    if (d.ok)
      out.append(s, pos, d.size);
    else
      out += "\xEF\xBF\xBD";
    pos += d.size;
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Does not check `c`: a surrogate or a value above U+10FFFF would be written as ill-formed bytes.
// U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char32_t next_scalar(std::string_view s, std::size_t& i) {
  const Decoded d = decode(s, i);
  i += d.size;
  return d.ok ? d.value : U'\uFFFD';
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (auto found = text.find(from, pos); found != std::string_view::npos; found = text.find(from, pos)) {
    out.append(text.substr(pos, found - pos));
    out.append(to);
    // The search resumes after the match in the source, so inserted text is never searched: "aaa"
    // with "aa" replaced by "b" gives "ba". An empty `from` would leave `pos` in place and never
    // end.
    pos = found + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // The byte goes straight to the output, so "%2B" stays a plus sign even when
        // `plus_is_space` is set. It may also be NUL or break UTF-8; callers that care must check
        // the result.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    // A "%" that starts no valid pair is kept and only it is passed over, so "%%41" gives "%A".
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::optional<std::string> nul_in_path(std::string_view text, std::string_view what) {
  // The view carries its own length, so the search sees past a NUL that would end a C string.
  if (text.find('\0') == std::string_view::npos) return std::nullopt;
  return fmt::format("The {} holds a NUL character, which no file name may hold.", what);
}

std::optional<std::string> nul_in_argument(std::string_view text, std::size_t number) {
  if (text.find('\0') == std::string_view::npos) return std::nullopt;
  return fmt::format("Argument {} holds a NUL character, which no program argument may hold.", number);
}

}  // namespace quorvia::text
