// What skill scripts share with local programs: the program look-up and the cut of their output.
#include "backend/skills/skills.hpp"

namespace quorvia::skills {
namespace fs = std::filesystem;

std::optional<fs::path> resolve_program(std::string_view command, const std::optional<std::string>& search_path) {
  return local_programs::resolve(command, search_path);
}

std::string cut(std::string bytes) { return local_programs::cut(std::move(bytes)); }

}  // namespace quorvia::skills
