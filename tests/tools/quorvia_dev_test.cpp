// Runs the developer tool as a person would, with a made-up environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "backend/common/json.hpp"
#include "backend/common/sysinfo.hpp"
#include "backend/host/install.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia {
namespace {

struct Run {
  // Stays -1 when the shell could not be started, and is -1 again when it was ended by a signal.
  int code = -1;
  std::string out;
};

// Runs quorvia-dev with exactly `env` as its environment (plus PATH) and the given arguments.
Run run_tool(const std::map<std::string, std::string>& env, const std::string& args) {
  // A PATH in `env` is written after this one and wins, since env applies its assignments in
  // order. Values are put in single quotes, so they must hold none themselves; `args` goes to the
  // shell as it is, so callers quote their JSON bodies.
  std::string command = "env -i PATH=/usr/bin:/bin";
  for (const auto& [k, v] : env) command += " " + k + "='" + v + "'";
  command += " " + testing::dev_bin().string() + " " + args + " 2>/dev/null";
  Run run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer{};
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) run.out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  // The tool is the last command of the line, so the shell's exit status is the tool's own.
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// `quorvia-dev serve --port PORT` with exactly `env` as its environment, its standard error in `errors`; the
// first line it prints is read once it comes (waiting at most a few minutes, against a hang). It is ended with
// SIGTERM when this is destroyed.
class Serving {
 public:
  Serving(const std::map<std::string, std::string>& env, std::uint16_t port, const std::filesystem::path& errors) {
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the server; the copy that dup2 makes
    // in the child lacks the flag and survives as its standard output. If there is no pipe, `line`
    // stays empty and the destructor has nothing to end.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string bin = testing::dev_bin().string();
    const std::string port_text = std::to_string(port);
    std::vector<std::string> vars;
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    // Filled once `vars` is complete: the pointers lead into its strings, and a later push_back
    // could move them. All of this is prepared before the fork, so that the child has just system
    // calls left to make.
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      // The child gets `envp` in place of the test's environment, and unlike in run_tool no PATH
      // is added. Should execve fail, the child leaves with 127 and the parent sees the pipe end
      // without a line.
      const char* argv[] = {bin.c_str(), "serve", "--port", port_text.c_str(), nullptr};
      ::execve(bin.c_str(), const_cast<char* const*>(argv), envp.data());
      ::_exit(127);
    }
    ::close(err);
    ::close(out[1]);
    // The parent has closed its copy of the write end by now, so a server that exits early gives
    // an end of file at once instead of a wait for the whole limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    char c = 0;
    for (;;) {
      // Worked out anew for each byte, so that output coming in slowly cannot stretch the total
      // wait beyond the deadline.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      // One byte at a time, so that reading stops exactly at the newline without blocking for
      // more. An end of file or an error stops it too, leaving in `line` what came before.
      if (::read(out[0], &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    ::close(out[0]);
  }
  ~Serving() {
    // With no child, pid_ is -1, and kill(-1) would signal every process this user may reach. The
    // wait after the signal reaps the server, so that it is gone before the caller's temporary
    // folder is removed.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  // The first line without its newline; empty or cut short when the server ended or the deadline
  // passed, so tests check its beginning before they take it apart.
  std::string line;

 private:
  pid_t pid_ = -1;
};

// The status curl gets for `args` (an address last).
std::string status_of(std::vector<std::string> args) {
  // The body is thrown away and curl prints the status code in its place, so the output is just
  // the three digits; "000" means that no answer came at all.
  args.insert(args.begin(), {"-s", "-o", "/dev/null", "-w", "%{http_code}"});
  return testing::output_of("/usr/bin/curl", args);
}

std::map<std::string, std::string> parse_paths(const std::string& out) {
  std::map<std::string, std::string> paths;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    auto line = out.substr(start, end - start);
    // Splits at the first '=', so a value may hold further ones, and "skills_dir=" is kept as an
    // empty value. Lines without '=' are skipped.
    if (auto eq = line.find('='); eq != std::string::npos) paths[line.substr(0, eq)] = line.substr(eq + 1);
    // The last line may lack its newline: `end` is then npos, the substr above took all that was
    // left, and the loop must stop before npos + 1 wraps round to 0.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return paths;
}

TEST(QuorviaDev, RequestPrintsStatusAndBody) {
  testing::TempDir dir;
  const std::map<std::string, std::string> env = {{"HOME", dir.path().string()},
                                                  {"QUORVIA_DATA_DIR", (dir / "data").string()}};
  auto missing = run_tool(env, "request GET /nope");
  // The exit code tells whether the request could be made, not how it was answered: a 404 still
  // exits with 0, while the unknown command below gives 2.
  EXPECT_EQ(missing.code, 0);
  EXPECT_EQ(missing.out, "HTTP 404\n{\"detail\":\"Not Found\"}\n");
  auto wrong = run_tool(env, "request PATCH /api/v1/tasks");
  EXPECT_EQ(wrong.out, "HTTP 405\n{\"detail\":\"Method Not Allowed\"}\n");
  auto malformed = run_tool(env, "request PUT /api/v1/config/system-settings '{nope'");
  EXPECT_TRUE(malformed.out.starts_with("HTTP 400\nFailed to parse the request body as JSON")) << malformed.out;
  // The requests above were all refused, yet the database is there: the tool opens the whole
  // backend in its data folder for a request.
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "quorvia.db"));
  EXPECT_EQ(run_tool(env, "bogus").code, 2);
}

TEST(QuorviaDev, CreatesAndListsATaskSignedOut) {
  testing::TempDir dir;
  const std::map<std::string, std::string> env = {{"HOME", dir.path().string()},
                                                  {"QUORVIA_DATA_DIR", (dir / "data").string()}};
  // The name has blanks around it and "every" is a string on purpose: the answer must hold
  // "Digest" and the number 30.
  const auto made = run_tool(env, R"(request POST /api/v1/tasks '{"name":"  Digest ","prompt":"x",)"
                                  R"("trigger":{"type":"recurring","repeat":"minutes","every":"30"}}')");
  ASSERT_TRUE(made.out.starts_with("HTTP 201\n")) << made.out;
  // "HTTP 201\n" is 9 characters, so the JSON body starts at 9.
  const Json row = json::parse(made.out.substr(9)).value();
  EXPECT_EQ(row["name"], "Digest");
  EXPECT_EQ(row["location"], "local");
  EXPECT_EQ(json::dump(row["trigger"]), R"({"type":"recurring","repeat":"minutes","every":30})");
  EXPECT_TRUE(row["next_run_at"].is_string());
  EXPECT_TRUE(row["last_run"].is_null());

  // A new process with the same data folder, so the task can be listed here just because the first
  // run stored it on disk.
  const auto listed = run_tool(env, "request GET /api/v1/tasks");
  ASSERT_TRUE(listed.out.starts_with("HTTP 200\n")) << listed.out;
  const Json rows = json::parse(listed.out.substr(9)).value()["rows"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], row["id"]);
}

TEST(QuorviaDev, PathsFollowTheEnvironment) {
  testing::TempDir dir;
  const std::string home = dir.path().string();
  const std::string config = home + "/.config/Quorvia/";
  // `env` is what the case adds to HOME, and `want` names just the paths it is about; the others
  // go unchecked.
  struct Case {
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> want;
  };
  // The cases pin the rules one by one: the cloud environment's name is taken without regard to
  // blanks and case, an unknown name falls back to the plain folder, an explicit data folder beats
  // the name, an empty skills folder stays empty, and XDG_CONFIG_HOME takes the place of
  // ~/.config.
  const Case kCases[] = {
      {{},
       {{"data_dir", config + "Quorvia"},
        {"skills_dir", home + "/Quorvia/skills"},
        {"recordings_dir", home + "/Quorvia/recordings"},
        {"probe_home", home + "/.quorvia-browser-probe"}}},
      {{{"QUORVIA_CLOUD_ENV", " Local "}}, {{"data_dir", config + "QuorviaLocal"}}},
      {{{"QUORVIA_CLOUD_ENV", "DEV"}}, {{"data_dir", config + "QuorviaDev"}}},
      {{{"QUORVIA_CLOUD_ENV", "staging"}}, {{"data_dir", config + "Quorvia"}}},
      {{{"QUORVIA_CLOUD_ENV", "dev"}, {"QUORVIA_DATA_DIR", "/tmp/elsewhere"}}, {{"data_dir", "/tmp/elsewhere"}}},
      {{{"QUORVIA_SKILLS_DIR", ""}}, {{"skills_dir", ""}}},
      {{{"XDG_CONFIG_HOME", home + "/xdg"}}, {{"data_dir", home + "/xdg/Quorvia/Quorvia"}}},
  };
  for (const auto& c : kCases) {
    auto env = c.env;
    env["HOME"] = home;
    auto run = run_tool(env, "paths");
    ASSERT_EQ(run.code, 0);
    auto paths = parse_paths(run.out);
    for (const auto& [name, want] : c.want) {
      SCOPED_TRACE(run.out);
      EXPECT_EQ(paths[name], want) << name;
    }
  }
}

// 127.0.0.1 is open to every account of the computer; only the one who started the server learns its key.
TEST(QuorviaDev, ServeAnswersOnlyWhoHoldsThePrintedAddress) {
  // Declared before `serving` and so destroyed after it: the server has ended by the time its data
  // folder is removed.
  testing::TempDir dir;
  const std::uint16_t port = testing::free_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Serving serving({{"HOME", dir.path().string()}, {"QUORVIA_DATA_DIR", (dir / "data").string()}}, port,
                  dir / "errors.txt");
  const std::string prefix = "Open " + base + "/?dev_key=";
  ASSERT_TRUE(serving.line.starts_with(prefix)) << serving.line;
  // Drops "Open " (5 characters) and keeps the whole address, key included, for the client below.
  const std::string address = serving.line.substr(5);
  const std::string key = serving.line.substr(prefix.size());
  // 64 hexadecimal digits carry 32 bytes.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_TRUE(std::ranges::all_of(key, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }));

  // What another account could send: nothing of the key.
  const std::vector<std::string> change = {"-X",
                                           "PUT",
                                           "-H",
                                           "Content-Type: application/json",
                                           "--data",
                                           R"({"language":"fr"})",
                                           base + "/api/v1/config/system-settings"};
  // Even the health route asks for the key, so an outsider gets no answer from it either.
  EXPECT_EQ(status_of({base + "/health"}), "401");
  EXPECT_EQ(status_of(change), "401");
  // Switching to another account takes root, so this part is left out in an ordinary run. It sends
  // the same change from a different user id, with the supplementary groups cleared.
  if (::geteuid() == 0) {
    std::vector<std::string> as_nobody = {
        "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/curl", "-s", "-o", "/dev/null", "-w",
        "%{http_code}"};
    as_nobody.insert(as_nobody.end(), change.begin(), change.end());
    EXPECT_EQ(testing::output_of("/usr/bin/setpriv", as_nobody), "401");
  }

  // A client that keeps its cookies opens the printed address, lands on the page without the key, and goes on.
  const std::string jar = (dir / "cookies.txt").string();
  // `-b` reads the jar and `-c` writes it, so the cookie set on the first answer is sent along the
  // redirect and kept for the next calls. The effective address is the one reached last; comparing
  // it whole shows that the key has gone from it.
  EXPECT_EQ(testing::output_of("/usr/bin/curl", {"-s", "-L", "-c", jar, "-b", jar, "-o", "/dev/null", "-w",
                                                 "%{http_code} %{url_effective}", address}),
            "200 " + base + "/");
  EXPECT_EQ(status_of({"-b", jar, "-c", jar, base + "/api/v1/config/system-settings"}), "200");
  // The same kind of change that got 401 above, now let through by the cookie alone: neither the
  // address nor a header names the key.
  EXPECT_EQ(status_of({"-b", jar, "-X", "PUT", "-H", "Content-Type: application/json", "--data", R"({"language":"ja"})",
                       base + "/api/v1/config/system-settings"}),
            "200");
  EXPECT_EQ(testing::read_file(dir / "errors.txt").find(key), std::string::npos) << "the key reached the log";
}

// The pairing key of the only "remote_machine_key" credential, decrypted by Python's Fernet with the key file.
constexpr const char* kPythonMachineKey = R"(
import sqlite3, sys
from cryptography.fernet import Fernet
data = sys.argv[1]
token = sqlite3.connect(data + "/quorvia.db").execute(
    "SELECT SECRET_VALUE FROM config_CREDENTIALS WHERE VENDOR = 'remote_machine_key'").fetchall()
assert len(token) == 1, token
key = open(data + "/credentials.key").read().strip()
sys.stdout.write(Fernet(key.encode()).decrypt(token[0][0].encode()).decode())
)";

TEST(QuorviaDev, InstallsTheBrowserProbeAndPairsIt) {
  testing::TempDir dir;
  const auto bin = dir / "bin";
  // A stub script that can be executed, put first on PATH, stands for the browser, so the test
  // needs no real one and does not depend on what the computer has.
  testing::write_file(bin / "google-chrome", "#!/bin/sh\n");
  std::filesystem::permissions(bin / "google-chrome", std::filesystem::perms(0755));
  const auto source = dir / "source";
  // The source folder holds the project's real manifest and nothing else.
  testing::write_file(source / "manifest.json",
                      testing::read_file(testing::source_dir() / "extension" / "manifest.json"));
  const std::map<std::string, std::string> env = {
      {"HOME", (dir / "home").string()},
      {"QUORVIA_DATA_DIR", (dir / "data").string()},
      {"QUORVIA_BROWSER_PROBE_HOME", (dir / "probe").string()},
      {"QUORVIA_EXTENSIONS_DIR", (dir / "extensions").string()},
      {"QUORVIA_EXTENSION_SOURCE", source.string()},
      {"PATH", bin.string() + ":/usr/bin:/bin"},
  };
  const auto run = run_tool(env, R"(request POST /api/v1/config/browser-probe/install '{"browser":"chrome"}')");
  ASSERT_TRUE(run.out.starts_with("HTTP 200\n")) << run.out;
  const Json answer = json::parse(run.out.substr(9)).value();
  std::vector<std::string> keys;
  for (const auto& entry : answer.items()) keys.push_back(entry.key());
  // Comparing vectors pins the order of the members as well as their names; the list is not
  // alphabetical, so Json has to keep the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"browser", "browser_installed", "installed", "present", "paired", "machine",
                                            "connected", "state", "extension_dir", "extension_dirs_left"}));
  EXPECT_EQ(answer["browser_installed"], true);
  EXPECT_EQ(answer["installed"], true);
  EXPECT_EQ(answer["present"], true);
  EXPECT_EQ(answer["paired"], true);
  EXPECT_EQ(answer["machine"], host::install::default_name_on(sysinfo::host_name(), "chrome"));
  EXPECT_EQ(answer["extension_dir"], (dir / "extensions" / "chrome").string());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "home" / ".config" / "google-chrome" / "NativeMessagingHosts" /
                                               "io.quorvia.probe.json"));

  // The probe's own side of the pairing. The fingerprint in the machine's row and the decrypted
  // credential below must both match it, or the two sides could not recognise each other.
  const Json identity = json::parse(testing::read_file(dir / "probe" / "probe.json")).value();
  const auto listed = run_tool(env, "request GET /api/v1/config/remote-machines");
  ASSERT_TRUE(listed.out.starts_with("HTTP 200\n")) << listed.out;
  const Json row = json::parse(listed.out.substr(9)).value()["rows"][0];
  EXPECT_EQ(row["name"], answer["machine"]);
  EXPECT_EQ(row["host"], "127.0.0.1");
  EXPECT_EQ(row["port"], 8766);
  EXPECT_EQ(row["fingerprint"], identity["fingerprint"]);
  // The pairing key must not show in what the install request prints.
  EXPECT_EQ(run.out.find(identity["key"].get<std::string>()), std::string::npos);
  // A separate implementation of Fernet reads the stored secret, so the test does not lean on the
  // backend's own decryption to prove the format. The script writes no newline, so the output can
  // be compared whole.
  EXPECT_EQ(testing::output_of("/usr/bin/python3", {"-c", kPythonMachineKey, (dir / "data").string()}),
            identity["key"].get<std::string>());
}

}  // namespace
}  // namespace quorvia
