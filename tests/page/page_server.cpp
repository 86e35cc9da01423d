// The backend that the page's browser tests drive: `quorvia-dev serve` in one process with a fake cloud,
// signed in as a seeded person whose built-in agent answers through a scripted model. Prints
// "page_server_listening port=<port> address=<address>" once it serves (the address to open: it carries
// the server's key, see backend/app/dev_server.hpp), and stops on SIGINT or SIGTERM.
//
// The model answers by `testing::chat_rules`.
//
// Each `--approval PACK:TOOL` queues, in the order given, a tool call from the browser extension's side
// panel that waits (up to an hour) for the person's decision; when it is answered the server prints
// "approval_answered tool=<TOOL> allowed=<0|1>".
//
// `--browser-setup` readies the browser set-up for a browser played by tests/peers/fake_ext.py: the server
// records itself as the running desktop, so that the probe host that the set-up's launcher starts (this
// same program, with "--browser-probe-host") stays, and prints "page_server_browser_setup home=<folder>
// probe_home=<folder>": the set-up writes the browsers' native host manifests under the home folder, and
// the extension's host needs the probe home as QUORVIA_BROWSER_PROBE_HOME.
//
// `--postgres` starts the tests' throw-away PostgreSQL server and prints, before serving,
// "postgres port=<port> user=<user> password=<password> database=<database>" and, for reading the cloud
// items a save wrote, "fake_cloud url=<url> token=<token>". `--docker` points the app at a fake Docker
// Engine holding the containers "web" (running) and "old-worker" (exited); web's files are
//   /usr/ (bin -> local/bin, a link to a folder holding env, python3 and python -> python3), /etc/ (empty).
//
// `--local-models` starts an OpenAI-compatible local model server listing the nine models "a" to "i" and
// prints, before serving, "local_models url=<its base address>" (the address to type into the local model
// server card).
//
// `--account NAME:EMAIL` gives the signed-in account that name and e-mail address (by default it has neither).
//
// `--desktops` fills the person's list of desktops in the fake cloud: this desktop reports itself running,
// a second backend signed in as the same person on the same fake cloud reports itself running too, and a
// third desktop, "Old laptop" (Windows 11, 0.9.0), was closed two hours ago; then it prints
// "page_server_desktops this=<install id> second=<install id>".
//
// `--slow-answer SECONDS` (1 to 60) adds to the model's script: a last user message holding "take a moment"
// gets `kSlowAnswer` only after SECONDS, so that a task's run is seen running before it ends.
//
// `--signed-out` starts with nobody signed in, and the cloud's sign-in service is an identity provider
// (tests/peers/fake_idp) that sends the browser straight back with a code: following a sign-in's address
// signs the person in with the token the fake cloud accepts. It prints "fake_cloud url=<url> token=<token>"
// for reading what reached the cloud.
//
// `--cloud` prints "fake_cloud url=<url> token=<token>" before serving (as `--postgres` does), so that a test
// can write rows into the fake cloud as another desktop would, for example a reminder set in its chat.
//
// `--seed-tasks TASKS:RUNS` writes TASKS local tasks (half labelled, the three schedule kinds in turn, a plan
// each) with RUNS finished runs each straight into the database before serving, for measuring the task list.
//
//   page_server --port N [--approval PACK:TOOL]... [--account NAME:EMAIL] [--browser-setup] [--postgres] [--docker]
//               [--local-models] [--desktops] [--signed-out] [--slow-answer SECONDS] [--cloud]
//               [--seed-tasks TASKS:RUNS]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/api/desktops.hpp"
#include "backend/app/dev_server.hpp"
#include "backend/cloud/account.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/try.hpp"
#include "backend/host/host.hpp"
#include "backend/host/presence.hpp"
#include "backend/store/db.hpp"
#include "desktop/page_assets.hpp"
#include "tests/peers/fake_cloud.hpp"
#include "tests/peers/fake_cloud_desktops.hpp"
#include "tests/peers/fake_engine.hpp"
#include "tests/peers/fake_idp.hpp"
#include "tests/peers/postgres_server.hpp"
#include "tests/peers/provider_peers.hpp"
#include "tests/peers/scripted_model.hpp"
#include "tests/peers/signed_in_app.hpp"

using namespace quorvia;

namespace {

struct SeededApproval {
  std::string pack;
  std::string tool;
};

// Queues the calls one after another, each visible in the waiting list before the next is asked, so that
// the list holds them in the order given.
void seed_approvals(approvals::Approvals& store, const std::vector<SeededApproval>& calls) {
  for (const auto& call : calls) {
    auto queued = std::make_shared<std::promise<void>>();
    store.set_request_hook([queued] { queued->set_value(); });
    Json arguments = Json::object();
    arguments["path"] = "/home/ann/notes.txt";
    asio::co_spawn(runtime::io(),
                   store.ask("browser_panel", call.pack, call.tool, std::move(arguments), std::chrono::hours(1)),
                   [tool = call.tool](std::exception_ptr, std::optional<std::string> refusal) {
                     std::cout << "approval_answered tool=" << tool << " allowed=" << (refusal ? 0 : 1) << std::endl;
                   });
    queued->get_future().wait();
  }
  store.set_request_hook({});
}

// ---- Tasks for measuring the task list ----

db::Result<void> seed_tasks(db::Db& db, int tasks, int runs) {
  return db.with([&](db::Conn& conn) -> db::Result<void> {
    QV_TRY_VOID(conn.exec(fmt::format(R"(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0})
      INSERT INTO config_TASK_CONFIG (ID, TASK_NAME, CONFIG, CREATOR, CREATED_AT, UPDATED_AT)
        SELECT printf('t%05d', i), printf('task-%05d', (i * 7919) % 100003),
               json_object('prompt', printf('Gather the numbers of shop %d and write the summary.', i),
                           'label', CASE WHEN i % 2 = 0 THEN printf('Report %04d', (i * 613) % 10007) ELSE '' END,
                           'description', CASE WHEN i % 3 = 0 THEN 'Sums up the day' ELSE '' END,
                           'chat_model', 'anthropic:claude-sonnet-5',
                           'trigger', json(CASE i % 3 WHEN 0 THEN '{{"type":"manual"}}'
                                                      WHEN 1 THEN '{{"type":"recurring","repeat":"daily","time":"09:00"}}'
                                                      ELSE '{{"type":"once","at":"2030-01-01T08:00:00.000Z"}}' END)),
               'person-1@quorvia.invalid', '2026-01-01 00:00:00', '2026-01-01 00:00:00' FROM n;)",
                                      tasks)));
    if (runs == 0) return {};
    return conn.exec(fmt::format(R"(
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} * {1} - 1)
      INSERT INTO config_TASK_RUNS (RUN_ID, TASK_ID, STATUS, TRIGGER, MODEL, STARTED_AT, FINISHED_AT, OUTPUT, MESSAGES)
        SELECT printf('r%09d', i), printf('t%05d', i / {1} + 1),
               CASE (i / {1}) % 4 WHEN 0 THEN 'succeeded' WHEN 1 THEN 'failed' WHEN 2 THEN 'stopped' ELSE 'interrupted' END,
               'manual', 'anthropic:claude-sonnet-5',
               datetime('2026-01-01', printf('+%d minutes', i % {1})), datetime('2026-01-01', printf('+%d minutes', i % {1} + 1)),
               'All done.', '[{{"role":"assistant","content":"All done."}}]' FROM n;)",
                                 tasks, runs));
  });
}

// ---- The fake Docker Engine's containers ----

struct TarEntry {
  std::string name;  // below the listed folder; "" for the folder itself
  char type = '0';   // '0' file, '2' symbolic link, '5' folder
  std::string link;
};

// One ustar header block of an empty entry, as the Engine's archive stream holds them.
std::string tar_header(const std::string& path, char type, const std::string& link) {
  std::string block(512, '\0');
  const auto put = [&block](std::size_t at, std::size_t size, const std::string& text) {
    block.replace(at, std::min(text.size(), size), text.substr(0, size));
  };
  put(0, 100, path);
  put(100, 8, type == '5' ? "0000755" : "0000644");
  put(108, 8, "0000000");
  put(116, 8, "0000000");
  put(124, 12, "00000000000");
  put(136, 12, "00000000000");
  block[156] = type;
  put(157, 100, link);
  put(257, 6, std::string("ustar\0", 6));
  put(263, 2, "00");
  block.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  for (const char c : block) sum += static_cast<unsigned char>(c);
  char checksum[8];
  std::snprintf(checksum, sizeof checksum, "%06o", sum);
  block.replace(148, 7, std::string(checksum, 7));
  return block;
}

// A folder's archive stream: the folder itself first, then its direct children.
std::string folder_tar(const std::vector<TarEntry>& children) {
  std::string out = tar_header("d/", '5', "");
  for (const auto& child : children) {
    out += tar_header("d/" + child.name + (child.type == '5' ? "/" : ""), child.type, child.link);
  }
  return out + std::string(1024, '\0');
}

void seed_engine(testing::FakeEngine& engine) {
  engine.on("GET", "/containers/json",
            {.body = R"([{"Id":"0a1b2c3d4e5f60718293","Names":["/web"],"Image":"python:3.12","State":"running",)"
                     R"("Status":"Up 2 hours","Ports":[],"Created":0},)"
                     R"({"Id":"9f8e7d6c5b4a39281706","Names":["/old-worker"],"Image":"node:22","State":"exited",)"
                     R"("Status":"Exited (0) 3 days ago","Ports":[],"Created":0}])"});
  const auto folder = [&engine](const std::string& encoded_path, const std::vector<TarEntry>& children) {
    engine.on("GET", "/containers/web/archive?path=" + encoded_path,
              {.content_type = "application/x-tar",
               .headers = {{"X-Docker-Container-Path-Stat",
                            testing::path_stat_header("d", 4096, testing::kStatDirectory | 0755)}},
               .body = folder_tar(children)});
  };
  folder("%2F", {{"usr", '5', ""}, {"etc", '5', ""}});
  folder("%2Fusr", {{"bin", '2', "local/bin"}, {"local", '5', ""}});
  const std::vector<TarEntry> bin = {{"env", '0', ""}, {"python", '2', "python3"}, {"python3", '0', ""}};
  folder("%2Fusr%2Fbin%2F", bin);
  // Without the trailing "/", the Engine answers with the link itself.
  engine.on("GET", "/containers/web/archive?path=%2Fusr%2Fbin",
            {.content_type = "application/x-tar",
             .headers = {{"X-Docker-Container-Path-Stat",
                          testing::path_stat_header("bin", 9, testing::kStatLink | 0777, "local/bin")}},
             .body = tar_header("bin", '2', "local/bin") + std::string(1024, '\0')});
  folder("%2Fusr%2Flocal%2Fbin", bin);
  folder("%2Fusr%2Flocal", {{"bin", '5', ""}});
  folder("%2Fetc", {});
}

// ---- The person's desktops ----

// A time `ago` before now as the cloud writes it.
std::string cloud_time(std::chrono::seconds ago) {
  const std::time_t at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - ago);
  std::tm utc{};
  gmtime_r(&at, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000000+00:00", &utc);
  return text;
}

// Reports `app`'s desktop running to the cloud; prints why not and answers false on a failure.
bool report_running(testing::SignedInApp& app) {
  auto reported = runtime::block_on(desktops::report(api::desktops::deps(app.state()), false));
  if (!reported) std::cerr << "page_server: the desktop report failed\n";
  return reported.has_value();
}

// ---- A slow answer, for runs seen while running ----

constexpr std::string_view kSlowAnswer = "The sales are **up** today.";

std::vector<testing::ScriptedModel::Rule> model_rules(int slow_seconds) {
  auto rules = testing::chat_rules();
  if (slow_seconds > 0) {
    auto slow = testing::ScriptedModel::text(kSlowAnswer);
    slow.delay = std::chrono::seconds(slow_seconds);
    rules.push_back({"take a moment", std::move(slow)});
  }
  return rules;
}

}  // namespace

int main(int argc, char** argv) {
  // A browser set up through this server starts it, through the launcher, as its probe host.
  const std::vector<std::string> args(argv, argv + argc);
  if (std::ranges::find(args, "--browser-probe-host") != args.end()) return host::main(args);

  const char* kUsage =
      "usage: page_server --port N [--approval PACK:TOOL]... [--account NAME:EMAIL] [--browser-setup] [--postgres] "
      "[--docker] [--local-models] [--desktops] [--signed-out] [--slow-answer SECONDS] [--cloud] "
      "[--seed-tasks TASKS:RUNS]\n";
  std::string port_text;
  std::vector<SeededApproval> approvals;
  bool browser_setup = false;
  bool postgres = false;
  bool docker = false;
  bool print_cloud = false;
  std::optional<std::pair<int, int>> seeded_tasks;
  bool signed_out = false;
  int slow_seconds = 0;
  bool local_models = false;
  bool with_desktops = false;
  std::optional<std::pair<std::string, std::string>> account;
  // Flags that take no value.
  const std::map<std::string, bool*> switches = {{"--browser-setup", &browser_setup},
                                                 {"--postgres", &postgres},
                                                 {"--docker", &docker},
                                                 {"--local-models", &local_models},
                                                 {"--desktops", &with_desktops},
                                                 {"--signed-out", &signed_out},
                                                 {"--cloud", &print_cloud}};
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--seed-tasks") {
      int tasks = 0;
      int runs = 0;
      if (i + 1 >= argc || std::sscanf(argv[++i], "%d:%d", &tasks, &runs) != 2 || tasks < 1 || runs < 0) {
        std::cerr << kUsage;
        return 2;
      }
      seeded_tasks.emplace(tasks, runs);
      continue;
    }
    if (const auto on = switches.find(flag); on != switches.end()) {
      *on->second = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << kUsage;
      return 2;
    }
    const std::string value = argv[++i];
    const auto colon = value.find(':');
    if (flag == "--port") {
      port_text = value;
    } else if (flag == "--approval" && colon != std::string::npos && colon > 0 && colon + 1 < value.size()) {
      approvals.push_back({value.substr(0, colon), value.substr(colon + 1)});
    } else if (flag == "--account" && colon != std::string::npos) {
      account.emplace(value.substr(0, colon), value.substr(colon + 1));
    } else if (flag == "--slow-answer" && !value.empty() && value.size() <= 2 &&
               std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; }) && std::stoi(value) >= 1 &&
               std::stoi(value) <= 60) {
      slow_seconds = std::stoi(value);
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  unsigned long port = 0;
  try {
    port = std::stoul(port_text);
  } catch (const std::exception&) {
    port = 0;
  }
  if (port == 0 || port > 65535) {
    std::cerr << "page_server: the port must be a number from 1 to 65535\n";
    return 2;
  }
  testing::FakeCloud cloud;
  std::optional<testing::FakeEngine> engine;
  if (docker) seed_engine(engine.emplace());
  testing::SignedInApp desktop(cloud, "person-1", false, engine ? engine->host() : std::string());
  if (postgres) {
    const testing::PostgresServer& server = testing::postgres_server();
    if (!server.error.empty()) {
      std::cerr << "page_server: PostgreSQL did not start: " << server.error << "\n";
      return 1;
    }
    std::cout << "postgres port=" << server.port << " user=" << server.user << " password=" << server.password
              << " database=" << server.database << "\n"
              << "fake_cloud url=" << cloud.url() << " token=" << cloud.token() << std::endl;
  }
  if (print_cloud && !postgres && !signed_out)
    std::cout << "fake_cloud url=" << cloud.url() << " token=" << cloud.token() << std::endl;
  if (seeded_tasks) {
    if (auto seeded = seed_tasks(*desktop.state()->db, seeded_tasks->first, seeded_tasks->second); !seeded) {
      std::cerr << "page_server: seeding the tasks failed: " << seeded.error().text() << "\n";
      return 1;
    }
  }
  std::optional<testing::ProviderPeer> local_server;
  if (local_models) {
    local_server.emplace().answer(testing::Family::models,
                                  testing::model_list({"a", "b", "c", "d", "e", "f", "g", "h", "i"}));
    std::cout << "local_models url=" << local_server->local_base() << std::endl;
  }
  testing::ScriptedModel model(model_rules(slow_seconds), testing::ScriptedModel::text(testing::kChatAnswer));
  if (!testing::seed_chat_model(cloud, desktop.app(), model)) return 1;
  seed_approvals(desktop.state()->approvals, approvals);
  if (account) {
    // The same person, now with a name and an e-mail address on record.
    Json record = Json::object();
    record["sub"] = "person-1";
    record["name"] = account->first;
    record["email"] = account->second;
    auto& core = desktop.state()->account.core();
    if (!core.store(std::move(record))) {
      std::cerr << "page_server: the account could not be stored\n";
      return 1;
    }
    core.set_token(cloud.token(), account::Clock::now() + std::chrono::hours(1));
  }
  std::optional<testing::FakeIdp> idp;
  if (signed_out) {
    idp.emplace("quorvia-desktop");
    idp->set_access_token(cloud.token());
    cloud.with([&](testing::CloudData& data) { data.metadata["auth"]["issuer"] = idp->issuer(); });
    desktop.sign_out();
    std::cout << "fake_cloud url=" << cloud.url() << " token=" << cloud.token() << std::endl;
  }
  if (browser_setup) {
    const auto& state = *desktop.state();
    if (auto announced = host::presence::announce(state.probe_home, static_cast<std::uint32_t>(::getpid()));
        !announced) {
      std::cerr << "page_server: " << announced.error().text() << "\n";
      return 1;
    }
    std::cout << "page_server_browser_setup home=" << state.home.string() << " probe_home=" << state.probe_home.string()
              << std::endl;
  }
  std::optional<testing::SignedInApp> second;
  if (with_desktops) {
    second.emplace(cloud);
    if (!report_running(desktop) || !report_running(*second)) return 1;
    const auto closed = cloud_time(std::chrono::hours(2));
    testing::set_desktop(cloud, Json{{"install_id", "old-laptop"},
                                     {"name", "Old laptop"},
                                     {"os", "Windows 11"},
                                     {"app_version", "0.9.0"},
                                     {"status", "closed"},
                                     {"closed_at", closed},
                                     {"last_seen", closed},
                                     {"disconnected_at", nullptr}});
    std::cout << "page_server_desktops this=" << desktops::install_id(*desktop.state()->db)
              << " second=" << desktops::install_id(*second->state()->db) << std::endl;
  }
  auto pages = [](std::string_view target) -> std::optional<dev_server::PageFile> {
    auto served = page_assets::serve(target);
    if (!served) return std::nullopt;
    return dev_server::PageFile{std::move(served->bytes), std::move(served->content_type)};
  };
  const auto key = dev_server::new_key();
  auto server = dev_server::serve(desktop.shared_app(), static_cast<std::uint16_t>(port), key, pages);
  if (!server) {
    std::cerr << "page_server: " << server.error() << "\n";
    return 1;
  }
  std::cout << "page_server_listening port=" << port
            << " address=" << dev_server::address(static_cast<std::uint16_t>(port), key) << std::endl;
  runtime::block_on([]() -> asio::awaitable<void> {
    asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
    co_await signals.async_wait(asio::use_awaitable);
  }());
  (*server)->stop();
  return 0;
}
