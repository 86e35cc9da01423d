/*
 * Turns a typed address into an `HttpUrl`, or into nothing as soon as a checked part is malformed.
 * `parse_http` makes a copy without tabs and line breaks and cuts it from left to right into
 * scheme, user information, host, port and the marks of query and fragment. The host goes through
 * `parse_host`, which takes brackets as IPv6, maps other text with `domain_to_ascii` and then lets
 * the last label decide between IPv4 and a domain. Both address kinds are parsed to numbers and
 * written anew, so different spellings of one address give the same `host`. The functions keep no
 * state between calls.
 */
#include "backend/common/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "backend/common/text.hpp"

namespace quorvia::url {
namespace {

// The parser works on bytes: every delimiter is ASCII, and no byte of a multi-byte UTF-8 sequence is.
using text::is_ascii_alpha;
using text::is_ascii_digit;
bool is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Holds only for characters that `is_hex` accepts. Setting bit 0x20 folds upper case into lower:
// 'F' (0x46) becomes 'f' (0x66), which gives 5 + 10 = 15.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// --- IPv6 -------------------------------------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// Fills `address` from the left and counts in `piece`; "::" takes up one piece itself and notes in
// `compress` where the pieces after it begin. "1::2" puts 1 in piece 0, sets `compress` to 2 and
// puts 2 in piece 2; the step after the loop moves that one to piece 7.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  // The end of input is -1, so a zero byte in the text is not taken for it; the cast keeps byte
  // 0xFF from looking like it where `char` is signed.
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hexadecimal; go back and read them as decimal. The dotted part
      // fills two pieces, so it must start at piece 6 or earlier.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          const unsigned digit = static_cast<unsigned>(at(p) - '0');
          if (!v4)
            v4 = digit;
          else if (*v4 == 0)
            return std::nullopt;
          else
            v4 = *v4 * 10 + digit;
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share a piece, the first in the high byte: "192.168" becomes 192 * 0x100 +
        // 168 = 0xC0A8, and `piece` moves on after the second and the fourth.
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ":" at the end has no piece after it; in "1::" another ":" follows, so that
      // passes.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces after "::" to the end, last one first; the zeros they trade places with
    // fill the gap. "::1:2" arrives with `compress` = 1 and `piece` = 3, so 2 goes from index 2 to
    // 7 and then 1 from index 1 to 6.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(*compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    // The piece before has already written its ":", so one more makes "::"; at the start both are
    // due. Pieces 1, 0, 0, 2, 0, 0, 0, 3 come out as "[1:0:0:2::3]".
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[static_cast<std::size_t>(i)]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// --- IPv4 -------------------------------------------------------------------------------------------------

// One part of an IPv4 address in decimal, octal (leading 0) or hexadecimal (0x); values are capped well
// above 2^32 so that they cannot overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : in) {
    int digit = -1;
    if (radix == 16 && is_hex(c))
      digit = hex_value(c);
    else if (radix == 10 && is_ascii_digit(c))
      digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
                                    std::uint64_t{1} << 40);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Decides whether a host must be an IPv4 address. One trailing dot is left out of account, and the
// last label counts as a number when it is all digits, or "0x" followed by hex digits or nothing:
// "a.1" and "a.0x" do, "1.a" does not.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), is_hex);
}

std::optional<std::string> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The limit for the last part is 2^32 when it stands alone, 2^24 with one part before it and 2^8
  // with three. The cap in `parse_ipv4_number` lies above them, so a capped value is refused here.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 255, (ipv4 >> 16) & 255, (ipv4 >> 8) & 255, ipv4 & 255);
}

// --- Domains ----------------------------------------------------------------------------------------------

bool forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool refused_in_domain(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0xFFFD || (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xFDD0 && c <= 0xFDEF) ||
         (c & 0xFFFE) == 0xFFFE || c >= 0xF0000;
}

// The domain in ASCII lower case as far as this reader maps it; nothing when it must fail.
std::optional<std::string> domain_to_ascii(std::string_view decoded) {
  if (!text::valid_utf8(decoded)) return std::nullopt;  // would decode to U+FFFD, which no domain may hold
  std::string out;
  for (std::size_t i = 0; i < decoded.size();) {
    char32_t c = text::next_scalar(decoded, i);
    // U+FF21 becomes 0x41, "A", and is put in lower case below. The mapping has to come before the
    // host is searched for dots and forbidden bytes, which are looked for in ASCII only.
    if (c >= 0xFF01 && c <= 0xFF5E) c = c - 0xFF01 + 0x21;  // full-width ASCII
    if (c == 0x3002 || c == 0xFF61) c = '.';                // ideographic full stops
    if (c >= 0x80 && refused_in_domain(c)) return std::nullopt;
    if (c < 0x80)
      out += text::ascii_lower(static_cast<char>(c));
    else
      text::append_utf8(c, out);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  // Decoding and mapping come first, so that a delimiter hidden in the text is still caught:
  // "a%2Fb" turns into "a/b" and is refused.
  auto domain = domain_to_ascii(text::percent_decode(input, false));
  if (!domain) return std::nullopt;
  for (char c : *domain) {
    if (forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // A host that ends in a number must be an IPv4 address or fail: "1.2.3.4.5" does not fall back
  // to a domain.
  if (ends_in_number(*domain)) return parse_ipv4(*domain);
  return domain;
}

}  // namespace

std::optional<HttpUrl> parse_http(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere are ignored.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string in;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') in += c;
  }

  // Scheme.
  if (in.empty() || !is_ascii_alpha(in[0])) return std::nullopt;
  std::size_t p = 0;
  HttpUrl url;
  while (p < in.size() && (text::is_ascii_alnum(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.')) {
    url.scheme += text::ascii_lower(in[p]);
    ++p;
  }
  if (p == in.size() || in[p] != ':') return std::nullopt;
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  ++p;

  // Any run of slashes and backslashes before the authority.
  while (p < in.size() && (in[p] == '/' || in[p] == '\\')) ++p;

  // Authority: user information ends at the last "@" before the host's end.
  auto ends_authority = [](char c) { return c == '/' || c == '?' || c == '#' || c == '\\'; };
  std::size_t end = p;
  while (end < in.size() && !ends_authority(in[end])) ++end;
  const std::string_view authority = std::string_view(in).substr(p, end - p);
  // Taking the last "@" leaves earlier ones to the user information: in "a@b@c" the host is "c"
  // and the username "a@b".
  const std::size_t at = authority.rfind('@');
  std::string_view host_port = authority;
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) url.password = std::string(userinfo.substr(colon + 1));
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return std::nullopt;
  }

  // Host, then port: a ":" outside brackets starts the port.
  bool in_brackets = false;
  std::size_t colon = std::string_view::npos;
  // The brackets hide the colons of an IPv6 address: "[::1]:8080" is cut at index 5.
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') in_brackets = true;
    if (host_port[i] == ']') in_brackets = false;
    if (host_port[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = host_port.substr(0, colon);
  if (host_text.empty()) return std::nullopt;
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(*host);
  if (colon != std::string_view::npos) {
    const std::string_view port_text = host_port.substr(colon + 1);
    if (!std::all_of(port_text.begin(), port_text.end(), is_ascii_digit)) return std::nullopt;
    if (!port_text.empty()) {
      std::uint64_t port = 0;
      for (char c : port_text) {
        port = port * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so a long row of digits stops here before `port` could
        // overflow; leading zeros do no harm.
        if (port > 65535) return std::nullopt;
      }
      const std::uint64_t default_port = url.scheme == "http" ? 80 : 443;
      if (port != default_port) url.port = static_cast<std::uint16_t>(port);
    }
  }

  // Path, query and fragment: the first "#" starts the fragment, a "?" before it the query.
  const std::string_view rest = std::string_view(in).substr(end);
  const std::size_t hash = rest.find('#');
  url.has_fragment = hash != std::string_view::npos;
  // In "/a#b?c" the "?" belongs to the fragment, so `has_query` stays false.
  url.has_query = rest.substr(0, hash).find('?') != std::string_view::npos;
  return url;
}

}  // namespace quorvia::url
