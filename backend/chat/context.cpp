#include "backend/chat/context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "backend/common/json.hpp"
#include "backend/common/text.hpp"
#include "backend/providers/models.hpp"

namespace quorvia::context {
namespace {

constexpr std::uint64_t kCharsPerToken = 3;
constexpr double kShare = 0.9;
// The window of a provider outside the catalog.
constexpr std::uint64_t kUnknownWindow = 8192;

const Json& messages_of(const Json& conversation) {
  static const Json kEmpty = Json::array();
  return conversation.is_array() ? conversation : kEmpty;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Whether some byte of the word is below 0x20, a quote, a backslash or not ASCII: a byte that is not
// written as itself, or that starts a longer character.
std::uint64_t needs_care(std::uint64_t word) {
  const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighBits; };
  return (((word - kOnes * 0x20) & ~word) | zero_byte(word ^ (kOnes * '"')) | zero_byte(word ^ (kOnes * '\\')) | word) &
         kHighBits;
}

// The characters of a string's compact JSON form, quotes and escapes included, counted in one pass without
// writing it, eight bytes at a time where they need no care. Text that is not valid UTF-8 is measured by
// writing it, so the writer's replacement rules decide.
std::uint64_t quoted_chars(std::string_view s) {
  std::uint64_t count = 2;
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (pos + 8 <= s.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, s.data() + pos, 8);
      if (needs_care(word) == 0) {
        count += 8;
        pos += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c >= 0x80) {
      // A run of non-ASCII bytes holds whole characters when it is valid UTF-8.
      std::size_t end = pos + 1;
      while (end < s.size() && static_cast<unsigned char>(s[end]) >= 0x80) ++end;
      const std::string_view run = s.substr(pos, end - pos);
      if (!text::valid_utf8(run)) return text::char_count(json::dump(Json(std::string(s))));
      count += text::char_count(run);
      pos = end;
      continue;
    }
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      count += 2;
    } else if (c < 0x20) {
      count += 6;  // \u00XX
    } else {
      count += 1;
    }
    ++pos;
  }
  return count;
}

// The characters of a value's compact JSON text: the same count as writing it with json::dump.
std::uint64_t chars_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return quoted_chars(value.get_ref<const std::string&>());
    case Json::value_t::object: {
      std::uint64_t count = 2;
      for (const auto& [key, member] : value.items()) count += quoted_chars(key) + 1 + chars_of(member);
      return count + (value.empty() ? 0 : value.size() - 1);
    }
    case Json::value_t::array: {
      std::uint64_t count = 2;
      for (const auto& element : value) count += chars_of(element);
      return count + (value.empty() ? 0 : value.size() - 1);
    }
    default:
      return text::char_count(json::dump(value));  // numbers, booleans and null: a few characters
  }
}

std::uint64_t tokens_of_chars(std::uint64_t chars) { return chars / kCharsPerToken + 1; }

bool is_role(const Json& message, std::string_view role) {
  const Json* found = json::find(message, "role");
  return found != nullptr && found->is_string() && found->get_ref<const std::string&>() == role;
}

enum class Role { other, user, tool };

// The role of a message and the number of its images, read in one pass over its members.
struct Glance {
  Role role = Role::other;
  std::size_t images = 0;
};
Glance glance(const Json& message) {
  Glance seen;
  if (!message.is_object()) return seen;
  for (const auto& [key, value] : message.get_ref<const Json::object_t&>()) {
    if (key == "role" && value.is_string()) {
      const auto& role = value.get_ref<const std::string&>();
      if (role == "user") seen.role = Role::user;
      if (role == "tool") seen.role = Role::tool;
    } else if (key == "images" && value.is_array()) {
      seen.images = value.size();
    }
  }
  return seen;
}

std::size_t image_count(const Json& message) {
  const Json* images = json::find(message, "images");
  return images != nullptr && images->is_array() ? images->size() : 0;
}

// The sizes of one message's JSON text, measured once so that dropping exchanges never measures the
// conversation again. `full` is the text as it is and is only measured for a message without images
// (image data is never measured for an estimate); `stripped` is the text without the `images` member.
struct Measure {
  std::uint64_t full = 0;
  std::uint64_t stripped = 0;
  std::uint64_t images = 0;
};

// `images` is the number of images the message is sent with.
Measure measure(const Json& message, std::size_t images) {
  Measure m;
  if (!message.is_object()) {
    m.full = chars_of(message);
    m.stripped = 2;  // {}
    return m;
  }
  m.images = images;
  std::uint64_t all = 0, without = 0, members = 0, members_without = 0;
  for (const auto& [key, value] : message.items()) {
    ++members;
    const bool is_images = key == "images";
    if (is_images && images > 0) continue;                               // `full` is not needed for this message
    const std::uint64_t size = quoted_chars(key) + 1 + chars_of(value);  // "key":value
    all += size;
    if (!is_images) {
      without += size;
      ++members_without;
    }
  }
  m.full = 2 + all + (members > 0 ? members - 1 : 0);
  m.stripped = 2 + without + (members_without > 0 ? members_without - 1 : 0);
  return m;
}

// The least weight a message can add to a run, whichever way the run is counted: a lower bound that only
// grows as a run takes in older messages.
std::uint64_t least_chars(const Measure& m) { return m.images > 0 ? m.stripped : std::min(m.full, m.stripped); }

// The weight of a run of measured messages: the same value as `weight` of those messages.
struct Totals {
  std::uint64_t full = 0;  // over the messages without images
  std::uint64_t stripped = 0;
  std::uint64_t images = 0;
  std::uint64_t count = 0;

  void add(const Measure& m) {
    if (m.images == 0) full += m.full;
    stripped += m.stripped;
    images += m.images;
    ++count;
  }
  void remove(const Measure& m) {
    if (m.images == 0) full -= m.full;
    stripped -= m.stripped;
    images -= m.images;
    --count;
  }
  [[nodiscard]] std::uint64_t weight() const {
    const std::uint64_t commas = count > 0 ? count - 1 : 0;
    if (images == 0) return tokens_of_chars(2 + full + commas);
    return tokens_of_chars(2 + stripped + commas) + kImageTokens * images;
  }
};

// Where a tool result's content is cut when `shorten` cuts it: the kept first characters, and the note
// that follows them. Nothing when the content stays as it is.
struct Cut {
  std::string_view kept;
  std::string note;
};
std::optional<Cut> cut_of(std::string_view text) {
  const std::string_view kept = text::first_chars(text, kShortenAbove);
  if (kept.size() == text.size()) return std::nullopt;  // at most 1500 characters
  const auto length = kShortenAbove + text::char_count(text.substr(kept.size()));
  return Cut{kept, fmt::format("\n…[an earlier result, shortened from {} characters]", length)};
}

// The text of a message's content when it is a string.
std::optional<std::string_view> content_text(const Json& message) {
  const Json* content = json::find(message, "content");
  if (content == nullptr || !content->is_string()) return std::nullopt;
  return content->get_ref<const std::string&>();
}

// The content of a tool result as `shorten` leaves it: nothing when it stays as it is.
std::optional<std::string> shortened_content(const Json& message) {
  const auto text = content_text(message);
  auto cut = text ? cut_of(*text) : std::nullopt;
  if (!cut) return std::nullopt;
  std::string out;
  out.reserve(cut->kept.size() + cut->note.size());
  out += cut->kept;
  out += cut->note;
  return out;
}

// A copy of the message with only the last `keep` of its images, or with `content` in place of its
// content; nothing else is changed, and no other image is copied.
Json copy_with(const Json& message, std::optional<std::size_t> keep, const std::optional<std::string>& content) {
  Json copy = Json::object();
  for (const auto& [key, value] : message.items()) {
    if (key == "images" && keep) {
      Json last = Json::array();
      for (std::size_t i = value.size() - *keep; i < value.size(); ++i) last.push_back(value[i]);
      copy[key] = std::move(last);
    } else if (key == "content" && content) {
      copy[key] = *content;
    } else {
      copy[key] = value;
    }
  }
  return copy;
}

}  // namespace

std::uint64_t context_window(std::string_view provider) {
  const models::ProviderSpec* spec = models::provider(provider);
  return spec != nullptr ? spec->context_window : kUnknownWindow;
}

std::uint64_t estimate(const Json& value) { return tokens_of_chars(chars_of(value)); }

std::uint64_t budget(std::string_view provider, std::string_view system, const Json& tools,
                     std::uint64_t output_limit) {
  return budget_in(context_window(provider), system, tools, output_limit);
}

std::uint64_t budget_in(std::uint64_t window, std::string_view system, const Json& tools, std::uint64_t output_limit) {
  const std::uint64_t reserve = std::min(window / 4, output_limit);
  const std::uint64_t fixed = estimate(Json(system)) + estimate(tools);
  const double free = static_cast<double>(window - reserve) - static_cast<double>(fixed);
  if (!(free > 0)) return 0;
  return static_cast<std::uint64_t>(free * kShare);
}

std::uint64_t weight(const Json& conversation) {
  Totals totals;
  for (const auto& message : messages_of(conversation)) totals.add(measure(message, image_count(message)));
  return totals.weight();
}

std::vector<std::size_t> turn_starts(const Json& conversation) {
  std::vector<std::size_t> starts;
  const auto& messages = messages_of(conversation);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (is_role(messages[i], "user")) starts.push_back(i);
  }
  return starts;
}

Json shorten(const Json& message) {
  auto content = shortened_content(message);
  if (!content) return message;
  return copy_with(message, std::nullopt, content);
}

Json without_image(const Json& message, std::string_view text) {
  Json copy = Json::object();
  if (message.is_object()) {
    for (const auto& [key, value] : message.items()) {
      if (key == "images") continue;
      // The content keeps its place; it is filled below.
      copy[key] = key == "content" ? Json(nullptr) : value;
    }
  }
  const auto content = content_text(message);
  copy["content"] = content ? text::replace_all(*content, kImageMarker, text) : std::string();
  return copy;
}

Json without_images(const Json& conversation, std::string_view text) {
  Json out = Json::array();
  for (const auto& message : messages_of(conversation)) {
    Json copy;
    if (image_count(message) > 0) {
      copy = without_image(message, text);
    } else if (message.is_object()) {
      copy = Json::object();
      for (const auto& [key, value] : message.items()) {
        if (key != "shown_images") copy[key] = value;
      }
    } else {
      copy = message;
    }
    if (copy.is_object()) copy.erase("shown_images");
    out.push_back(std::move(copy));
  }
  return out;
}

Json shown_images(const Json& conversation) {
  Json listed = Json::object();
  std::size_t allowance = kImagesListed;
  const auto& messages = messages_of(conversation);
  for (auto it = messages.rbegin(); it != messages.rend() && allowance > 0; ++it) {
    std::vector<const Json*> images;
    for (const char* key : {"images", "shown_images"}) {
      const Json* list = json::find(*it, key);
      if (list == nullptr || !list->is_array()) continue;
      for (const auto& image : *list) images.push_back(&image);
    }
    if (images.empty()) continue;
    const std::size_t take = std::min(images.size(), allowance);
    allowance -= take;
    const Json* id = json::find(*it, "tool_call_id");
    if (id == nullptr || !id->is_string()) continue;
    // A provider may reuse a call id within a turn; the newest result keeps it, so an older result never
    // puts its images in place of a newer one's.
    const auto& key = id->get_ref<const std::string&>();
    if (listed.contains(key)) continue;
    Json kept = Json::array();
    for (std::size_t i = images.size() - take; i < images.size(); ++i) kept.push_back(*images[i]);
    listed[key] = std::move(kept);
  }
  return listed;
}

namespace {

// One fitting of a conversation into a budget, in the steps `prepare` takes them. The messages are
// borrowed for the fitting's life; the sent copies are built as the steps go.
class Fitting {
 public:
  Fitting(const Json& messages, std::uint64_t budget)
      : messages_(messages), n_(messages.size()), budget_(budget), slots_(n_), measured_from_(n_) {}

  // One walk from the newest message to the oldest. Only the newest images stay; older ones become a
  // short note in their result's text. Tool results older than the second-to-last user message are
  // shortened (when there are more than two user messages, which `settle_short_history` decides after the
  // walk). Each message is measured as it will be sent, until the messages measured so far are certain to
  // be over the budget: then every start before them is too heavy, and the older messages only need their
  // role, which saves reading the long history of a small window's conversation.
  void measure_newest_first() {
    std::size_t kept = 0;
    std::size_t users_after = 0;
    std::uint64_t least = 0;  // the least characters of the measured messages
    for (std::size_t i = n_; i-- > 0;) {
      Slot& slot = slots_[i];
      const Glance seen = glance(messages_[i]);
      slot.role = seen.role;
      if (seen.images > 0) keep_newest_images(slot, seen.images, kept);
      if (!over_) {
        sent_.push_back(measured(i, slot.role == Role::tool && users_after >= 2));
        measured_from_ = i;
        least += least_chars(slot.size);
        over_ = tokens_of_chars(2 + least + (n_ - i - 1)) > budget_;
      }
      if (slot.role == Role::user) ++users_after;
    }
    for (std::size_t i = 0; i < n_; ++i) {
      if (slots_[i].role == Role::user) users_.push_back(i);
      if (slots_[i].role == Role::tool) tools_.push_back(i);
    }
  }

  // With two user messages or fewer, the results before the first one stay whole after all. Shortening
  // made some results heavier or lighter, so the rest is measured too and nothing is taken as certain.
  void settle_short_history() {
    if (users_.size() > 2) return;
    for (std::size_t t : tools_) {
      if (t >= measured_from_ && slots_[t].shortened) sent_[n_ - 1 - t] = measured(t, false);
    }
    for (std::size_t i = measured_from_; i-- > 0;) sent_.push_back(measured(i, false));
    measured_from_ = 0;
    over_ = false;
  }

  // The oldest exchanges go while the rest is too heavy; the last exchange always stays.
  void drop_oldest_exchanges() {
    for (std::size_t i = measured_from_; i < n_; ++i) totals_.add(slots_[i].size);
    std::size_t next_user = 0;  // index into `users_` of the first user message at or after `start_`
    while (too_heavy() && users_.size() - next_user >= 2) {
      const std::size_t second = users_[next_user + 1];
      for (std::size_t i = std::max(start_, measured_from_); i < second; ++i) totals_.remove(slots_[i].size);
      start_ = second;
      ++next_user;
      ++dropped_;
    }
  }

  // The last resort: when still too heavy, all tool results but the newest few are shortened, and the
  // result goes as it is.
  void shorten_older_results() {
    if (!too_heavy()) return;
    auto first_kept = std::lower_bound(tools_.begin(), tools_.end(), start_);
    const auto remaining = static_cast<std::size_t>(tools_.end() - first_kept);
    if (remaining <= kWholeResultsKept) return;
    for (auto it = first_kept; it != tools_.end() - kWholeResultsKept; ++it) {
      if (slots_[*it].shortened) continue;  // cut already
      if (*it < measured_from_) {
        slots_[*it].shortened = true;  // copied in `take`
      } else if (Json& message = sent_[n_ - 1 - *it]; auto content = shortened_content(message)) {
        message["content"] = std::move(*content);
      }
    }
  }

  // The kept messages in order, the ones never measured copied now; the sent copies are taken over.
  Prepared take() {
    Json::array_t out;
    out.reserve(n_ - start_);
    for (std::size_t i = start_; i < n_; ++i) {
      if (i < measured_from_) {
        out.push_back(sent_copy(i, slots_[i].shortened));
      } else {
        out.push_back(std::move(sent_[n_ - 1 - i]));
      }
    }
    return Prepared{.messages = Json(std::move(out)), .dropped = dropped_};
  }

 private:
  // What becomes of each message.
  struct Slot {
    bool rebuilt = false;             // its images are all taken out, through `without_image`
    std::optional<std::size_t> keep;  // how many of its last images it keeps, when not all of them
    std::size_t sent_images = 0;      // how many images it is sent with
    bool shortened = false;           // its long content is cut
    Role role = Role::other;          // read once, in the first walk
    Measure size;                     // as it will be sent; only for the measured messages
  };

  // The message's share of the newest images, `kept` of which newer messages hold already.
  static void keep_newest_images(Slot& slot, std::size_t count, std::size_t& kept) {
    if (kept >= kImagesKept) {
      slot.rebuilt = true;
      return;
    }
    const std::size_t keep = std::min(count, kImagesKept - kept);
    if (keep < count) slot.keep = keep;
    slot.sent_images = keep;
    kept += keep;
  }

  // Whether the messages from `start_` on are over the budget. A start at or before the first measured
  // message is too heavy when the measured ones alone are.
  [[nodiscard]] bool too_heavy() const { return (over_ && start_ <= measured_from_) || totals_.weight() > budget_; }

  // Message i as it will be sent, its content cut when `shorten` and it is long.
  Json sent_copy(std::size_t i, bool shorten) {
    Slot& slot = slots_[i];
    if (slot.rebuilt) {
      Json message = without_image(messages_[i], kEarlierImage);
      auto content = shorten ? shortened_content(message) : std::nullopt;
      slot.shortened = content.has_value();
      if (content) message["content"] = std::move(*content);
      return message;
    }
    auto content = shorten ? shortened_content(messages_[i]) : std::nullopt;
    slot.shortened = content.has_value();
    if (!slot.keep && !content) return messages_[i];
    return copy_with(messages_[i], slot.keep, content);
  }

  // The sent copy of message i, measured in the same go while it is in the processor's cache: a long
  // conversation is larger than the caches, and reading a message again later costs a cache miss for
  // each of its parts.
  Json measured(std::size_t i, bool shorten) {
    Json message = sent_copy(i, shorten);
    slots_[i].size = measure(message, slots_[i].sent_images);
    return message;
  }

  const Json& messages_;
  const std::size_t n_;
  const std::uint64_t budget_;
  std::vector<Slot> slots_;
  std::vector<Json>
      sent_;  // the measured messages as they will be sent, newest first: message i is `sent_[n_ - 1 - i]`
  std::size_t measured_from_;  // the messages from here on are measured
  bool over_ = false;          // the measured messages alone are over the budget
  std::vector<std::size_t> users_;
  std::vector<std::size_t> tools_;
  Totals totals_;  // the weight of the kept measured messages
  std::size_t start_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace

Prepared prepare(const Json& conversation, std::uint64_t budget) {
  Fitting fitting(messages_of(conversation), budget);
  fitting.measure_newest_first();
  fitting.settle_short_history();
  fitting.drop_oldest_exchanges();
  fitting.shorten_older_results();
  return fitting.take();
}

}  // namespace quorvia::context
