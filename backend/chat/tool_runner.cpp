/*
 * Runs one tool call of a model and turns its outcome into a tool message for the conversation.
 * run_tool_in picks the first family in the table that claims the name, asks the person first
 * where the surface requires it, awaits the family's run and reports the call to usage. Blocking
 * work goes through on_tool_pool and limited processes through slot_within, and both wait for a
 * budget grant before the work starts. Refusals, stopped calls and exceptions thrown in a pool job
 * become results with is_error set, so the model can read what went wrong.
 */
#include "backend/chat/tool_runner.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "backend/browser/browser_tools.hpp"
#include "backend/browser/probe.hpp"
#include "backend/browser/sites.hpp"
#include "backend/chat/assistant_tools.hpp"
#include "backend/chat/skills_row.hpp"
#include "backend/common/budget.hpp"
#include "backend/common/fd.hpp"
#include "backend/common/json.hpp"
#include "backend/common/process.hpp"
#include "backend/common/runtime.hpp"
#include "backend/core/credentials.hpp"
#include "backend/core/paths.hpp"
#include "backend/core/usage.hpp"
#include "backend/databases/postgres_tools.hpp"
#include "backend/databases/sqlite_tools.hpp"
#include "backend/docker/container_programs.hpp"
#include "backend/docker/docker_tools.hpp"
#include "backend/folders/document_text.hpp"
#include "backend/folders/folders.hpp"
#include "backend/programs/local_programs.hpp"
#include "backend/recordings/browser_recording.hpp"
#include "backend/tools/approvals.hpp"

namespace quorvia::chat {
namespace {

// A document that a folder job opened, handed to the call that waits for the job: the job may still be
// running when a cancelled call gives up, so the handover is under a lock, and whatever is left is closed.
struct OpenedDocument {
  std::mutex mutex;
  // Stays empty until the job has finished, and also afterwards when the call opened no document.
  std::optional<folders::Document> document;
};

// A turn without probes of its own gets one shared set with default configuration, built on first
// use, so callers always have a valid reference.
const probe::Probes& probes_of(const TurnDeps& deps) {
  static const probe::Probes kNone{probe::Configure{}};
  return deps.probes != nullptr ? *deps.probes : kNone;
}

Family postgres_family() {
  return Family{
      "postgres",
      [](const Json& agent, std::string_view name) -> std::optional<std::string> {
        if (!postgres_tools::find(agent, name)) return std::nullopt;
        return std::string("postgres");
      },
      [](FamilyCall call) -> asio::awaitable<FamilyOutcome> {
        // The store exists only when both the database and the key are there; otherwise the tools
        // get a null pointer. It lives in this coroutine's frame, so the pointer stays valid
        // across the await.
        std::optional<credentials::Store> store;
        if (call.deps.db != nullptr && call.deps.credentials_key != nullptr) {
          store.emplace(*call.deps.db, *call.deps.credentials_key);
        }
        tools::ToolOutput output =
            co_await postgres_tools::call_with(store ? &*store : nullptr, call.agent, call.name, call.arguments);
        co_return FamilyOutcome{std::move(output), std::nullopt};
      },
  };
}

Family folders_family() {
  return Family{
      "folders",
      [](const Json& agent, std::string_view name) -> std::optional<std::string> {
        if (!folders::find(agent, name)) return std::nullopt;
        return std::string("folder");
      },
      [](FamilyCall call) -> asio::awaitable<FamilyOutcome> {
        // A document is only opened on the pool: its worker is waited for here, holding no thread.
        auto opened = std::make_shared<OpenedDocument>();
        // Everything is captured by value or shared pointer because the job can outlive this
        // coroutine when the call is cancelled.
        ToolJob job = [agent = call.agent, name = call.name, arguments = call.arguments,
                       opened](const process::Stop& stop) {
          folders::Outcome outcome = folders::call(agent, name, arguments, &stop, true);
          std::lock_guard lock(opened->mutex);
          opened->document = std::move(outcome.document);
          return FamilyOutcome{std::move(outcome.output), std::move(outcome.shown)};
        };
        // Taken before the wait for a pool thread, so queueing and opening both count towards the
        // document's read time.
        const auto made = runtime::Clock::now();
        FamilyOutcome outcome = co_await on_tool_pool(std::move(job), call.deps.party, "folders");
        std::optional<folders::Document> document;
        {
          std::lock_guard lock(opened->mutex);
          // The document is taken out under the lock, and the lock is gone before the next
          // co_await; a mutex must not stay held while the coroutine is suspended.
          document.swap(opened->document);
        }
        // Without a document the job's outcome is already the full answer. A cancelled call also
        // ends here, before it asks for a reader.
        if (!document || (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
          co_return outcome;
        // The reader processes are few, each bounded in memory; the wait counts towards the read's time.
        const auto left =
            std::chrono::ceil<std::chrono::seconds>(document_text::kReadTime - (runtime::Clock::now() - made));
        // The remaining time is rounded up to whole seconds, so 2.1 s left allows a wait of 3 s;
        // slot_within turns a negative rest into zero. The grant stays in this frame while the
        // document is read.
        auto reader = co_await slot_within(budget::Resource::document_reader, call.deps.party, left);
        if (!reader) co_return FamilyOutcome{tool_failed(kBusyText), std::nullopt};
        // The rest is worked out again because waiting for the reader used some of it. At least
        // one second is passed, even when the whole read time is gone.
        folders::Outcome read = co_await folders::read_document(
            std::move(*document),
            std::max(std::chrono::ceil<std::chrono::seconds>(document_text::kReadTime - (runtime::Clock::now() - made)),
                     std::chrono::seconds{1}));
        co_return FamilyOutcome{std::move(read.output), std::nullopt};
      },
  };
}

Family sqlite_family() {
  return Family{
      "sqlite",
      [](const Json&, std::string_view name) -> std::optional<std::string> {
        if (sqlite_tools::find(name) == nullptr) return std::nullopt;
        return std::string("sqlite");
      },
      [](FamilyCall call) -> asio::awaitable<FamilyOutcome> {
        // SQLite blocks (each call within its own time limit), so the call runs on the tools' pool; a stop
        // ends its statement, which frees the thread.
        // Its time counts from the call, so a call that waited for a thread has that much less.
        ToolJob job = [name = call.name, arguments = call.arguments, agent = call.agent,
                       made = runtime::Clock::now()](const process::Stop& stop) {
          // A copy of the limits, because the time is cut down for this call alone. If the wait
          // used up the whole limit the difference is zero or less, and 1 ms is passed instead.
          sqlite_tools::Limits limits = sqlite_tools::kLimits;
          limits.time = std::max(
              std::chrono::duration_cast<std::chrono::milliseconds>(limits.time - (runtime::Clock::now() - made)),
              std::chrono::milliseconds{1});
          return FamilyOutcome{sqlite_tools::call(name, arguments, agent, limits, &stop), std::nullopt};
        };
        co_return co_await on_tool_pool(std::move(job), call.deps.party, "sqlite");
      },
  };
}

Family docker_family() {
  return Family{
      "docker",
      [](const Json&, std::string_view name) -> std::optional<std::string> {
        // The name alone decides, whatever the agent has or whether Docker is present. A call
        // without Docker therefore gets the message below instead of falling through to the
        // browser row.
        if (docker_tools::find(name) == nullptr) return std::nullopt;
        return std::string("docker");
      },
      [](FamilyCall call) -> asio::awaitable<FamilyOutcome> {
        if (call.deps.docker == nullptr)
          co_return FamilyOutcome{tool_failed("Docker is not available here"), std::nullopt};
        auto output = co_await docker_tools::call(*call.deps.docker, call.agent, call.name, call.arguments);
        co_return FamilyOutcome{std::move(output), std::nullopt};
      },
  };
}

Family local_programs_family() {
  return Family{
      "local",
      [](const Json& agent, std::string_view name) -> std::optional<std::string> {
        if (!local_programs::find(agent, name)) return std::nullopt;
        return std::string("local");
      },
      [](FamilyCall call) -> asio::awaitable<FamilyOutcome> {
        // A claim returns only the pack, so the program is looked up again here; the call ends
        // with an error if the agent's settings no longer yield it.
        auto program = local_programs::find(call.agent, call.name);
        if (!program) co_return FamilyOutcome{tool_failed("the program is no longer set up"), std::nullopt};
        const auto made = runtime::Clock::now();
        auto slot = co_await slot_within(budget::Resource::program, call.deps.party, local_programs::kTimeLimit);
        if (!slot) co_return FamilyOutcome{tool_failed(kBusyText), std::nullopt};
        // The time spent waiting for the slot is taken off the program's limit, so waiting and
        // running share one kTimeLimit.
        auto output = co_await local_programs::run(std::move(*program), call.arguments, paths::home(),
                                                   local_programs::kTimeLimit - (runtime::Clock::now() - made));
        co_return FamilyOutcome{std::move(output), std::nullopt};
      },
  };
}

Family container_programs_family() {
  return Family{
      "container",
      [](const Json& agent, std::string_view name) -> std::optional<std::string> {
        if (!container_programs::find(agent, name)) return std::nullopt;
        return std::string("container");
      },
      [](FamilyCall call) -> asio::awaitable<FamilyOutcome> {
        auto program = container_programs::find(call.agent, call.name);
        if (!program) co_return FamilyOutcome{tool_failed("the program is no longer set up"), std::nullopt};
        if (call.deps.docker == nullptr)
          co_return FamilyOutcome{tool_failed("Docker is not available here"), std::nullopt};
        // No slot is taken here, so the program gets the full time limit.
        auto output = co_await container_programs::run(call.deps.docker->engine, std::move(*program), call.arguments,
                                                       container_programs::kTimeLimit);
        co_return FamilyOutcome{std::move(output), std::nullopt};
      },
  };
}

Family sites_family() {
  return Family{
      "sites",
      [](const Json& agent, std::string_view name) -> std::optional<std::string> {
        const auto found = sites::find(agent, name);
        if (!found) return std::nullopt;
        // The pack is the id of the matching site kind, so this one family reports different packs
        // for different names.
        return std::string(found->kind->id);
      },
      [](FamilyCall call) -> asio::awaitable<FamilyOutcome> {
        tools::ToolOutput output =
            co_await sites::run(call.name, call.agent, call.arguments, probes_of(call.deps), call.recording);
        co_return FamilyOutcome{std::move(output), std::nullopt};
      },
  };
}

Family browser_family() {
  return Family{
      "browser",
      [](const Json&, std::string_view name) -> std::optional<std::string> {
        const tools::ToolDef* def = tools::find(name);
        // An unknown name gives an empty pack, not nullopt, so this row claims whatever reaches
        // it. asks_first counts on the empty pack to recognise such names.
        return def != nullptr ? def->pack : std::string();
      },
      [](FamilyCall call) -> asio::awaitable<FamilyOutcome> {
        // Developer tools reach into the person's signed-in pages (scripts, network bodies); an agent runs
        // them only when it was given them, whatever the model asks for.
        const tools::ToolDef* def = tools::find(call.name);
        const Json* devtools = json::find(call.agent, "browser_devtools");
        // Only the JSON value true opens these tools: a missing member, false or the string "true"
        // all lead to the refusal.
        if (def != nullptr && def->pack == "devtools" && !(devtools != nullptr && *devtools == true)) {
          co_return FamilyOutcome{tools::ToolOutput{fmt::format("'{}' is not one of your tools.", call.name), {}, true},
                                  std::nullopt};
        }
        tools::ToolOutput output = co_await tools::call(probes_of(call.deps), tools::browser_of(call.agent), call.name,
                                                        call.arguments, call.recording);
        co_return FamilyOutcome{std::move(output), std::nullopt};
      },
  };
}

// This row has no surface checks of its own; families() wraps it in assistant_row, which adds
// them.
Family assistant_family() {
  return Family{
      "assistant",
      [](const Json&, std::string_view name) -> std::optional<std::string> {
        const tools::ToolDef* def = assistant_tools::find(name);
        if (def == nullptr) return std::nullopt;
        return def->pack;
      },
      [](FamilyCall call) -> asio::awaitable<FamilyOutcome> {
        tools::ToolOutput output = co_await assistant_tools::call(call.deps, call.name, call.arguments);
        co_return FamilyOutcome{std::move(output), std::nullopt};
      },
  };
}

// The function and the call are taken by value so that the coroutine's frame owns them and does
// not depend on the closure that started it. A task is refused every tool of the family; other
// surfaces without threads lose only the two tools named here.
asio::awaitable<FamilyOutcome> checked_assistant(std::function<asio::awaitable<FamilyOutcome>(FamilyCall)> run,
                                                 FamilyCall call) {
  std::optional<std::string> refusal;
  if (call.surface == kSurfaceTask) {
    refusal = fmt::format("'{}' is not a tool of a task.", call.name);
  } else if (!usage::has_threads(call.surface) && call.name == "react_to_message") {
    refusal = fmt::format("'{}' needs Home's chat, which shows reactions.", call.name);
  } else if (!usage::has_threads(call.surface) && call.name == "ask_in_thread") {
    refusal = fmt::format("'{}' needs Home's chat, which has threads.", call.name);
  }
  if (refusal) co_return FamilyOutcome{tool_failed(*refusal), std::nullopt};
  co_return co_await run(call);
}

// The pointer refers to an element of the table passed to pick, so the table must outlive it and
// stay unchanged. A null family with an empty pack means that no row claimed the name.
struct Picked {
  const Family* family = nullptr;
  std::string pack;
};

// The first row that claims the name wins, so the order of the table settles names that two
// families could both claim.
Picked pick(const std::vector<Family>& table, const Json& agent, std::string_view name) {
  for (const Family& family : table) {
    if (auto pack = family.claims(agent, name)) return Picked{&family, std::move(*pack)};
  }
  return Picked{};
}

// Only the browser terminal asks. There a tool of the "folder" pack waits for the person, while
// the browser, devtools and site packs run at once, as do the two chat tools named below. An empty
// pack is a name no tool answers to, so there is nothing to allow.
bool asks_first(std::string_view surface, std::string_view pack, std::string_view name) {
  if (surface != kSurfaceBrowserTerminal) return false;
  if (pack.empty() || pack == "browser" || pack == "devtools" || sites::kind(pack) != nullptr) return false;
  return name != "react_to_message" && name != "ask_in_thread";
}

// Carries the text and the error flag only; run_tool_in adds images afterwards, so results without
// any have no such members. The id is copied as it came, null included.
Json message(const Json& id, const std::string& name, const tools::ToolOutput& output) {
  Json result = Json::object();
  result["role"] = "tool";
  result["tool_call_id"] = id;
  result["name"] = name;
  result["content"] = output.text;
  result["is_error"] = output.is_error;
  return result;
}

}  // namespace

// Built once and kept until exit, which keeps the pointers that pick returns into it valid.
const std::vector<Family>& families() {
  // The browser row stays last: it answers every name no other family claims.
  static const std::vector<Family> kFamilies = {folders_family(),        postgres_family(),
                                                sqlite_family(),         docker_family(),
                                                local_programs_family(), container_programs_family(),
                                                sites_family(),          assistant_row(assistant_family()),
                                                skills_family(),         browser_family()};
  return kFamilies;
}

Family assistant_row(Family family) {
  auto run = std::move(family.run);
  // Only run is replaced; the name and the claims stay as they were, so the wrapped row is picked
  // exactly like the bare one.
  family.run = [run = std::move(run)](FamilyCall call) { return checked_assistant(run, call); };
  return family;
}

// Waits for a thread grant, posts the job to the pool and suspends until the result arrives, so
// the caller blocks no thread. If the wait is cancelled the job is only asked to stop; it may go
// on running until it notices.
asio::awaitable<FamilyOutcome> on_tool_pool(ToolJob job, budget::PartyRef party, std::string family) {
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, FamilyOutcome)>;
  budget::Grant thread = co_await budget::take(budget::Resource::thread, std::move(party), std::move(family));
  if (!thread) co_return FamilyOutcome{tool_failed("the call was stopped"), std::nullopt};
  // Both ends share the stop and the channel: the job may outlive a caller that was cancelled. The job
  // holds the thread's grant and gives it back as it ends.
  auto stop = std::make_shared<process::Stop>();
  // Room for one result lets the worker deliver without blocking, whether the caller is already
  // waiting, has yet to start waiting or has given up.
  auto done = std::make_shared<Done>(co_await asio::this_coro::executor, 1);
  auto held = std::make_shared<budget::Grant>(std::move(thread));
  asio::post(runtime::tool_pool(), [job = std::move(job), stop, done, held] {
    FamilyOutcome outcome;
    try {
      // A job whose caller gave up while it waited for its turn does not start.
      if (stop->requested()) return;
      // The stop is requested only after the caller's receive has failed, so the early return
      // above leaves nobody waiting for a result.
      outcome = job(*stop);
    } catch (const std::exception& e) {
      // Exceptions become ordinary failures here. If one escaped, nothing would be sent and the
      // caller would go on waiting.
      outcome = FamilyOutcome{tool_failed(e.what()), std::nullopt};
    } catch (...) {
      outcome = FamilyOutcome{tool_failed("the job stopped without a result"), std::nullopt};
    }
    // Released before the result is sent, so the thread's grant is already back when the caller
    // resumes and perhaps asks for another.
    held->release();
    (void)done->try_send(boost::system::error_code{}, std::move(outcome));
  });
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);  // named: see the g++ 12 note in runtime.hpp
  // With redirect_error a cancelled receive sets ec instead of throwing, which gives the lines
  // below the chance to tell the job to stop.
  FamilyOutcome outcome = co_await done->async_receive(token);
  if (ec) {
    stop->request();
    co_return FamilyOutcome{tool_failed("the call was stopped"), std::nullopt};
  }
  co_return outcome;
}

// Returns nullopt both when the time runs out and when the budget hands back an empty grant, so
// callers need one check. A limit of -3 s is treated as zero.
asio::awaitable<std::optional<budget::Grant>> slot_within(budget::Resource resource, budget::PartyRef party,
                                                          runtime::Clock::duration limit) {
  auto grant = co_await runtime::with_timeout(budget::take(resource, std::move(party)),
                                              std::max(limit, runtime::Clock::duration::zero()));
  if (!grant || !*grant) co_return std::nullopt;
  co_return std::move(*grant);
}

// Uses the same pick and table as run_tool, so the pack named here is the one a call would be
// approved and reported under. An unknown name gives the empty text.
std::string pack_of(const Json& agent, std::string_view name) { return pick(families(), agent, name).pack; }

// The prefix marks a failure of the call itself: "the call was stopped" becomes "The tool failed:
// the call was stopped".
tools::ToolOutput tool_failed(std::string_view error) {
  return tools::ToolOutput{fmt::format("The tool failed: {}", error), {}, true};
}

asio::awaitable<Json> run_tool(TurnDeps deps, Json agent, Json call, std::string surface,
                               std::shared_ptr<recording::Recording> recording) {
  co_return co_await run_tool_in(families(), std::move(deps), std::move(agent), std::move(call), std::move(surface),
                                 std::move(recording));
}

// The table is a parameter, so the same steps work with rows other than those of families(); it
// must stay alive until the coroutine ends.
asio::awaitable<Json> run_tool_in(const std::vector<Family>& table, TurnDeps deps, Json agent, Json call,
                                  std::string surface, std::shared_ptr<recording::Recording> recording) {
  const Json* id_member = json::find(call, "id");
  // Missing members get defaults instead of ending the call: a null id, an empty name and an empty
  // arguments object.
  const Json id = id_member != nullptr ? *id_member : Json(nullptr);
  const std::string name = json::string_at(call, "name").value_or("");
  const Json* args_member = json::find(call, "arguments");
  const Json arguments = args_member != nullptr ? *args_member : Json::object();

  // Taken before the person is asked, so the start time given to usage comes before any wait for
  // their answer.
  const auto started = runtime::Clock::now();
  const Picked picked = pick(table, agent, name);

  // Called once on each path that returns a message: after a refusal, or after the outcome is
  // known.
  const auto report = [&](bool is_error) {
    if (deps.usage != nullptr) {
      deps.usage->track("Tool Called", usage::tool_props(picked.pack, name, surface, is_error, started));
    }
  };

  if (asks_first(surface, picked.pack, name)) {
    std::optional<std::string> refusal;
    if (deps.approvals == nullptr) {
      refusal = fmt::format("'{}' can only run when the person allows it in Quorvia Desktop.", name);
    } else {
      // The answer is a refusal text or nothing, and nothing means the call may go on. The refusal
      // becomes the tool's result, and the family is not run.
      refusal = co_await deps.approvals->ask(surface, picked.pack, name, arguments, approvals::kWait);
    }
    if (refusal) {
      report(true);
      co_return message(id, name, tools::ToolOutput{std::move(*refusal), {}, true});
    }
  }

  FamilyOutcome outcome;
  if (picked.family != nullptr) {
    // Named first: g++ 12 destroys a braced temporary inside a co_await twice.
    const FamilyCall family_call{deps, agent, name, arguments, surface, recording};
    outcome = co_await picked.family->run(family_call);
  } else {
    // Reached only with a table that has no catch-all row; in families() the browser row claims
    // the names left over.
    outcome.output = tools::ToolOutput{fmt::format("Unknown tool '{}'.", name), {}, true};
  }
  report(outcome.output.is_error);
  Json result = message(id, name, outcome.output);
  // Moving the images out is fine at this point because message() has already copied the text and
  // the flag it needs.
  if (!outcome.output.images.empty()) result["images"] = Json(std::move(outcome.output.images));
  // Wrapped in an array because shown_images is a list, even though one call yields at most one
  // such image.
  if (outcome.shown) result["shown_images"] = Json::array({std::move(*outcome.shown)});
  co_return result;
}

// Both the database and the cloud store are needed; if either is missing the caller gets nullopt
// rather than half a store.
std::optional<tasks::Deps> task_store(const TurnDeps& deps) {
  if (deps.db == nullptr || deps.cloud_store == nullptr) return std::nullopt;
  // Aliasing handles that own nothing: the state outlives every turn.
  return tasks::Deps{std::shared_ptr<db::Db>(std::shared_ptr<void>(), deps.db),
                     std::shared_ptr<cloud_store::CloudStore>(std::shared_ptr<void>(), deps.cloud_store)};
}

}  // namespace quorvia::chat
