/*
 * Keeps the skills folder of this computer and the skills in Quorvia Cloud alike. The loop in run
 * calls sync_now, which holds the pass lock while sync lists both sides and hands each skill name
 * to step. There three signatures decide: the local files', the cloud item's and the one recorded
 * when both last agreed; the outcome is a pull, a push, a local removal or nothing. File contents
 * are stored in the cloud under their SHA-256, so one content can serve several skills, and pull
 * and push both end by writing the record the next pass relies on.
 */
#include "backend/skills/skill_sync.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <set>
#include <system_error>

#include "backend/cloud/account.hpp"
#include "backend/cloud/cloud_store.hpp"
#include "backend/common/files.hpp"
#include "backend/common/json.hpp"
#include "backend/common/log.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/temp_record.hpp"
#include "backend/crypto/digest.hpp"
#include "backend/folders/folders.hpp"
#include "backend/skills/skills.hpp"

namespace quorvia::skill_sync {

// The wake-up run waits on between passes unless its loop brings a wait of its own. As a
// function's static it is built at first use, whatever order the program's other statics are built
// in.
runtime::Notify& KICK() {
  static runtime::Notify kick;
  return kick;
}

namespace fs = std::filesystem;
namespace {

constexpr std::string_view kModule = "quorvia::skill_sync";
constexpr std::string_view kKind = "skill";
constexpr std::size_t kMaxPathBytes = 500;

std::string record_err(const db::DbError& error) {
  return fmt::format("The skills' sync could not be recorded: {}", error.text());
}

// Ends a sentence that begins with the file's name. The size in the text is written out, so it has
// to change together with skills::kFileSizeMax.
std::string read_fault(const files::ReadError& error) {
  switch (error.code) {
    case files::ReadErrorCode::not_regular:
      return "it is not a file";
    case files::ReadErrorCode::too_large:
      return "it is larger than 5 MB";
    case files::ReadErrorCode::io:
      break;
  }
  return error.error.message();
}

// The bytes of a file of a skill, as large as the tools and the sync take one; links followed.
std::optional<std::string> read_whole(const fs::path& file, std::string& error) {
  auto fd = files::open_for_read(AT_FDCWD, file.c_str());
  if (!fd) {
    error = fd.error().message();
    return std::nullopt;
  }
  auto bytes = files::read_regular(fd->get(), skills::kFileSizeMax);
  if (!bytes) {
    error = read_fault(bytes.error());
    return std::nullopt;
  }
  return std::move(*bytes);
}

// The bytes of the regular file `name` in the open folder `dir`, never through a link; nothing when there
// is none or it cannot be read.
std::optional<std::string> read_at(int dir, const std::string& name) {
  auto fd = files::open_for_read(dir, name.c_str(), O_NOFOLLOW);
  if (!fd) return std::nullopt;
  auto bytes = files::read_regular(fd->get(), skills::kFileSizeMax);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// A fetched content waiting in its temporary file for the target to be replaced.
struct Staged {
  // Shared, because files of the same folder use one open descriptor, which must stay open until
  // the last of them is in place.
  std::shared_ptr<folders::Fd> dir;
  std::string temp;
  std::string leaf;
  folders::Fd held;             // the temporary file's lock: no cleaner takes it for a leftover while it waits
  temp_record::Entry recorded;  // its entry in the record of temporaries, dropped once it is in place or gone
};

// Removes the temporary files from index `from` on. Those before it have been renamed to their
// targets, so their temporary names no longer exist.
void discard(const std::vector<Staged>& staged, std::size_t from) {
  for (std::size_t i = from; i < staged.size(); ++i) ::unlinkat(staged[i].dir->get(), staged[i].temp.c_str(), 0);
}

// C0 controls, DEL, and the C1 controls as UTF-8 (U+0080 to U+009F).
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // Only 0x80 to 0x9F after 0xC2 is a control: C2 85 is refused, while C2 A0, the no-break
    // space, passes.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

// Folder and file name, cut at the last slash: "a/b/c.txt" gives "a/b" and "c.txt", and "SKILL.md"
// gives an empty folder, which stands for the skill's own.
std::pair<fs::path, std::string> split_path(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {fs::path(), std::string(path)};
  return {fs::path(std::string(path.substr(0, slash))), std::string(path.substr(slash + 1))};
}

// The contents the listed skills refer to, leaving out the skill `except` when given. A content
// may be shared, so before one skill's old contents are deleted this tells which ones the others
// still name.
std::set<std::string> ids_of_items(const std::vector<Json>& list, std::optional<std::string_view> except) {
  std::set<std::string> ids;
  for (const Json& item : list) {
    if (except && json::string_at(item, "item_id").value_or("") == *except) continue;
    for (const File& file : files_in(item)) ids.insert(file.id);
  }
  return ids;
}

// UTC with six digits of a second. Whole seconds and the rest come from the same count of
// microseconds, so they cannot disagree: 1500000 gives second 1 and ".500000".
std::string rfc3339_now() {
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:06}+00:00", head, micros % 1000000);
}

// Takes the place of a finished pass's result when the cloud list could not be had; "status" is
// the member that tells the two apart, along with "signed_out".
Json cloud_failure(const CloudError& error) {
  Json out = Json::object();
  out["status"] = std::string(code_name(error.code));
  out["message"] = error.message;
  return out;
}

Json signed_out() {
  Json out = Json::object();
  out["status"] = "signed_out";
  return out;
}

// Deletes the contents `previous` lists that `still_used` does not, one at a time; failures are logged
// by the store.
asio::awaitable<void> delete_unused(std::shared_ptr<cloud_store::CloudStore> cloud, std::vector<File> previous,
                                    std::set<std::string> still_used) {
  std::set<std::string> done;
  for (const File& file : previous) {
    // Two paths may list the same content; the insert fails the second time, so it is deleted
    // once.
    if (still_used.contains(file.id) || !done.insert(file.id).second) continue;
    co_await cloud->delete_file(file.id);
  }
}

enum class Change { nothing, pushed, pulled, removed };
using StepResult = std::expected<Change, std::string>;

// Decides for one skill. With signatures A and B: record A, here A, cloud B means the cloud
// changed, so pull; record A, here B, cloud A means this computer changed, so push; B on both
// sides needs at most a new record. `local` and `cloud_list` belong to the caller, which must keep
// them alive until this coroutine ends.
asio::awaitable<StepResult> step(Deps deps, std::string name, std::optional<Json> item,
                                 const std::optional<skills::Read>* local, std::optional<std::string> record,
                                 const std::vector<Json>& cloud_list) {
  // A name comes from a local folder or from a cloud item, so without the folder `item` is set. A
  // record makes no difference here: a folder that is missing is fetched again and not taken for a
  // deletion.
  if (local == nullptr) {
    auto failed = co_await pull(deps, name, *item, std::nullopt);
    if (failed) co_return std::unexpected(std::move(*failed));
    co_return Change::pulled;
  }
  const skills::Read& read = **local;
  // A skill that is here but cannot be read is reported and left alone; it must not pass for a
  // missing one, which would be pulled over.
  if (!read) co_return std::unexpected(read.error());
  const skills::Skill& skill = *read;
  auto files = hashed(skill);
  if (!files) co_return std::unexpected(std::move(files).error());
  const std::string local_signature = signature(*files);

  if (!item) {
    // A record means the skill was once the same on both sides, so its absence in the cloud now is
    // a deletion made elsewhere. Without a record it is new here and goes up.
    if (record) {
      remove_here(skill);
      if (auto forgot = forget(*deps.db, name); !forgot) co_return std::unexpected(record_err(forgot.error()));
      co_return Change::removed;
    }
    auto failed = co_await push(deps, skill, *files, cloud_list, std::nullopt);
    if (failed) co_return std::unexpected(std::move(*failed));
    co_return Change::pushed;
  }
  const std::string cloud_signature = signature(files_in(*item));
  if (cloud_signature == local_signature) {
    // An empty record differs from any signature, so this also covers the first time both sides
    // are found equal, such as after a push whose record could not be written.
    if (record != local_signature) {
      if (auto set = set_record(*deps.db, name, local_signature); !set) {
        co_return std::unexpected(record_err(set.error()));
      }
    }
    co_return Change::nothing;
  }
  // With no record nothing tells which side is newer, and the cloud's copy wins. Otherwise a
  // record equal to the local signature shows that only the cloud moved. What remains is a local
  // change, which is pushed even if the cloud changed as well.
  if (!record || *record == local_signature) {
    auto failed = co_await pull(deps, name, *item, skill);
    if (failed) co_return std::unexpected(std::move(*failed));
    co_return Change::pulled;
  }
  auto failed = co_await push(deps, skill, *files, cloud_list, *item);
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return Change::pushed;
}

}  // namespace

std::string write_err(std::string_view error) { return skills::io(error); }

// Reads the file list out of an item without judging it. An element lacking a path or id stays in
// the list with empty text, so that checked_files refuses the whole copy instead of pulling it
// with a file missing.
std::vector<File> files_in(const Json& item) {
  std::vector<File> out;
  const Json* data = json::find(item, "data");
  if (data == nullptr) return out;
  const Json config = cloud_store::config_of(*data, "CONFIG");
  const Json* files = json::find(config, "files");
  if (files == nullptr || !files->is_array()) return out;
  for (const Json& element : *files) {
    File file;
    file.path = json::string_at(element, "path").value_or("");
    file.id = json::string_at(element, "id").value_or("");
    const Json* size = json::find(element, "size");
    if (size != nullptr && size->is_number_unsigned()) {
      // JSON numbers may be held as signed or unsigned; both are taken, as long as they are not
      // negative.
      file.size = size->get<std::uint64_t>();
    } else if (size != nullptr && size->is_number_integer() && size->get<std::int64_t>() >= 0) {
      file.size = static_cast<std::uint64_t>(size->get<std::int64_t>());
    }
    out.push_back(std::move(file));
  }
  return out;
}

// The gate every pull goes through before it touches the disk: either the whole list is acceptable
// or nothing of it is written.
std::expected<std::vector<File>, std::string> checked_files(const Json& item) {
  std::vector<File> files = files_in(item);
  const bool has_manifest = std::any_of(files.begin(), files.end(), [](const File& f) { return f.path == "SKILL.md"; });
  if (files.empty() || files.size() > kMaxFiles || !has_manifest) {
    return std::unexpected(std::string(kUnreadableCopyText));
  }
  // Control characters are refused before anything else, so that no sentence or log line repeats them.
  for (const File& file : files) {
    if (has_control(file.path)) return std::unexpected(std::string(kUnreadableCopyText));
  }
  for (const File& file : files) {
    // The size tested is the one the item claims; pull compares it with the fetched bytes later.
    if (!safe_path(file.path) || file.size > skills::kFileSizeMax) {
      return std::unexpected(
          fmt::format("Its copy in Quorvia Cloud names a file this computer does not take: {}.", file.path));
    }
  }
  // Each path once, and none both a file and a folder ("a" beside "a/b"): sorted, the paths below "a/"
  // follow one another, starting at the first one not less than "a/".
  std::vector<std::string_view> paths;
  paths.reserve(files.size());
  for (const File& file : files) paths.push_back(file.path);
  std::sort(paths.begin(), paths.end());
  for (std::size_t i = 1; i < paths.size(); ++i) {
    if (paths[i] == paths[i - 1]) return std::unexpected(std::string(kUnreadableCopyText));
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string folder = std::string(paths[i]) + "/";
    // The neighbour alone would not do: "-" sorts before "/", so "a-b" stands between "a" and
    // "a/b". The search jumps over such names to the first path that could lie below "a/".
    const auto next = std::lower_bound(paths.begin() + static_cast<std::ptrdiff_t>(i) + 1, paths.end(), folder);
    if (next != paths.end() && next->starts_with(folder)) return std::unexpected(std::string(kUnreadableCopyText));
  }
  return files;
}

// The files of a skill as the cloud would list them, with local-only ones left out. One unreadable
// file fails the whole list: skipping it would change the signature, and a push would then drop it
// from the cloud's copy.
std::expected<std::vector<File>, std::string> hashed(const skills::Skill& skill) {
  std::vector<File> out;
  for (const skills::FileInfo& info : skill.files) {
    if (info.local_only) continue;
    std::string error;
    auto bytes = read_whole(skill.path / fs::path(info.path), error);
    if (!bytes) return std::unexpected(fmt::format("{} could not be read: {}", info.path, error));
    out.push_back(File{info.path, digest::sha256_hex(*bytes), bytes->size()});
  }
  return out;
}

// One hash for a whole set of files. Sorting makes it independent of the order in which the disk
// or the cloud lists them; the size is left out, since the id already stands for the content. The
// NUL marks where the path ends and the id begins.
std::string signature(const std::vector<File>& files) {
  std::vector<std::string> lines;
  lines.reserve(files.size());
  for (const File& file : files) {
    std::string line = file.path;
    line += '\0';
    line += file.id;
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return digest::sha256_hex(text);
}

// Judges a relative path by its text alone, without looking at the disk. Each segment between
// slashes is tested, so "lib/../x" fails at its second one, and a leading, doubled or trailing
// slash fails as an empty segment.
bool safe_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes) return false;
  // The length is given because the set contains a NUL, at which a plain literal would end.
  if (path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
  constexpr std::string_view kRefused[] = {".", "..", ".git", ".venv", "venv", "__pycache__", "node_modules"};
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty()) return false;
    if (std::find(std::begin(kRefused), std::end(kRefused), segment) != std::end(kRefused)) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return !skills::is_secret(path);
}

db::Result<std::map<std::string, std::string>> records(db::Db& db) {
  return db.with([](db::Conn& conn) -> db::Result<std::map<std::string, std::string>> {
    auto stmt = conn.prepare("SELECT NAME, SIGNATURE FROM config_SKILL_SYNC");
    if (!stmt) return std::unexpected(stmt.error());
    std::map<std::string, std::string> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      // A step without a row marks the end of the result.
      if (!*row) return out;
      out[stmt->text_or_empty(0)] = stmt->text_or_empty(1);
    }
  });
}

// Writes the signature both sides now share, replacing the earlier one of that name. Call it only
// once the files are in place on both sides, since step takes it as proof that they agreed.
db::Result<void> set_record(db::Db& db, std::string_view name, std::string_view signature) {
  const std::string at = cloud_store::now();
  return db.with([&](db::Conn& conn) {
    return conn.run(
        "INSERT INTO config_SKILL_SYNC (NAME, SIGNATURE, SYNCED_AT) VALUES (?, ?, ?) ON CONFLICT(NAME) DO UPDATE SET "
        "SIGNATURE = excluded.SIGNATURE, SYNCED_AT = excluded.SYNCED_AT",
        name, signature, at);
  });
}

db::Result<void> forget(db::Db& db, std::string_view name) {
  return db.with([&](db::Conn& conn) { return conn.run("DELETE FROM config_SKILL_SYNC WHERE NAME = ?", name); });
}

// Removes empty folders from the bottom up, so a folder that held nothing but empty folders goes
// too. `remove_self` false spares only the topmost one.
void prune(const fs::path& folder, bool remove_self) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code status_ec;
      // symlink_status does not follow links, so a link to a folder is not entered; it stays and
      // keeps its parent from being empty.
      if (fs::is_directory(fs::symlink_status(it->path(), status_ec))) prune(it->path(), true);
    }
  }
  if (remove_self) {
    std::error_code remove_ec;
    if (fs::is_empty(folder, remove_ec) && !remove_ec) fs::remove(folder, remove_ec);
  }
}

// Deletes the synced files of a skill. Local-only files stay, and with them the folders they lie
// in, so the skill's folder disappears only if nothing else is left.
void remove_here(const skills::Skill& skill) {
  for (const skills::FileInfo& info : skill.files) {
    if (info.local_only) continue;
    const auto [dir_rel, leaf] = split_path(info.path);
    auto dir = folders::open_folder_beneath(skill.path, dir_rel, false);
    if (dir) ::unlinkat(dir->get(), leaf.c_str(), 0);
  }
  prune(skill.path, true);
  skills::library_changed();
}

Json Outcome::to_json() const {
  Json out = Json::object();
  out["status"] = "synced";
  out["at"] = rfc3339_now();
  out["pushed"] = pushed;
  out["pulled"] = pulled;
  out["removed"] = removed;
  Json list = Json::array();
  for (const auto& [name, error] : errors) {
    Json entry = Json::object();
    entry["name"] = name;
    entry["error"] = error;
    list.push_back(std::move(entry));
  }
  out["errors"] = std::move(list);
  return out;
}

// ---- the lock and the last result

struct SkillSync::Impl {
  // Held through a whole pass, so that two passes never work on the same folders at once.
  runtime::AsyncLock pass;
  // Guards `last` alone and is held just for a copy, so the last result can be read while a pass
  // is running.
  mutable std::mutex mutex;
  Json last;
};

SkillSync::SkillSync() : impl_(std::make_unique<Impl>()) {}
// Defined here because Impl is a complete type only in this file, and unique_ptr needs that to
// delete it.
SkillSync::~SkillSync() = default;

Json SkillSync::last() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last;
}

void SkillSync::set_last(const Json& result) {
  std::lock_guard lock(impl_->mutex);
  impl_->last = result;
}

asio::awaitable<runtime::AsyncLock::Guard> SkillSync::hold() { return impl_->pass.hold(); }

// ---- the pass

asio::awaitable<Json> sync(Deps deps) {
  auto stored = account::stored_in(*deps.db);
  if (!stored || !*stored) co_return signed_out();
  auto listed = co_await deps.cloud->items_now(std::string(kKind));
  // The pass must stop here: an empty list in place of the real one would make each recorded skill
  // look deleted in the cloud, and step would remove it from this computer.
  if (!listed) co_return cloud_failure(listed.error());
  const std::vector<Json> cloud_list = std::move(*listed);
  auto stored_records = records(*deps.db);
  // Records that cannot be read count as none. Then nothing is removed here: a skill missing in
  // the cloud is pushed, and one that differs is pulled.
  const std::map<std::string, std::string> agreed =
      stored_records ? std::move(*stored_records) : std::map<std::string, std::string>();
  std::map<std::string, std::optional<skills::Read>> local;
  for (auto& [name, read] : skills::list(deps.skills_dir)) local.emplace(name, std::move(read));

  std::set<std::string> names;
  for (const auto& [name, read] : local) names.insert(name);
  for (const Json& item : cloud_list) {
    const Json* id = json::find(item, "item_id");
    // The id becomes the name of a folder below the skills folder, so an item whose id is not a
    // valid skill name is passed over.
    if (id != nullptr && id->is_string() && skills::valid_name(id->get_ref<const std::string&>())) {
      names.insert(id->get<std::string>());
    }
  }

  Outcome outcome;
  for (const std::string& name : names) {
    std::optional<Json> item;
    for (const Json& candidate : cloud_list) {
      if (json::string_at(candidate, "item_id") == name) {
        item = candidate;
        break;
      }
    }
    const auto at = local.find(name);
    const std::optional<skills::Read>* entry = at == local.end() ? nullptr : &at->second;
    const auto agreed_at = agreed.find(name);
    std::optional<std::string> record;
    if (agreed_at != agreed.end()) record = agreed_at->second;
    // A pull that was cut short (the process killed) left its temporary files behind.
    skills::remove_leftovers(deps.skills_dir / name);
    auto result = co_await step(deps, name, item, entry, record, cloud_list);
    if (!result) {
      log::event(log::Level::info, kModule, "skill_sync_failed", {{"skill", name}, {"error", result.error()}});
      // A failure stays with its skill; the rest of the pass goes on and the result lists both.
      outcome.errors.emplace_back(name, std::move(result).error());
      continue;
    }
    switch (*result) {
      case Change::pushed:
        outcome.pushed.push_back(name);
        break;
      case Change::pulled:
        outcome.pulled.push_back(name);
        break;
      case Change::removed:
        outcome.removed.push_back(name);
        break;
      case Change::nothing:
        break;
    }
  }
  co_return outcome.to_json();
}

// Brings the cloud's copy here in an order that keeps failures cheap: check the list, fetch each
// changed file into a temporary one, then rename them all, delete what the cloud no longer has,
// and write the record. Until the first rename the skill's files are untouched. Gives nothing on
// success, otherwise the sentence to report.
asio::awaitable<std::optional<std::string>> pull(Deps deps, std::string name, Json item,
                                                 std::optional<skills::Skill> local) {
  auto checked = checked_files(item);
  if (!checked) co_return std::move(checked).error();
  const std::vector<File> files = std::move(*checked);

  const fs::path folder = deps.skills_dir / name;
  std::error_code ec;
  // Asked before the folder is created, since abandon must know whether it was there;
  // symlink_status lets even a dangling link count as present.
  const bool folder_was_there = fs::exists(fs::symlink_status(folder, ec));
  if (auto made = quorvia::files::create_private_folders(folder); !made) {
    co_return write_err(folders::io(made.error()));
  }
  // Leaves the folder as it was found: temporary files go, and a folder made for this pull goes again.
  std::vector<Staged> staged;
  const auto abandon = [&](std::string sentence) {
    discard(staged, 0);
    if (!folder_was_there) prune(folder, true);
    return std::optional<std::string>(std::move(sentence));
  };

  // One open descriptor for each folder, used for reading, staging and renaming alike, so these
  // steps act on the same folder even if its path is changed meanwhile.
  std::map<fs::path, std::shared_ptr<folders::Fd>> dirs;
  for (const File& file : files) {
    if (auto resolved = folders::resolve(folder, file.path, false); !resolved) co_return abandon(resolved.error());
    auto [dir_rel, leaf] = split_path(file.path);
    auto& dir = dirs[dir_rel];
    if (!dir) {
      auto opened = folders::open_folder_beneath(folder, dir_rel, true);
      if (!opened) {
        co_return abandon(opened.error().outside ? opened.error().text : write_err(opened.error().text));
      }
      dir = std::make_shared<folders::Fd>(std::move(*opened));
    }
    auto present = read_at(dir->get(), leaf);
    // A file that already has the wanted content is neither fetched nor replaced. A link or an
    // unreadable file gives nothing here and is fetched.
    if (present && digest::sha256_hex(*present) == file.id) continue;

    auto fetched = co_await deps.cloud->get_file(file.id);
    if (!fetched) co_return abandon(fetched.error().message);
    // The bytes must match the size and hash of the list before any of them reach the disk.
    if (fetched->size() != file.size || fetched->size() > skills::kFileSizeMax ||
        digest::sha256_hex(*fetched) != file.id) {
      co_return abandon(std::string(kWrongFileText));
    }
    // A file replaced keeps its permissions (a script stays runnable).
    auto temp =
        files::stage(dir->get(), leaf, *fetched, {.prefix = std::string(skills::kPartPrefix), .recorded = true});
    if (!temp) co_return abandon(write_err(temp.error().error.message()));
    staged.push_back(
        Staged{dir, std::move(temp->name), std::move(leaf), std::move(temp->held), std::move(temp->recorded)});
  }

  for (std::size_t i = 0; i < staged.size(); ++i) {
    const Staged& s = staged[i];
    const auto moved = files::commit(s.dir->get(), s.temp, s.leaf);
    // Reported after each rename and ahead of the error check, so a pull that stops halfway has
    // made its changes known.
    skills::library_changed();
    if (moved) continue;
    const std::string error = moved.error().error.message();
    // Starts at `i`: the files before it are in place already, and the failed one still has its
    // temporary file.
    discard(staged, i);
    if (i > 0) {
      // Part of the copy is in place: record what is on disk now, so that the next pass takes the cloud's
      // copy again instead of sending this mix up.
      if (auto now_here = skills::read(deps.skills_dir, name); now_here && *now_here) {
        if (auto on_disk = hashed(**now_here)) (void)set_record(*deps.db, name, signature(*on_disk));
      }
    }
    co_return write_err(error);
  }

  // Files the cloud's copy no longer has are deleted only now, after all new ones are in place.
  // Local-only files were never part of the copy, so they stay.
  if (local) {
    std::set<std::string_view> wanted;
    for (const File& file : files) wanted.insert(file.path);
    for (const skills::FileInfo& info : local->files) {
      if (info.local_only || wanted.contains(info.path)) continue;
      const auto [dir_rel, leaf] = split_path(info.path);
      if (auto dir = folders::open_folder_beneath(folder, dir_rel, false)) ::unlinkat(dir->get(), leaf.c_str(), 0);
    }
  }
  prune(folder, false);
  if (auto set = set_record(*deps.db, name, signature(files)); !set) co_return record_err(set.error());
  co_return std::nullopt;
}

// Sends a skill up in an order that keeps the cloud's item complete: contents first, then the item
// that names them, then the record, and last the deletion of contents it no longer needs. If
// storing the item fails, the old one still has all its files.
asio::awaitable<std::optional<std::string>> push(Deps deps, skills::Skill skill, std::vector<File> files,
                                                 std::vector<Json> cloud_list, std::optional<Json> item) {
  const std::set<std::string> known = ids_of_items(cloud_list, std::nullopt);
  std::set<std::string> uploaded;
  for (const File& file : files) {
    // A content some listed skill already refers to is in the cloud under the same id, and one
    // that occurs twice in this skill is sent once.
    if (known.contains(file.id) || uploaded.contains(file.id)) continue;
    std::string error;
    auto bytes = read_whole(skill.path / fs::path(file.path), error);
    if (!bytes) co_return fmt::format("{} could not be read: {}", file.path, error);
    auto sent = co_await deps.cloud->put_file(std::move(*bytes));
    if (!sent) co_return sent.error().message;
    uploaded.insert(file.id);
  }

  Json listed = Json::array();
  for (const File& file : files) {
    Json entry = Json::object();
    entry["path"] = file.path;
    entry["id"] = file.id;
    entry["size"] = file.size;
    listed.push_back(std::move(entry));
  }
  Json config = Json::object();
  config["files"] = std::move(listed);
  Json data = Json::object();
  data["SKILL_NAME"] = skill.name;
  data["DESCRIPTION"] = skill.description;
  // Stored as text inside the item's data; files_in reads it back from the same member.
  data["CONFIG"] = json::dump(config);
  data["UPDATED_AT"] = cloud_store::now();
  // The revision of the item the decision was made on goes along with the write; a skill new to
  // the cloud has none.
  const std::optional<std::int64_t> base =
      item ? cloud_configs::revision_of(json::find(*item, "revision")) : std::nullopt;

  auto stored = co_await deps.cloud->put(std::string(kKind), skill.name, skill.name, std::move(data), base);
  if (!stored) co_return stored.error().message;
  // The cloud has the new copy even if this fails; a later pass then finds equal signatures and
  // step writes the missing record.
  if (auto set = set_record(*deps.db, skill.name, signature(files)); !set) co_return record_err(set.error());

  if (item) {
    std::set<std::string> still_used = ids_of_items(cloud_list, skill.name);
    // The ids just pushed are added because `cloud_list` was taken before this push; without them
    // a content this skill has newly taken up could be deleted.
    for (const File& file : files) still_used.insert(file.id);
    co_await delete_unused(deps.cloud, files_in(*item), std::move(still_used));
  }
  co_return std::nullopt;
}

// Removes a skill's item and then the contents no other listed skill names. A skill that is not
// there counts as done. The local folder and the record are left as they are: while both remain,
// the next pass removes the skill here too, but without the record it would push it up again.
asio::awaitable<cloud_configs::CloudResult<void>> delete_in_cloud(Deps deps, std::string name) {
  auto listed = co_await deps.cloud->items_now(std::string(kKind));
  if (!listed) co_return std::unexpected(std::move(listed).error());
  const auto item = std::find_if(listed->begin(), listed->end(),
                                 [&](const Json& i) { return json::string_at(i, "item_id") == name; });
  if (item == listed->end()) co_return cloud_configs::CloudResult<void>();
  // Copied before the removal, since the item is what tells which contents to delete.
  std::vector<File> previous = files_in(*item);
  auto removed = co_await deps.cloud->remove(std::string(kKind), name);
  if (!removed) co_return std::unexpected(std::move(removed).error());
  co_await delete_unused(deps.cloud, std::move(previous), ids_of_items(*listed, name));
  co_return cloud_configs::CloudResult<void>();
}

asio::awaitable<Json> sync_now(Deps deps) {
  // Kept apart from `deps`, which is moved away below. Being declared before the guard, it is also
  // destroyed after it, so the lock still exists when it is released.
  std::shared_ptr<SkillSync> state = deps.state;
  auto held = co_await state->hold();
  Json result = co_await sync(std::move(deps));
  // Still under the lock, so results are stored in the order of their passes.
  state->set_last(result);
  co_return result;
}

asio::awaitable<void> run(Loop loop) {
  if (!loop.wait) loop.wait = [](runtime::Clock::duration limit) { return KICK().wait_for(limit); };
  // What saves, downloads and imports cut short by a kill left in the library goes at start, signed in or not.
  if (auto deps = loop.deps()) {
    auto tidy = [root = deps->skills_dir] { skills::remove_library_leftovers(root); };
    co_await runtime::blocking(tidy);
  }
  for (;;) {
    {
      auto deps = loop.deps();
      // No deps means the backend is gone, which ends the loop.
      if (!deps) co_return;
      auto stored = account::stored_in(*deps->db);
      // Asked here although sync asks again: a pass while signed out would replace the last result
      // with "signed_out".
      if (stored && *stored) {
        [[maybe_unused]] Json answer = co_await sync_now(std::move(*deps));
      }
    }
    // Outside the block above, so the deps are released before the wait and do not keep the
    // backend alive through it.
    co_await loop.wait(kPeriod);
  }
}

}  // namespace quorvia::skill_sync
