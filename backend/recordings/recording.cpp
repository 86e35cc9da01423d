/*
 * Lists, thins out and clears the recording folders directly under a root. Both removals start
 * from the list `ours` builds, which admits only directories whose names pass `is_recording_name`,
 * so nothing else directly in the root is deleted.
 */
#include "backend/recordings/recording.hpp"

#include <algorithm>
#include <system_error>

#include "backend/common/text.hpp"

namespace quorvia::recording {
namespace {

// An empty text passes, so callers must check the length first.
bool digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_recording_name(std::string_view name) {
  // The length test comes first because `name[8]` and the fixed cuts rely on it. Only the shape
  // counts, not the calendar: "99999999-999999" passes.
  if (name.size() < 15 || !digits(name.substr(0, 8)) || name[8] != '-' || !digits(name.substr(9, 6))) return false;
  if (name.size() > 15 && name[15] != '-') return false;
  // The rest is any text on one line.
  return name.find('\n') == std::string_view::npos && text::valid_utf8(name);
}

std::expected<std::vector<std::filesystem::path>, std::string> ours(const std::filesystem::path& root) {
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return std::vector<std::filesystem::path>{};
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<std::filesystem::path> out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    // An entry whose type cannot be read is skipped; it does not fail the listing.
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;
    if (is_recording_name(it->path().filename().string())) out.push_back(it->path());
  }
  // The names start with fixed-width dates, so path order is age order; `prune` removes from the
  // front and depends on it.
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<std::size_t, std::string> prune(const std::filesystem::path& root, std::size_t keep,
                                              const std::optional<std::filesystem::path>& current) {
  auto listed = ours(root);
  if (!listed) return std::unexpected(listed.error());
  std::size_t allowed = keep;
  if (current) {
    std::erase_if(*listed, [&](const std::filesystem::path& folder) {
      return folder.lexically_normal() == current->lexically_normal();
    });
    // `current` has left the list but still takes one place: with `keep` 3 and four other folders,
    // 2 stay and 2 go. Zero is handled apart because the unsigned subtraction would wrap and
    // nothing would be removed.
    allowed = keep == 0 ? 0 : keep - 1;
  }
  if (listed->size() <= allowed) return 0;
  const std::size_t excess = listed->size() - allowed;
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code ec;
    std::filesystem::remove_all((*listed)[i], ec);  // one that cannot be removed is passed over
  }
  return excess;
}

std::expected<std::size_t, std::string> delete_all(const std::filesystem::path& root) {
  if (root.empty() || root.is_relative()) {
    return std::unexpected("The recordings folder is not an absolute path: " + root.string());
  }
  auto listed = ours(root);
  if (!listed) return std::unexpected(listed.error());
  for (const auto& folder : *listed) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);  // one that cannot be removed is passed over
  }
  return listed->size();
}

}  // namespace quorvia::recording
