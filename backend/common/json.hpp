#pragma once
// Helpers over the ordered JSON value that every module uses instead of writing JSON text by hand.
#include <cstddef>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "backend/common/json_fwd.hpp"

namespace quorvia::json {

// The deepest nesting of arrays and objects that `read` accepts; the outermost value is level 1.
inline constexpr std::size_t kMaxDepth = 256;

// The most values (scalars, arrays and objects; keys are not counted) that `read` builds unless its caller
// sets a bound of its own. A value costs up to about 80 bytes once built, against as little as two bytes of
// text, so a bound on the text alone leaves the memory of a read at some forty times that text; this keeps a
// read within about 80 MiB whatever the text's length.
inline constexpr std::size_t kMaxValues = 1'000'000;

struct Limits {
  std::size_t max_values = kMaxValues;
};

// For text this program stored itself after it came through a bounded door (a conversation, a setting, a
// trace): no bound on the count of values, so that nothing once saved fails to read back.
inline constexpr Limits kStoredText{.max_values = static_cast<std::size_t>(-1)};

enum class ParseErrorCode { syntax, too_deep, too_many, too_long };
struct ParseError {
  ParseErrorCode code;
  std::string detail;  // the reader's own wording, with the position for syntax errors
};

// Called for each key that an object names again, with that object's nesting level (1: the outermost).
using OnDuplicate = std::function<void(std::size_t level, std::string_view key)>;

// The one reader of JSON text, for text from anywhere: request bodies, provider and cloud answers, event
// data, messages of local peers. Time and memory grow linearly with the text, whatever its shape; nesting
// deeper than `kMaxDepth` is refused, so no value it returns can overflow the stack when it is copied or
// written out, and a text of more than `limits.max_values` values fails with `too_many` as the value past
// the bound is met, before it is built. A key named twice keeps the place of its first member and the value
// of its last, as nlohmann's own parser has it. Never throws.
[[nodiscard]] std::expected<Json, ParseError> read(std::string_view text, const OnDuplicate& on_duplicate = {},
                                                   Limits limits = {});

// `read` without the reason: nothing when `text` is not JSON it accepts. Never throws.
[[nodiscard]] std::optional<Json> parse(std::string_view text, Limits limits = {});

// How `read_keeping` reads a text of many rows. Levels count as in `kMaxDepth` (the outermost value is 1).
struct Keeping {
  // Each array and object at this level is not built: it becomes a kept value (see `is_kept`). 0: none.
  std::size_t kept_level = 0;
  // Each value at this level may take at most `max_bytes` bytes of compact text (what `dump` writes of
  // it), else the read fails with `too_long` as soon as the bound is passed. 0: no bound.
  std::size_t bounded_level = 0;
  std::size_t max_bytes = 0;
};

// `read`, except as `keeping` says: a value that is only passed along (a stored document inside a row)
// costs about its compact text instead of some twenty times that once built. Kept text is compact and
// reads back (`unkept`) as the value `read` builds of the original; a key an object names twice stays
// twice in it. The depth and count bounds are those of `read`, over the kept parts too. Never throws.
[[nodiscard]] std::expected<Json, ParseError> read_keeping(std::string_view text, Keeping keeping, Limits limits = {});

// A kept value: an array or an object held as its compact JSON text, in a binary value that no read of
// JSON text makes otherwise. `dump` writes it as that text; comparisons and lookups see only bytes, so a
// reader that looks inside takes `unkept` first.
[[nodiscard]] bool is_kept(const Json& value);
// The text of a kept value; empty for any other value.
[[nodiscard]] std::string_view kept_text(const Json& value);
// `value` with each kept value in it read back into what it holds (without a bound on the count of
// values: the text was read once already). The value unchanged when it holds none.
[[nodiscard]] std::expected<Json, ParseError> unkept(Json value);

// `text` with each \u escape of a lone surrogate (a high one not followed by the escape of a low one, or a
// low one not preceded by a high one) rewritten as \ufffd, in place, so that `read` takes it as U+FFFD where
// it would fail. The text keeps its length. For answers that are read leniently, as their invalid UTF-8 is.
[[nodiscard]] std::string replace_lone_surrogates(std::string text);

// Compact text (no blanks between tokens), members in their stored order, non-ASCII written as is, a kept
// value as its text. Invalid UTF-8 inside strings is replaced by U+FFFD instead of failing.
[[nodiscard]] std::string dump(const Json& value);

// Appends `text` as the inside of a JSON string: quote, backslash and control characters escaped (in short form
// where JSON has one), U+2028 and U+2029 as escapes too, so that the quoted text is also a safe JavaScript
// literal, even inside a comment; everything else as is.
void append_escaped(std::string& out, std::string_view text);

// Removes `key` from an object by moving the object's last member into its place, so the order of the
// remaining members is the one the stored documents expect. False when the key was absent or `object`
// is not an object.
bool remove(Json& object, std::string_view key);

// Empty values: null, false, a number equal to zero, "", [] and {}. Everything else is truthy.
[[nodiscard]] bool is_empty(const Json& value);
[[nodiscard]] inline bool truthy(const Json& value) { return !is_empty(value); }

// The member `key` of an object when present; nothing for a missing key or a non-object.
[[nodiscard]] const Json* find(const Json& object, std::string_view key);
// The member `key` of an object, or a null value for a missing key or a non-object. The reference lives
// as long as `object` does (the null is a shared constant).
[[nodiscard]] const Json& member_or_null(const Json& object, std::string_view key);
// The member as a string when it is one.
[[nodiscard]] std::optional<std::string> string_at(const Json& object, std::string_view key);
// True when the value is the boolean true; false for none and any other value.
[[nodiscard]] bool is_true(const Json* value);
// True when the member `key` of an object is the boolean true; false for a missing key, any other value
// and a non-object.
[[nodiscard]] bool is_true(const Json& object, std::string_view key);

}  // namespace quorvia::json
