/*
 * Turns a stream of bytes into XML events by keeping a sliding window of the input. The window is
 * buffer_, and pos_ marks its first byte not yet consumed. The byte at pos_ decides which kind of
 * markup or text next() scans, and the scan pulls in more bytes through more() when the window
 * runs short. Reading more can move or reallocate the window, so scans count offsets from pos_ and
 * take views only after their last read. open_ holds the names of the elements still open. Once
 * error_ is set, the source is not asked again.
 */
#include "backend/folders/xml_stream.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <utility>

#include "backend/common/text.hpp"

namespace quorvia::xml_stream {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kTextPiece = 256 * 1024;  // bytes of text handed out at most in one event

// The character a reference between '&' and ';' stands for; nothing for an entity this reader does not
// know, which stands for nothing. Fails on a character reference that names no XML character.
std::expected<std::optional<char32_t>, std::string> entity(std::string_view name) {
  // The predefined names need no table; another name gives nothing, but "&;" is an error. For
  // "#x41" the 'x' selects base 16 and the digits give 65, 'A'. Only a lowercase 'x' does so.
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "amp") return '&';
  if (name == "apos") return '\'';
  if (name == "quot") return '"';
  if (!name.starts_with('#')) {
    if (name.empty()) return std::unexpected(std::string("empty entity reference"));
    return std::nullopt;
  }
  name.remove_prefix(1);
  int base = 10;
  if (name.starts_with('x')) {
    base = 16;
    name.remove_prefix(1);
  }
  std::uint32_t code = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), code, base);
  // These are the ranges XML allows, so "#0", the surrogates from D800 to DFFF and FFFE are
  // refused. The check on `end` below refuses trailing characters, as in "#65z", and `ec` refuses
  // a number that overflows.
  const bool character = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
                         (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
  if (name.empty() || ec != std::errc() || end != name.data() + name.size() || !character) {
    return std::unexpected(std::string("invalid character reference"));
  }
  return static_cast<char32_t>(code);
}

// Appends `raw` to `out` with its references replaced; the offset of a bad reference with the fault.
std::expected<void, std::pair<std::size_t, std::string>> decode(std::string_view raw, std::string& out) {
  // Copies the plain text up to each '&', then the character its reference stands for. In "a&lt;b"
  // the '&' is at 1 and the ';' at 4, so the name is the two bytes "lt" and copying goes on at 5.
  // On a fault, `out` keeps what was appended before it.
  std::size_t at = 0;
  while (at < raw.size()) {
    const std::size_t amp = raw.find('&', at);
    out.append(raw.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at));
    if (amp == std::string_view::npos) break;
    const std::size_t semi = raw.find(';', amp);
    // The bound keeps a stray '&' from pairing with a ';' far on in the text. Splitting text into
    // pieces in next() relies on the same bound.
    if (semi == std::string_view::npos || semi - amp > 64) {
      return std::unexpected(std::pair{amp, std::string("unterminated entity reference")});
    }
    auto character = entity(raw.substr(amp + 1, semi - amp - 1));
    if (!character) return std::unexpected(std::pair{amp, std::move(character.error())});
    if (*character) text::append_utf8(**character, out);
    at = semi + 1;
  }
  return {};
}

// '/' ends a name too, so that "<a/>" yields the name "a".
bool name_end(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/'; }
bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

Reader::Reader(Source source, std::size_t max_token) : source_(std::move(source)), max_token_(max_token) {}

std::unexpected<std::string> Reader::fail(std::string_view what) const {
  // The sum is the offset in the whole input: with 65536 bytes let go and pos_ at 10, the fault is
  // at byte 65546.
  return std::unexpected(fmt::format("{} at byte {}", what, dropped_ + pos_));
}

// Appends one chunk to the window; false means that the input has ended or the source has failed,
// and error_ tells which. Consumed bytes are erased only once they make up half the buffer, so
// that the rest is not shifted at each read. pos_ may then become 0, which is why callers may not
// keep absolute indexes across this call.
bool Reader::more() {
  if (ended_ || error_) return false;
  if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
    buffer_.erase(0, pos_);
    dropped_ += pos_;
    pos_ = 0;
  }
  const std::size_t old = buffer_.size();
  buffer_.resize(old + kChunk);
  auto got = source_(buffer_.data() + old, kChunk);
  // Cuts the buffer back to the bytes really delivered, or to its old size on failure, so that the
  // unfilled room is never scanned as input.
  buffer_.resize(old + (got ? *got : 0));
  if (!got) {
    error_ = std::move(got.error());
    source_failed_ = true;
    return false;
  }
  if (*got == 0) ended_ = true;
  return *got > 0;
}

std::optional<std::size_t> Reader::find(std::string_view mark, std::size_t from) {
  for (;;) {
    const std::size_t at = buffer_.find(mark, pos_ + from);
    if (at != std::string::npos) return at - pos_;
    const std::size_t held = buffer_.size() - pos_;
    if (held > max_token_) {
      error_ = fmt::format("a tag or text of more than {} bytes", max_token_);
      return std::nullopt;
    }
    // Resumes where a mark split between two reads could begin. With "-->" and 100 bytes held, the
    // search goes on from offset 98, so a "--" at the end still matches when '>' arrives.
    if (held >= mark.size()) from = std::max(from, held - mark.size() + 1);
    if (!more()) return std::nullopt;
  }
}

std::expected<Event, std::string> Reader::next() {
  // The byte at offset `i` from pos_ is there, reading more as needed.
  const auto have = [&](std::size_t i) {
    while (buffer_.size() - pos_ <= i) {
      if (i > max_token_) {
        error_ = fmt::format("a tag or text of more than {} bytes", max_token_);
        return false;
      }
      if (!more()) return false;
    }
    return true;
  };
  // A scan that stops short may have met the end of input, the size limit or a failed source.
  // `what` is used only for the first; otherwise error_ holds the reason.
  const auto failed = [&](std::string_view what) -> std::unexpected<std::string> {
    // A failing source says why in its own words.
    if (error_ && source_failed_) return std::unexpected(*error_);
    if (error_) return fail(*error_);
    return fail(what);
  };
  const auto starts = [&](std::string_view mark) {
    // Near the end of input fewer bytes than the mark may be left; that is simply no match, and
    // the next kind of markup is tried.
    return have(mark.size() - 1) && std::string_view(buffer_).substr(pos_, mark.size()) == mark;
  };
  const auto skip_past = [&](std::string_view mark) {
    const auto end = find(mark, 0);
    if (!end) return false;
    pos_ += *end + mark.size();
    return true;
  };

  for (;;) {
    // The end of input is good only between tokens, with each element closed and a root seen.
    // Calling again after that gives `done` again.
    if (!have(0)) {
      if (error_) return failed("");
      if (!open_.empty()) return fail(fmt::format("unclosed element <{}>", open_.back()));
      if (!had_root_) return fail("no root element");
      return Event{};
    }
    if (buffer_[pos_] != '<') {
      // Text is handed out in pieces, so that a long run of it is never held whole. A piece ends before
      // a reference it would cut (a reference is at most 64 bytes, a piece far longer).
      std::optional<std::size_t> lt;
      for (std::size_t from = 0;;) {
        const std::size_t at = buffer_.find('<', pos_ + from);
        if (at != std::string::npos) {
          lt = at - pos_;
          break;
        }
        // '<' is a single byte, so what has been searched need not be looked at again.
        from = buffer_.size() - pos_;
        if (from >= kTextPiece || !more()) break;
      }
      if (error_) return failed("");
      std::size_t end = lt ? *lt : buffer_.size() - pos_;
      // With a '<' found or the input ended, the text is complete and an '&' without ';' is a
      // fault for decode. Otherwise the ';' may still be to come, so the piece stops before the
      // '&'. The test `amp > 0` keeps a piece from being empty, which would loop without progress.
      if (!lt && !ended_) {
        const std::string_view held = std::string_view(buffer_).substr(pos_, end);
        const std::size_t amp = held.rfind('&');
        if (amp != std::string_view::npos && amp > 0 && held.find(';', amp) == std::string_view::npos) end = amp;
      }
      text_.clear();
      if (auto decoded = decode(std::string_view(buffer_).substr(pos_, end), text_); !decoded) {
        // Moves to the '&' itself, so that the reported position is that of the reference.
        pos_ += decoded.error().first;
        return fail(decoded.error().second);
      }
      pos_ += end;
      // Text outside the root is decoded before it is dropped, so a bad reference there still
      // fails. A piece holding only unknown entities decodes to nothing and gives no event.
      if (open_.empty() || text_.empty()) continue;
      return Event{Kind::text, {}, {}, text_};
    }
    if (starts("<!--")) {
      if (!skip_past("-->")) return failed("unclosed comment");
      continue;
    }
    if (starts("<![CDATA[")) {
      // 9 is the length of the opening mark. For "<![CDATA[ab]]>" the end is found at 11, which
      // leaves 2 bytes of text, and pos_ moves on by 14.
      const auto end = find("]]>", 9);
      if (!end) return failed("unclosed CDATA section");
      text_.assign(buffer_, pos_ + 9, *end - 9);
      pos_ += *end + 3;
      if (open_.empty() || text_.empty()) continue;
      return Event{Kind::cdata, {}, {}, text_};
    }
    if (starts("<?")) {
      if (!skip_past("?>")) return failed("unclosed processing instruction");
      continue;
    }
    // This test must follow those for comments and CDATA, which also begin with "<!". In
    // `<!DOCTYPE a [<!ENTITY b "x>y">]>` the first '>' is quoted and the second is at depth 1, so
    // only the last one ends the markup.
    if (starts("<!")) {
      // A document type: its internal subset in brackets and quoted texts may hold '>'.
      int depth = 0;
      char quote = 0;
      std::size_t i = 2;
      for (;; ++i) {
        if (!have(i)) return failed("unclosed document type");
        const char c = buffer_[pos_ + i];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '[') {
          ++depth;
        } else if (c == ']') {
          --depth;
        } else if (c == '>' && depth <= 0) {
          break;
        }
      }
      pos_ += i + 1;
      continue;
    }
    if (starts("</")) {
      std::size_t i = 2;
      while (have(i) && !name_end(buffer_[pos_ + i])) ++i;
      const std::size_t name_size = i - 2;
      while (have(i) && space(buffer_[pos_ + i])) ++i;
      if (!have(i) || buffer_[pos_ + i] != '>') return failed("malformed end tag");
      // Taken only now, because the reads above may have moved the buffer.
      const std::string_view name = std::string_view(buffer_).substr(pos_ + 2, name_size);
      if (open_.empty() || open_.back() != name) return fail(fmt::format("mismatched end tag </{}>", name));
      text_.assign(name);
      open_.pop_back();
      pos_ += i + 1;
      return Event{Kind::end, text_, {}, {}};
    }
    std::size_t i = 1;
    while (have(i) && !name_end(buffer_[pos_ + i])) ++i;
    if (!have(i)) return failed("unclosed start tag");
    const std::size_t name_size = i - 1;
    if (name_size == 0) return fail("malformed start tag");
    // An empty stack after a root was seen means that the root has closed.
    if (open_.empty() && had_root_) return fail("a second root element");
    char quote = 0;
    // Finds the '>' that ends the tag, passing over quoted values, which may hold '>' themselves.
    // A '<' outside quotes means the tag was never closed.
    for (;; ++i) {
      if (!have(i)) return failed("unclosed start tag");
      const char c = buffer_[pos_ + i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        return fail("malformed start tag");
      } else if (c == '>') {
        break;
      }
    }
    // For `<a b="1"/>` the '>' is at 9 and `tag` is the 9 bytes before it; without '<', the name
    // and the '/', the attributes are the 6 bytes ` b="1"`.
    const bool empty = buffer_[pos_ + i - 1] == '/';
    const std::string_view tag = std::string_view(buffer_).substr(pos_, i);
    const std::string_view name = tag.substr(1, name_size);
    const std::string_view attributes = tag.substr(1 + name_size, tag.size() - 1 - name_size - (empty ? 1 : 0));
    had_root_ = true;
    pos_ += i + 1;
    // An empty element is not pushed and gets no `end` event, so a caller must treat `empty` as
    // both start and end.
    if (!empty) open_.emplace_back(name);
    return Event{empty ? Kind::empty : Kind::start, name, attributes, {}};
  }
}

// Steps over whole name and value pairs, so a name that occurs inside another attribute's value is
// not taken for a match. The first match wins. Malformed attribute text or a bad reference in the
// value gives nothing, just as a missing attribute does.
std::optional<std::string> attribute(std::string_view attributes, std::string_view name) {
  std::size_t at = 0;
  while (at < attributes.size()) {
    while (at < attributes.size() && space(attributes[at])) ++at;
    const std::size_t eq = attributes.find('=', at);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = attributes.substr(at, eq - at);
    while (!key.empty() && space(key.back())) key.remove_suffix(1);
    std::size_t open = eq + 1;
    while (open < attributes.size() && space(attributes[open])) ++open;
    if (open >= attributes.size() || (attributes[open] != '"' && attributes[open] != '\'')) return std::nullopt;
    const std::size_t close = attributes.find(attributes[open], open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (key == name) {
      std::string value;
      if (!decode(attributes.substr(open + 1, close - open - 1), value)) return std::nullopt;
      return value;
    }
    at = close + 1;
  }
  return std::nullopt;
}

std::string_view local_name(std::string_view name) {
  // "w:p" gives "p"; the result is a view into the argument.
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace quorvia::xml_stream
