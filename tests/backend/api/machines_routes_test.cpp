/*
 * Tests setting up a browser probe, pairing it as a remote machine, and undoing both, through the
 * app's routes and real files in a temporary home folder. An identity file written by the test
 * stands for the probe's half; the install route then registers the browser, stages the extension,
 * stores the key and the machine row, and starts a link to a fake probe. Tests compare the reply
 * with the folders, the database and the requests the probe received. The link comes up in the
 * background, so a test waits for the probe's first configure request before relying on it.
 */
#include "backend/api/machines.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/api/routes.hpp"
#include "backend/app/app.hpp"
#include "backend/app/state.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/sysinfo.hpp"
#include "backend/core/credentials.hpp"
#include "backend/host/install.hpp"
#include "tests/peers/fake_probe.hpp"
#include "tests/support/local_app.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::api::machines {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// GET on this path reads a browser's set-up and DELETE undoes it.
constexpr std::string_view kStatus = "/api/v1/config/browser-probe";
constexpr std::string_view kInstall = "/api/v1/config/browser-probe/install";
constexpr std::string_view kMachines = "/api/v1/config/remote-machines";

// A probe identity whose probe.json names `probe`: its port, certificate fingerprint and pairing key.
void write_identity(const fs::path& dir, std::string_view name, const testing::FakeProbe& probe) {
  // The name is given apart from the probe, so a test can present the same certificate under a new
  // name, or another certificate under a used one. Writing again to the same folder replaces the
  // identity.
  Json record = Json::object();
  record["name"] = std::string(name);
  record["port"] = probe.port();
  record["key"] = std::string(testing::FakeProbe::pairing_key());
  record["fingerprint"] = probe.fingerprint();
  write_file(dir / "probe.json", json::dump(record));
}

// Builds the expected status reply as text, so the order of the assignments is part of what is
// checked. The paired flag follows from whether a machine name is given. The list of left
// extension folders is empty here; the uninstall test adds its own entry.
std::string status_text(std::string_view browser, bool browser_installed, bool installed, bool present,
                        const std::optional<std::string>& machine, bool connected,
                        const std::optional<std::string>& state, const std::optional<fs::path>& extension_dir) {
  Json out = Json::object();
  out["browser"] = std::string(browser);
  out["browser_installed"] = browser_installed;
  out["installed"] = installed;
  out["present"] = present;
  out["paired"] = machine.has_value();
  out["machine"] = machine ? Json(*machine) : Json(nullptr);
  out["connected"] = connected;
  out["state"] = state ? Json(*state) : Json(nullptr);
  out["extension_dir"] = extension_dir ? Json(extension_dir->string()) : Json(nullptr);
  out["extension_dirs_left"] = Json::array();
  return json::dump(out);
}

// A backend on folders of its own under a home folder; the extension source is a copy of the source tree's
// extension, and PATH holds only a folder with an executable `google-chrome`.
class MachineRoutes : public ::testing::Test {
 protected:
  // The folders and environment variables are set by the member initialisers before this body
  // runs, and the app is opened last, once the files it may look for exist.
  MachineRoutes() {
    fs::create_directories(source_);
    fs::copy_file(testing::source_dir() / "extension" / "manifest.json", source_ / "manifest.json");
    // A file in a subfolder, so tests can see whether staging copies the whole tree and not just
    // the manifest.
    write_file(source_ / "ui" / "panel.html", "<p>panel</p>");
    write_file(bin_ / "google-chrome", "#!/bin/sh\n");
    // The file needs its execute bit to count as a command on PATH; this is what makes
    // browser_installed true for Chrome in the tests.
    fs::permissions(bin_ / "google-chrome", fs::perms(0755));
    Options options;
    // Every folder the set-up writes to is redirected below the temporary home, which keeps the
    // real user's browser settings out of the test.
    options.probe_home = probe_home_;
    options.home = home_;
    options.extensions_root = extension_root_;
    app_ = testing::open_local_app(tmp_, std::move(options));
  }

  // The reference is valid for as long as the app is, which here means until the fixture is
  // destroyed.
  State& state() { return *app_->state(); }

  Reply call(std::string method, std::string_view target, std::string body = "") {
    return runtime::block_on(app_->request(std::move(method), std::string(target), std::move(body)));
  }
  Reply install(std::string body = R"({"browser":"chrome"})") { return call("POST", kInstall, std::move(body)); }
  Reply status(std::string_view browser = "chrome") {
    return call("GET", std::string(kStatus) + "?browser=" + std::string(browser));
  }

  // The table name is joined into the SQL, so pass constants only. A failed query throws from
  // value() and fails the test, while a missing number gives -1, which no real count can equal.
  long long count(std::string_view table) {
    return state()
        .db->with([&](db::Conn& c) { return c.scalar_int("SELECT COUNT(*) FROM " + std::string(table)); })
        .value()
        .value_or(-1);
  }
  // Answers a key only if exactly one of the probe vendor exists; none, several or a failed query
  // all give nullopt. A test can therefore use it to show that an older key was replaced and not
  // merely joined by a new one.
  std::optional<credentials::Credential> only_key() {
    auto rows = state().db->with([](db::Conn& c) -> db::Result<std::vector<credentials::Credential>> {
      auto stmt = c.prepare(
          "SELECT CREDENTIAL_ID, NAME, VENDOR, BASE_URL, UPDATED_AT FROM config_CREDENTIALS WHERE VENDOR = ?");
      if (!stmt) return std::unexpected(stmt.error());
      stmt->bind(1, std::string(kKeyVendor));
      std::vector<credentials::Credential> out;
      while (stmt->step().value_or(false)) out.push_back(credentials::map(*stmt));
      return out;
    });
    if (!rows || rows->size() != 1) return std::nullopt;
    return rows->front();
  }

  // Order matters in these members. Each path is built from ones above it, the environment
  // variables need the paths, and the app comes last so that it is destroyed first, while the
  // probes, variables and folders still exist.
  testing::TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  fs::path probe_home_ = home_ / ".quorvia-browser-probe";
  fs::path extension_root_ = home_ / "Quorvia" / "extension";
  fs::path source_ = tmp_ / "source";
  fs::path bin_ = tmp_ / "bin";
  testing::ScopedEnv source_env_{"QUORVIA_EXTENSION_SOURCE", source_.string()};
  // PATH is replaced, not extended, so a browser installed on the test computer cannot change the
  // results.
  testing::ScopedEnv path_env_{"PATH", bin_.string()};
  testing::FakeProbe chrome_{"desk-chrome"};
  testing::FakeProbe edge_{"desk-edge"};
  std::shared_ptr<App> app_;
};

TEST_F(MachineRoutes, StatusTellsWhatOfTheSetUpIsThere) {
  // Nothing set up: Chrome's command is on PATH, Edge's is not; no query means Chrome.
  EXPECT_EQ(call("GET", kStatus).body, status_text("chrome", true, false, false, {}, false, {}, {}));
  EXPECT_EQ(status("edge").body, status_text("edge", false, false, false, {}, false, {}, {}));

  // An identity without a registered manifest, and a registered manifest without an identity (whose staged
  // extension is not named).
  write_identity(probe_home_, "desk-chrome", chrome_);
  // The path is asked for with the running system's name, since the place where browsers look for
  // this manifest differs between systems.
  write_file(host::install::manifest_path_on(sysinfo::os_name(), "edge", probe_home_ / "edge", home_), "{}");
  fs::create_directories(extension_root_ / "edge");
  const Reply chrome = status("chrome");
  ASSERT_EQ(chrome.status, 200);
  // Either half alone makes present true, and neither makes installed true: Chrome has the
  // identity without the manifest, Edge the manifest without the identity.
  EXPECT_EQ(chrome.body, status_text("chrome", true, false, true, {}, false, {}, {}));
  EXPECT_EQ(status("edge").body, status_text("edge", false, false, true, {}, false, {}, {}));
}

TEST_F(MachineRoutes, OnlyChromeAndEdgeAreSetUp) {
  // The match is exact, so a capital letter is refused. An empty value is refused too, although
  // leaving the browser out altogether means Chrome.
  for (std::string given : {"Chrome", "chromium", ""}) {
    SCOPED_TRACE("'" + given + "'");
    const std::string answer = json::dump(Json::object({{"detail", "Unknown browser '" + given + "'."}}));
    // All three requests have run before the loop body starts, because the list is built first.
    for (const Reply& reply : {status(given), call("DELETE", std::string(kStatus) + "?browser=" + given),
                               install(json::dump(Json::object({{"browser", given}})))}) {
      EXPECT_EQ(reply.status, 422);
      EXPECT_EQ(reply.body, answer);
    }
  }
  for (std::string_view method : {"GET", "DELETE"}) {
    // A repeated parameter is an error in itself; neither the first nor the last value wins.
    const Reply twice = call(std::string(method), std::string(kStatus) + "?browser=chrome&browser=edge");
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `browser`");
  }
  // Goes to the router directly because the app's request call takes no content type, and the type
  // is what is being tested here.
  const auto text = runtime::block_on(app_->router().handle("POST", std::string(kInstall), "text/plain", "chrome"));
  EXPECT_EQ(text.status, 415);
  const auto broken = runtime::block_on(app_->router().handle("POST", std::string(kInstall), "application/json", "{"));
  EXPECT_EQ(broken.status, 400);
  // None of the refused calls may have left anything on disk, neither the probe's folder nor a
  // browser's settings.
  EXPECT_FALSE(fs::exists(probe_home_));
  EXPECT_FALSE(fs::exists(home_ / ".config"));
}

TEST_F(MachineRoutes, InstallPairsTheProbeAndItsLinkConnects) {
  write_identity(probe_home_, "desk-chrome", chrome_);
  // Capturing starts before the install so that the key's whole path, from pairing to shutdown, is
  // covered by the log check at the end.
  log::Capture capture;
  const Reply installed = install();
  ASSERT_EQ(installed.status, 200) << installed.body;
  const Json answer = json::parse(installed.body).value();
  // The connected flag and the state are taken from the reply itself, since the link may or may
  // not be up by the time the install answers. All the other fields are fixed.
  EXPECT_EQ(json::dump(answer), status_text("chrome", true, true, true, "desk-chrome", answer["connected"].get<bool>(),
                                            answer["state"].get<std::string>(), extension_root_ / "chrome"));
  EXPECT_TRUE(
      fs::is_regular_file(home_ / ".config" / "google-chrome" / "NativeMessagingHosts" / "io.quorvia.probe.json"));
  EXPECT_TRUE(fs::is_regular_file(probe_home_ / "launcher.sh"));

  auto machine = probe::machine(*state().db, "desk-chrome").value();
  // The row must hold what the identity file said, with the loopback address as host, because the
  // probe runs on this computer.
  ASSERT_TRUE(machine.has_value());
  EXPECT_EQ(machine->host, "127.0.0.1");
  EXPECT_EQ(machine->port, chrome_.port());
  EXPECT_EQ(machine->fingerprint, chrome_.fingerprint());
  EXPECT_EQ(machine->description, std::nullopt);
  const auto key = only_key();
  ASSERT_TRUE(key.has_value());
  // The machine row refers to its key by id; the secret itself lives in the credentials table and
  // is read back through the store.
  EXPECT_EQ(key->id, machine->credential_id);
  EXPECT_EQ(key->name, "remote machine desk-chrome key");
  credentials::Store store(*state().db, state().fernet);
  EXPECT_EQ(store.secret(key->id).value()->value, testing::FakeProbe::pairing_key());

  // The first configure request shows that the link is up, so from here on the status is definite
  // and can be compared in full.
  ASSERT_TRUE(chrome_.wait_configures(1));
  EXPECT_EQ(status().body,
            status_text("chrome", true, true, true, "desk-chrome", true, "connected", extension_root_ / "chrome"));

  // A language change reaches the connected host as one configure request.
  ASSERT_EQ(call("PUT", "/api/v1/config/system-settings", R"({"language":"fr"})").status, 200);
  ASSERT_TRUE(chrome_.wait_configures(2));
  // The exact count rules out the change being sent twice, which the wait for two alone would not.
  EXPECT_EQ(chrome_.configures().size(), 2u);
  EXPECT_EQ(chrome_.configures().back()["language"], "fr");

  // At exit the connected host is told to shut down.
  chrome_.answer_ok(Json::object());
  runtime::block_on(app_->shutdown());
  ASSERT_EQ(chrome_.requests().size(), 1u);
  EXPECT_EQ(chrome_.requests().front()["op"], "shutdown");

  // Looks for the pairing key in every field of every captured event, since a secret could slip
  // into a log through any of them.
  for (const auto& event : capture.events()) {
    for (const auto& [name, value] : event.fields) {
      EXPECT_EQ(value.find(testing::FakeProbe::pairing_key()), std::string::npos) << event.name << " " << name;
    }
  }
}

TEST_F(MachineRoutes, InstallReadsTheBrowserOnlyFromAnObjectsText) {
  // Chrome's identity lies directly in the probe folder and Edge's in a subfolder of it, so both
  // can be present at once.
  write_identity(probe_home_, "desk-chrome", chrome_);
  write_identity(probe_home_ / "edge", "desk-edge", edge_);
  struct Case {
    std::string body, browser;
  };
  // A missing body, a body that is not an object and a browser that is not text all fall back to
  // Chrome. This differs from text naming an unknown browser, which is refused with 422.
  const std::vector<Case> cases = {
      {"", "chrome"},   {R"({"browser":5})", "chrome"},    {R"({"browser":null})", "chrome"},
      {"[]", "chrome"}, {R"({"other":"edge"})", "chrome"}, {R"({"browser":"edge"})", "edge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply reply = install(c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json answer = json::parse(reply.body).value();
    EXPECT_EQ(answer["browser"], c.browser);
    EXPECT_EQ(answer["machine"], "desk-" + c.browser);
  }
  // Five of the six cases pair Chrome again and one pairs Edge, so six installs must leave two
  // machines.
  EXPECT_EQ(count("config_REMOTE_MACHINES"), 2);
  EXPECT_EQ(count("config_CREDENTIALS"), 2) << "each pairing again replaced its key";
}

TEST_F(MachineRoutes, PairingAgainKeepsTheNameAndAnotherIdentityUnderItIsRefused) {
  write_identity(probe_home_, "desk-chrome", chrome_);
  ASSERT_EQ(install().status, 200);
  const std::string first_key = only_key().value().id;

  // The same fingerprint under a new identity name keeps the first name and gets a new key.
  write_identity(probe_home_, "renamed", chrome_);
  // A machine is recognised by its certificate's fingerprint and not by its name, so this counts
  // as pairing the known machine again. The row stays under desk-chrome and refers to the new key.
  ASSERT_EQ(install().status, 200);
  const auto key = only_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_NE(key->id, first_key);
  EXPECT_EQ(probe::machine(*state().db, "desk-chrome").value()->credential_id, key->id);
  EXPECT_EQ(count("config_REMOTE_MACHINES"), 1);

  // Another certificate under the used name.
  write_identity(probe_home_, "desk-chrome", edge_);
  // The name is taken by a machine with another fingerprint. Replacing that row would silently cut
  // off the machine already paired, so the answer is 409 and both tables stay as they were.
  const Reply refused = install();
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(
      refused.body,
      R"({"detail":"A different machine is already paired as 'desk-chrome'. Enter a different Name to add this one, or remove the existing one first."})");
  EXPECT_EQ(count("config_REMOTE_MACHINES"), 1);
  EXPECT_EQ(count("config_CREDENTIALS"), 1);
  // The identity on disk now carries the other certificate, which no row has, so the browser reads
  // as not paired although a row with its name exists.
  EXPECT_EQ(json::parse(status().body).value()["paired"], false);

  // A name the machine-name rule refuses.
  write_identity(probe_home_, "bad name!", edge_);
  // The certificate is still unknown, so the new name would be used and has to pass the rule. The
  // refusal must not leave a key stored either.
  const Reply bad = install();
  EXPECT_EQ(bad.status, 422) << bad.body;
  EXPECT_EQ(count("config_CREDENTIALS"), 1);
}

TEST_F(MachineRoutes, APairingThatCannotBeSavedLeavesNoKeyBehind) {
  write_identity(probe_home_, "desk-chrome", chrome_);
  ASSERT_TRUE(state()
                  .db
                  ->with([](db::Conn& c) {
                    // The trigger makes each insert into the machines table fail while the
                    // credentials table still works. That is the point where a key could be stored
                    // without a machine that refers to it.
                    return c.run(
                        "CREATE TRIGGER refuse BEFORE INSERT ON config_REMOTE_MACHINES "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
                  })
                  .has_value());
  const Reply refused = install();
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"detail":"The database could not be read or written."})");
  // A key without a machine could not be reached through the machine routes, so the failed pairing
  // has to leave none.
  EXPECT_EQ(count("config_CREDENTIALS"), 0);
  // What set-up wrote stays: installed, not paired.
  const Json answer = json::parse(status().body).value();
  EXPECT_EQ(answer["installed"], true);
  EXPECT_EQ(answer["paired"], false);
}

TEST_F(MachineRoutes, ListRemoveAndReconnect) {
  EXPECT_EQ(call("GET", kMachines).body, R"({"rows":[]})");
  write_identity(probe_home_, "desk-chrome", chrome_);
  write_identity(probe_home_ / "edge", "desk-edge", edge_);
  // Edge is installed before Chrome so that the order checked below comes from sorting by name and
  // not from the order of insertion.
  ASSERT_EQ(install(R"({"browser":"edge"})").status, 200);
  ASSERT_EQ(install().status, 200);
  // A machine row whose key is gone and whose link never started.
  ASSERT_TRUE(probe::save_machine(*state().db, {.name = "a-lab",
                                                .host = "127.0.0.1",
                                                .port = 9,
                                                .fingerprint = std::string(64, 'a'),
                                                .credential_id = "gone"})
                  .has_value());

  const Json rows = json::parse(call("GET", kMachines).body).value()["rows"];
  ASSERT_EQ(rows.size(), 3u);
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"a-lab", "desk-chrome", "desk-edge"}));
  std::vector<std::string> keys;
  for (const auto& entry : rows[0].items()) keys.push_back(entry.key());
  // Parsing keeps the order of the keys, so this checks the order in which the route writes them.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "host", "port", "fingerprint", "description", "state", "error",
                                            "info", "health", "connected_at"}));
  // A machine without a link still gets every field: the state is stopped, info and health are
  // empty objects, and the error and connection time are null.
  EXPECT_EQ(json::dump(rows[0]), R"({"name":"a-lab","host":"127.0.0.1","port":9,"fingerprint":")" +
                                     std::string(64, 'a') +
                                     R"(","description":null,"state":"stopped","error":null,"info":{},)"
                                     R"("health":{},"connected_at":null})");

  const Reply missing_key = call("POST", std::string(kMachines) + "/a-lab/reconnect");
  EXPECT_EQ(missing_key.status, 500);
  EXPECT_EQ(missing_key.body, R"({"detail":"The key for 'a-lab' is missing."})");
  // The missing key is noticed before a link is made, so the failed reconnect leaves no
  // half-started entry behind.
  EXPECT_EQ(state().probes.get("a-lab"), nullptr);
  const Reply reconnected = call("POST", std::string(kMachines) + "/desk-edge/reconnect");
  ASSERT_EQ(reconnected.status, 200);
  EXPECT_EQ(json::parse(reconnected.body).value()["name"], "desk-edge");

  // One name does not exist and the other differs only in case, which shows that machine names are
  // matched exactly.
  for (std::string_view name : {"x", "DESK-CHROME"}) {
    for (const Reply& reply : {call("DELETE", std::string(kMachines) + "/" + std::string(name)),
                               call("POST", std::string(kMachines) + "/" + std::string(name) + "/reconnect")}) {
      EXPECT_EQ(reply.status, 404);
      EXPECT_EQ(reply.body, R"({"detail":"Remote machine ')" + std::string(name) + R"(' not found"})");
    }
  }

  // Removing the connected Chrome machine tells its host first and marks the browser removed.
  ASSERT_TRUE(chrome_.wait_configures(1));
  chrome_.answer_ok(Json::object());
  const Reply removed = call("DELETE", std::string(kMachines) + "/desk-chrome");
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  ASSERT_EQ(chrome_.requests().size(), 1u);
  EXPECT_EQ(chrome_.requests().front()["op"], "shutdown");
  // The marker goes into the folder of the browser whose machine was removed; Edge's folder must
  // stay untouched.
  EXPECT_TRUE(fs::exists(probe_home_ / "removed"));
  EXPECT_FALSE(fs::exists(probe_home_ / "edge" / "removed"));
  EXPECT_EQ(state().probes.get("desk-chrome"), nullptr);
  // Of three rows two remain, but one key of two, because a-lab never had a stored key.
  EXPECT_EQ(count("config_REMOTE_MACHINES"), 2);
  EXPECT_EQ(count("config_CREDENTIALS"), 1);

  // A machine of no local browser whose link is not running: no request, no marker.
  ASSERT_EQ(call("DELETE", std::string(kMachines) + "/a-lab").status, 204);
  // Still the single request from the Chrome removal. The row that is left is desk-edge.
  EXPECT_EQ(chrome_.requests().size(), 1u);
  EXPECT_EQ(count("config_REMOTE_MACHINES"), 1);
}

TEST_F(MachineRoutes, UninstallUndoesTheSetUpButKeepsTheStagedExtension) {
  write_identity(probe_home_, "desk-chrome", chrome_);
  ASSERT_EQ(install().status, 200);
  ASSERT_TRUE(chrome_.wait_configures(1));
  chrome_.answer_ok(Json::object());

  const Reply removed = call("DELETE", std::string(kStatus) + "?browser=chrome");
  ASSERT_EQ(removed.status, 200) << removed.body;
  // Begins from the status of a browser with nothing set up, then adds the staged folder that was
  // left in place. With present false, the identity has to be gone as well as the manifest.
  Json expected = json::parse(status_text("chrome", true, false, false, {}, false, {}, {})).value();
  expected["extension_dirs_left"].push_back((extension_root_ / "chrome").string());
  EXPECT_EQ(removed.body, json::dump(expected));
  EXPECT_EQ(chrome_.requests().size(), 1u) << "the host was told to shut down";
  EXPECT_TRUE(fs::is_regular_file(extension_root_ / "chrome" / "ui" / "panel.html"));
  EXPECT_FALSE(fs::exists(home_ / ".config" / "google-chrome" / "NativeMessagingHosts" / "io.quorvia.probe.json"));
  EXPECT_EQ(count("config_REMOTE_MACHINES"), 0);
  EXPECT_EQ(count("config_CREDENTIALS"), 0);

  // Never set up: answered all the same.
  const Reply edge = call("DELETE", std::string(kStatus) + "?browser=edge");
  EXPECT_EQ(edge.status, 200);
  EXPECT_EQ(json::parse(edge.body).value()["installed"], false);
}

TEST_F(MachineRoutes, StartAllGoesOnPastAMachineThatCannotStart) {
  credentials::Store store(*state().db, state().fernet);
  // Made through the store and not through an install, so the good machine has a readable key
  // while nothing has started its link yet.
  const auto key = store.create("k", kKeyVendor, testing::FakeProbe::pairing_key(), "d").value();
  // The name puts the broken machine first in name order, so stopping at the first failure would
  // leave the good one without a link.
  ASSERT_TRUE(probe::save_machine(
                  *state().db,
                  {.name = "a-broken", .host = "127.0.0.1", .port = 9, .fingerprint = "f", .credential_id = "gone"})
                  .has_value());
  ASSERT_TRUE(probe::save_machine(*state().db, {.name = "b-good",
                                                .host = "127.0.0.1",
                                                .port = chrome_.port(),
                                                .fingerprint = chrome_.fingerprint(),
                                                .credential_id = key.id})
                  .has_value());
  log::Capture capture;
  start_all(state());
  const auto failed = capture.named("remote_machine_start_failed");
  // One event for the one machine that failed; the good one must not be reported.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("machine"), "a-broken");
  EXPECT_NE(failed[0].field("error").find("The key for 'a-broken' is missing."), std::string::npos);
  // The configure request is the proof that the second link really started and did more than avoid
  // an error.
  EXPECT_TRUE(chrome_.wait_configures(1));
}

// Does not use the fixture, which always gives the app a usable home folder.
TEST(MachineRoutesWithoutHome, InstallWritesNothing) {
  testing::TempDir tmp;
  Options options;
  // The system's temporary folder as home is treated as having no home folder, so the install has
  // to stop there.
  options.home = fs::temp_directory_path();
  options.probe_home = tmp / "probe";
  options.extensions_root = tmp / "extension";
  auto app = testing::open_local_app(tmp, std::move(options));
  const Reply reply = runtime::block_on(app->request("POST", std::string(kInstall), ""));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"detail":"Could not install the browser probe: there is no home folder."})");
  // Both target folders were given outright and could have been written. Their absence shows that
  // the home folder is checked before the first write.
  EXPECT_FALSE(fs::exists(tmp / "probe"));
  EXPECT_FALSE(fs::exists(tmp / "extension"));
}

TEST_F(MachineRoutes, RefreshAtStartRewritesStaleLaunchersAndExtensions) {
  write_identity(probe_home_, "desk-chrome", chrome_);
  ASSERT_EQ(install().status, 200);
  // Keeps the launcher the install wrote, so the refreshed one can be compared with it word for
  // word.
  const std::string launcher = read_file(probe_home_ / "launcher.sh");
  // Stands for a launcher from an app that was installed in another place: the form is right but
  // the program path is stale.
  write_file(probe_home_ / "launcher.sh", host::install::launcher_text("/opt/old/quorvia", "chrome").value());
  Json staged = json::parse(read_file(extension_root_ / "chrome" / "manifest.json")).value();
  // An older version in the staged manifest makes the copy stale. The ui folder is removed as
  // well, so its return proves that the files were copied again and not just the version
  // rewritten.
  staged["version"] = "0.0.1";
  write_file(extension_root_ / "chrome" / "manifest.json", json::dump(staged));
  fs::remove_all(extension_root_ / "chrome" / "ui");
  write_identity(probe_home_ / "edge", "desk-edge", edge_);  // an identity without a manifest

  log::Capture capture;
  // Called directly with the test's folders, since the app was opened before the files became
  // stale.
  refresh_browser_setup_in(probe_home_, home_, extension_root_);
  EXPECT_EQ(read_file(probe_home_ / "launcher.sh"), launcher);
  EXPECT_TRUE(fs::is_regular_file(extension_root_ / "chrome" / "ui" / "panel.html"));
  // An identity alone does not mean the browser was set up, so the refresh must not create a
  // launcher for Edge.
  EXPECT_FALSE(fs::exists(probe_home_ / "edge" / "launcher.sh"));
  const auto launchers = capture.named("browser_launchers_refreshed");
  ASSERT_EQ(launchers.size(), 1u);
  // The field lists the rewritten browsers as JSON text, and Chrome is the only one.
  EXPECT_EQ(launchers[0].field("rewritten"), R"(["chrome"])");
  EXPECT_EQ(capture.named("browser_extension_refreshed").size(), 1u);
}

}  // namespace
}  // namespace quorvia::api::machines
