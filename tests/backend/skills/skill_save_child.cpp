// One save of a skill through its route in a process of its own, for the tests that kill it part-way:
//
//   skill_save_child DATA_DIR SKILLS_DIR NAME BODY_FILE KILL_AT
//
// opens a backend on DATA_DIR and SKILLS_DIR and sends PUT /api/v1/skills/NAME with the JSON body held in
// BODY_FILE. No file may grow past KILL_AT bytes meanwhile: the write that would is where the process
// kills itself with SIGKILL, as a crash at that point would. Exits 0 when the save answered 200, 1 when it
// answered anything else or the backend did not open, 2 on wrong arguments.
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "backend/app/app.hpp"
#include "backend/common/runtime.hpp"

int main(int argc, char** argv) {
  using namespace quorvia;
  if (argc != 6) {
    std::cerr << "usage: skill_save_child DATA_DIR SKILLS_DIR NAME BODY_FILE KILL_AT\n";
    return 2;
  }
  std::ifstream in(argv[4], std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto opened = App::open(Options{.data_dir = argv[1], .skills_dir = argv[2], .start_background = false});
  if (!opened) {
    std::cerr << opened.error().message << "\n";
    return 1;
  }
  std::shared_ptr<App> app = std::move(*opened);

  // A write past the limit raises SIGXFSZ, and the process dies there by SIGKILL.
  std::signal(SIGXFSZ, [](int) { std::raise(SIGKILL); });
  const rlim_t limit = std::stoull(argv[5]);
  const rlimit bound{limit, limit};
  if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) return 1;

  const auto [status, answer] = runtime::block_on(app->request("PUT", std::string("/api/v1/skills/") + argv[3], body));
  if (status != 200) std::cerr << status << " " << answer << "\n";
  app.reset();
  runtime::shutdown_shared();
  return status == 200 ? 0 : 1;
}
