// A folder read in a program of its own, for the tests that move the document text worker away from it:
//
//   folder_read_child FOLDER PATH [WORKER]
//
// reads PATH in the granted folder FOLDER as the folder_read tool does and writes its answer; with WORKER,
// then puts a copy of that program beside itself, where readings look for the worker, reads PATH again and
// writes that answer after a line "--". Exits 2 on wrong arguments.
#include <filesystem>
#include <iostream>
#include <string>

#include "backend/common/json.hpp"
#include "backend/folders/document_worker.hpp"
#include "backend/folders/folders.hpp"

int main(int argc, char** argv) {
  using namespace quorvia;
  namespace fs = std::filesystem;
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: folder_read_child FOLDER PATH [WORKER]\n";
    return 2;
  }
  const Json config{{"folders", Json::array({Json{{"path", argv[1]}, {"mode", "read"}}})}};
  const Json arguments{{"folder", 1}, {"path", argv[2]}};
  std::cout << folders::call(config, "folder_read", arguments).output.text;
  if (argc == 4) {
    const fs::path own = fs::read_symlink("/proc/self/exe").parent_path();
    fs::copy_file(argv[3], own / document_worker::kProgram);
    std::cout << "\n--\n" << folders::call(config, "folder_read", arguments).output.text;
  }
  return 0;
}
