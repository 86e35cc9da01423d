#include "backend/databases/sqlite_tools.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <variant>

#include "backend/common/data.hpp"
#include "backend/common/files.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/process.hpp"
#include "backend/common/text.hpp"
#include "backend/store/db.hpp"

namespace quorvia::sqlite_tools {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kModule = "quorvia::sqlite_tools";

constexpr std::size_t kMaxRows = 200;
constexpr std::size_t kMaxCellChars = 2000;
constexpr std::chrono::milliseconds kBusyWait{5000};
// Between checks of the deadline and the stop: few, since one step may build a value of 4 MB.
constexpr int kProgressSteps = 100;
// A text cell that is not UTF-8 is quoted in the error up to this many bytes: more characters than an
// answer keeps (4 bytes at most per character), so the cut answer is the same as for the whole text.
constexpr std::size_t kQuotedBytes = 4 * 50'000 + 64;

Outcome answer(std::string text) { return Outcome{Kind::answer, std::move(text)}; }
Outcome db_error(std::string text) { return Outcome{Kind::database, std::move(text)}; }
Outcome other_error(std::string text) { return Outcome{Kind::other, std::move(text)}; }

// --- Connection ---

struct SqliteClose {
  void operator()(sqlite3* p) const noexcept { sqlite3_close_v2(p); }
};
using SqlitePtr = std::unique_ptr<sqlite3, SqliteClose>;

struct StmtFinalize {
  void operator()(sqlite3_stmt* p) const noexcept { sqlite3_finalize(p); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// The library's own message for the last failure on `db`, else the description of `rc`.
std::string message(sqlite3* db, int rc) {
  if (db != nullptr && sqlite3_errcode(db) != SQLITE_OK) {
    if (const char* own = sqlite3_errmsg(db); own != nullptr && *own != '\0') return own;
  }
  return sqlite3_errstr(rc);
}

// SQLite's own functions that the agent's versions call once they have checked the arguments, run on an
// empty in-memory database of their own (see `call_own`).
struct OwnFunctions {
  SqlitePtr db;
  std::map<std::string, StmtPtr, std::less<>> statements;  // by their SQL, once prepared
};

// What the connection's callbacks share: the call's deadline and stop, the start of the current wait for
// another writer's lock, why the authorizer last refused a pragma, and SQLite's own functions that the
// agent's SQL calls through checks.
// Which bound made SQLite fail with "full" or "out of memory", when it was one of ours.
enum class Refusal { none, file, disk, temp, memory };

struct Guard {
  OwnFunctions own;
  Clock::time_point deadline;
  const process::Stop* stop = nullptr;
  std::uint64_t max_file_bytes = 0;
  std::int64_t page_bytes = 4096;       // of the file's pages, and at least SQLite's default
  std::int64_t file_page_bytes = 4096;  // of the file's pages
  std::optional<Clock::time_point> busy_since;
  std::string refused;
  // The file as it was when first used while the program runs, and the room of its disk then.
  std::optional<std::uint64_t> first_size;
  std::uint64_t disk_room = 0;
  // The statement being run deletes rows or drops objects: it may take a few pages past the bound.
  bool deleting = false;
  std::int64_t page_limit = 0;  // the max_page_count set now
  bool own_pragma = false;      // the guard itself sets a pragma that the agent may not
  std::uint64_t temp_bytes = 0;
  std::uint64_t max_temp_bytes = 0;
  Refusal refusal = Refusal::none;
  [[nodiscard]] bool stopped() const { return stop != nullptr && stop->requested(); }
};

// The room a deleting statement may take past the file's bound: what SQLite needs to rebalance its trees
// as rows go, freed again by the rows deleted.
std::uint64_t delete_headroom(std::uint64_t bound) {
  return std::max<std::uint64_t>(std::uint64_t{1} << 20, bound / 64);
}

// The call whose SQLite work runs on this thread, or null: its memory is counted, and its temporary files
// are its own. Set while the call's connection is open (see `OnThisThread`).
thread_local Guard* t_call = nullptr;

// --- The memory of the agents' calls ---
//
// SQLite's allocator is wrapped once, before the library starts: a block allocated while a call runs on
// its thread is marked and counted in `g_held`, whichever thread frees it, and a block that would take the
// count past `kMaxMemoryBytes` is refused, which SQLite answers as "out of memory" for that statement
// only. Other blocks (the program's own database) pass as before. A row of 100 values of 4 MB, or many
// aggregates of 4 MB each, is then bounded with everything else a statement holds.

sqlite3_mem_methods g_system{};  // SQLite's own allocator, which the counting one wraps
std::atomic<std::uint64_t> g_held{0};

// Ahead of every block: its size, and whether it is counted. Sixteen bytes keep the 8-byte alignment that
// SQLite asks of its allocator (and that SQLite's own gives, which this wraps).
struct BlockHead {
  std::uint64_t size;
  std::uint64_t counted;
};
static_assert(sizeof(BlockHead) == 16);

bool take_memory(std::uint64_t bytes) {
  if (g_held.fetch_add(bytes, std::memory_order_relaxed) + bytes <= kMaxMemoryBytes) return true;
  g_held.fetch_sub(bytes, std::memory_order_relaxed);
  if (t_call != nullptr) t_call->refusal = Refusal::memory;
  return false;
}

void* counted_malloc(int bytes) {
  const bool counted = t_call != nullptr;
  const auto size = static_cast<std::uint64_t>(bytes);
  if (counted && !take_memory(size)) return nullptr;
  auto* head = static_cast<BlockHead*>(g_system.xMalloc(bytes + static_cast<int>(sizeof(BlockHead))));
  if (head == nullptr) {
    if (counted) g_held.fetch_sub(size, std::memory_order_relaxed);
    return nullptr;
  }
  *head = BlockHead{size, counted ? 1u : 0u};
  return head + 1;
}

void counted_free(void* block) {
  if (block == nullptr) return;
  auto* head = static_cast<BlockHead*>(block) - 1;
  if (head->counted != 0) g_held.fetch_sub(head->size, std::memory_order_relaxed);
  g_system.xFree(head);
}

void* counted_realloc(void* block, int bytes) {
  auto* head = static_cast<BlockHead*>(block) - 1;
  const std::uint64_t old_size = head->size;
  const auto size = static_cast<std::uint64_t>(bytes);
  const bool counted = head->counted != 0;
  if (counted && size > old_size && !take_memory(size - old_size)) return nullptr;
  auto* moved = static_cast<BlockHead*>(g_system.xRealloc(head, bytes + static_cast<int>(sizeof(BlockHead))));
  if (moved == nullptr) {
    if (counted && size > old_size) g_held.fetch_sub(size - old_size, std::memory_order_relaxed);
    return nullptr;
  }
  if (counted && size < old_size) g_held.fetch_sub(old_size - size, std::memory_order_relaxed);
  moved->size = size;
  return moved + 1;
}

int counted_size(void* block) { return static_cast<int>((static_cast<BlockHead*>(block) - 1)->size); }
int counted_roundup(int bytes) { return g_system.xRoundup(bytes); }
int counted_init(void*) { return g_system.xInit(g_system.pAppData); }
void counted_shutdown(void*) { g_system.xShutdown(g_system.pAppData); }

// Must run before SQLite starts, that is before any connection of the process opens: it runs as the
// program starts, before main. False when SQLite had started all the same.
bool count_memory() {
  sqlite3_mem_methods system{};
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &system) != SQLITE_OK) return false;
  g_system = system;
  static const sqlite3_mem_methods kCounted{&counted_malloc,  &counted_free, &counted_realloc,  &counted_size,
                                            &counted_roundup, &counted_init, &counted_shutdown, nullptr};
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &kCounted) == SQLITE_OK;
}
const bool kMemoryCounted = count_memory();

// A text that the agent's functions build, in SQLite's memory, so that it is counted with the rest.
template <typename T>
struct SqliteAllocator {
  using value_type = T;
  SqliteAllocator() = default;
  template <typename U>
  explicit SqliteAllocator(const SqliteAllocator<U>&) {}
  T* allocate(std::size_t n) {
    void* block = sqlite3_malloc64(n * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t) noexcept { sqlite3_free(block); }
  bool operator==(const SqliteAllocator&) const = default;
};
using SqlText = std::basic_string<char, std::char_traits<char>, SqliteAllocator<char>>;

// --- The files of the agents' calls ---
//
// The agent's connections open their files through a VFS of their own, over the system's. It counts
//  - the growth of each database file past its size when first used while the program runs, summed per
//    disk, against the disk's room (`kDiskShare` of what was free when the first of them was used), so
//    that however many calls and agents, their databases leave the disk its room;
//  - the bytes the call's temporary files hold, against the call's `max_temp_bytes`; SQLite's sorter
//    spills its runs to such files, out of reach of temp.max_page_count.
// A write past either answers SQLITE_FULL, which fails the statement ("database or disk is full").

struct DiskKey {
  dev_t device = 0;
  unsigned long file_system = 0;
  auto operator<=>(const DiskKey&) const = default;
};
struct FileKey {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FileKey&) const = default;
};
struct DiskRoom {
  std::uint64_t room = 0;  // fixed when first seen
  std::uint64_t used = 0;  // the growth of its files
};
struct FileRoom {
  DiskKey disk;
  std::string path;
  std::uint64_t first_size = 0;
  std::uint64_t grown = 0;
};
struct Rooms {
  std::mutex mutex;
  std::map<DiskKey, DiskRoom> disks;
  std::map<FileKey, FileRoom> files;
};
Rooms& rooms() {
  static auto* kept = new Rooms();  // used by connections until the process ends
  return *kept;
}

constexpr int kTempFiles =
    SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TRANSIENT_DB;

struct AgentFile {
  sqlite3_file base;
  Guard* temp_of = nullptr;         // a temporary file: the call it is counted for
  std::uint64_t temp_size = 0;      // its size, as counted
  std::optional<FileKey> database;  // a database file: its record in `rooms()`
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

AgentFile* agent_file(sqlite3_file* file) { return reinterpret_cast<AgentFile*>(file); }

std::uint64_t growth(const FileRoom& file, std::uint64_t size) {
  return size > file.first_size ? size - file.first_size : 0;
}

// Takes the room for a database file to grow from `size` to `end`; false when the disk's room is spent.
bool take_disk_room(const FileKey& key, std::uint64_t size, std::uint64_t end) {
  auto& all = rooms();
  std::lock_guard lock(all.mutex);
  auto file = all.files.find(key);
  if (file == all.files.end()) return true;
  auto& disk = all.disks[file->second.disk];
  const std::uint64_t more = growth(file->second, end) - growth(file->second, size);
  if (more == 0) return true;
  std::uint64_t room = disk.room;
  if (t_call != nullptr && t_call->deleting) room += delete_headroom(room);
  if (disk.used + more > room) return false;
  disk.used += more;
  file->second.grown += more;
  return true;
}

void give_disk_room(const FileKey& key, std::uint64_t size, std::uint64_t end) {
  auto& all = rooms();
  std::lock_guard lock(all.mutex);
  auto file = all.files.find(key);
  if (file == all.files.end()) return;
  auto& disk = all.disks[file->second.disk];
  const std::uint64_t less = std::min(growth(file->second, size) - growth(file->second, end), file->second.grown);
  file->second.grown -= less;
  disk.used -= std::min(less, disk.used);
}

// Records the database file at its first use (and its disk at the first use of one of its files), and
// gives back the room of files that are gone; tells the call the file's first size and the disk's room.
std::optional<FileKey> record_database(const char* path) {
  struct stat info {};
  struct statvfs disk_info {};
  if (path == nullptr || ::stat(path, &info) != 0 || ::statvfs(path, &disk_info) != 0) return std::nullopt;
  const FileKey key{info.st_dev, info.st_ino};
  const DiskKey disk_key{info.st_dev, disk_info.f_fsid};
  auto& all = rooms();
  std::lock_guard lock(all.mutex);
  auto [disk, new_disk] = all.disks.try_emplace(disk_key);
  if (new_disk) {
    const double free = static_cast<double>(disk_info.f_bavail) * static_cast<double>(disk_info.f_frsize);
    disk->second.room = static_cast<std::uint64_t>(free * kDiskShare);
  }
  for (auto it = all.files.begin(); it != all.files.end();) {
    struct stat now {};
    const bool gone = it->second.disk == disk_key && (::stat(it->second.path.c_str(), &now) != 0 ||
                                                      now.st_dev != it->first.device || now.st_ino != it->first.inode);
    if (!gone) {
      ++it;
      continue;
    }
    disk->second.used -= std::min(it->second.grown, disk->second.used);
    it = all.files.erase(it);
  }
  auto [file, new_file] = all.files.try_emplace(key);
  if (new_file) {
    file->second = FileRoom{disk_key, path, static_cast<std::uint64_t>(info.st_size), 0};
  }
  if (t_call != nullptr) {
    t_call->first_size = file->second.first_size;
    t_call->disk_room = disk->second.room;
  }
  return key;
}

int agent_close(sqlite3_file* file) {
  AgentFile* own = agent_file(file);
  if (own->temp_of != nullptr) own->temp_of->temp_bytes -= std::min(own->temp_size, own->temp_of->temp_bytes);
  return own->real()->pMethods->xClose(own->real());
}

int agent_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return agent_file(file)->real()->pMethods->xRead(agent_file(file)->real(), buffer, amount, offset);
}

int agent_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  AgentFile* own = agent_file(file);
  sqlite3_file* real = own->real();
  const auto end = static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(amount);
  if (own->temp_of != nullptr && end > own->temp_size) {
    Guard& call = *own->temp_of;
    if (call.temp_bytes + (end - own->temp_size) > call.max_temp_bytes) {
      call.refusal = Refusal::temp;
      return SQLITE_FULL;
    }
    call.temp_bytes += end - own->temp_size;
    own->temp_size = end;
  }
  if (own->database) {
    sqlite3_int64 size = 0;
    if (const int rc = real->pMethods->xFileSize(real, &size); rc != SQLITE_OK) return rc;
    if (end > static_cast<std::uint64_t>(size)) {
      if (!take_disk_room(*own->database, static_cast<std::uint64_t>(size), end)) {
        if (t_call != nullptr) t_call->refusal = Refusal::disk;
        return SQLITE_FULL;
      }
      const int rc = real->pMethods->xWrite(real, buffer, amount, offset);
      if (rc != SQLITE_OK) give_disk_room(*own->database, end, static_cast<std::uint64_t>(size));
      return rc;
    }
  }
  return real->pMethods->xWrite(real, buffer, amount, offset);
}

int agent_truncate(sqlite3_file* file, sqlite3_int64 size) {
  AgentFile* own = agent_file(file);
  sqlite3_file* real = own->real();
  const auto to = static_cast<std::uint64_t>(size);
  if (own->temp_of != nullptr && to < own->temp_size) {
    own->temp_of->temp_bytes -= std::min(own->temp_size - to, own->temp_of->temp_bytes);
    own->temp_size = to;
  }
  if (own->database) {
    sqlite3_int64 was = 0;
    if (real->pMethods->xFileSize(real, &was) == SQLITE_OK && static_cast<std::uint64_t>(was) > to) {
      const int rc = real->pMethods->xTruncate(real, size);
      if (rc == SQLITE_OK) give_disk_room(*own->database, static_cast<std::uint64_t>(was), to);
      return rc;
    }
  }
  return real->pMethods->xTruncate(real, size);
}

int agent_sync(sqlite3_file* file, int flags) {
  return agent_file(file)->real()->pMethods->xSync(agent_file(file)->real(), flags);
}
int agent_file_size(sqlite3_file* file, sqlite3_int64* size) {
  return agent_file(file)->real()->pMethods->xFileSize(agent_file(file)->real(), size);
}
int agent_lock(sqlite3_file* file, int level) {
  return agent_file(file)->real()->pMethods->xLock(agent_file(file)->real(), level);
}
int agent_unlock(sqlite3_file* file, int level) {
  return agent_file(file)->real()->pMethods->xUnlock(agent_file(file)->real(), level);
}
int agent_check_reserved_lock(sqlite3_file* file, int* out) {
  return agent_file(file)->real()->pMethods->xCheckReservedLock(agent_file(file)->real(), out);
}
int agent_file_control(sqlite3_file* file, int op, void* argument) {
  return agent_file(file)->real()->pMethods->xFileControl(agent_file(file)->real(), op, argument);
}
int agent_sector_size(sqlite3_file* file) {
  return agent_file(file)->real()->pMethods->xSectorSize(agent_file(file)->real());
}
int agent_device_characteristics(sqlite3_file* file) {
  return agent_file(file)->real()->pMethods->xDeviceCharacteristics(agent_file(file)->real());
}
int agent_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** map) {
  sqlite3_file* real = agent_file(file)->real();
  if (real->pMethods->iVersion < 2 || real->pMethods->xShmMap == nullptr) return SQLITE_IOERR_SHMMAP;
  return real->pMethods->xShmMap(real, region, size, extend, map);
}
int agent_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  sqlite3_file* real = agent_file(file)->real();
  if (real->pMethods->iVersion < 2 || real->pMethods->xShmLock == nullptr) return SQLITE_IOERR_SHMLOCK;
  return real->pMethods->xShmLock(real, offset, n, flags);
}
void agent_shm_barrier(sqlite3_file* file) {
  sqlite3_file* real = agent_file(file)->real();
  if (real->pMethods->iVersion >= 2 && real->pMethods->xShmBarrier != nullptr) real->pMethods->xShmBarrier(real);
}
int agent_shm_unmap(sqlite3_file* file, int remove) {
  sqlite3_file* real = agent_file(file)->real();
  if (real->pMethods->iVersion < 2 || real->pMethods->xShmUnmap == nullptr) return SQLITE_OK;
  return real->pMethods->xShmUnmap(real, remove);
}
int agent_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** map) {
  sqlite3_file* real = agent_file(file)->real();
  if (real->pMethods->iVersion < 3 || real->pMethods->xFetch == nullptr) {
    *map = nullptr;
    return SQLITE_OK;
  }
  return real->pMethods->xFetch(real, offset, amount, map);
}
int agent_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* map) {
  sqlite3_file* real = agent_file(file)->real();
  if (real->pMethods->iVersion < 3 || real->pMethods->xUnfetch == nullptr) return SQLITE_OK;
  return real->pMethods->xUnfetch(real, offset, map);
}

constexpr sqlite3_io_methods kAgentFileMethods{3,
                                               &agent_close,
                                               &agent_read,
                                               &agent_write,
                                               &agent_truncate,
                                               &agent_sync,
                                               &agent_file_size,
                                               &agent_lock,
                                               &agent_unlock,
                                               &agent_check_reserved_lock,
                                               &agent_file_control,
                                               &agent_sector_size,
                                               &agent_device_characteristics,
                                               &agent_shm_map,
                                               &agent_shm_lock,
                                               &agent_shm_barrier,
                                               &agent_shm_unmap,
                                               &agent_fetch,
                                               &agent_unfetch};

int agent_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* system = static_cast<sqlite3_vfs*>(vfs->pAppData);
  AgentFile* own = agent_file(file);
  own->base.pMethods = nullptr;
  own->temp_of = nullptr;
  own->temp_size = 0;
  new (&own->database) std::optional<FileKey>();
  const int rc = system->xOpen(system, name, own->real(), flags, out_flags);
  // SQLite closes a file whose methods are set, even when its open failed.
  if (own->real()->pMethods == nullptr) return rc;
  own->base.pMethods = &kAgentFileMethods;
  if (rc != SQLITE_OK) return rc;
  if ((flags & kTempFiles) != 0) own->temp_of = t_call;
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) own->database = record_database(name);
  return SQLITE_OK;
}

// The agents' VFS, registered once (not as the default), over the system's default one.
sqlite3_vfs* agent_vfs() {
  static sqlite3_vfs* const kVfs = [] {
    sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
    if (system == nullptr) return static_cast<sqlite3_vfs*>(nullptr);
    auto* vfs = new sqlite3_vfs(*system);  // lives as long as the process: SQLite keeps it
    vfs->szOsFile = static_cast<int>(sizeof(AgentFile)) + system->szOsFile;
    vfs->zName = "quorvia-agent";
    vfs->pAppData = system;
    vfs->pNext = nullptr;
    vfs->xOpen = &agent_open;
    if (sqlite3_vfs_register(vfs, 0) != SQLITE_OK) return static_cast<sqlite3_vfs*>(nullptr);
    return vfs;
  }();
  return kVfs;
}

// Makes the guard's call the one of this thread while it lives.
class OnThisThread {
 public:
  explicit OnThisThread(Guard* call) : previous_(t_call), active_(true) { t_call = call; }
  OnThisThread(OnThisThread&& other) noexcept
      : previous_(other.previous_), active_(std::exchange(other.active_, false)) {}
  OnThisThread& operator=(OnThisThread&&) = delete;
  ~OnThisThread() {
    if (active_) t_call = previous_;
  }

 private:
  Guard* previous_;
  bool active_;
};

// The settings that keep the file whole when the computer or the disk fails mid-write, and the bound on
// its size: the agent's SQL may read them but not change them.
constexpr std::string_view kKeptWhole[] = {"journal_mode", "synchronous", "locking_mode"};
constexpr std::string_view kSizeBound[] = {"max_page_count", "page_size"};
// What the agent's SQL may not set because it would let one call take the computer's memory, or change
// every database of this process, and why.
constexpr std::pair<std::string_view, std::string_view> kMemoryBound[] = {
    {"cache_spill", "it keeps a large change from being held in memory"},
    {"mmap_size", "it would map the database into memory"},
    {"threads", "more threads would sort with more memory"},
    {"soft_heap_limit", "it applies to every database of Quorvia, not only this one"},
    {"hard_heap_limit", "it applies to every database of Quorvia, not only this one"},
};
// The largest page cache the agent's SQL may set, in bytes (SQLite's default is 2 MB).
constexpr std::int64_t kMaxCacheBytes = std::int64_t{32} << 20;

// The integer SQLite reads from a pragma's value (its sqlite3Atoi): an optional sign and decimal digits,
// or 0x and up to eight hexadecimal digits, anything after them ignored; 0 for anything else or a value
// past 32 bits.
std::int64_t pragma_int(std::string_view text) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  bool negative = false;
  if (text.starts_with('-') || text.starts_with('+')) {
    negative = text[0] == '-';
    i = 1;
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && hex(text[2])) {
    i = 2;
    while (i < text.size() && text[i] == '0') ++i;
    std::uint32_t value = 0;
    std::size_t n = 0;
    for (; n < 8 && i + n < text.size() && hex(text[i + n]); ++n) {
      const char c = text[i + n];
      value = value * 16 + static_cast<std::uint32_t>(digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    if ((value & 0x80000000u) != 0 || (i + n < text.size() && hex(text[i + n]))) return 0;
    return static_cast<std::int32_t>(value);
  }
  if (i >= text.size() || !digit(text[i])) return 0;
  while (i < text.size() && text[i] == '0') ++i;
  std::int64_t value = 0;
  std::size_t n = 0;
  for (; n < 11 && i + n < text.size() && digit(text[i + n]); ++n) value = value * 10 + (text[i + n] - '0');
  if (n > 10 || value - (negative ? 1 : 0) > std::numeric_limits<std::int32_t>::max()) return 0;
  return negative ? -value : value;
}

// SQLite's reading of PRAGMA temp_store's value: 2 is MEMORY.
int temp_store_value(std::string_view text) {
  if (!text.empty() && text[0] >= '0' && text[0] <= '2') return text[0] - '0';
  const std::string lowered = text::ascii_lower(text);
  return lowered == "file" ? 1 : lowered == "memory" ? 2 : 0;
}

int authorize(void* context, int action, const char* first, const char* second, const char*, const char*) {
  auto* guard = static_cast<Guard*>(context);
  auto deny = [guard](std::string why = {}) {
    guard->refused = std::move(why);
    return SQLITE_DENY;
  };
  if (guard->own_pragma) return SQLITE_OK;
  // A statement that deletes rows (also through its triggers) or drops objects (deleting their rows of the
  // schema) may take a few pages past the bound: it must work at the bound, to make room.
  if (action == SQLITE_DELETE) guard->deleting = true;
  // Another database file would take the agent outside its own: ATTACH (also what VACUUM INTO does) and
  // DETACH are refused, and so are the pragmas that move SQLite's temporary or data files.
  if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return deny();
  if (action == SQLITE_PRAGMA && first != nullptr) {
    const std::string name = text::ascii_lower(first);
    if (name == "temp_store_directory" || name == "data_store_directory") return deny();
    if (second != nullptr) {  // a pragma given a value sets it
      if (std::ranges::find(kKeptWhole, name) != std::end(kKeptWhole)) {
        return deny(
            fmt::format("PRAGMA {} can be read here but not set: it keeps the database whole if the computer or "
                        "the disk fails during a write",
                        name));
      }
      if (std::ranges::find(kSizeBound, name) != std::end(kSizeBound)) {
        return deny(fmt::format("PRAGMA {} can be read here but not set: it bounds the database's size", name));
      }
      for (const auto& [bounded, why] : kMemoryBound) {
        if (name == bounded) return deny(fmt::format("PRAGMA {} can be read here but not set: {}", name, why));
      }
      if (name == "cache_size" || name == "default_cache_size") {
        // A positive size counts pages, a negative one KiB.
        const std::int64_t size = pragma_int(second);
        if ((size >= 0 ? size * guard->page_bytes : -size * 1024) > kMaxCacheBytes) {
          return deny(
              fmt::format("PRAGMA {} can be set here to at most {} MB ({} = -{}): a larger cache would take "
                          "the computer's memory",
                          name, kMaxCacheBytes >> 20, name, kMaxCacheBytes >> 10));
        }
      }
      if (name == "temp_store" && temp_store_value(second) == 2) {
        return deny(
            "PRAGMA temp_store can be set here to FILE or DEFAULT but not MEMORY: large sorts and temporary tables "
            "would take the computer's memory");
      }
    }
  }
  // The FTS3 tokenizer hook answers the address of a tokenizer and, given one, makes SQLite call it: a
  // statement could read this process's memory or jump anywhere in it.
  if (action == SQLITE_FUNCTION && second != nullptr && text::ascii_lower(second) == "fts3_tokenizer") {
    return deny();
  }
  return SQLITE_OK;
}

// Interrupts the running statement once the call is stopped or past its deadline.
int past_deadline(void* context) {
  const auto* guard = static_cast<const Guard*>(context);
  return guard->stopped() || Clock::now() > guard->deadline ? 1 : 0;
}

// Waits for another writer's lock as SQLite's own busy time-out does (short sleeps, growing, up to
// `kBusyWait` in all), but wakes at once when the call is stopped.
int busy_wait(void* context, int count) {
  constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  auto* guard = static_cast<Guard*>(context);
  const auto now = Clock::now();
  if (count == 0 || !guard->busy_since) guard->busy_since = now;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*guard->busy_since + kBusyWait - now);
  if (left.count() <= 0 || guard->stopped()) return 0;
  const int delay = kDelaysMs[std::min<std::size_t>(static_cast<std::size_t>(count), std::size(kDelaysMs) - 1)];
  pollfd wake{guard->stop != nullptr ? guard->stop->wake_fd() : -1, POLLIN, 0};
  ::poll(&wake, 1, static_cast<int>(std::min<std::int64_t>(delay, left.count())));
  return guard->stopped() ? 0 : 1;
}

// Answers what `sql`, a SELECT of one of SQLite's own functions with the parameters ?1 to ?argc, answers
// for `argv`, on the database of the agent's connection's own functions.
void call_own(sqlite3_context* context, const std::string& sql, int argc, sqlite3_value** argv) {
  auto& own = static_cast<Guard*>(sqlite3_user_data(context))->own;
  if (!own.db) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    own.db.reset(raw);
    if (rc != SQLITE_OK) return sqlite3_result_error_code(context, rc);
    sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  }
  auto found = own.statements.find(sql);
  if (found == own.statements.end()) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(own.db.get(), sql.c_str(), -1, &raw, nullptr);
    StmtPtr statement{raw};
    if (rc != SQLITE_OK) return sqlite3_result_error_code(context, rc);
    found = own.statements.emplace(sql, std::move(statement)).first;
  }
  sqlite3_stmt* run = found->second.get();
  for (int i = 0; i < argc; ++i) sqlite3_bind_value(run, i + 1, argv[i]);
  if (const int rc = sqlite3_step(run); rc == SQLITE_ROW) {
    sqlite3_value* result = sqlite3_column_value(run, 0);
    sqlite3_result_value(context, result);
    if (const unsigned subtype = sqlite3_value_subtype(result); subtype != 0) sqlite3_result_subtype(context, subtype);
  } else {
    sqlite3_result_error(context, sqlite3_errmsg(own.db.get()), -1);
    sqlite3_result_error_code(context, rc);
  }
  sqlite3_reset(run);
  sqlite3_clear_bindings(run);
}

// The length of text that the conversions of a printf format ask for at least: the sum of their widths and
// precisions, those written as * taken from the arguments that follow the format, in SQLite's grammar of
// a conversion (flags, width, precision and length in any order, then its type).
std::uint64_t asked_length(std::string_view format, int argc, sqlite3_value** argv) {
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;
  int next = 1;  // the argument the next conversion takes
  auto star = [&]() -> std::uint64_t {
    if (next >= argc) return 0;
    const std::int64_t value = sqlite3_value_int64(argv[next++]);
    return std::min<std::uint64_t>(value < 0 ? 0 - static_cast<std::uint64_t>(value) : value, kSaturated);
  };
  auto digits = [&](std::size_t& i) {
    std::uint64_t value = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      value = std::min(value * 10 + static_cast<std::uint64_t>(format[i] - '0'), kSaturated);
      ++i;
    }
    return value;
  };
  std::uint64_t asked = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    ++i;
    while (i < format.size()) {
      const char c = format[i];
      if (c == '-' || c == '+' || c == ' ' || c == '#' || c == '!' || c == '0' || c == ',' || c == 'l') {
        ++i;
      } else if (c >= '1' && c <= '9') {
        asked += digits(i);
      } else if (c == '*') {
        asked += star();
        ++i;
      } else if (c == '.') {
        ++i;
        if (i < format.size() && format[i] == '*') {
          asked += star();
          ++i;
        } else {
          asked += digits(i);
        }
      } else {
        if (c != '%' && c != 'n') ++next;  // the conversion's own argument
        break;
      }
    }
  }
  return asked;
}

// SQLite's printf (and format, its other name) writes a %c as often as its precision asks, even once the
// text has passed the bound of one value: printf('%.*c', 900000000, 'x') spins for seconds, out of reach of
// the deadline and the stop, and answers NULL. The agent's printf refuses a format that asks for more
// than one value may hold, then lets SQLite's own printf write the text on a database of its own.
void checked_printf(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc < 1) return sqlite3_result_null(context);
  const auto* format = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (format == nullptr) return sqlite3_result_null(context);
  if (asked_length({format, static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))}, argc, argv) >
      static_cast<std::uint64_t>(kMaxValueBytes)) {
    return sqlite3_result_error_toobig(context);
  }
  std::string sql = "SELECT printf(?1";
  for (int i = 2; i <= argc; ++i) sql += fmt::format(", ?{}", i);
  sql += ")";
  call_own(context, sql, argc, argv);
}

// --- JSON that the agent's SQL builds ---
//
// SQLite's json_group_array and json_group_object grow their text across rows without looking at the
// bound of one value until they answer (300 rows of 1 MB took 300 MB), and json_array and json_object
// build theirs from up to 127 arguments, a text's control characters written 6 bytes each, before the
// same late check. The agent's versions write the same JSON, and fail as soon as it would pass the bound.

// The subtype SQLite's JSON functions give their results: such a text is embedded as JSON, not quoted.
constexpr unsigned kJsonSubtype = 'J';

// What `value` adds to a JSON text, as SQLite's JSON functions write it: null, a number's text, a text
// quoted (or as it is, when it is JSON), and nothing for a blob, which JSON cannot hold.
struct JsonPiece {
  std::string_view text;
  bool quoted = false;
  bool blob = false;
  [[nodiscard]] std::size_t size() const {
    if (!quoted) return text.size();
    std::size_t size = 2;
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte == '"' || byte == '\\' || byte == '\b' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r') {
        size += 2;
      } else {
        size += byte <= 0x1f ? 6 : 1;
      }
    }
    return size;
  }
  void append_to(SqlText& out) const {
    if (!quoted) {
      out += text;
      return;
    }
    out += '"';
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      switch (byte) {
        case '"':
        case '\\':
          out += '\\';
          out += c;
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (byte <= 0x1f) {
            out += "\\u00";
            out += static_cast<char>('0' + (byte >> 4));
            out += "0123456789abcdef"[byte & 0xf];
          } else {
            out += c;
          }
      }
    }
    out += '"';
  }
};

std::string_view value_text(sqlite3_value* value) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return {text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(value))};
}

JsonPiece json_value(sqlite3_value* value) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_NULL:
      return {"null"};
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return {value_text(value)};
    case SQLITE_TEXT:
      return {value_text(value), sqlite3_value_subtype(value) != kJsonSubtype};
    default:
      return {{}, false, true};
  }
}

// A name of an object: any value's text, quoted; SQLite writes nothing for a null one.
JsonPiece json_name(sqlite3_value* value) {
  if (sqlite3_value_type(value) == SQLITE_NULL) return {};
  return {value_text(value), true};
}

// Appends the pieces of one element, and its separator, to a JSON text that `close` ends; false, with
// the error set on `context`, for a blob or when the closed text would pass the connection's bound on
// one value.
bool append_element(sqlite3_context* context, SqlText& text, std::initializer_list<JsonPiece> pieces,
                    std::string_view separator) {
  std::size_t added = separator.size();
  for (const auto& piece : pieces) {
    if (piece.blob) {
      sqlite3_result_error(context, "JSON cannot hold BLOB values", -1);
      return false;
    }
    added += piece.size();
  }
  const auto bound =
      static_cast<std::size_t>(sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LENGTH, -1));
  if (text.size() + added + 1 > bound) {
    sqlite3_result_error_toobig(context);
    return false;
  }
  text += separator;
  for (const auto& piece : pieces) piece.append_to(text);
  return true;
}

void json_result(sqlite3_context* context, std::string_view text) {
  sqlite3_result_text64(context, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  sqlite3_result_subtype(context, kJsonSubtype);
}

// Runs a function body for SQLite, which cannot take an exception: memory that runs out is its error.
template <typename Body>
void guarded(sqlite3_context* context, Body body) {
  try {
    body();
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  }
}

void json_array(sqlite3_context* context, int argc, sqlite3_value** argv) {
  guarded(context, [&] {
    SqlText text = "[";
    for (int i = 0; i < argc; ++i) {
      if (!append_element(context, text, {json_value(argv[i])}, i == 0 ? "" : ",")) return;
    }
    text += ']';
    json_result(context, text);
  });
}

void json_object(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc % 2 != 0) {
    return sqlite3_result_error(context, "json_object() requires an even number of arguments", -1);
  }
  guarded(context, [&] {
    SqlText text = "{";
    for (int i = 0; i < argc; i += 2) {
      if (sqlite3_value_type(argv[i]) != SQLITE_TEXT) {
        return sqlite3_result_error(context, "json_object() labels must be TEXT", -1);
      }
      if (!append_element(context, text, {json_name(argv[i]), {":"}, json_value(argv[i + 1])}, i == 0 ? "" : ",")) {
        return;
      }
    }
    text += '}';
    json_result(context, text);
  });
}

// json_set, json_insert and json_replace write the edited JSON with each new value as json_array does:
// 63 values of 4 MB took 1.7 GB before the late check. The agent's versions refuse an edit whose text
// could pass the bound (the JSON, each new value as it is written, and the keys that each path may add),
// then let SQLite's own edit it; a value that is JSON is given as JSON.
constexpr const char* kJsonEdits[] = {"json_set", "json_insert", "json_replace"};

template <std::size_t Which>
void json_edit(sqlite3_context* context, int argc, sqlite3_value** argv) {
  guarded(context, [&] {
    if (argc >= 1) {
      std::uint64_t most = value_text(argv[0]).size();
      for (int i = 1; i + 1 < argc; i += 2) {
        most += 4 * std::uint64_t{value_text(argv[i]).size()} + 8 + json_value(argv[i + 1]).size();
      }
      if (most >
          static_cast<std::uint64_t>(sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LENGTH, -1))) {
        return sqlite3_result_error_toobig(context);
      }
    }
    std::string sql = fmt::format("SELECT {}(", kJsonEdits[Which]);
    for (int i = 1; i <= argc; ++i) {
      const bool json = i > 1 && i % 2 == 1 && sqlite3_value_subtype(argv[i - 1]) == kJsonSubtype;
      sql += fmt::format("{}{}?{}{}", i == 1 ? "" : ", ", json ? "json(" : "", i, json ? ")" : "");
    }
    sql += ")";
    call_own(context, sql, argc, argv);
  });
}

// The text an aggregate builds, from its opening bracket on, kept in SQLite's aggregate context; its
// final call frees it (SQLite makes that call also for a statement that fails or is stopped).
SqlText* group_text(sqlite3_context* context, bool create) {
  auto** text = static_cast<SqlText**>(sqlite3_aggregate_context(context, create ? sizeof(SqlText*) : 0));
  return text != nullptr ? *text : nullptr;
}

template <char Open>
void group_step(sqlite3_context* context, std::initializer_list<JsonPiece> pieces) {
  guarded(context, [&] {
    auto** slot = static_cast<SqlText**>(sqlite3_aggregate_context(context, sizeof(SqlText*)));
    if (slot == nullptr) return sqlite3_result_error_nomem(context);
    if (*slot == nullptr) *slot = new SqlText(1, Open);
    SqlText& text = **slot;
    if (!append_element(context, text, pieces, text.size() > 1 ? "," : "")) text = SqlText(1, Open);
  });
}

void group_array_step(sqlite3_context* context, int, sqlite3_value** argv) {
  group_step<'['>(context, {json_value(argv[0])});
}

void group_object_step(sqlite3_context* context, int, sqlite3_value** argv) {
  group_step<'{'>(context, {json_name(argv[0]), {":"}, json_value(argv[1])});
}

// The window's current value, or the aggregate's answer (`last`, which frees the text).
template <char Open, char Close>
void group_value(sqlite3_context* context, bool last) {
  guarded(context, [&] {
    SqlText* text = group_text(context, false);
    if (text == nullptr) return json_result(context, std::string_view{std::array{Open, Close}.data(), 2});
    text->push_back(Close);
    json_result(context, *text);
    text->pop_back();
  });
  if (auto** slot = static_cast<SqlText**>(sqlite3_aggregate_context(context, 0)); last && slot != nullptr) {
    delete *slot;
    *slot = nullptr;
  }
}

// Takes the first element out of a window's text: through the first comma outside strings and brackets.
void group_inverse(sqlite3_context* context, int, sqlite3_value**) {
  SqlText* text = group_text(context, false);
  if (text == nullptr) return;
  bool in_string = false;
  int depth = 0;
  std::size_t i = 1;
  for (; i < text->size() && ((*text)[i] != ',' || in_string || depth != 0); ++i) {
    const char c = (*text)[i];
    if (c == '"') {
      in_string = !in_string;
    } else if (c == '\\') {
      ++i;
    } else if (!in_string) {
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
    }
  }
  text->erase(1, i < text->size() ? i : text->size());
}

// An open connection with its guards; the guard outlives the handle whose callbacks point at it, and the
// call stays the one of its thread until both are gone.
struct Connection {
  OnThisThread on_this_thread;
  std::unique_ptr<Guard> guard;
  SqlitePtr db;
  [[nodiscard]] sqlite3* get() const { return db.get(); }
};

// A failure of SQLite; a value past its bound says what the bound is.
Outcome sqlite(sqlite3* db, int rc) {
  std::string text = message(db, rc);
  if ((rc & 0xff) == SQLITE_TOOBIG && text == sqlite3_errstr(SQLITE_TOOBIG)) {
    text += fmt::format(" (a text or blob here holds at most {} bytes)", kMaxValueBytes);
  }
  return db_error(std::move(text));
}

// A failure of the agent's SQL, with the reason for the bounds it met.
Outcome sqlite(const Connection& connection, int rc) {
  if ((rc & 0xff) == SQLITE_AUTH && !connection.guard->refused.empty()) return db_error(connection.guard->refused);
  Outcome outcome = sqlite(connection.get(), rc);
  const Guard& guard = *connection.guard;
  if ((rc & 0xff) == SQLITE_NOMEM && guard.refusal == Refusal::memory) {
    outcome.text +=
        fmt::format(" (the agents' SQLite calls may hold {} MB of memory in all here)", kMaxMemoryBytes >> 20);
  } else if ((rc & 0xff) == SQLITE_FULL && guard.refusal == Refusal::temp) {
    outcome.text +=
        fmt::format(" (the temporary files of one call, for sorts and temporary tables, may hold {} MB here)",
                    guard.max_temp_bytes >> 20);
  } else if ((rc & 0xff) == SQLITE_FULL && guard.refusal == Refusal::disk) {
    outcome.text +=
        fmt::format(" (the agents' databases on this disk may grow by {} MB in all here: delete rows to make room)",
                    guard.disk_room >> 20);
  } else if ((rc & 0xff) == SQLITE_FULL) {
    outcome.text += fmt::format(" (the agent's database may grow to {} MB here: delete rows to make room)",
                                guard.max_file_bytes >> 20);
  }
  return outcome;
}

// mkdir -p, each folder made the person's alone; the error number of the first folder that could not be made.
std::optional<int> make_folders(const fs::path& folder) {
  if (auto made = files::create_private_folders(folder); !made) return made.error().value();
  return std::nullopt;
}

// An integer that one pragma answers, or nothing.
std::optional<std::int64_t> pragma_value(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  StmtPtr statement{nullptr};
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return std::nullopt;
  statement.reset(raw);
  if (sqlite3_step(raw) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(raw, 0);
}

// The size the file may grow to: its size when first used while the program runs and the room of its
// disk then, within the limit, so that the database answers that it is full before the disk is (the
// person's other files share it), however many calls it takes; never less than the file's size.
std::uint64_t file_bound(const fs::path& file, const Guard& guard, const Limits& limits) {
  std::uint64_t bound = limits.max_file_bytes;
  if (guard.first_size) bound = std::min(bound, *guard.first_size + guard.disk_room);
  std::error_code error;
  const std::uint64_t size = fs::file_size(file, error);
  return std::max(bound, error ? 0 : size);
}

// Sets the page limit for the statement about to run: the bound, and a little more for one that deletes.
std::optional<Outcome> limit_pages(const Connection& connection) {
  Guard& guard = *connection.guard;
  const std::uint64_t bytes =
      guard.max_file_bytes + (guard.deleting ? delete_headroom(guard.max_file_bytes) : std::uint64_t{0});
  const auto pages = std::max<std::int64_t>(static_cast<std::int64_t>(bytes / guard.file_page_bytes), 1);
  guard.refusal = Refusal::none;
  if (pages == guard.page_limit) return std::nullopt;
  guard.own_pragma = true;
  const int set = sqlite3_exec(connection.get(), fmt::format("PRAGMA max_page_count = {}", pages).c_str(), nullptr,
                               nullptr, nullptr);
  guard.own_pragma = false;
  if (set != SQLITE_OK) return sqlite(connection.get(), set);
  guard.page_limit = pages;
  return std::nullopt;
}

// Prepares one statement of the agent's SQL, noting whether it deletes.
int prepare(const Connection& connection, const char* sql, int bytes, sqlite3_stmt** statement, const char** tail) {
  connection.guard->deleting = false;
  return sqlite3_prepare_v2(connection.get(), sql, bytes, statement, tail);
}

std::expected<Connection, Outcome> connect(const fs::path& file, const Limits& limits, const process::Stop* stop) {
  const fs::path folder = file.parent_path();
  if (!folder.empty()) {
    if (auto code = make_folders(folder)) {
      return std::unexpected(
          other_error(fmt::format("[Errno {}] {}: '{}'", *code, std::strerror(*code), folder.string())));
    }
  }

  if (!kMemoryCounted) {
    static std::once_flag logged;
    std::call_once(logged, [] { log::event(log::Level::warn, kModule, "memory_not_counted", {}); });
  }
  sqlite3_vfs* vfs = agent_vfs();
  if (vfs == nullptr) return std::unexpected(db_error("the files of the agent's database could not be bounded"));
  db::make_private(file);
  auto guard = std::make_unique<Guard>();
  guard->deadline = Clock::now() + limits.time;
  guard->stop = stop;
  guard->max_temp_bytes = limits.max_temp_bytes;
  OnThisThread on_this_thread(guard.get());
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, vfs->zName);
  Connection connection{std::move(on_this_thread), std::move(guard), SqlitePtr{raw}};
  if (rc != SQLITE_OK) {
    std::string text = message(raw, rc);
    const std::string suffix = ": " + file.string();
    if (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
    return std::unexpected(db_error(std::move(text)));
  }
  // What the agent's SQL may not switch on or rely on: tokenizers given by address, writes to the schema
  // and other defensive-mode refusals, and functions with side effects called from the file's own schema
  // (views, triggers), which another program may have written.
  for (const auto& [option, value] :
       {std::pair{SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0}, std::pair{SQLITE_DBCONFIG_DEFENSIVE, 1},
        std::pair{SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0}}) {
    if (const int set = sqlite3_db_config(raw, option, value, nullptr); set != SQLITE_OK) {
      return std::unexpected(sqlite(raw, set));
    }
  }
  Guard* callbacks = connection.guard.get();
  sqlite3_busy_handler(raw, &busy_wait, callbacks);
  for (const char* name : {"printf", "format"}) {
    if (const int set = sqlite3_create_function_v2(raw, name, -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                                   callbacks, &checked_printf, nullptr, nullptr, nullptr);
        set != SQLITE_OK) {
      return std::unexpected(sqlite(raw, set));
    }
  }
  constexpr int kJsonFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS | SQLITE_SUBTYPE;
  for (const auto& [name, arguments, function] :
       {std::tuple{"json_array", -1, &json_array}, std::tuple{"json_object", -1, &json_object}}) {
    if (const int set =
            sqlite3_create_function_v2(raw, name, arguments, kJsonFlags, nullptr, function, nullptr, nullptr, nullptr);
        set != SQLITE_OK) {
      return std::unexpected(sqlite(raw, set));
    }
  }
  for (const auto& [name, function] : {std::pair{kJsonEdits[0], &json_edit<0>}, std::pair{kJsonEdits[1], &json_edit<1>},
                                       std::pair{kJsonEdits[2], &json_edit<2>}}) {
    if (const int set =
            sqlite3_create_function_v2(raw, name, -1, kJsonFlags, callbacks, function, nullptr, nullptr, nullptr);
        set != SQLITE_OK) {
      return std::unexpected(sqlite(raw, set));
    }
  }
  for (const auto& [name, arguments, step, value, finish] :
       {std::tuple{"json_group_array", 1, &group_array_step,
                   +[](sqlite3_context* c) { group_value<'[', ']'>(c, false); },
                   +[](sqlite3_context* c) { group_value<'[', ']'>(c, true); }},
        std::tuple{"json_group_object", 2, &group_object_step,
                   +[](sqlite3_context* c) { group_value<'{', '}'>(c, false); },
                   +[](sqlite3_context* c) { group_value<'{', '}'>(c, true); }}}) {
    if (const int set = sqlite3_create_window_function(raw, name, arguments, kJsonFlags, nullptr, step, finish, value,
                                                       &group_inverse, nullptr);
        set != SQLITE_OK) {
      return std::unexpected(sqlite(raw, set));
    }
  }
  if (const int fk = sqlite3_exec(raw, "PRAGMA foreign_keys = OFF", nullptr, nullptr, nullptr); fk != SQLITE_OK) {
    return std::unexpected(sqlite(raw, fk));
  }
  // One value, and the columns of one row, are bounded; the SQL text keeps its own, larger limit.
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  sqlite3_limit(raw, SQLITE_LIMIT_COLUMN, kMaxColumns);
  // Sorts run on the calling thread, and the page cache has SQLite's default size, whatever another
  // program stored as the file's default.
  sqlite3_limit(raw, SQLITE_LIMIT_WORKER_THREADS, 0);
  if (const int set = sqlite3_exec(raw, "PRAGMA cache_size = -2000", nullptr, nullptr, nullptr); set != SQLITE_OK) {
    return std::unexpected(sqlite(raw, set));
  }
  // The file's size is bounded in pages, of the size the file has (the agent may not change it).
  const std::int64_t page = pragma_value(raw, "PRAGMA page_size").value_or(4096);
  callbacks->page_bytes = std::max<std::int64_t>(page, 4096);
  callbacks->file_page_bytes = std::max<std::int64_t>(page, 1);
  callbacks->max_file_bytes = file_bound(file, *callbacks, limits);
  if (auto failed = limit_pages(connection)) return std::unexpected(std::move(*failed));
  if (sqlite3_set_authorizer(raw, &authorize, callbacks) != SQLITE_OK) {
    throw std::logic_error("the SQLite authorizer could not be installed");
  }
  sqlite3_progress_handler(raw, kProgressSteps, &past_deadline, callbacks);
  return connection;
}

// --- SQL text ---

bool sql_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The SQL after leading white space and comments ("--" to the end of the line, "/*" to "*/" or the end).
std::string_view after_comments(std::string_view sql) {
  for (;;) {
    while (!sql.empty() && sql_space(sql.front())) sql.remove_prefix(1);
    if (sql.starts_with("--")) {
      const auto end = sql.find('\n');
      sql = end == std::string_view::npos ? std::string_view() : sql.substr(end + 1);
    } else if (sql.starts_with("/*")) {
      const auto end = sql.find("*/", 2);
      sql = end == std::string_view::npos ? std::string_view() : sql.substr(end + 2);
    } else {
      return sql;
    }
  }
}

// --- Values ---

struct Blob {
  std::size_t length = 0;
};
using Datum = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

std::string json_str(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string blob_text(const Blob& blob) { return fmt::format("<blob, {} bytes>", blob.length); }

// A text cell as the answer shows it: its first 2000 characters, then how many were left out. Only what
// is shown is copied.
std::string shown_text(std::string_view text) {
  const std::size_t chars = text::char_count(text);
  if (chars <= kMaxCellChars) return std::string(text);
  std::string cut(text::first_chars(text, kMaxCellChars));
  cut += fmt::format("… [{} more characters]", chars - kMaxCellChars);
  return cut;
}

Datum shown(Datum cell) {
  if (auto* blob = std::get_if<Blob>(&cell)) return blob_text(*blob);
  return cell;
}

// Result rows are written as JSON text by hand, not through Json, because a float cell may be NaN or an
// infinity: JSON has no spelling for those (Json would write null), and the answer shows them as the bare
// words NaN, Infinity and -Infinity.
std::string cell_json(const Datum& cell) {
  struct Writer {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(std::int64_t value) const { return std::to_string(value); }
    std::string operator()(double value) const {
      if (std::isnan(value)) return "NaN";
      if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
      return Json(value).dump();
    }
    std::string operator()(const std::string& value) const { return json_str(value); }
    std::string operator()(const Blob& blob) const { return json_str(blob_text(blob)); }
  };
  return std::visit(Writer{}, cell);
}

template <typename Items, typename Write>
std::string list(const Items& items, Write write) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    out += write(item);
  }
  out += ']';
  return out;
}

// One row's cells; with `cut`, text cells as they are shown (see `shown_text`), else whole.
std::expected<std::vector<Datum>, Outcome> read_row(sqlite3_stmt* row, const std::vector<std::string>& columns,
                                                    bool cut) {
  std::vector<Datum> cells;
  cells.reserve(columns.size());
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
    switch (sqlite3_column_type(row, i)) {
      case SQLITE_NULL:
        cells.emplace_back(nullptr);
        break;
      case SQLITE_INTEGER:
        cells.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(row, i)));
        break;
      case SQLITE_FLOAT:
        cells.emplace_back(sqlite3_column_double(row, i));
        break;
      case SQLITE_BLOB:
        cells.emplace_back(Blob{static_cast<std::size_t>(sqlite3_column_bytes(row, i))});
        break;
      default: {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, i));
        const std::string_view value(bytes != nullptr ? bytes : "",
                                     static_cast<std::size_t>(sqlite3_column_bytes(row, i)));
        if (!text::valid_utf8(value)) {
          return std::unexpected(db_error(
              fmt::format("Could not decode to UTF-8 column '{}' with text '{}'", columns[static_cast<std::size_t>(i)],
                          text::to_valid_utf8(std::string(value.substr(0, kQuotedBytes))))));
        }
        cells.emplace_back(cut ? shown_text(value) : std::string(value));
      }
    }
  }
  return cells;
}

// --- Parameters ---

std::optional<Outcome> bind_one(sqlite3* db, sqlite3_stmt* statement, int index, const Json& value) {
  int rc = SQLITE_OK;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    rc = sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (value.is_null()) {
    rc = sqlite3_bind_null(statement, index);
  } else if (value.is_boolean()) {
    rc = sqlite3_bind_int64(statement, index, value.get<bool>() ? 1 : 0);
  } else if (value.is_number_integer() && !value.is_number_unsigned()) {
    rc = sqlite3_bind_int64(statement, index, value.get<std::int64_t>());
  } else if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return other_error("Python int too large to convert to SQLite INTEGER");
    }
    rc = sqlite3_bind_int64(statement, index, static_cast<std::int64_t>(number));
  } else if (value.is_number_float()) {
    rc = sqlite3_bind_double(statement, index, value.get<double>());
  } else if (value.is_array()) {
    return db_error(fmt::format("Error binding parameter {}: type 'list' is not supported", index));
  } else {
    return db_error(fmt::format("Error binding parameter {}: type 'dict' is not supported", index));
  }
  if (rc != SQLITE_OK) return sqlite(db, rc);
  return std::nullopt;
}

std::optional<Outcome> bind(sqlite3* db, sqlite3_stmt* statement, const Json& params) {
  const int wanted = sqlite3_bind_parameter_count(statement);
  if (params.is_object()) {
    for (int i = 1; i <= wanted; ++i) {
      const char* name = sqlite3_bind_parameter_name(statement, i);
      if (name == nullptr) {
        return db_error(
            fmt::format("Binding {} has no name, but you supplied a dictionary (which has only names).", i));
      }
      const std::string key(name + 1);
      const Json* value = json::find(params, key);
      if (value == nullptr) {
        return db_error(fmt::format("You did not supply a value for binding parameter :{}.", key));
      }
      if (auto failed = bind_one(db, statement, i, *value)) return failed;
    }
    return std::nullopt;
  }
  const std::size_t given = params.is_array() ? params.size() : 0;
  if (given != static_cast<std::size_t>(wanted)) {
    return db_error(
        fmt::format("Incorrect number of bindings supplied. The current statement uses {}, and there are {} supplied.",
                    wanted, given));
  }
  for (int i = 1; i <= wanted; ++i) {
    if (auto failed = bind_one(db, statement, i, params[static_cast<std::size_t>(i - 1)])) return failed;
  }
  return std::nullopt;
}

std::vector<std::string> column_names(sqlite3_stmt* statement) {
  std::vector<std::string> names;
  const int count = sqlite3_column_count(statement);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(statement, i);
    names.emplace_back(name != nullptr ? name : "");
  }
  return names;
}

// --- Settings ---

std::optional<std::string> database_name(const Json& config) {
  const Json* value = json::find(config, "sqlite_database");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& name = value->get_ref<const std::string&>();
  if (!valid_name(name)) return std::nullopt;
  return name;
}

bool is_white_space_wide(char32_t c) { return text::is_white_space(c) || (c >= 0x1C && c <= 0x1F); }

}  // namespace

// --- Name, folder, file ---

std::string_view py_strip(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (!is_white_space_wide(text::next_scalar(s, i))) {
      begin = std::min(begin, at);
      end = i;
    }
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  auto letter_or_digit = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!letter_or_digit(name.front())) return false;
  for (const char c : name) {
    if (!letter_or_digit(c) && c != ' ' && c != '_' && c != '-') return false;
  }
  return py_strip(name) == name;
}

std::optional<std::string> check_name(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) return std::string("'sqlite_database' must be a database name.");
  const std::string_view stripped = py_strip(value->get_ref<const std::string&>());
  if (stripped.empty() || valid_name(stripped)) return std::nullopt;
  return std::string(
      "A database name is up to 63 letters, digits, spaces, '_' or '-', starting with a letter or digit.");
}

void strip_name(Json& config) {
  if (!config.is_object()) return;
  auto it = config.find("sqlite_database");
  if (it == config.end() || !it->is_string()) return;
  *it = std::string(py_strip(it->get_ref<const std::string&>()));
}

fs::path databases_dir_with(const paths::Lookup& lookup) {
  if (auto value = lookup("QUORVIA_DATABASES_DIR"); value && !value->empty()) {
    fs::path kept;
    for (const auto& part : fs::path(*value)) {
      if (part == ".") continue;
      kept /= part;
    }
    return kept;
  }
  return paths::home_with(lookup) / "Quorvia" / "databases";
}

fs::path databases_dir() { return databases_dir_with(&paths::process_env); }

std::optional<fs::path> database_path(std::string_view name) {
  if (!valid_name(name)) return std::nullopt;
  return databases_dir() / (std::string(name) + ".sqlite");
}

// --- Tools ---

const std::vector<tools::ToolDef>& catalog() {
  static const std::vector<tools::ToolDef> kCatalog = tools::embedded_catalog("sqlite_tools.json");
  return kCatalog;
}

const tools::ToolDef* find(std::string_view name) { return tools::find_in(catalog(), name); }

std::vector<tools::ToolDef> tools_for(const Json& config) {
  if (!database_name(config)) return {};
  return catalog();
}

bool is_dml(std::string_view sql) {
  const std::string head = text::ascii_lower(after_comments(sql).substr(0, 7));
  return head.starts_with("insert") || head.starts_with("update") || head.starts_with("delete") ||
         head.starts_with("replace");
}

std::string capped(std::string text) { return tools::truncate(std::move(text)); }

Outcome query(const fs::path& file, std::string_view sql, const Json& params, const Limits& limits,
              const process::Stop* stop) {
  auto connection = connect(file, limits, stop);
  if (!connection) return std::move(connection.error());
  sqlite3* db = connection->get();
  if (sql.size() > limits.max_sql_bytes) return db_error("query string is too large");
  if (sql.find('\0') != std::string_view::npos) return db_error("the query contains a null character");

  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = prepare(*connection, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  StmtPtr statement{raw};
  if (rc != SQLITE_OK) return sqlite(*connection, rc);
  if (!statement) {
    if (params.is_array() && !params.empty()) {
      return db_error(
          fmt::format("Incorrect number of bindings supplied. The current statement uses 0, and there are {} supplied.",
                      params.size()));
    }
    return answer(R"({"changes":-1,"last_row_id":null})");
  }
  const auto used = static_cast<std::size_t>(tail - sql.data());
  if (!after_comments(sql.substr(used)).empty()) return db_error("You can only execute one statement at a time.");
  if (auto failed = bind(db, statement.get(), params)) return std::move(*failed);
  if (auto failed = limit_pages(*connection)) return std::move(*failed);

  const std::vector<std::string> columns = column_names(statement.get());
  if (columns.empty()) {
    const int step = sqlite3_step(statement.get());
    if (step != SQLITE_DONE && step != SQLITE_ROW) return sqlite(*connection, step);
    const long long changes = is_dml(sql) ? static_cast<long long>(sqlite3_changes64(db)) : -1;
    return answer(fmt::format(R"({{"changes":{},"last_row_id":{}}})", changes,
                              static_cast<long long>(sqlite3_last_insert_rowid(db))));
  }

  std::vector<std::string> rows;
  bool truncated = false;
  for (;;) {
    const int step = sqlite3_step(statement.get());
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) return sqlite(*connection, step);
    auto cells = read_row(statement.get(), columns, true);
    if (!cells) return std::move(cells.error());
    if (rows.size() == kMaxRows) {
      truncated = true;
      break;
    }
    rows.push_back(list(*cells, [](const Datum& cell) { return cell_json(shown(cell)); }));
  }
  return answer(fmt::format(R"({{"columns":{},"rows":{},"truncated":{}}})", list(columns, json_str),
                            list(rows, [](const std::string& row) { return row; }), truncated));
}

Outcome schema(std::string_view name, const fs::path& file, const Limits& limits, const process::Stop* stop) {
  auto connection = connect(file, limits, stop);
  if (!connection) return std::move(connection.error());
  sqlite3* db = connection->get();
  static constexpr std::string_view kSql =
      "SELECT type, name, sql FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name";
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, kSql.data(), static_cast<int>(kSql.size()), &raw, nullptr);
  StmtPtr statement{raw};
  if (rc != SQLITE_OK) return sqlite(*connection, rc);
  const std::vector<std::string> columns = column_names(statement.get());
  std::vector<std::string> objects;
  for (;;) {
    const int step = sqlite3_step(statement.get());
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) return sqlite(*connection, step);
    auto cells = read_row(statement.get(), columns, false);
    if (!cells) return std::move(cells.error());
    objects.push_back(fmt::format(R"({{"type":{},"name":{},"sql":{}}})", cell_json((*cells)[0]), cell_json((*cells)[1]),
                                  cell_json((*cells)[2])));
  }
  return answer(fmt::format(R"({{"database":{},"file":{},"objects":{}}})", json_str(name),
                            json_str(text::to_valid_utf8(file.string())),
                            list(objects, [](const std::string& object) { return object; })));
}

Outcome script(const fs::path& file, std::string_view sql, const Limits& limits, const process::Stop* stop) {
  auto connection = connect(file, limits, stop);
  if (!connection) return std::move(connection.error());
  sqlite3* db = connection->get();
  if (sql.find('\0') != std::string_view::npos) return other_error("embedded null character");
  if (sql.size() > limits.max_sql_bytes) return db_error("query string is too large");

  const char* at = sql.data();
  const char* const end = sql.data() + sql.size();
  while (at < end) {
    // Statements too short for the progress handler still meet the deadline and the stop between them.
    if (past_deadline(connection->guard.get()) != 0) return db_error("interrupted");
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = prepare(*connection, at, static_cast<int>(end - at), &raw, &tail);
    StmtPtr statement{raw};
    if (rc != SQLITE_OK) return sqlite(*connection, rc);
    if (tail == nullptr || tail <= at) break;
    at = tail;
    if (!statement) continue;  // only white space or comments
    if (auto failed = limit_pages(*connection)) return std::move(*failed);
    int step = SQLITE_ROW;
    while (step == SQLITE_ROW) step = sqlite3_step(statement.get());
    if (step != SQLITE_DONE) return sqlite(*connection, step);
  }
  return answer(
      fmt::format(R"({{"ok":true,"total_changes":{}}})", static_cast<long long>(sqlite3_total_changes64(db))));
}

tools::ToolOutput call(std::string_view tool, const Json& arguments, const Json& config, const Limits& limits,
                       const process::Stop* stop) {
  auto failed = [](std::string text) { return tools::ToolOutput{std::move(text), {}, true}; };
  const tools::ToolDef* def = find(tool);
  if (def == nullptr) return failed(fmt::format("Unknown tool '{}'.", tool));
  auto prepared = tools::prepare_args(*def, arguments);
  if (!prepared) return failed(std::move(prepared.error()));

  const Json* sql = json::find(*prepared, "sql");
  if (def->name != "sqlite_schema" && (sql == nullptr || !sql->is_string())) {
    return failed(fmt::format("Error calling tool '{}': 'sql' must be a string.", tool));
  }
  static const Json kNull = nullptr;
  const Json* params = json::find(*prepared, "params");
  if (params == nullptr) params = &kNull;
  if (!params->is_array() && !params->is_object() && !params->is_null()) {
    return failed(fmt::format("Error calling tool '{}': 'params' must be a list, an object or null.", tool));
  }
  const auto name = database_name(config);
  const auto file = name ? database_path(*name) : std::nullopt;
  if (!file) return failed("This agent has no local database now. Add one in Quorvia's settings, on Tools.");

  Outcome outcome;
  if (def->name == "sqlite_query") {
    outcome = query(*file, sql->get_ref<const std::string&>(), *params, limits, stop);
  } else if (def->name == "sqlite_schema") {
    outcome = schema(*name, *file, limits, stop);
  } else {
    outcome = script(*file, sql->get_ref<const std::string&>(), limits, stop);
  }
  // A stopped call failed because of the stop (an interrupted statement, a lock no longer waited for).
  if (outcome.kind != Kind::answer && stop != nullptr && stop->requested())
    return failed("SQLite: the call was stopped");

  switch (outcome.kind) {
    case Kind::answer:
      return tools::ToolOutput{capped(std::move(outcome.text)), {}, false};
    case Kind::other:
      return failed(capped(fmt::format("Error calling tool '{}': {}", tool, outcome.text)));
    case Kind::database:
      break;
  }
  std::string shown_text = std::move(outcome.text);
  if (shown_text == "interrupted") {
    shown_text =
        fmt::format("stopped after {} seconds", std::chrono::duration_cast<std::chrono::seconds>(limits.time).count());
  } else if (shown_text.find("not authorized") != std::string::npos ||
             shown_text.find("authorization denied") != std::string::npos) {
    shown_text += " (only this database can be used: no ATTACH, VACUUM INTO or extensions)";
  }
  return failed(capped("SQLite: " + shown_text));
}

}  // namespace quorvia::sqlite_tools
