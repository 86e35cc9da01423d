// The Docker tools and routes against a real Docker Engine: a `dockerd` of the suite's own (its own socket,
// data, exec root and pid file in a temporary folder, vfs storage, no networking), an image imported from
// the static busybox, and three containers: one sleeping, one exited, one that wrote a long log. The tools
// run through chat turns with a scripted model, as a person's chat runs them; where the `docker` command is
// installed, the answers are compared with its own. Where no dockerd can run here, the suite says why and
// skips.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "backend/agents/agents.hpp"
#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/docker/docker_tools.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/provider_peers.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::docker_tools::real_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PeerAnswer;

constexpr std::string_view kModel = "claude-sonnet-5";
constexpr std::string_view kKey = "sk-ant-test";
constexpr std::string_view kImage = "quorvia-busybox:test";
constexpr auto kEngineLimit = 120s;  // only ends a hang

// What a command printed on its standard output, and whether it ran and exited with 0.
std::pair<std::string, bool> output_of(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {out, false};
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  return {out, pclose(pipe) == 0};
}

std::optional<fs::path> program(std::string_view name) {
  auto [path, found] = output_of(fmt::format("command -v {} 2>/dev/null", name));
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (!found || path.empty()) return std::nullopt;
  return fs::path(path);
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    out.emplace_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

// The shell command of the logging container: 800 lines of 12 KB (more than Docker's 8 MiB answer limit in
// all), then 200 lines of 1 KB; line n starts with "line {n:04}".
constexpr std::string_view kLogScript =
    "i=1; while [ $i -le 800 ]; do printf 'line %04d %012278d\\n' $i 0; i=$((i+1)); done; "
    "while [ $i -le 1000 ]; do printf 'line %04d %01014d\\n' $i 0; i=$((i+1)); done";

// A dockerd of the suite's own, with its image and containers; or the reason it cannot run here.
class OwnDocker {
 public:
  std::string skip;  // why the suite is skipped ("" when the Engine runs)
  std::string host;
  std::optional<fs::path> cli;  // the docker command, when installed

  void start() {
    auto dockerd = program("dockerd");
    if (!dockerd && fs::exists("/usr/sbin/dockerd")) dockerd = "/usr/sbin/dockerd";  // outside PATH
    if (!dockerd) return set_skip("dockerd is not installed");
    if (geteuid() != 0) return set_skip("dockerd needs root, and the tests do not run as root");
    const fs::path busybox = "/bin/busybox";
    if (!fs::exists(busybox)) return set_skip("the static busybox (busybox-static) is not installed");
    socket_ = dir_ / "docker.sock";
    host = "unix://" + socket_.string();
    cli = program("docker");
    if (!launch(*dockerd)) return;
    engine_ = docker::Engine{.docker_host = host, .home = "/nonexistent", .timeout = kEngineLimit};
    if (auto ping = send("GET", "/_ping"); !ping) return set_skip("dockerd did not answer: " + ping.error());
    if (auto made = make_image(busybox); !made) return set_skip("the busybox image could not be made: " + made.error());
    auto ok = run_container("qv-sleeper", {"sleep", "3600"}, false);
    if (ok) ok = run_container("qv-exited", {"true"}, true);
    if (ok) ok = run_container("qv-logger", {"sh", "-c", std::string(kLogScript)}, true);
    if (!ok) return set_skip("the containers could not be run: " + ok.error());
  }

  // Removes the containers and stops dockerd, waiting for it to exit.
  void stop() {
    if (engine_) {
      for (const auto& id : containers_) (void)send("DELETE", fmt::format("/containers/{}?force=1", id));
    }
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!exited_within(60s)) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
  }

  // One request to the Engine; the answer's body, or why not.
  std::expected<std::string, std::string> send(std::string method, std::string path, std::string body = "",
                                               std::optional<std::string> type = std::nullopt) {
    return runtime::block_on([&]() -> asio::awaitable<std::expected<std::string, std::string>> {
      auto response = co_await engine_->send(method, path, type, body, kEngineLimit);
      if (!response) co_return std::unexpected(response.error().text());
      auto read = co_await response->body.read_limited(docker::kBodyLimit);
      if (!read) co_return std::unexpected(read.error().text());
      co_return std::move(*read);
    }());
  }

  // What the docker command prints for `args` against this Engine.
  std::string docker(const std::string& args) const {
    return output_of(fmt::format("DOCKER_HOST={} {} {} 2>&1", host, cli->string(), args)).first;
  }

 private:
  void set_skip(std::string why) { skip = std::move(why); }

  // Starts dockerd, which ends with this process, and waits until its socket is there.
  bool launch(const fs::path& dockerd) {
    const fs::path log = dir_ / "dockerd.log";
    const std::vector<std::string> args = {dockerd.string(),
                                           "--host=" + host,
                                           "--data-root=" + (dir_ / "data").string(),
                                           "--exec-root=" + (dir_ / "exec").string(),
                                           "--pidfile=" + (dir_ / "docker.pid").string(),
                                           "--storage-driver=vfs",
                                           "--iptables=false",
                                           "--ip6tables=false",
                                           "--bridge=none"};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
      set_skip("dockerd could not be started (fork failed)");
      return false;
    }
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      std::FILE* out = std::fopen(log.c_str(), "w");
      if (out != nullptr) {
        ::dup2(::fileno(out), 1);
        ::dup2(::fileno(out), 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (!socket_appears()) {
      std::string last = testing::read_file(log);
      const auto lines = lines_of(last);
      set_skip("dockerd could not start here: " + (lines.empty() ? std::string("no message") : lines.back()));
      stop();
      return false;
    }
    return true;
  }

  // Waits for the socket file (inotify) or the end of dockerd (its pidfd), at most the Engine limit.
  bool socket_appears() {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(watch, dir_.path().c_str(), IN_CREATE | IN_MOVED_TO);
    const auto deadline = std::chrono::steady_clock::now() + kEngineLimit;
    bool there = false;
    for (;;) {
      if (fs::exists(socket_)) {
        there = true;
        break;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd fds[2] = {{watch, POLLIN, 0}, {pidfd_, POLLIN, 0}};
      ::poll(fds, pidfd_ >= 0 ? 2 : 1, static_cast<int>(left.count()));
      if (pidfd_ >= 0 && (fds[1].revents & POLLIN) != 0) break;  // dockerd ended
      if ((fds[0].revents & POLLIN) != 0) {
        char events[4096];
        (void)::read(watch, events, sizeof events);
      }
    }
    ::close(watch);
    return there;
  }

  bool exited_within(std::chrono::milliseconds limit) {
    if (pidfd_ < 0) return false;
    pollfd fd{pidfd_, POLLIN, 0};
    return ::poll(&fd, 1, static_cast<int>(limit.count())) == 1;
  }

  // A root file system of the static busybox with a link for every applet, laid out as Debian's images
  // are (/bin a link to usr/bin), and three files under /data whose modes and owners a write must keep.
  std::expected<void, std::string> make_image(const fs::path& busybox) {
    const fs::path root = dir_ / "root";
    fs::create_directories(root / "usr" / "bin");
    for (const char* folder : {"etc", "tmp", "data"}) fs::create_directories(root / folder);
    fs::copy_file(busybox, root / "usr" / "bin" / "busybox");
    for (const auto& applet : lines_of(output_of(busybox.string() + " --list").first)) {
      if (applet != "busybox") fs::create_symlink("busybox", root / "usr" / "bin" / applet);
    }
    fs::create_directory_symlink("usr/bin", root / "bin");
    const auto write = [&](const char* name, std::string_view text, mode_t mode, uid_t uid, gid_t gid) {
      std::ofstream(root / "data" / name) << text;
      ::chmod((root / "data" / name).c_str(), mode);
      return ::chown((root / "data" / name).c_str(), uid, gid) == 0;
    };
    if (!write("run.sh", "#!/bin/sh\necho old\n", 0750, 12, 34) || !write("secret", "old\n", 0600, 1000, 1000)) {
      return std::unexpected("chown failed");
    }
    fs::create_symlink("secret", root / "data" / "link");
    const fs::path tar = dir_ / "image.tar";
    if (std::system(fmt::format("tar --numeric-owner -C {} -cf {} .", root.string(), tar.string()).c_str()) != 0) {
      return std::unexpected("tar failed");
    }
    const auto name = kImage.substr(0, kImage.find(':'));
    const auto tag = kImage.substr(kImage.find(':') + 1);
    auto imported = send(
        "POST",
        "/images/create?" + docker::query({{"fromSrc", "-"}, {"repo", std::string(name)}, {"tag", std::string(tag)}}),
        testing::read_file(tar), "application/x-tar");
    if (!imported) return std::unexpected(imported.error());
    if (imported->find("errorDetail") != std::string::npos) return std::unexpected(*imported);
    return {};
  }

  // Creates and starts a container without networking; `wait` waits for it to exit.
  std::expected<void, std::string> run_container(const std::string& name, const std::vector<std::string>& command,
                                                 bool wait) {
    Json body = {{"Image", std::string(kImage)}, {"Cmd", command}, {"HostConfig", {{"NetworkMode", "none"}}}};
    auto created = send("POST", "/containers/create?name=" + name, json::dump(body), "application/json");
    if (!created) return std::unexpected(created.error());
    const std::string id = json::parse(*created).value_or(Json())["Id"].get<std::string>();
    containers_.push_back(id);
    if (auto started = send("POST", "/containers/" + id + "/start"); !started) {
      return std::unexpected(started.error());
    }
    if (wait) {
      auto waited = send("POST", "/containers/" + id + "/wait");
      if (!waited) return std::unexpected(waited.error());
      if (json::parse(*waited).value_or(Json())["StatusCode"] != 0) {
        return std::unexpected(fmt::format("{} ended with {}", name, *waited));
      }
    }
    return {};
  }

  testing::TempDir dir_;
  fs::path socket_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<docker::Engine> engine_;
  std::vector<std::string> containers_;
};

// A signed-in backend whose agent "ada" has Docker with changes, pointed at the suite's Engine, and a
// scripted model whose answers each test pushes.
class RealEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    docker_ = new OwnDocker();
    docker_->start();
  }
  static void TearDownTestSuite() {
    docker_->stop();
    delete docker_;
    docker_ = nullptr;
  }

  void SetUp() override {
    if (!docker_->skip.empty()) GTEST_SKIP() << "No real Docker Engine here: " << docker_->skip << ".";
    app_ = testing::open_local_app(dir_, {.cloud_url = cloud_.url(), .docker_host = docker_->host});
    ASSERT_TRUE(app_);
    auto& state = *app_->state();
    state.endpoints = model_.endpoints();
    state.account.core().set_token(cloud_.token(), std::chrono::steady_clock::now() + 1h);
    model_.expect_key(std::string(kKey));
    ASSERT_EQ(request("PUT", "/api/v1/config/ai-providers/anthropic", json::dump(Json{{"api_key", kKey}})).status, 200);
    Json data = Json::object();
    data["AGENT_NAME"] = "ada";
    data["CONFIG"] = json::dump(Json{{"chat_model", "anthropic:" + std::string(kModel)}});
    // Docker access is bound to the desktop: it goes in this desktop's entry.
    data["DEVICES"] = Json{{agents::device_key(*state.db), Json{{"docker_access", true}, {"docker_changes", true}}}};
    cloud_.put_item_as("elsewhere", Json{{"kind", "agent"}, {"item_id", "id-ada"}, {"name", "ada"}, {"data", data}});
  }

  Reply request(std::string method, std::string target, std::string body = "") {
    return runtime::block_on(app_->request(std::move(method), std::move(target), std::move(body)));
  }

  // One chat turn in which the model calls `tool` with `input`: the tool's result message.
  Json tool_turn(std::string_view tool, Json input) {
    model_.push(testing::json_answer(testing::anthropic_message(
        kModel,
        Json::array({Json{{"type", "tool_use"}, {"id", "tu_1"}, {"name", tool}, {"input", std::move(input)}}}))));
    model_.push(testing::json_answer(
        testing::anthropic_message(kModel, Json::array({Json{{"type", "text"}, {"text", "Done."}}}))));
    const Reply reply =
        request("POST", "/api/v1/chat/ada",
                json::dump(Json{{"messages", Json::array({Json{{"role", "user"}, {"content", "Go"}}})}}));
    EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 500);
    const Json answer = json::parse(reply.body).value_or(Json());
    if (!answer.contains("messages") || answer["messages"].size() < 2) {
      ADD_FAILURE() << reply.body.substr(0, 500);
      return Json();
    }
    return answer["messages"][1];
  }

  // The mode, owner and group of a file in a container, as its archive's header gives them.
  docker::FileMode mode_of(const std::string& container, const std::string& path) {
    auto stream = docker_->send("GET", "/containers/" + container + "/archive?" + docker::query({{"path", path}}));
    EXPECT_TRUE(stream) << stream.error();
    return stream ? docker::first_mode(*stream).value_or(docker::FileMode{.perm = 0, .uid = -1, .gid = -1})
                  : docker::FileMode{};
  }

  static OwnDocker* docker_;
  testing::TempDir dir_;
  testing::FakeCloud cloud_;
  testing::ProviderPeer model_;
  std::shared_ptr<App> app_;
};
OwnDocker* RealEngine::docker_ = nullptr;

TEST_F(RealEngine, ContainersRouteListsTheThreeContainers) {
  const Reply reply = request("GET", "/api/v1/docker/containers");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json listed = json::parse(reply.body).value();
  std::vector<std::string> seen;
  for (const auto& c : listed["containers"]) {
    seen.push_back(fmt::format("{} {}", c["name"].get<std::string>(), c["state"].get<std::string>()));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"qv-exited exited", "qv-logger exited", "qv-sleeper running"}));
  if (docker_->cli) {
    auto theirs = lines_of(docker_->docker("ps -a --format '{{.Names}} {{.State}}'"));
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(seen, theirs);
  }
}

TEST_F(RealEngine, LogsAnswerTheNewestLinesThatFit) {
  // The newest 100 lines are 1 KB each: the newest 48 fit in one result.
  const Json hundred = tool_turn("docker_logs", {{"container", "qv-logger"}, {"tail", 100}});
  ASSERT_EQ(hundred["is_error"], false) << hundred.dump().substr(0, 300);
  const auto lines = lines_of(hundred["content"].get<std::string>());
  ASSERT_EQ(lines.size(), 49u);
  EXPECT_EQ(lines[0], "…[52 earlier lines left out]");
  EXPECT_TRUE(lines[1].starts_with("line 0953 ")) << lines[1].substr(0, 20);
  EXPECT_TRUE(lines.back().starts_with("line 1000 ")) << lines.back().substr(0, 20);
  if (docker_->cli) {
    const auto theirs = lines_of(docker_->docker("logs --tail 100 qv-logger"));
    ASSERT_EQ(theirs.size(), 100u);
    EXPECT_TRUE(std::equal(lines.begin() + 1, lines.end(), theirs.end() - 48));
  }

  // All 1000 lines pass Docker's 8 MiB answer limit; the newest still come.
  const Json thousand = tool_turn("docker_logs", {{"container", "qv-logger"}, {"tail", 1000}});
  ASSERT_EQ(thousand["is_error"], false) << thousand.dump().substr(0, 300);
  const auto all = lines_of(thousand["content"].get<std::string>());
  ASSERT_EQ(all.size(), 49u);
  EXPECT_EQ(all[0], "…[952 earlier lines left out]");
  EXPECT_EQ(all.back(), lines.back());

  const Json quiet = tool_turn("docker_logs", {{"container", "qv-exited"}});
  EXPECT_EQ(quiet["content"], "qv-exited has written no log lines.");
}

TEST_F(RealEngine, FileToolsFollowLinksAndKeepModes) {
  // /bin is a link to usr/bin: listed as the folder it leads to, by the route and by the tool.
  const Reply route = request("GET", "/api/v1/docker/containers/qv-sleeper/files?path=%2Fbin");
  ASSERT_EQ(route.status, 200) << route.body.substr(0, 300);
  const Json folder = json::parse(route.body).value();
  EXPECT_EQ(folder["link"], "/bin is a symbolic link to the folder /usr/bin: these are the entries of /usr/bin.");
  std::vector<std::string> names;
  for (const auto& entry : folder["entries"]) names.push_back(entry["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "busybox"), names.end());
  if (docker_->cli) {
    auto theirs = lines_of(docker_->docker("exec qv-sleeper ls -A /bin/"));
    std::sort(theirs.begin(), theirs.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, theirs);
  }
  const Json listed = tool_turn("docker_list_files", {{"container", "qv-sleeper"}, {"path", "/bin"}});
  EXPECT_EQ(listed["is_error"], false) << listed.dump().substr(0, 300);

  // Writes keep an executable script runnable and a private file private; a link leads the write to its
  // target and stays a link. The exited container takes writes too.
  const Json script =
      tool_turn("docker_write_file",
                {{"container", "qv-sleeper"}, {"path", "/data/run.sh"}, {"content", "#!/bin/sh\necho new\n"}});
  EXPECT_EQ(script["content"], "Wrote 19 bytes to /data/run.sh in qv-sleeper.");
  EXPECT_EQ(mode_of("qv-sleeper", "/data/run.sh"), (docker::FileMode{.perm = 0750, .uid = 12, .gid = 34}));
  const Json through =
      tool_turn("docker_write_file", {{"container", "qv-exited"}, {"path", "/data/link"}, {"content", "new\n"}});
  EXPECT_EQ(through["content"],
            "Wrote 4 bytes to /data/secret (where the symbolic link /data/link leads) in qv-exited.");
  EXPECT_EQ(mode_of("qv-exited", "/data/secret"), (docker::FileMode{.perm = 0600, .uid = 1000, .gid = 1000}));
  EXPECT_EQ(mode_of("qv-exited", "/data/link").perm, 0777u);  // still the link
  const Json read = tool_turn("docker_read_file", {{"container", "qv-exited"}, {"path", "/data/link"}});
  EXPECT_EQ(read["content"], "new\n");
  const Json created =
      tool_turn("docker_write_file", {{"container", "qv-sleeper"}, {"path", "/data/fresh.txt"}, {"content", "x"}});
  EXPECT_EQ(created["is_error"], false) << created.dump();
  EXPECT_EQ(mode_of("qv-sleeper", "/data/fresh.txt"), (docker::FileMode{.perm = 0644, .uid = 0, .gid = 0}));
  if (docker_->cli) {
    EXPECT_EQ(docker_->docker("exec qv-sleeper /data/run.sh"), "new\n");
    EXPECT_EQ(docker_->docker("exec qv-sleeper stat -c '%a %u %g' /data/run.sh /data/fresh.txt"),
              "750 12 34\n644 0 0\n");
  }
}

}  // namespace
}  // namespace quorvia::docker_tools::real_engine
