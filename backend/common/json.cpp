#include "backend/common/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "backend/common/json_splice.hpp"
#include "backend/common/text.hpp"

namespace quorvia::json {

namespace {

using Members = Json::object_t;
using Serializer = nlohmann::detail::serializer<Json>;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// The subtype that marks a kept value among binary values.
constexpr std::uint64_t kKeptSubtype = 0x4a;

// The object's `operator[]` looks members up by key; these index its vector.
const std::string& key_at(const Members& members, std::size_t i) { return members.begin()[i].first; }

// The positions of a large object's members by key: open addressing over a table at most half full, so
// that a key costs no allocation of its own. A slot holds the member's position + 1 (0: free) and, above
// it, 32 bits of the key's hash, so that most probes settle without touching the member.
class KeyIndex {
 public:
  [[nodiscard]] bool empty() const { return slots_.empty(); }
  void clear() { slots_.clear(); }

  // Indexes members[0, count).
  void build(const Members& members, std::size_t count) {
    slots_.assign(std::bit_ceil(std::max<std::size_t>(count * 4, 64)), 0);
    for (std::size_t i = 0; i < count; ++i) place(hash(key_at(members, i)), i);
  }
  // Indexes members[position], the member after the indexed ones.
  void add(const Members& members, std::size_t position) {
    if ((position + 1) * 2 > slots_.size()) build(members, position);
    place(hash(key_at(members, position)), position);
  }
  // The position of `key` among `members`, or kNone.
  [[nodiscard]] std::size_t find(const Members& members, std::string_view key) const {
    const std::uint64_t h = hash(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) return kNone;
      const std::size_t position = (slot & 0xffffffffU) - 1;
      if ((slot >> 32) == (h >> 32) && key_at(members, position) == key) return position;
    }
  }

 private:
  static std::uint64_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
  void place(std::uint64_t h, std::size_t position) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = (h & 0xffffffff00000000U) | (position + 1);
  }

  std::vector<std::uint64_t> slots_;
};

// Long strings are where a reader spends its time: the library's reader handles each character on its
// own (several times over, for its error messages). A long string that holds nothing to decode (no
// escape, no control character, valid UTF-8) reads as exactly its bytes, so it is lifted out of the text
// before the library reads it, and put back when the library hands over the empty string left in its
// place.
constexpr std::size_t kLiftFrom = 64 * 1024;   // texts shorter than this are read as they are
constexpr std::size_t kLongString = 4 * 1024;  // the shortest string lifted

struct Lifted {
  std::size_t ordinal;    // among the text's strings, keys included, counted from 0
  std::string_view text;  // its bytes, without the quotes
};

// A text with its long plain strings emptied, and those strings.
struct LiftedText {
  std::string text;
  std::vector<Lifted> strings;
};

// True when some byte of `s` is below 0x20, read a word at a time.
bool has_control(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t pos = 0;
  for (; pos + 8 <= s.size(); pos += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, s.data() + pos, 8);
    if (((word - kOnes * 0x20) & ~word & kHighBits) != 0) return true;
  }
  for (; pos < s.size(); ++pos) {
    if (static_cast<unsigned char>(s[pos]) < 0x20) return true;
  }
  return false;
}

// The strings are found as the library finds them: a quote outside a string opens one, a backslash inside
// one escapes the next byte, and an unescaped quote closes it. Text that is not JSON can be misread here,
// but then the library fails on it as well, and a failed read is done again on the text as it came.
// Nothing when no string is lifted or a string is left open.
std::optional<LiftedText> lift_long_strings(std::string_view text) {
  LiftedText out;
  std::size_t copied = 0;  // text[0, copied) is in out.text
  std::size_t ordinal = 0;
  for (std::size_t open = text.find('"'); open != std::string_view::npos; open = text.find('"', open)) {
    std::size_t from = open + 1;
    std::size_t close = text.find('"', from);
    bool escaped = false;
    while (true) {
      if (close == std::string_view::npos) return std::nullopt;
      const void* backslash = std::memchr(text.data() + from, '\\', close - from);
      if (backslash == nullptr) break;
      escaped = true;
      from = static_cast<std::size_t>(static_cast<const char*>(backslash) - text.data()) + 2;
      if (from > close) close = text.find('"', from);  // that quote was escaped
    }
    const std::string_view inside = text.substr(open + 1, close - open - 1);
    if (!escaped && inside.size() >= kLongString && !has_control(inside) && text::valid_utf8(inside)) {
      out.text.append(text.substr(copied, open + 1 - copied));
      copied = close;
      out.strings.push_back({ordinal, inside});
    }
    ++ordinal;
    open = close + 1;
  }
  if (out.strings.empty()) return std::nullopt;
  out.text.append(text.substr(copied));
  return out;
}

// Builds the value from the library's parse events. nlohmann's own builder finds each key by searching
// every earlier key of the ordered object (quadratic in the member count), and lets the object's vector
// grow by copying its members whole, recursively, since a member with a const key cannot be moved
// without risk. Here a key is found by a scan while the object is small and through an index past that,
// and the vector grows by hand: keys copied, values moved.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Builder(const OnDuplicate& on_duplicate, std::span<const Lifted> lifted, Limits limits)
      : on_duplicate_(on_duplicate), lifted_(lifted), limits_(limits) {}

  bool null() { return counted() && put(Json(nullptr)); }
  bool boolean(bool value) { return counted() && put(Json(value)); }
  bool number_integer(number_integer_t value) { return counted() && put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return counted() && put(Json(value)); }
  bool number_float(number_float_t value, const string_t&) { return counted() && put(Json(value)); }
  bool string(string_t& value) {
    restore(value);
    return counted() && put(Json(std::move(value)));
  }
  bool binary(binary_t& value) { return counted() && put(Json::binary(std::move(value))); }

  bool start_object(std::size_t) { return counted() && open(Json::object()); }
  bool start_array(std::size_t) { return counted() && open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& key) {
    restore(key);
    Frame& frame = frames_[depth_ - 1];
    frame.slot = find(frame, key);
    if (frame.slot != kNone && on_duplicate_) on_duplicate_(depth_, key);
    frame.key = std::move(key);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    error_ = ParseError{ParseErrorCode::syntax, e.what()};
    return false;
  }

  // Puts a value made elsewhere where the next value goes, uncounted.
  bool put_value(Json&& value) { return put(std::move(value)); }

  [[nodiscard]] Json take() { return std::move(root_); }
  [[nodiscard]] ParseError error() const { return error_.value_or(ParseError{ParseErrorCode::syntax, "invalid JSON"}); }

 private:
  // Objects up to this many members are searched by a scan; larger ones get the index.
  static constexpr std::size_t kIndexFrom = 16;

  struct Frame {
    Json value;                // the open array or object
    std::string key;           // the key whose value comes next
    std::size_t slot = kNone;  // where that key already has a member
    KeyIndex index;            // built once the object is large
  };

  static std::size_t find(Frame& frame, std::string_view key) {
    const Members& members = frame.value.get_ref<const Json::object_t&>();
    if (frame.index.empty()) {
      if (members.size() < kIndexFrom) {
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (key_at(members, i) == key) return i;
        }
        return kNone;
      }
      frame.index.build(members, members.size());
    }
    return frame.index.find(members, key);
  }

  static void append(Members& members, std::string&& key, Json&& value) {
    if (members.size() == members.capacity()) {
      Members bigger;
      bigger.reserve(std::max<std::size_t>(8, members.capacity() * 2));
      for (auto& member : members) bigger.emplace_back(std::move(member));  // copies the key, moves the value
      members.swap(bigger);
    }
    members.emplace_back(std::move(key), std::move(value));
  }

  // Counts one more value; false, with the error set, once there are more than the limits allow.
  bool counted() {
    if (++values_ <= limits_.max_values) return true;
    error_ = ParseError{ParseErrorCode::too_many, fmt::format("more than {} values", limits_.max_values)};
    return false;
  }

  bool open(Json&& value) {
    if (depth_ >= kMaxDepth) {
      error_ = ParseError{ParseErrorCode::too_deep, fmt::format("nested deeper than {} levels", kMaxDepth)};
      return false;
    }
    if (frames_.size() == depth_) frames_.emplace_back();
    Frame& frame = frames_[depth_++];
    frame.value = std::move(value);
    frame.index.clear();
    return true;
  }

  bool close() { return put(std::move(frames_[--depth_].value)); }

  // Puts a lifted string's text back in place of the empty one read in its place.
  void restore(string_t& value) {
    if (next_lifted_ < lifted_.size() && lifted_[next_lifted_].ordinal == strings_) {
      value.assign(lifted_[next_lifted_++].text);
    }
    ++strings_;
  }

  bool put(Json&& value) {
    if (depth_ == 0) {
      root_ = std::move(value);
      return true;
    }
    Frame& frame = frames_[depth_ - 1];
    if (frame.value.is_array()) {
      frame.value.get_ref<Json::array_t&>().push_back(std::move(value));
      return true;
    }
    auto& members = frame.value.get_ref<Json::object_t&>();
    if (frame.slot != kNone) {
      members.begin()[frame.slot].second = std::move(value);
    } else {
      append(members, std::move(frame.key), std::move(value));
      if (!frame.index.empty()) frame.index.add(members, members.size() - 1);
    }
    return true;
  }

  const OnDuplicate& on_duplicate_;
  std::span<const Lifted> lifted_;
  const Limits limits_;
  std::size_t values_ = 0;  // values met so far
  std::size_t next_lifted_ = 0;
  std::size_t strings_ = 0;    // keys and string values read so far
  std::vector<Frame> frames_;  // frames_[0, depth_) are the open containers, outermost first
  std::size_t depth_ = 0;
  Json root_;
  std::optional<ParseError> error_;
};

// Reads as `Builder` does, except as `Keeping` says: an array or object at the kept level is written out as
// compact text while it is read, and handed to the builder as one kept value once it closes; the values
// at the bounded level are measured as compact text while they are read. It counts every value itself
// (the builder is told no bound), so that the count covers the kept parts.
class KeepingReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  KeepingReader(Keeping keeping, std::span<const Lifted> lifted, Limits limits)
      : keeping_(keeping),
        lifted_(lifted),
        limits_(limits),
        builder_(no_duplicate_, {}, kStoredText),
        writer_(nlohmann::detail::output_adapter<char>(piece_), ' ', Json::error_handler_t::replace) {}

  bool null() {
    return scalar([&] { return builder_.null(); }, [&] { piece_ += "null"; });
  }
  bool boolean(bool value) {
    return scalar([&] { return builder_.boolean(value); }, [&] { piece_ += value ? "true" : "false"; });
  }
  bool number_integer(number_integer_t value) {
    return scalar([&] { return builder_.number_integer(value); },
                  [&] { fmt::format_to(std::back_inserter(piece_), "{}", value); });
  }
  bool number_unsigned(number_unsigned_t value) {
    return scalar([&] { return builder_.number_unsigned(value); },
                  [&] { fmt::format_to(std::back_inserter(piece_), "{}", value); });
  }
  bool number_float(number_float_t value, const string_t& text) {
    return scalar([&] { return builder_.number_float(value, text); },
                  [&] { writer_.dump(Json(value), false, false, 0); });
  }
  bool string(string_t& value) {
    restore(value);
    return scalar([&] { return builder_.string(value); }, [&] { write_string(value); });
  }
  bool binary(binary_t&) { return false; }  // JSON text holds none

  bool start_object(std::size_t size) {
    return open(true, [&] { return builder_.start_object(size); });
  }
  bool start_array(std::size_t size) {
    return open(false, [&] { return builder_.start_array(size); });
  }
  bool end_object() {
    return close('}', [&] { return builder_.end_object(); });
  }
  bool end_array() {
    return close(']', [&] { return builder_.end_array(); });
  }

  bool key(string_t& key) {
    restore(key);
    if (kept_from_ != 0 || measuring_) {
      if (kept_from_ != 0) {
        KeptFrame& frame = frames_.back();
        if (!frame.first) piece_ += ',';
        frame.first = false;
      }
      write_string(key);
      piece_ += ':';
      if (kept_from_ != 0) return emit();
      const bool fits = measure(piece_.size() + 1);
      piece_.clear();
      if (!fits) return false;
    }
    return builder_.key(key);
  }

  bool parse_error(std::size_t position, const std::string& token, const Json::exception& e) {
    return builder_.parse_error(position, token, e);
  }

  [[nodiscard]] Json take() { return builder_.take(); }
  [[nodiscard]] ParseError error() const { return error_ ? *error_ : builder_.error(); }

 private:
  struct KeptFrame {
    bool object = false;
    bool first = true;  // no member or element written yet
  };

  // Counts one more value; false, with the error set, once there are more than the limits allow.
  bool counted() {
    if (++values_ <= limits_.max_values) return true;
    error_ = ParseError{ParseErrorCode::too_many, fmt::format("more than {} values", limits_.max_values)};
    return false;
  }

  // Adds `bytes` to the value being measured; false, with the error set, once it passes the bound.
  bool measure(std::size_t bytes) {
    if (!measuring_) return true;
    measured_ += bytes;
    if (keeping_.max_bytes == 0 || measured_ <= keeping_.max_bytes) return true;
    error_ = ParseError{ParseErrorCode::too_long, fmt::format("a value longer than {} bytes", keeping_.max_bytes)};
    return false;
  }

  // Moves what was just written into the kept text.
  bool emit() {
    const bool fits = measure(piece_.size());
    kept_.insert(kept_.end(), piece_.begin(), piece_.end());
    piece_.clear();
    return fits;
  }

  // The separator before a value of an open kept array.
  void separate() {
    KeptFrame& frame = frames_.back();
    if (!frame.object && !frame.first) piece_ += ',';
    frame.first = false;
  }

  void write_string(const std::string& value) {
    const bool plain = std::none_of(value.begin(), value.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
    });
    if (!plain) {
      writer_.dump(Json(value), false, false, 0);
      return;
    }
    piece_ += '"';
    piece_ += value;
    piece_ += '"';
  }

  void restore(string_t& value) {
    if (next_lifted_ < lifted_.size() && lifted_[next_lifted_].ordinal == strings_) {
      value.assign(lifted_[next_lifted_++].text);
    }
    ++strings_;
  }

  template <typename Build, typename Render>
  bool scalar(Build build, Render render) {
    if (!counted()) return false;
    if (kept_from_ != 0) {
      separate();
      render();
      return emit();
    }
    const bool alone = !measuring_ && depth_ + 1 == keeping_.bounded_level;
    if (measuring_ || alone) {
      measuring_ = true;
      if (alone) measured_ = 0;
      render();
      const bool fits = measure(piece_.size() + 1);
      piece_.clear();
      if (alone) measuring_ = false;
      if (!fits) return false;
    }
    return build();
  }

  template <typename Build>
  bool open(bool object, Build build) {
    if (depth_ >= kMaxDepth) {
      error_ = ParseError{ParseErrorCode::too_deep, fmt::format("nested deeper than {} levels", kMaxDepth)};
      return false;
    }
    if (!counted()) return false;
    const std::size_t level = ++depth_;
    if (level == keeping_.bounded_level) {
      measuring_ = true;
      measured_ = 0;
    }
    if (kept_from_ == 0 && level == keeping_.kept_level) kept_from_ = level;
    if (kept_from_ != 0) {
      if (level > kept_from_) separate();
      piece_ += object ? '{' : '[';
      frames_.push_back({object, true});
      return emit();
    }
    if (!measure(2)) return false;
    return build();
  }

  template <typename Build>
  bool close(char bracket, Build build) {
    const std::size_t level = depth_--;
    if (kept_from_ != 0) {
      piece_ += bracket;
      frames_.pop_back();
      if (!emit()) return false;
      if (level == kept_from_) {
        kept_from_ = 0;
        // Put as a made value: the builder's own binary event would drop the subtype.
        Json kept = Json::binary(std::move(kept_), kKeptSubtype);
        kept_ = {};
        if (!builder_.put_value(std::move(kept))) return false;
      }
      if (level == keeping_.bounded_level) measuring_ = false;
      return true;
    }
    if (level == keeping_.bounded_level) measuring_ = false;
    return build();
  }

  const Keeping keeping_;
  std::span<const Lifted> lifted_;
  const Limits limits_;
  const OnDuplicate no_duplicate_;
  Builder builder_;
  std::string piece_;               // what the event at hand writes, before it joins the kept text or is measured
  Serializer writer_;               // writes into `piece_`
  std::vector<std::uint8_t> kept_;  // the text of the kept value being read
  std::vector<KeptFrame> frames_;   // its open arrays and objects
  std::size_t kept_from_ = 0;       // the level of the kept value being read; 0: none
  std::size_t depth_ = 0;           // open arrays and objects, kept or built
  bool measuring_ = false;          // a value at the bounded level is open
  std::size_t measured_ = 0;        // its compact length so far (the separators of built parts estimated)
  std::size_t values_ = 0;
  std::size_t next_lifted_ = 0;
  std::size_t strings_ = 0;
  std::optional<ParseError> error_;
};

}  // namespace

namespace {

std::expected<Json, ParseError> read_with(std::string_view text, const OnDuplicate& on_duplicate,
                                          std::span<const Lifted> lifted, Limits limits) {
  Builder builder(on_duplicate, lifted, limits);
  try {
    if (Json::sax_parse(text.begin(), text.end(), &builder)) return builder.take();
  } catch (const std::exception& e) {
    // The library reports through `parse_error`; this is for allocation failures and the like.
    return std::unexpected(ParseError{ParseErrorCode::syntax, e.what()});
  }
  return std::unexpected(builder.error());
}

}  // namespace

std::expected<Json, ParseError> read(std::string_view text, const OnDuplicate& on_duplicate, Limits limits) {
  if (text.size() >= kLiftFrom) {
    if (auto lifted = lift_long_strings(text)) {
      auto value = read_with(lifted->text, on_duplicate, lifted->strings, limits);
      // A bound passed is passed in the text as it came as well, and its wording names no place.
      if (value || value.error().code != ParseErrorCode::syntax) return value;
      // The error is told from the text as it came, with its places and its tokens. The library reads the
      // same tokens up to it, so the repeated keys before it were reported already.
      return read_with(text, {}, {}, limits);
    }
  }
  return read_with(text, on_duplicate, {}, limits);
}

namespace {

std::expected<Json, ParseError> keeping_with(std::string_view text, Keeping keeping, std::span<const Lifted> lifted,
                                             Limits limits) {
  KeepingReader reader(keeping, lifted, limits);
  try {
    if (Json::sax_parse(text.begin(), text.end(), &reader)) return reader.take();
  } catch (const std::exception& e) {
    return std::unexpected(ParseError{ParseErrorCode::syntax, e.what()});
  }
  return std::unexpected(reader.error());
}

// Writes the object or array `value` compactly, each member through `write_member(member, key, index)`:
// an object's member with its key, an array's element with its index (and no key).
template <typename WriteMember>
void write_members(Serializer& writer, std::string& out, const Json& value, WriteMember write_member) {
  bool first = true;
  if (value.is_object()) {
    out += '{';
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ',';
      first = false;
      writer.dump(Json(key), false, false, 0);
      out += ':';
      write_member(member, &key, 0);
    }
    out += '}';
    return;
  }
  out += '[';
  std::size_t index = 0;
  for (const auto& element : value) {
    if (!first) out += ',';
    first = false;
    write_member(element, nullptr, index++);
  }
  out += ']';
}

bool has_kept(const Json& value) {
  if (value.is_binary()) return is_kept(value);
  if (!value.is_object() && !value.is_array()) return false;
  return std::any_of(value.begin(), value.end(), [](const Json& inner) { return has_kept(inner); });
}

void write_with_kept(Serializer& writer, std::string& out, const Json& value) {
  if (is_kept(value)) {
    out += kept_text(value);
    return;
  }
  if (!value.is_object() && !value.is_array()) {
    writer.dump(value, false, false, 0);
    return;
  }
  write_members(writer, out, value,
                [&](const Json& member, const std::string*, std::size_t) { write_with_kept(writer, out, member); });
}

}  // namespace

std::expected<Json, ParseError> read_keeping(std::string_view text, Keeping keeping, Limits limits) {
  if (text.size() >= kLiftFrom) {
    if (auto lifted = lift_long_strings(text)) {
      auto value = keeping_with(lifted->text, keeping, lifted->strings, limits);
      if (value || value.error().code != ParseErrorCode::syntax) return value;
      return keeping_with(text, keeping, {}, limits);
    }
  }
  return keeping_with(text, keeping, {}, limits);
}

bool is_kept(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kKeptSubtype;
}

std::string_view kept_text(const Json& value) {
  if (!is_kept(value)) return {};
  const auto& bytes = value.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::expected<Json, ParseError> unkept(Json value) {
  if (is_kept(value)) return read(kept_text(value), {}, kStoredText);
  if (value.is_object() || value.is_array()) {
    for (auto& inner : value) {
      if (!has_kept(inner)) continue;
      auto read_back = unkept(std::move(inner));
      if (!read_back) return std::unexpected(std::move(read_back).error());
      inner = std::move(*read_back);
    }
  }
  return value;
}

std::optional<Json> parse(std::string_view text, Limits limits) {
  auto value = read(text, {}, limits);
  if (!value) return std::nullopt;
  return std::move(*value);
}

namespace {

// The UTF-16 code unit of the four hex digits at text[at], when they are four hex digits.
std::optional<unsigned> code_unit_at(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    unit <<= 4;
    if (c >= '0' && c <= '9') {
      unit |= static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      unit |= static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return unit;
}

bool is_high_surrogate(unsigned unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

}  // namespace

std::string replace_lone_surrogates(std::string text) {
  // Escapes are found as the library finds them: a backslash escapes the byte after it, so a backslash
  // that is itself escaped starts nothing. Backslashes outside strings make the text no JSON either way.
  std::size_t at = text.find('\\');
  while (at != std::string::npos && at + 1 < text.size()) {
    std::size_t next = at + 2;
    if (text[at + 1] == 'u') {
      if (const auto unit = code_unit_at(text, at + 2)) {
        next = at + 6;
        const auto low = text.compare(next, 2, "\\u") == 0 ? code_unit_at(text, next + 2) : std::nullopt;
        const bool paired = is_high_surrogate(*unit) && low && is_low_surrogate(*low);
        if (paired) {
          next += 6;
        } else if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) {
          text.replace(at + 2, 4, "fffd");
        }
      }
    }
    at = text.find('\\', next);
  }
  return text;
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t plain = 0;  // start of the run not yet copied
  auto escape = [&](std::size_t at, std::size_t length, std::string_view replacement) {
    out.append(text.substr(plain, at - plain));
    out += replacement;
    plain = at + length;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0xe2 && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      escape(i, 3, text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029");
      i += 2;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    switch (c) {
      case '"':
        escape(i, 1, "\\\"");
        break;
      case '\\':
        escape(i, 1, "\\\\");
        break;
      case '\b':
        escape(i, 1, "\\b");
        break;
      case '\f':
        escape(i, 1, "\\f");
        break;
      case '\n':
        escape(i, 1, "\\n");
        break;
      case '\r':
        escape(i, 1, "\\r");
        break;
      case '\t':
        escape(i, 1, "\\t");
        break;
      default: {
        const char code[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]};
        escape(i, 1, std::string_view(code, sizeof code));
      }
    }
  }
  out.append(text.substr(plain));
}

std::string dump(const Json& value) {
  if (has_kept(value)) {
    std::string out;
    Serializer writer(nlohmann::detail::output_adapter<char>(out), ' ', Json::error_handler_t::replace);
    write_with_kept(writer, out, value);
    return out;
  }
  return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

namespace {

// Writes `value`, found at `path`, with the splices that lie at or below it.
void write_spliced(Serializer& writer, std::string& out, const Json& value, std::string& path,
                   std::span<const Splice> splices) {
  bool below = false;
  for (const auto& splice : splices) {
    if (splice.path == path) {
      out += splice.text;
      return;
    }
    below =
        below || (splice.path.size() > path.size() && splice.path.starts_with(path) && splice.path[path.size()] == '/');
  }
  if (!below || !(value.is_object() || value.is_array())) {
    writer.dump(value, false, false, 0);
    return;
  }
  const std::size_t length = path.size();
  write_members(writer, out, value, [&](const Json& member, const std::string* key, std::size_t index) {
    path += '/';
    path += key != nullptr ? *key : std::to_string(index);
    write_spliced(writer, out, member, path, splices);
    path.resize(length);
  });
}

}  // namespace

std::string dump_spliced(const Json& value, std::span<const Splice> splices) {
  std::string out;
  Serializer writer(nlohmann::detail::output_adapter<char>(out), ' ', Json::error_handler_t::replace);
  std::string path;
  write_spliced(writer, out, value, path, splices);
  return out;
}

bool remove(Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto& members = object.get_ref<Json::object_t&>();
  auto found = std::find_if(members.begin(), members.end(), [key](const auto& m) { return m.first == key; });
  if (found == members.end()) return false;
  if (std::next(found) == members.end()) {
    members.erase(found);
    return true;
  }
  // The stored pairs have const keys, so the last member is moved into the gap by rebuilding.
  const auto index = found - members.begin();
  auto last = std::prev(members.end());
  std::vector<std::pair<std::string, Json>> rest;
  rest.reserve(members.size() - 1);
  for (auto it = members.begin(); it != last; ++it) {
    if (it - members.begin() == index)
      rest.emplace_back(last->first, std::move(last->second));
    else
      rest.emplace_back(it->first, std::move(it->second));
  }
  members.clear();
  for (auto& [k, v] : rest) members.emplace_back(std::move(k), std::move(v));
  return true;
}

bool is_empty(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      return value.get<double>() == 0.0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json kNull;
  const Json* member = find(object, key);
  return member != nullptr ? *member : kNull;
}

std::optional<std::string> string_at(const Json& object, std::string_view key) {
  const Json* member = find(object, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

bool is_true(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

bool is_true(const Json& object, std::string_view key) { return is_true(find(object, key)); }

}  // namespace quorvia::json
