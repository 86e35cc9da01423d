// What a skill's cloud copy brings to this computer: the item's JSON, whose CONFIG lists the files to
// write, and the SKILL.md text among those files. The first byte picks which; the rest is the text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/common/json.hpp"
#include "backend/skills/skill_sync.hpp"
#include "backend/skills/skills.hpp"
#include "tests/fuzz/check.hpp"

namespace {

using namespace quorvia;

void item(std::string_view text) {
  auto value = json::read(text);
  if (!value) return;
  const auto files = skill_sync::files_in(*value);
  for (const auto& file : files) {
    if (!skill_sync::safe_path(file.path)) continue;
    // A path that passes stays inside the skill's folder.
    std::string_view rest = file.path;
    for (;;) {
      const auto slash = rest.find('/');
      const std::string_view segment = rest.substr(0, slash);
      FUZZ_CHECK(!segment.empty() && segment != "." && segment != "..");
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  FUZZ_CHECK(skill_sync::signature(files).size() == 64);
}

// A manifest that reads is written back to a text that reads to the same manifest.
void manifest(std::string_view text) {
  auto read = skills::parse(text, "fallback");
  if (!read) {
    FUZZ_CHECK(!read.error().empty());
    return;
  }
  const std::string written = skills::render(*read);
  auto again = skills::parse(written, "other");
  FUZZ_CHECK(again && *again == *read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool is_item = input.ConsumeBool();
  const std::string text = input.ConsumeRemainingBytesAsString();
  if (is_item) {
    item(text);
  } else {
    manifest(text);
  }
  return 0;
}
