// Time and peak memory of opening and shutting down the backend on a fresh data folder, and how many times
// the database files are synced on the way (SQLite's syncs, counted by a VFS that wraps the default one).
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "backend/app/app.hpp"
#include "backend/common/runtime.hpp"

namespace {

// Raised by counting_sync and set to zero by main before each round. Atomic, so syncs from
// different threads are not lost.
std::atomic<int> syncs{0};
// Set once by install_counting_vfs. counting_open uses it unchecked, so it must be set before a
// database is opened through the wrapper.
sqlite3_vfs* base_vfs = nullptr;
sqlite3_vfs counting_vfs{};

// A file of the counting VFS: the base VFS's file, with the base methods copied and xSync counted. The
// base file object follows this header in the same allocation.
struct CountingFile {
  // Must stay the first member: SQLite sees only a sqlite3_file, and the casts in both directions
  // rely on the two addresses being equal.
  sqlite3_file header;
  const sqlite3_io_methods* base_methods;
  // A table per file, as the base VFS may pick different methods for different files. SQLite keeps
  // a pointer to it for as long as the file is open.
  sqlite3_io_methods methods;
};

sqlite3_file* base_file(sqlite3_file* file) {
  // The offset must match the size asked for in install_counting_vfs, where the base file's bytes
  // come after sizeof(CountingFile).
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(CountingFile));
}

int counting_sync(sqlite3_file* file, int flags) {
  // Counted before the call, so a sync that fails counts too.
  ++syncs;
  auto* self = reinterpret_cast<CountingFile*>(file);
  return self->base_methods->xSync(base_file(file), flags);
}

int counting_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* self = reinterpret_cast<CountingFile*>(file);
  // SQLite calls xClose after a failed open only when pMethods is set, so it starts as null.
  self->header.pMethods = nullptr;
  const int rc = base_vfs->xOpen(base_vfs, name, base_file(file), flags, out_flags);
  const sqlite3_io_methods* base = base_file(file)->pMethods;
  // The base file has nothing to close here, and the wrapper's null says the same. If the base
  // open fails but sets its methods, the code goes on, so that SQLite's xClose still reaches the
  // base file.
  if (base == nullptr) return rc;
  self->base_methods = base;
  // The copy also carries iVersion, so SQLite asks the wrapper for no newer methods than the base
  // offers.
  self->methods = *base;
  self->methods.xSync = counting_sync;
  // Every other method is handed the base file.
#define QV_FORWARD(name, ...)                                                             \
  self->methods.name = [](sqlite3_file* f, auto... args) {                                \
    return reinterpret_cast<CountingFile*>(f)->base_methods->name(base_file(f), args...); \
  };
  // A copied pointer alone would receive the wrapper and read it as the base's own structure, so
  // each method is replaced. The lambdas capture nothing, which lets them become plain C function
  // pointers; they find the base through the file they are given.
  QV_FORWARD(xClose)
  QV_FORWARD(xRead)
  QV_FORWARD(xWrite)
  QV_FORWARD(xTruncate)
  QV_FORWARD(xFileSize)
  QV_FORWARD(xLock)
  QV_FORWARD(xUnlock)
  QV_FORWARD(xCheckReservedLock)
  QV_FORWARD(xFileControl)
  QV_FORWARD(xSectorSize)
  QV_FORWARD(xDeviceCharacteristics)
#undef QV_FORWARD
  // Shared memory and memory mapping stay the base file's own, reached through the wrapper as well.
  if (base->iVersion >= 2) {
    // These fields belong to version 2 of the method table, so they are used only after the
    // version test; an older table need not contain them.
    self->methods.xShmMap = [](sqlite3_file* f, int a, int b, int c, void volatile** d) {
      return reinterpret_cast<CountingFile*>(f)->base_methods->xShmMap(base_file(f), a, b, c, d);
    };
    self->methods.xShmLock = [](sqlite3_file* f, int a, int b, int c) {
      return reinterpret_cast<CountingFile*>(f)->base_methods->xShmLock(base_file(f), a, b, c);
    };
    self->methods.xShmBarrier = [](sqlite3_file* f) {
      reinterpret_cast<CountingFile*>(f)->base_methods->xShmBarrier(base_file(f));
    };
    self->methods.xShmUnmap = [](sqlite3_file* f, int a) {
      return reinterpret_cast<CountingFile*>(f)->base_methods->xShmUnmap(base_file(f), a);
    };
  }
  if (base->iVersion >= 3) {
    self->methods.xFetch = [](sqlite3_file* f, sqlite3_int64 a, int b, void** c) {
      return reinterpret_cast<CountingFile*>(f)->base_methods->xFetch(base_file(f), a, b, c);
    };
    self->methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 a, void* b) {
      return reinterpret_cast<CountingFile*>(f)->base_methods->xUnfetch(base_file(f), a, b);
    };
  }
  // Set last, when the table is complete. From here on SQLite calls through the wrapper.
  self->header.pMethods = &self->methods;
  return rc;
}

void install_counting_vfs() {
  base_vfs = sqlite3_vfs_find(nullptr);
  counting_vfs = *base_vfs;
  counting_vfs.zName = "counting";
  // SQLite allocates this many bytes per file. With a wrapper of 200 bytes and a base file of 120
  // it would be 320, the base file starting at offset 200.
  counting_vfs.szOsFile = static_cast<int>(sizeof(CountingFile)) + base_vfs->szOsFile;
  counting_vfs.xOpen = counting_open;
  // counting_open ignores its VFS argument and passes base_vfs on, so the base open still finds
  // its own pAppData.
  counting_vfs.pAppData = nullptr;
  // As the default, it serves every later open that names no VFS. SQLite keeps the pointer, which
  // is why counting_vfs is a global.
  sqlite3_vfs_register(&counting_vfs, /*makeDflt=*/1);
}

}  // namespace

int main() {
  using namespace quorvia;
  using Clock = std::chrono::steady_clock;
  constexpr int kRounds = 20;
  install_counting_vfs();
  std::vector<double> millis;
  std::vector<int> synced;
  // ru_maxrss is a high-water mark that does not fall, so the later reading is the peak over all
  // rounds together, not that of one round.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  for (int i = 0; i < kRounds; ++i) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quorvia-open-bench-" + std::to_string(std::random_device{}()) + "-" + std::to_string(i));
    Options options;
    options.data_dir = dir;
    options.start_background = false;
    // Cleared just before the clock starts, so time and count cover the same work.
    syncs = 0;
    const auto start = Clock::now();
    auto app = App::open(options);
    if (!app) {
      std::fprintf(stderr, "open failed: %s\n", app.error().message.c_str());
      return 1;
    }
    runtime::block_on((*app)->shutdown());
    app->reset();
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Read after reset, so syncs made while the app is being destroyed are included.
    synced.push_back(syncs.load());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // The lists are sorted separately, so the median time and the median count may come from
  // different rounds. With 20 rounds, index 10 is the upper of the two middle values.
  std::sort(millis.begin(), millis.end());
  std::sort(synced.begin(), synced.end());
  std::printf("open+shutdown on a fresh data folder, %d rounds: median %.2f ms, min %.2f ms, max %.2f ms\n", kRounds,
              millis[millis.size() / 2], millis.front(), millis.back());
  std::printf("database syncs (fdatasync) per open+shutdown: median %d, max %d\n", synced[synced.size() / 2],
              synced.back());
  std::printf("peak resident memory: %ld KiB (before the first open: %ld KiB)\n", after.ru_maxrss, before.ru_maxrss);
  runtime::shutdown_shared();
  return 0;
}
