#pragma once
// Reads an XML document as a stream of tags and text, from a source that hands its bytes out in pieces, so
// that a large document part is never held whole: at most one tag or one piece of text is in memory at a
// time (a long run of text comes as several text events in a row). Element names are compared as written, prefix
// included. Well-formedness is checked as far as the document readers need it: one root element, end tags that match,
// closed markup, known character references. Entity references other than the five predefined ones stand for nothing
// (no document type is read).
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia::xml_stream {

// Copies up to `room` more bytes of the document to `into`; 0 at its end; an error text on failure.
using Source = std::function<std::expected<std::size_t, std::string>(char* into, std::size_t room)>;

enum class Kind { start, end, empty, text, cdata, done };

// One event. Its views stay valid until the next call of `next`.
struct Event {
  Kind kind = Kind::done;
  std::string_view name;        // start, end, empty: the element's name
  std::string_view attributes;  // start, empty: the attribute text after the name, as written
  std::string_view text;        // text: character data with references replaced; cdata: as it stands
};

class Reader {
 public:
  // `max_token` bounds one tag, CDATA section, comment or other markup, in bytes.
  Reader(Source source, std::size_t max_token);

  // The next event; `done` once the root element has closed and the input has ended. Text outside the root
  // element is not reported. Fails with "{what} at byte {n}".
  [[nodiscard]] std::expected<Event, std::string> next();

 private:
  bool more();
  std::unexpected<std::string> fail(std::string_view what) const;
  // The offset from pos_ of `mark` at or after offset `from`, reading more input as needed; nothing at the
  // end of input, or past max_token_ (then error_ is set).
  std::optional<std::size_t> find(std::string_view mark, std::size_t from);

  Source source_;
  std::size_t max_token_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t dropped_ = 0;  // bytes before buffer_ that were read and let go
  bool ended_ = false;
  std::optional<std::string> error_;
  bool source_failed_ = false;  // error_ is the source's own
  std::string text_;
  std::vector<std::string> open_;
  bool had_root_ = false;
};

// The value of the attribute named `name` (as written, prefix included) in `attributes`, references
// replaced; nothing when it is not there.
[[nodiscard]] std::optional<std::string> attribute(std::string_view attributes, std::string_view name);

// The name without its prefix.
[[nodiscard]] std::string_view local_name(std::string_view name);

}  // namespace quorvia::xml_stream
