#pragma once
// The record of the temporary files and folders this program makes beside a person's files, so that what
// a write cut short by a kill left is told from anyone else's file by identity, never by the look of its name.
//
// Each temporary name goes into the record before it is made: one small entry file in the record folder,
// holding the device and inode of the folder it is made in, that folder's path, and the name. Once the
// temporary is made its own device and inode join the entry. The entry stays locked (`flock`) for as long
// as its writer holds it, and is removed once the temporary is renamed into place or removed. A cleaner
// removes only what an entry names whose lock it can take (its writer is gone), found at its name with the
// device and inode recorded, and not itself locked by a writer. A kill between the making of a temporary
// and the recording of its inode leaves a file no cleaner removes: a file not known to be this program's
// stays. Blocking; any thread may call.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "backend/common/fd.hpp"

namespace quorvia::temp_record {

// The record folder's name in the data folder.
inline constexpr std::string_view kFolder = "temp-files";

// Keeps the record in `folder` from now on, made when missing (its parent must exist). An empty path, or a
// folder that cannot be made or opened, keeps none: temporaries are then made unrecorded, and no cleaner
// removes anything. One record per process; the backend keeps its data folder's at open.
void keep_in(const std::filesystem::path& folder);
// The folder `keep_in` was last given (empty when none).
[[nodiscard]] std::filesystem::path kept_in();

enum class Kind { file, folder };

// One recorded temporary file or folder. Dropping it (or destroying it) removes its entry, so hold it until
// the temporary is renamed into place or removed. Moved, not copied.
class Entry {
 public:
  Entry() = default;
  Entry(Entry&&) noexcept = default;
  Entry& operator=(Entry&& other) noexcept;
  ~Entry();

  // Records `name`, about to be made in the open folder `dir`. An empty entry when no record is kept or
  // the entry cannot be written: the temporary is then the writer's to remove, and a kill leaves it.
  [[nodiscard]] static Entry begin(int dir, std::string_view name, Kind kind);
  // Adds the identity of the temporary made, open at `fd`; until then no cleaner removes it.
  void made(int fd);
  // Removes the entry now.
  void drop();
  [[nodiscard]] explicit operator bool() const { return fd_.get() >= 0; }

 private:
  std::shared_ptr<const Fd> record_;  // the record folder the entry is in
  std::string entry_;                 // the entry's name there
  Fd fd_;                             // the entry, locked
  char kind_ = 'f';
  std::uint64_t dir_dev_ = 0;  // the folder the temporary is made in
  std::uint64_t dir_ino_ = 0;
};

// Removes what the record names in the open folder `dir`: the temporaries of writers that are gone,
// as described above. Entries of temporaries that are gone (renamed into place, removed, or never made)
// are dropped. Looks at a bounded number of entries. Answers how many were removed.
std::size_t remove_leftovers_in(int dir);
// The same for `folder` and every folder below it, by the path recorded of each temporary's folder (that
// folder must still have the device and inode recorded).
std::size_t remove_leftovers_below(const std::filesystem::path& folder);

}  // namespace quorvia::temp_record
