#include "backend/app/app.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/credentials.hpp"
#include "backend/core/paths.hpp"
#include "backend/store/db.hpp"
#include "tests/peers/analytics_peer.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/fake_probe.hpp"
#include "tests/peers/provider_peers.hpp"
#include "tests/peers/signed_in_app.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia {
namespace {

Options quiet_options(const std::filesystem::path& data_dir) {
  Options options;
  options.data_dir = data_dir;
  options.start_background = false;
  return options;
}

std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(App, OpensAFreshDataFolderAndReopensWithoutChange) {
  testing::TempDir dir;
  const auto data = dir / "nested" / "data";
  {
    auto app = App::open(quiet_options(data));
    ASSERT_TRUE(app.has_value()) << app.error().message;
    struct stat info {};
    ASSERT_EQ(::stat(data.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    auto facts = (*app)->state()->db->with([](db::Conn& c) -> db::Result<std::pair<std::int64_t, std::string>> {
      auto version = c.scalar_int("PRAGMA user_version");
      auto mode = c.scalar_text("PRAGMA journal_mode");
      if (!version || !mode) return std::unexpected(db::DbError{1, "pragma"});
      return std::pair{version->value_or(-1), mode->value_or("")};
    });
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->first, 20);
    EXPECT_EQ(facts->second, "wal");
    runtime::block_on((*app)->shutdown());
  }
  const auto before = folder_names(data);
  log::Capture capture;
  auto again = App::open(quiet_options(data));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(capture.named("db_migration_starting").empty());
  for (const auto& name : folder_names(data)) EXPECT_FALSE(name.ends_with(".bak")) << name;
  EXPECT_EQ(folder_names(data).front(), before.front());
}

// The database holds the person's conversations, traces and task runs: its files are theirs alone, in a
// data folder they made readable by others as in one the program makes, and a file an earlier run left
// readable is narrowed at the next open.
TEST(App, TheDatabaseFilesAndTheProgramsFoldersAreThePersonsAlone) {
  const testing::ScopedUmask umask(022);
  testing::TempDir dir;
  const auto made_by_person = dir / "mine";
  ASSERT_EQ(::mkdir(made_by_person.c_str(), 0755), 0);
  const auto mode_of = [](const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  for (const auto& data : {made_by_person, dir / "theirs" / "data"}) {
    SCOPED_TRACE(data.string());
    for (int run = 0; run < 2; ++run) {
      auto app = testing::open_local_app(dir, quiet_options(data));
      ASSERT_TRUE(app);
      const Reply saved = runtime::block_on(
          app->request("PUT", "/api/v1/conversations/chat", R"({"messages":[{"role":"user","content":"hello"}]})"));
      ASSERT_EQ(saved.status, 200) << saved.body;
      for (const std::string suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(data / ("quorvia.db" + suffix)), 0600u);
      EXPECT_EQ(mode_of(data / "credentials.key"), 0600u);
      EXPECT_EQ(mode_of(data), data == made_by_person ? 0755u : 0700u);
      // An earlier version's files, as it left them for the next start.
      for (const std::string suffix : {"", "-wal", "-shm"}) ::chmod((data / ("quorvia.db" + suffix)).c_str(), 0644);
    }
  }
}

TEST(App, OpenFailsWhenTheDataFolderCannotBeMade) {
  testing::TempDir dir;
  const auto blocker = dir / "file";
  { std::ofstream(blocker) << "x"; }
  auto app = App::open(quiet_options(blocker / "data"));
  ASSERT_FALSE(app.has_value());
  EXPECT_FALSE(app.error().message.empty());
}

// A 40 MB ext4 file system of 1 KiB blocks on a loop device, mounted for the test's life; it needs root
// and loop devices. `error` says why there is none.
struct SmallBlockDisk {
  testing::TempDir dir;
  std::filesystem::path mount;
  std::string error;

  SmallBlockDisk() {
    if (::geteuid() != 0) {
      error = "mounting a file system of 1 KiB blocks needs root";
      return;
    }
    const auto image = (dir / "disk.img").string();
    const auto point = dir / "mnt";
    std::filesystem::create_directory(point);
    const std::string make = "truncate -s 40M '" + image + "' && mkfs.ext4 -q -F -b 1024 -m 0 '" + image +
                             "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + point.string() + "' 2>/dev/null";
    if (std::system(make.c_str()) != 0) {
      error = "no loop device could mount an ext4 image here";
      return;
    }
    mount = point;
  }
  ~SmallBlockDisk() {
    if (!mount.empty()) (void)std::system(("umount '" + mount.string() + "'").c_str());
  }

  // Fills the disk until at most `room` bytes are free.
  void fill_leaving(std::uint64_t room) const {
    const int fd = ::open((mount / "fill").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(1 << 20, '\0');
    for (;;) {
      struct statvfs info {};
      ASSERT_EQ(::statvfs(mount.c_str(), &info), 0);
      const std::uint64_t free = std::uint64_t{info.f_bavail} * info.f_frsize;
      if (free <= room) break;
      const std::size_t size = free - room > chunk.size() ? chunk.size() : std::size_t{1024};
      if (::write(fd, chunk.data(), size) <= 0) break;
    }
    ::fsync(fd);
    ::close(fd);
  }
};

// Opens the database of `data` in a process of its own, as a start of the program does: "refused" when
// the open fails saying the disk is full, "opened", "failed" with another error, or the signal that ended it.
std::string start_in_a_process(const std::filesystem::path& data) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto db = db::Db::open(data / "quorvia.db");
    ::_exit(db ? 2 : db.error().disk_full() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "not started";
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  const int code = WEXITSTATUS(status);
  return code == 0 ? "refused" : code == 2 ? "opened" : "failed";
}

// Writes a topic into the database of `data` and closes it, or, when `cut`, leaves it open in a process
// that ends at once, as kill -9 would: its WAL and WAL index stay behind.
bool write_and_stop(const std::filesystem::path& data, bool cut) {
  const auto write = [&] {
    auto db = db::Db::open(data / "quorvia.db");
    return db && (*db)->with([](db::Conn& c) {
      return c.exec("INSERT INTO config_TOPICS (ID, NAME) VALUES ('t', 'Kept')").has_value();
    });
  };
  if (!cut) return write();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(write() ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A full disk of 1 KiB blocks, after a clean stop and after a cut one: each start says the disk is full,
// whatever little room is left. SQLite grows its WAL index by writing one byte per 4 KiB page, which may
// still fit, and maps it with holes that the disk has no blocks for: the first write into one ended the
// program with SIGBUS.
TEST(App, AFullDiskOfSmallBlocksIsNamedAtStartNotASignal) {
  SmallBlockDisk disk;
  if (!disk.error.empty()) GTEST_SKIP() << disk.error;
  // One stopped and one cut database for each room left, as each start leaves its own WAL index behind.
  std::vector<std::uint64_t> rooms;
  for (std::uint64_t room = 16 * 1024; room >= 6 * 1024; room -= 1024) rooms.push_back(room);
  const auto folder = [&](std::uint64_t room, bool cut) {
    return disk.mount / ((cut ? "cut-" : "stopped-") + std::to_string(room));
  };
  for (const auto room : rooms) {
    for (const bool cut : {false, true}) ASSERT_TRUE(write_and_stop(folder(room, cut), cut));
  }
  for (const auto room : rooms) {
    disk.fill_leaving(room);
    for (const bool cut : {false, true}) {
      SCOPED_TRACE(folder(room, cut).filename().string());
      EXPECT_EQ(start_in_a_process(folder(room, cut)), "refused");
      // What that start left takes no room from the next one.
      std::filesystem::remove(folder(room, cut) / "quorvia.db-shm");
    }
  }
  const auto data = folder(rooms.back(), false);
  auto app = App::open(quiet_options(data));
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().message, "the disk that holds the data folder " + data.string() +
                                     " is full: free some space on it and start Quorvia again");
}

// A data folder this user may only read is named as such at start.
TEST(App, AReadOnlyDataFolderIsNamedAtStart) {
  testing::TempDir dir;
  const auto data = dir / "data";
  ASSERT_TRUE(App::open(quiet_options(data)).has_value());
  bool mounted = false;
  if (::geteuid() == 0) {
    // Root writes through any mode: the folder is made read-only by a read-only mount over it instead.
    if (::mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, data.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      (void)::umount2(data.c_str(), MNT_DETACH);
      GTEST_SKIP() << "a read-only folder for root needs a bind mount, which this machine refuses";
    }
    mounted = true;
  } else {
    ASSERT_EQ(::chmod(data.c_str(), 0500), 0);
  }
  auto app = App::open(quiet_options(data));
  if (mounted) {
    (void)::umount2(data.c_str(), MNT_DETACH);
  } else {
    (void)::chmod(data.c_str(), 0700);
  }
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().message, "the data folder " + data.string() + " cannot be written: " +
                                     (mounted ? "Read-only file system" : "Permission denied"));
}

TEST(App, UsageListsTheGrantsOfTheToolFamilies) {
  testing::TempDir dir;
  auto app = App::open(quiet_options(dir / "data"));
  ASSERT_TRUE(app.has_value()) << app.error().message;
  const Json config = json::parse(R"({"browser_access": false, "skills": ["notes"],
    "postgres_databases": [{"name": "sales", "host": "db", "database": "d", "user": "u"}]})")
                          .value();
  std::vector<std::string> keys;
  for (const auto& grant : (*app)->state()->usage.tools_of(config)) keys.push_back(grant.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"postgres:sales", "skill:notes"}));
}

TEST(App, ExtensionRootFromTheEnvironment) {
  {
    testing::ScopedEnv env("QUORVIA_EXTENSIONS_DIR", std::nullopt);
    EXPECT_EQ(Options::defaults().extensions_root, paths::home() / "Quorvia" / "extension");
  }
  for (const char* value : {"/somewhere/ext", "relative", ""}) {
    SCOPED_TRACE(value);
    testing::ScopedEnv env("QUORVIA_EXTENSIONS_DIR", value);
    EXPECT_EQ(Options::defaults().extensions_root, std::filesystem::path(value));
  }
}

TEST(App, AnthropicAddressFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
    bool refused;
  };
  const std::string fallback = "https://api.anthropic.com/v1/messages";
  const Case kCases[] = {
      {std::nullopt, fallback, false},
      {"", "", false},
      {"https://proxy.example/v1/messages", "https://proxy.example/v1/messages", false},
      {"http://127.0.0.1:9000/v1/messages", "http://127.0.0.1:9000/v1/messages", false},
      {"http://user:secret@evil.example/v1/messages", fallback, true},
      {"ftp://x", fallback, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    testing::ScopedEnv env("QUORVIA_ANTHROPIC_URL", c.value);
    log::Capture capture;
    EXPECT_EQ(Options::defaults().anthropic_url, c.want);
    const auto refused = capture.named("anthropic_url_refused_insecure");
    EXPECT_EQ(refused.size(), c.refused ? 1u : 0u);
    for (const auto& e : refused) EXPECT_EQ(e.field("url").find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvia

namespace quorvia {
namespace {

TEST(App, KeyFileIsMadeOnceAndKeptAcrossOpens) {
  testing::TempDir dir;
  const auto data = dir / "data";
  std::string first;
  {
    auto app = App::open(quiet_options(data));
    ASSERT_TRUE(app.has_value()) << app.error().message;
    first = (*app)->state()->fernet.encrypt("secret");
  }
  // A trailing line break (an editor's) opens with the same key.
  {
    const auto key = testing::read_file(data / "credentials.key");
    std::ofstream(data / "credentials.key", std::ios::trunc) << "  " << key << "\n";
  }
  auto again = App::open(quiet_options(data));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  auto plain = (*again)->state()->fernet.decrypt(first);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "secret");
}

TEST(App, DamagedKeyFileDoesNotStopTheOpen) {
  testing::TempDir dir;
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  std::ofstream(data / "credentials.key") << "not a key";
  auto app = App::open(quiet_options(data));
  ASSERT_TRUE(app.has_value()) << app.error().message;
  EXPECT_EQ(testing::read_file(data / "credentials.key").size(), 44u);
}

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// 255,000 distinct keys in just under 2 MiB, the settings route's body limit.
std::string many_keys() {
  constexpr int kKeys = 255'000;
  std::string alphabet;
  for (char c = '0'; c <= 'z'; ++c) {
    if (c != '\\') alphabet += c;  // 74 characters that JSON writes as they are
  }
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) {
    if (i > 0) text += ',';
    text += '"';
    for (int n = i, k = 0; k < 3; ++k, n /= static_cast<int>(alphabet.size())) text += alphabet[n % alphabet.size()];
    text += "\":0";
  }
  return text + "}";
}

// Input that once crashed or stalled the backend, sent through the page's entry: each is answered, and
// the next request is answered too.
TEST(App, HostileInputIsAnsweredAndTheBackendKeepsAnswering) {
  testing::TempDir dir;
  auto app = testing::open_local_app(dir);
  ASSERT_TRUE(app);
  auto call = [&app](std::string method, std::string target, std::string body = "") {
    return runtime::block_on(app->request(std::move(method), std::move(target), std::move(body)));
  };
  testing::ProviderPeer peer;

  const std::string too_deep = "Failed to parse the request body as JSON: nested deeper than 256 levels";
  const std::string keys = many_keys();
  ASSERT_LT(keys.size(), 2u * 1024 * 1024);
  struct Case {
    std::string name, method, target, body;
    std::uint16_t status;
    std::string answer_start;
  };
  const std::vector<Case> cases = {
      {"50,000 levels", "PUT", "/api/v1/config/system-settings", nested(50'000), 400, too_deep},
      {"1,000,000 levels", "PUT", "/api/v1/config/system-settings", std::string(1'000'000, '['), 400, too_deep},
      {"deep member before another", "PUT", "/api/v1/config/system-settings",
       R"({"a":)" + nested(50'000) + R"(,"language":"fr"})", 400, too_deep},
      {"deep agent", "PUT", "/agent/agents/demo", R"({"config":{"x":)" + nested(50'000) + "}}", 400, too_deep},
      {"deep chat", "POST", "/api/v1/chat/demo", R"({"message":)" + nested(50'000) + "}", 400, too_deep},
      {"deep user", "PUT", "/api/v1/config/users/u1", R"({"user_role":)" + nested(50'000) + "}", 400, too_deep},
      {"overflowing number", "PUT", "/api/v1/config/system-settings", R"({"a":1e999})", 400,
       "Failed to parse the request body as JSON: [json.exception.out_of_range.406] number overflow parsing '1e999'"},
      {"255,000 keys", "PUT", "/api/v1/config/system-settings", keys, 200, "{"},
      {"deep provider answer", "POST", "/api/v1/config/ai-providers/local/test",
       json::dump(Json{{"base_url", peer.local_base()}}), 200, R"({"ok":false,"models":[],"error":)"},
  };
  // CPU time of the process, which a loaded machine stretches far less than the wall clock. Each request,
  // storing included, is held to a multiple of a plain read of the 255,000 keys in this same run: a
  // quadratic read of those keys took minutes.
  const auto cpu_seconds = [] { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; };
  const double read_started = cpu_seconds();
  ASSERT_TRUE(json::parse(keys).has_value());
  const double one_read = cpu_seconds() - read_started;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "deep provider answer") peer.push(testing::PeerAnswer{.body = std::string(1'000'000, '[')});
    const double start = cpu_seconds();
    const Reply reply = call(c.method, c.target, c.body);
    const double took = cpu_seconds() - start;
    EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
    EXPECT_TRUE(reply.body.starts_with(c.answer_start)) << reply.body.substr(0, 200);
    EXPECT_LT(took, 20 * one_read) << took << " s against a read of " << one_read << " s";
    EXPECT_EQ(call("GET", "/health").first, 200);
  }
}

TEST(App, AnotherPersonsSignInDropsTheCachedCloudItems) {
  testing::FakeCloud cloud;
  testing::SignedInApp desktop(cloud);
  auto& store = desktop.state()->cloud_store;
  auto task = [](std::string_view id) {
    return json::parse(R"({"kind":"task","item_id":")" + std::string(id) + R"(","name":"T","data":{}})").value();
  };
  (void)cloud.put_item_as("other-desktop", task("t1"));
  ASSERT_EQ(runtime::block_on(store.items("task")).size(), 1u);
  (void)cloud.put_item_as("other-desktop", task("t2"));
  desktop.sign_in("person-1");  // the same person again: the list stays
  EXPECT_EQ(runtime::block_on(store.items("task")).size(), 1u);
  desktop.sign_in("person-2");
  EXPECT_EQ(runtime::block_on(store.items("task")).size(), 2u);
}

TEST(App, TheDesktopIsAnnouncedToProbeHostsWhileItRuns) {
  testing::FakeCloud cloud;
  testing::SignedInApp desktop(cloud, "person-1", /*background=*/true);
  const std::filesystem::path pid_file = desktop.state()->probe_home / "desktop.pid";
  EXPECT_EQ(testing::read_file(pid_file), std::to_string(::getpid()));
  runtime::block_on(desktop.app().shutdown());
  EXPECT_FALSE(std::filesystem::exists(pid_file));
}

TEST(App, PairedBrowsersConnectAtOpenAndAreToldToStopAtExit) {
  testing::FakeCloud cloud;
  testing::FakeProbe chrome("desk-chrome");
  testing::TempDir dir;
  Options options = quiet_options(dir / "data");
  options.probe_home = dir / "probe";
  options.home = dir / "home";
  options.extensions_root = dir / "extensions";
  options.cloud_url = cloud.url();
  {
    auto first = App::open(options);
    ASSERT_TRUE(first.has_value());
    State& state = *(*first)->state();
    credentials::Store keys(*state.db, state.fernet);
    const auto key = keys.create("k", "remote_machine_key", testing::FakeProbe::pairing_key(), "d").value();
    ASSERT_TRUE(probe::save_machine(*state.db, {.name = "desk-chrome",
                                                .host = "127.0.0.1",
                                                .port = chrome.port(),
                                                .fingerprint = chrome.fingerprint(),
                                                .credential_id = key.id})
                    .has_value());
    runtime::block_on((*first)->shutdown());
  }

  options.start_background = true;
  auto app = App::open(options);
  ASSERT_TRUE(app.has_value());
  ASSERT_TRUE(chrome.wait_configures(1)) << "the stored machine's link started at open";
  const auto pid_file = options.probe_home / "desktop.pid";
  EXPECT_EQ(testing::read_file(pid_file), std::to_string(::getpid()));

  chrome.answer_ok(Json::object());
  runtime::block_on((*app)->shutdown());
  ASSERT_EQ(chrome.requests().size(), 1u);
  EXPECT_EQ(chrome.requests().front()["op"], "shutdown");
  EXPECT_FALSE(std::filesystem::exists(pid_file));
}

TEST(App, QuitGivesUpATelemetryPostAtTheFlushLimit) {
  using namespace std::chrono_literals;
  testing::AnalyticsPeer usage({.path = "/api/v1/usage/track", .require_token = false, .verbose_by_query = false});
  usage.http().push({.body = R"({"status":1})", .delay = 9s});
  testing::ScopedEnv url("QUORVIA_USAGE_URL", usage.endpoint());
  testing::TempDir dir;
  auto app = App::open(quiet_options(dir / "data"));
  ASSERT_TRUE(app.has_value()) << app.error().message;
  (*app)->state()->telemetry->start();
  ASSERT_TRUE((*app)->track_json("Opened", ""));
  ASSERT_TRUE(usage.http().wait_for_requests(1, 10s));

  const auto started = std::chrono::steady_clock::now();
  runtime::block_on((*app)->shutdown());
  const auto took = std::chrono::steady_clock::now() - started;
  // The post was dropped from this side rather than waited for (the flush limit is 2 s).
  EXPECT_TRUE(usage.http().wait_for_closed(1, 5s));
  EXPECT_LT(took, 8s);
}

}  // namespace
}  // namespace quorvia
