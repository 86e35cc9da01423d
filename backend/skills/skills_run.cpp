// Skill scripts run through the local programs' process runner.
#include "backend/skills/skills.hpp"

namespace quorvia::skills {
namespace fs = std::filesystem;

std::optional<fs::path> resolve_program(std::string_view command, const std::optional<std::string>& search_path) {
  return local_programs::resolve(command, search_path);
}

std::string cut(std::string bytes) { return local_programs::cut(std::move(bytes)); }

Ran execute(const fs::path& file, const std::vector<std::string>& args, const fs::path& folder,
            runtime::Clock::duration limit) {
  return local_programs::execute_blocking(file, args, folder, limit);
}

}  // namespace quorvia::skills
