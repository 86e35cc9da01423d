#pragma once
// Files whose kind and size come from outside, read within a bound, and a person's files replaced in one
// step. Blocking: run these on the blocking pool.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "backend/common/fd.hpp"
#include "backend/common/temp_record.hpp"

namespace quorvia::files {

// ---- Reading

// Why a read was refused: `not_regular` for a folder, named pipe, device or socket; `too_large` for a
// file past the bound (`size`: how large it said it was, or how much had come when it grew past it); `io`
// when the system refused (`error`; ENOENT when there is no such file).
enum class ReadErrorCode { io, not_regular, too_large };
struct ReadError {
  ReadErrorCode code = ReadErrorCode::io;
  std::error_code error;
  std::uint64_t size = 0;
};

// Opens `name`, relative to the open folder `dir` (or AT_FDCWD), for reading without waiting: a named pipe
// answers at once instead of holding the open until someone writes to it, and a terminal never becomes the
// controlling one. `flags` adds to O_RDONLY (O_NOFOLLOW refuses a link).
[[nodiscard]] std::expected<Fd, std::error_code> open_for_read(int dir, const char* name, int flags = 0);

// The rest of the open file, at most `max` bytes: fails with `too_large` as soon as more comes, so that a
// file that grows while it is read costs no more than `max`.
[[nodiscard]] std::expected<std::string, ReadError> read_all(int fd, std::uint64_t max);

// The whole of the open file when it is a regular file of at most `max` bytes; its kind and size are
// looked at before a byte is read.
[[nodiscard]] std::expected<std::string, ReadError> read_regular(int fd, std::uint64_t max);

// ---- Replacing

// A failed replacement: the step (`creating`, `writing`, `flushing`, `replacing`), the file it was done to
// and the system's error.
struct WriteError {
  std::string_view doing;
  std::string file;
  std::error_code error;
  [[nodiscard]] std::string text() const;  // e.g. "writing .tmp-1f2e: No space left on device"
};

// How the writers of a person's files (the folder tools, the skills library) name their temporary files:
// this and 16 hex digits, 30 bytes whatever the length of the name replaced, so that a file whose name has
// the longest length a folder allows can be replaced too.
inline constexpr std::string_view kTempPrefix = ".quorvia-part-";
// True for a name of that form (the prefix and exactly 16 lowercase hex digits).
[[nodiscard]] bool is_temp_name(std::string_view name);
// A new name of that form: `prefix` and 16 random hex digits.
[[nodiscard]] std::string temp_name(std::string_view prefix = kTempPrefix);

struct ReplaceOptions {
  // The new file's permissions, set before its first byte is written; without one it takes those of the
  // file it replaces, or what the umask leaves of 0666 when there is none.
  std::optional<mode_t> mode;
  // The temporary file's name starts with this, and 16 random hex digits follow.
  std::string prefix = ".tmp-";
  // Or its whole name, replacing a file of that name that an earlier attempt left.
  std::optional<std::string> temp_name;
  // The temporary file goes into the record of temporaries (see temp_record.hpp) before it is made, so
  // that one a kill leaves is removed by the next clean-up of its folder; the entry is dropped once the
  // file is renamed into place or removed.
  bool recorded = false;
};

// Puts `bytes` at `name` in the open folder `dir` in one step: they are written to a new file beside it
// (created exclusively, never through a link), flushed to disk, renamed over `name`, and the folder is
// flushed so that the rename survives a power cut. A reader, a kill or a full disk at any point leaves the
// old file or the whole new one, never a part. On failure the new file is removed and `name` is unchanged.
// The new file keeps the owner and group of the file it replaces where this user may give them.
// The temporary file is locked (`flock`) from its creation until it is renamed or removed, so that a
// clean-up tells a file a save is writing from one a killed save left.
[[nodiscard]] std::expected<void, WriteError> replace_at(int dir, const std::string& name, std::string_view bytes,
                                                         const ReplaceOptions& options = {});
// The same for a path; its folder must exist.
[[nodiscard]] std::expected<void, WriteError> replace(const std::filesystem::path& target, std::string_view bytes,
                                                      const ReplaceOptions& options = {});

// The two halves of `replace_at`, for a writer that puts several files in place only once all are written
// (a download of a whole folder): `stage` writes and flushes the new file for `name` and answers its name;
// `commit` renames it over `name` and flushes the folder. A staged file not committed is the caller's to
// remove. `held` keeps the temporary file's lock and `recorded` its entry in the record of temporaries:
// keep both until the file is committed or removed.
struct Staged {
  std::string name;
  Fd held;
  temp_record::Entry recorded;
};
[[nodiscard]] std::expected<Staged, WriteError> stage(int dir, const std::string& name, std::string_view bytes,
                                                      const ReplaceOptions& options = {});
[[nodiscard]] std::expected<void, WriteError> commit(int dir, const std::string& temp, const std::string& name);

// ---- The program's own folders and files

// What the program keeps of the person (the database, recordings, skills) is theirs alone, whatever the
// umask and whoever made the folder above: folders 0700, files 0600.

// Creates the folder `path` (its parent must exist) 0700: true when it was made here, false when something
// of that name is there already (left as it is), else the system's error.
[[nodiscard]] std::expected<bool, std::error_code> create_private_folder(const std::filesystem::path& path);
// Creates `folder` and each missing parent as `create_private_folder` does; folders already there keep
// their mode. Fails with the error of the first that could not be made (EEXIST when `folder` itself is
// something else than a folder).
[[nodiscard]] std::expected<void, std::error_code> create_private_folders(const std::filesystem::path& folder);
// Opens `path` for writing, emptied, as a new file 0600 or one already there narrowed to 0600; never
// through a link.
[[nodiscard]] std::expected<Fd, std::error_code> create_private_file(const std::filesystem::path& path);
// Narrows the regular file `path` to its owner's permissions (0644 becomes 0600); with `create`, a missing
// one is first created empty, 0600. A link is followed. Failures are left for the caller's own open of the
// file to meet; nothing else is changed.
void make_private(const std::filesystem::path& path, bool create);

}  // namespace quorvia::files
