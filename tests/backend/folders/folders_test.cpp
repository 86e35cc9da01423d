/*
 * Tests the folder tools an agent is given, from the JSON setting that grants folders to the files
 * that end up on disk. A tool call names a folder by its one-based place among the granted folders
 * that parse, so the setting tests fix both the check and the numbering the later calls rely on.
 * The fixture lays out two granted folders and one outside, and its helpers send a call through
 * folders::call and split the outcome into an answer or a refusal. Cases about races, permissions
 * and crashes add a second thread or a child process and then look at the disk itself, not only at
 * the answer.
 */
#include "backend/folders/folders.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "backend/chat/tool_runner.hpp"
#include "backend/common/files.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/temp_record.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia {
namespace {

namespace fs = std::filesystem;

// The parent folders are made first because opening a stream creates no folders. The stream is a
// temporary that closes at the end of its statement, so the bytes can be read back as soon as this
// returns. A file already there is cut and replaced.
void put_file(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// An ordinary user for the permission tests: this process's own when it is not root, else nobody's.
struct User {
  uid_t uid = 0;
  gid_t gid = 0;
  bool dropped = false;  // root runs the job as this user in a child process
};

// Without root there is no other user to become, so the tests run under the effective ids. As root
// the ids come from the account "nobody"; a system without that account gives nullopt, and the
// caller has to skip.
std::optional<User> ordinary_user() {
  if (::geteuid() != 0) return User{::geteuid(), ::getegid(), false};
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return std::nullopt;
  return User{nobody->pw_uid, nobody->pw_gid, true};
}

// Runs `job` as `user` and answers its text: here when this process is that user, else in a forked child
// that gives up root first (root may write any file, so the permission checks cannot be seen as root).
std::string run_as(const User& user, const std::function<std::string()>& job) {
  if (!user.dropped) return job();
  int pipe_fds[2];
  // Close-on-exec keeps the write end out of programs the job may start. One that held it open
  // would keep the parent's read from ever seeing the end of the text.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The order matters: groups and group id go while the process is still root, since after
    // setuid it may no longer change them. A failed step exits with 3, which the parent sees as
    // the raw wait status 768 (3 times 256) and reports instead of a text.
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(3);
    // The job works on the child's copy of memory. Only its returned text and what it does to the
    // disk reach the parent, so an expectation that fails inside the job would go unnoticed; jobs
    // return text for the parent to compare.
    const std::string out = job();
    (void)write_all(pipe_fds[1], out);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The pipe is emptied before the child is waited for. A text larger than the pipe holds would
  // block the child in its write, and a parent already waiting would then never return.
  std::string out;
  char buffer[4096];
  // Read gives 0 only once no write end is open, which is why the parent has closed its own. An
  // interrupted read is tried again; any other error ends the loop with what has arrived so far.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that was killed or ended with an error yields this sentence in place of its text, so
  // the caller's comparison fails and shows the status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fmt::format("the child ended with status {}", status);
  return out;
}

// Builds one element of the "folders" list. The mode is passed through unchecked, so the setting
// tests can use the same shape for good and bad elements.
Json folder_entry(const fs::path& path, std::string_view mode, std::string_view description = "") {
  return Json{{"path", path.string()}, {"description", description}, {"mode", mode}};
}

// An agent granted `granted` (read and write) and `readonly` (read only), in that order, with a folder
// `outside` beside them that no path of the agent may reach.
class FolderTools : public ::testing::Test {
 protected:
  // The order in the list gives the numbers used throughout: 1 is the writable folder, 2 the
  // read-only one. The record directory lies beside both, so nothing kept there appears in their
  // listings or counts.
  FolderTools() {
    fs::create_directories(granted());
    fs::create_directories(readonly());
    fs::create_directories(outside());
    put_file(outside() / "secret.txt", "outside");
    config_ = Json{{"folders", Json::array({folder_entry(granted(), "write"), folder_entry(readonly(), "read")})}};
    temp_record::keep_in(dir_ / "record");
  }
  // Members are destroyed after this body, so the record is turned away from dir_ while dir_ still
  // exists, and the next test does not inherit a path into this one's folder.
  ~FolderTools() override { temp_record::keep_in({}); }

  fs::path granted() const { return dir_ / "granted"; }
  fs::path readonly() const { return dir_ / "readonly"; }
  fs::path outside() const { return dir_ / "outside"; }

  // Uses config_ as it stands at the moment of the call, so a test that assigns a new setting
  // changes the calls that follow.
  folders::Outcome call(std::string_view name, Json arguments) { return folders::call(config_, name, arguments); }

  // A successful JSON answer.
  Json answer(std::string_view name, Json arguments) {
    // Expects no picture for the person beside the text. Text that is not JSON comes back as a
    // null value without a failure recorded here; the caller's own expectations have to notice it.
    folders::Outcome out = call(name, std::move(arguments));
    EXPECT_FALSE(out.output.is_error) << out.output.text;
    EXPECT_FALSE(out.shown);
    auto parsed = json::parse(out.output.text);
    return parsed ? *parsed : Json();
  }

  // The sentence of a refusal.
  std::string refusal(std::string_view name, Json arguments) {
    // The text is returned even when the call was no refusal, so the caller's comparison also
    // prints what the tool really answered.
    folders::Outcome out = call(name, std::move(arguments));
    EXPECT_TRUE(out.output.is_error) << out.output.text;
    return out.output.text;
  }

  testing::TempDir dir_;
  Json config_;
};

TEST(KeptLocal, ReplacesOnlyWhatFolderToolsReadOrWrote) {
  // Dumped as a JSON string, quotes included, so it can be joined into the expected messages where
  // a value belongs.
  const std::string kept = json::dump(std::string(folders::kKeptLocalText));
  struct Case {
    std::string_view label, in, want;
  };
  // Three calls that look alike: folder_write with its arguments as an object, another tool that
  // also has a "content" argument, and folder_write with its arguments as one text. Only the first
  // is to change.
  const std::string write_call =
      R"({"messages":[{"role":"assistant","tool_calls":[)"
      R"({"id":"1","name":"folder_write","arguments":{"folder":"docs","path":"a.txt","content":"secret"}},)"
      R"({"id":"2","name":"docker_containers","arguments":{"content":"x"}},)"
      R"({"id":"3","name":"folder_write","arguments":"{\"content\":\"text form\"}"}]}]})";
  const std::string write_want =
      R"({"messages":[{"role":"assistant","tool_calls":[)"
      R"({"id":"1","name":"folder_write","arguments":{"folder":"docs","path":"a.txt","content":)" +
      kept +
      R"(}},)"
      R"({"id":"2","name":"docker_containers","arguments":{"content":"x"}},)"
      R"({"id":"3","name":"folder_write","arguments":"{\"content\":\"text form\"}"}]}]})";
  // A folder_read result is replaced even when it is an error, and a folder_list result without
  // content gains one. The role "Tool" with a capital is not the tool role, and the result of
  // folder_write stays because it holds no file text.
  const std::string results =
      R"({"messages":[{"role":"tool","name":"folder_read","content":"Error: no such file"},)"
      R"({"role":"tool","name":"folder_list"},{"role":"Tool","name":"folder_find","content":"a"},)"
      R"({"role":"tool","name":"folder_write","content":"wrote 4 bytes"}]})";
  const std::string results_want = R"({"messages":[{"role":"tool","name":"folder_read","content":)" + kept + R"(},)" +
                                   R"({"role":"tool","name":"folder_list","content":)" + kept + R"(},)" +
                                   R"({"role":"Tool","name":"folder_find","content":"a"},)"
                                   R"({"role":"tool","name":"folder_write","content":"wrote 4 bytes"}]})";
  const Case cases[] = {
      {"no messages", R"({"key":"chat"})", R"({"key":"chat"})"},
      {"messages not a list", R"({"messages":"x"})", R"({"messages":"x"})"},
      {"tool results", results, results_want},
      {"write calls", write_call, write_want},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Json once = folders::kept_local(*json::parse(c.in));
    EXPECT_EQ(json::dump(once), c.want);
    // Applying the replacement to its own output must change nothing, so a request that passes
    // through twice looks the same as one that passed once.
    EXPECT_EQ(folders::kept_local(once), once);
  }
}

// The check answers with the first element that fails, counted from 1, so a setting with several
// faults gives one sentence. The expected texts are compared whole.
TEST(FolderSetting, CheckNamesTheFirstBadElement) {
  testing::TempDir dir;
  fs::create_directories(dir / "a" / "b");
  const std::string a = (dir / "a").string();
  // 999 letters plus one é make 1000 characters but 1001 bytes. The limit counts characters, so
  // that text passes and a second é takes it over.
  const std::string long_text(999, 'x');
  struct Case {
    std::string_view label;
    Json value;
    std::string want;  // "" for success
  };
  Json twenty = Json::array();
  for (int i = 0; i < 20; ++i) twenty.push_back(folder_entry(dir / "a", "read"));
  // The 21st element is a number, which would fail to parse on its own. The answer must still be
  // the one about the count, which shows that the length is tested before any element.
  Json twenty_one = twenty;
  twenty_one.push_back(7);
  // Two paths are the same folder when they agree after extra slashes and "." are dropped, so
  // "a//./" repeats "a". "a/b/.." is kept as another folder although it leads to the same place
  // here, because b could be a link and ".." would then lead elsewhere. Blanks around path and
  // mode are ignored, the no-break space among them, while "~" is not expanded and a capital in
  // the mode is refused.
  const Case cases[] = {
      {"null", Json(nullptr), ""},
      {"empty", Json::array(), ""},
      {"object", Json::object(), "'folders' is a list of at most 20 folders."},
      {"text", Json("x"), "'folders' is a list of at most 20 folders."},
      {"21 elements fail before any is parsed", twenty_one, "'folders' is a list of at most 20 folders."},
      {"20 elements pass the count", twenty, "Folder 2: that folder is there twice."},
      {"number element", Json::array({folder_entry(dir / "a", "read"), 5}), "Folder 2 could not be read."},
      {"relative", Json::array({Json{{"path", "~/docs"}, {"mode", "read"}}}), "Folder 1: give the folder's full path."},
      {"no path", Json::array({Json{{"mode", "read"}}}), "Folder 1: give the folder's full path."},
      {"capital mode", Json::array({Json{{"path", a}, {"mode", "Write"}}}),
       "Folder 1: its permission is read (read only) or write (read and write)."},
      {"spaced mode and path", Json::array({Json{{"path", " " + a + "\t"}, {"mode", " write\u00a0"}}}), ""},
      {"1000 characters", Json::array({folder_entry(dir / "a", "read", long_text + "\u00e9")}), ""},
      {"1001 characters", Json::array({folder_entry(dir / "a", "read", long_text + "\u00e9\u00e9")}),
       "Folder 1: say what it holds in at most 1000 characters."},
      {"missing folder", Json::array({folder_entry(dir / "nope", "read")}),
       "Folder 1: there is no folder at " + (dir / "nope").string() + "."},
      {"trailing slash is the same folder",
       Json::array({folder_entry(dir / "a", "read"), Json{{"path", a + "//./"}, {"mode", "write"}}}),
       "Folder 2: that folder is there twice."},
      {"through .. is another folder",
       Json::array({folder_entry(dir / "a", "read"), Json{{"path", a + "/b/.."}, {"mode", "write"}}}), ""},
  };
  // A setting that is absent (a null pointer) is accepted just like a JSON null or an empty list
  // in the table.
  EXPECT_TRUE(folders::check(nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto checked = folders::check(&c.value);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.want);
  }
}

TEST(FolderSetting, ToolsListTheFoldersThatParse) {
  const Json none = Json{{"folders", Json::array()}};
  EXPECT_TRUE(folders::tools_for(none).empty());
  EXPECT_TRUE(folders::tools_for(Json::object()).empty());
  EXPECT_FALSE(folders::find(none, "folder_read"));

  // The middle folder has a relative path and does not parse. It is left out and the numbers close
  // up, so /data/three becomes folder 2 and the schema's maximum is 2, not 3.
  Json config =
      Json{{"folders",
            Json::array({Json{{"path", "/data/one"}, {"mode", "read"}, {"description", " Reports "}},
                         Json{{"path", "two"}, {"mode", "read"}}, Json{{"path", "/data/three"}, {"mode", "read"}}})}};
  auto defs = folders::tools_for(config);
  // None of the folders that parse may be written, so folder_write is not offered and three tools
  // remain.
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[0].name, "folder_find");
  EXPECT_EQ(defs[1].name, "folder_list");
  EXPECT_EQ(defs[2].name, "folder_read");
  EXPECT_EQ(defs[1].pack, "folder");
  // The description is trimmed, so " Reports " ends up as "Reports", and a folder without one gets
  // no dash after its permission.
  EXPECT_EQ(
      defs[1].description,
      "List what is in one of the person's local folders (or a folder inside it).\n\n"
      "The person's folders on this computer:\n1. /data/one (read only) \u2014 Reports\n2. /data/three (read only)");
  EXPECT_EQ(json::dump(defs[1].input_schema),
            R"({"type":"object","properties":{"folder":{"type":"integer","minimum":1,"maximum":2,)"
            R"("description":"Which folder, by its number in the list."},"path":{"type":"string","description":)"
            R"("The path inside that folder, like reports/2026/q3.pdf (\"\" or omitted: the folder itself)."}},)"
            R"("required":["folder"]})");
  EXPECT_TRUE(
      defs[2].description.starts_with("Read a file from one of the person's local folders: text files, Word "
                                      "(.docx), Excel (.xlsx, .xls, .ods \u2014 every sheet, or `sheet`)"));
  EXPECT_TRUE(folders::find(config, "folder_write"));  // refused by the call, not by the name
  EXPECT_FALSE(folders::find(config, "folder_delete"));

  // With a full path the middle folder parses and takes number 2, which moves /data/three to 3.
  // Its write mode alone is enough to bring folder_write into the list.
  config["folders"][1]["path"] = "/data/two";
  config["folders"][1]["mode"] = "write";
  defs = folders::tools_for(config);
  ASSERT_EQ(defs.size(), 4u);
  EXPECT_EQ(defs[3].name, "folder_write");
  EXPECT_TRUE(defs[3].description.ends_with("\n2. /data/two (read and write)\n3. /data/three (read only)"));
  EXPECT_EQ(json::dump(defs[3].input_schema["required"]), R"(["folder","path","content"])");
}

TEST_F(FolderTools, RefusesABadFolderNumber) {
  // The number must be a JSON integer: 1.0 and "1" are refused although they look like folder 1. 0
  // and 3 lie just outside the range of the two granted folders.
  for (const Json& number : {Json(1.0), Json("1"), Json(0), Json(3), Json(-1), Json(nullptr)}) {
    SCOPED_TRACE(json::dump(number));
    EXPECT_EQ(refusal("folder_list", Json{{"folder", number}}), "Say which folder: a number from 1 to 2.");
  }
  EXPECT_EQ(refusal("folder_read", Json{{"path", "a.txt"}}), "Say which folder: a number from 1 to 2.");
  // folder_find may leave the folder out and then searches all of them, but a folder that is given
  // has to be valid: "2" as text is refused, not ignored.
  EXPECT_EQ(refusal("folder_find", Json{{"query", "a"}, {"folder", "2"}}), "Say which folder: a number from 1 to 2.");
}

// Two rules are at work. A full path or one with ".." is refused by its text alone, before the
// disk matters; a path that looks harmless is refused when a link on it leads out of the folder.
TEST_F(FolderTools, KeepsEveryPathInsideItsFolder) {
  put_file(granted() / "in.txt", "inside");
  fs::create_symlink(outside() / "secret.txt", granted() / "leak.txt");
  fs::create_symlink(outside(), granted() / "door");
  fs::create_symlink(granted() / "in.txt", granted() / "alias.txt");
  const std::string not_inside = "Give a path inside the folder, like reports/q3.pdf: no full paths and no '..'.";
  struct Case {
    std::string_view tool;
    std::string path;
    std::string want;
  };
  // "a/../../x" is refused although there is no "a", and ".." gets the same answer for a write as
  // for a read. For "door/new.txt" the link is a folder in the middle of the path, for "leak.txt"
  // it is the last name. The missing file is named without the blanks around it.
  const Case cases[] = {
      {"folder_read", "../outside/secret.txt", not_inside},
      {"folder_read", "a/../../x", not_inside},
      {"folder_read", (outside() / "secret.txt").string(), not_inside},
      {"folder_write", "..", not_inside},
      {"folder_read", "leak.txt", "That path leads outside the folder."},
      {"folder_list", "door", "That path leads outside the folder."},
      {"folder_read", "door/secret.txt", "That path leads outside the folder."},
      {"folder_write", "door/new.txt", "That path leads outside the folder."},
      {"folder_write", "leak.txt", "That path leads outside the folder."},
      {"folder_read", " missing.txt ", "There is no missing.txt in that folder."},
      {"folder_read", "", "That is a folder: list it with folder_list."},
      {"folder_list", "in.txt", "That is a file, not a folder: read it with folder_read."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.path);
    // The content goes along with every tool, so one loop serves reads, lists and writes; without
    // it a write might be refused for another reason than its path.
    EXPECT_EQ(refusal(c.tool, Json{{"folder", 1}, {"path", c.path}, {"content", "x"}}), c.want);
  }
  // The refused writes must also have left no trace: the file behind leak.txt keeps its text, and
  // nothing new came in through door.
  EXPECT_EQ(testing::read_file(outside() / "secret.txt"), "outside");
  EXPECT_FALSE(fs::exists(outside() / "new.txt"));

  // A named pipe is not read (nobody may ever write to it).
  ASSERT_EQ(::mkfifo((granted() / "pipe").c_str(), 0600), 0);
  // Opening a pipe to read normally waits until someone opens it to write, so a tool that did so
  // would hang here instead of failing.
  EXPECT_TRUE(refusal("folder_read", Json{{"folder", 1}, {"path", "pipe"}}).starts_with("Operation not supported"));

  // A link that stays inside is followed.
  EXPECT_EQ(call("folder_read", Json{{"folder", 1}, {"path", "alias.txt"}}).output.text, "inside");

  // A folder that is gone: the path test still comes first.
  fs::remove_all(readonly());
  // Folder 2 no longer exists, yet "../x" is answered by the rule about paths. Only a path that
  // passes that rule gets the sentence about the missing folder.
  EXPECT_EQ(refusal("folder_list", Json{{"folder", 2}, {"path", "../x"}}), not_inside);
  EXPECT_EQ(refusal("folder_list", Json{{"folder", 2}}), "The folder " + readonly().string() + " is not there now.");
}

TEST_F(FolderTools, WritesCannotFollowADanglingLinkOutside) {
  // The link's target does not exist yet, so following it would create a file outside the folder.
  fs::create_symlink(outside() / "planted.txt", granted() / "notes.txt");
  // The same trap one level up: here the missing target would be made as a folder on the way to
  // sub/a.txt.
  fs::create_symlink(outside() / "newdir", granted() / "sub");
  EXPECT_EQ(refusal("folder_write", Json{{"folder", 1}, {"path", "notes.txt"}, {"content", "x"}}),
            "That path leads outside the folder.");
  EXPECT_EQ(refusal("folder_write", Json{{"folder", 1}, {"path", "sub/a.txt"}, {"content", "x"}}),
            "That path leads outside the folder.");
  // Looks at the targets, not at the links: a write that followed either link would have made one
  // of these.
  EXPECT_FALSE(fs::exists(outside() / "planted.txt"));
  EXPECT_FALSE(fs::exists(outside() / "newdir"));
}

// 600 files, one folder and one link make 602 entries. The answer carries the first 500 and gives
// the full count in "total", so the reader can tell that some are left out.
TEST_F(FolderTools, ListsOneFolderInByteOrder) {
  for (int i = 0; i < 600; ++i) put_file(granted() / fmt::format("f{:03}", i), "ab");
  fs::create_directories(granted() / "Sub");
  fs::create_symlink(outside(), granted() / "a-link");
  for (const std::string path : {"", "."}) {
    const Json listed = answer("folder_list", Json{{"folder", 1}, {"path", path}});
    EXPECT_EQ(listed["total"], 602);
    ASSERT_EQ(listed["entries"].size(), 500u);
    // Capitals come before small letters in byte order, so "Sub" precedes "a-link" and the f
    // names. A folder has a null size.
    EXPECT_EQ(json::dump(listed["entries"][0]), R"({"name":"Sub","kind":"folder","size":null})");
    EXPECT_EQ(listed["entries"][1]["name"], "a-link");
    // A link is listed as a file even when it points to a folder, so the listing does not suggest
    // that it can be entered.
    EXPECT_EQ(listed["entries"][1]["kind"], "file");
    EXPECT_EQ(json::dump(listed["entries"][2]), R"({"name":"f000","kind":"file","size":2})");
    // Two entries stand before f000, so index 499 holds number 497. The three-digit names make
    // byte order and number order agree.
    EXPECT_EQ(listed["entries"][499]["name"], "f497");
  }
  EXPECT_EQ(answer("folder_list", Json{{"folder", 1}, {"path", "Sub"}}).dump(), R"({"entries":[],"total":0})");
}

// A pattern with a star has to match the whole name, so "*.PDF" leaves out a.pdf.bak. The walk
// passes over node_modules and .git but enters .hidden, and it neither follows links nor reports
// them: door and f.pdf stay out.
TEST_F(FolderTools, FindsFilesByNameOrPattern) {
  put_file(granted() / "q1-report-2024.xlsx", "x");
  put_file(granted() / "deep" / "er" / "a.pdf", "pdf");
  put_file(granted() / "a.pdf.bak", "x");
  put_file(granted() / "node_modules" / "b.pdf", "x");
  put_file(granted() / ".git" / "c.pdf", "x");
  put_file(granted() / ".hidden" / "d.pdf", "x");
  put_file(outside() / "e.pdf", "x");
  fs::create_symlink(outside(), granted() / "door");
  fs::create_symlink(granted() / "a.pdf.bak", granted() / "f.pdf");
  put_file(readonly() / "REPORT-2024.txt", "x");
  // Each hit becomes "folder:path". They are sorted because the order in which a directory yields
  // its names is not fixed.
  const auto paths = [](const Json& found) {
    std::vector<std::string> out;
    for (const Json& file : found["files"])
      out.push_back(fmt::format("{}:{}", file["folder"].get<int>(), file["path"].get<std::string>()));
    std::ranges::sort(out);
    return out;
  };
  using Paths = std::vector<std::string>;
  EXPECT_EQ(paths(answer("folder_find", Json{{"query", "*.PDF"}})), (Paths{"1:.hidden/d.pdf", "1:deep/er/a.pdf"}));
  // Without a star the query is split into words, each of which must occur in the name in either
  // case. "report" and "2024" are both in q1-report-2024.xlsx, though never with a blank between
  // them.
  EXPECT_EQ(paths(answer("folder_find", Json{{"query", " REPORT 2024 "}})),
            (Paths{"1:q1-report-2024.xlsx", "2:REPORT-2024.txt"}));
  EXPECT_EQ(paths(answer("folder_find", Json{{"query", "report"}, {"folder", 2}})), (Paths{"2:REPORT-2024.txt"}));
  // A query of blanks finds nothing instead of everything, and it counts as a complete search.
  EXPECT_EQ(answer("folder_find", Json{{"query", "  "}}).dump(), R"({"files":[],"incomplete":false})");
  // The bracket is an ordinary character: a query that would be a broken regular expression gives
  // an empty answer, not an error.
  EXPECT_EQ(paths(answer("folder_find", Json{{"query", "(*"}})), Paths{});

  const Json one = answer("folder_find", Json{{"query", "er/a"}})["files"];
  EXPECT_TRUE(one.empty());  // names only, not paths
  const Json found = answer("folder_find", Json{{"query", "*a.pdf"}, {"folder", 1}})["files"][0];
  EXPECT_EQ(found["size"], 3);
  EXPECT_TRUE(found["modified"].get<std::string>().ends_with("Z"));
  // Twenty characters ending in Z fit a UTC time to the second, in the form YYYY-MM-DDTHH:MM:SSZ,
  // without fractions.
  EXPECT_EQ(found["modified"].get<std::string>().size(), 20u);
}

// Case is folded for letters such as É and é too, but accents are kept: "ETE" finds ete.txt and
// not the names written with é. Folding ASCII alone would leave the first three queries without
// their hits.
TEST_F(FolderTools, SearchFoldsCaseBeyondAscii) {
  put_file(granted() / "\u00c9t\u00e9-Notes.TXT", "x");
  put_file(granted() / "\u00c9T\u00c9" / "plan.md", "x");
  put_file(granted() / "ete.txt", "x");
  const auto names = [&](const std::string& query) {
    std::vector<std::string> out;
    const Json found = answer("folder_find", Json{{"query", query}});
    for (const Json& file : found["files"]) out.push_back(file["path"]);
    std::ranges::sort(out);
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names("\u00e9T\u00c9"), Names{"\u00c9t\u00e9-Notes.TXT"});  // a folder's name is not a match
  EXPECT_EQ(names("*notes.txt"), Names{"\u00c9t\u00e9-Notes.TXT"});
  EXPECT_EQ(names("*.md"), Names{"\u00c9T\u00c9/plan.md"});
  EXPECT_EQ(names("ETE"), Names{"ete.txt"});
}

// All 250 files match, 200 are answered, and "incomplete" tells the reader that the list was cut.
TEST_F(FolderTools, SearchStopsRecordingAt200) {
  for (int i = 0; i < 250; ++i) put_file(granted() / fmt::format("m{}.txt", i), "");
  const Json found = answer("folder_find", Json{{"query", "*.txt"}});
  EXPECT_EQ(found["files"].size(), 200u);
  EXPECT_EQ(found["incomplete"], true);
}

// The walk ends after 50,000 entries however many there are, counting folders and files alike; and the
// matches found before the end are answered.
TEST_F(FolderTools, SearchStopsAfter50000Entries) {
  const auto touch = [](const fs::path& file) { std::ofstream{file}; };
  // Ten folders with 5010 files each make 50,110 entries, just over the bound, so the walk must
  // stop early.
  for (int d = 0; d < 10; ++d) {
    fs::create_directories(readonly() / fmt::format("d{}", d));
    for (int i = 0; i < 5010; ++i) touch(readonly() / fmt::format("d{}", d) / fmt::format("f{}.txt", i));
  }
  const Json few = answer("folder_find", Json{{"query", "f17.txt"}, {"folder", 2}});
  EXPECT_EQ(few["incomplete"], true);
  // Each folder holds one f17.txt, so ten is the most there can be. How many are reached before
  // the stop depends on the order the directories are read in, so no exact number is expected.
  EXPECT_LE(few["files"].size(), 10u);
  // Below the bound the walk is complete.
  fs::remove_all(readonly() / "d0");
  // Eight folders remain, 40,088 entries in all. The walk now finishes and must find exactly one
  // match in each of them.
  fs::remove_all(readonly() / "d1");
  const Json all = answer("folder_find", Json{{"query", "f17.txt"}, {"folder", 2}});
  EXPECT_EQ(all["incomplete"], false);
  EXPECT_EQ(all["files"].size(), 8u);
}

// A pattern of many stars over long names that nearly match is matched in time linear in the name (no
// backtracking), so it answers at once.
TEST_F(FolderTools, ManyStarsOverLongNamesAnswerAtOnce) {
  // 200 letters and three digits give names of 203 bytes, which a folder accepts. Each is a long
  // run in which every "*a" can match at many places.
  for (int i = 0; i < 100; ++i) put_file(granted() / fmt::format("{}{:03}", std::string(200, 'a'), i), "");
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  pattern += "*b";  // never there: every name is tried to its end
  const auto started = runtime::Clock::now();
  const Json found = answer("folder_find", Json{{"query", pattern}});
  // Backtracking would take longer than anyone waits; a linear match takes a moment even on a busy machine.
  EXPECT_LT(runtime::Clock::now() - started, std::chrono::minutes(1));
  EXPECT_TRUE(found["files"].empty());
  // The first 80 characters are the forty "*a" without the final "*b". With a star at the end they
  // match all 100 names, so the empty answer above came from the missing b and not from a pattern
  // given up on.
  EXPECT_EQ(answer("folder_find", Json{{"query", pattern.substr(0, 80) + "*"}})["files"].size(), 100u);
}

// The granted folder is a link that someone re-points while the agent writes: each write lands whole in one
// of the two folders the link named, never beside them.
TEST_F(FolderTools, WritesStayInTheFolderTheyOpened) {
  const fs::path first = dir_ / "first";
  const fs::path second = dir_ / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  const fs::path link = dir_ / "link";
  fs::create_directory_symlink(first, link);
  // The link becomes the only granted folder, so number 1 now means whichever folder it points to
  // at that moment.
  config_ = Json{{"folders", Json::array({folder_entry(link, "write")})}};
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    // The link starts at first, so even rounds point it to second and odd ones back. The new link
    // is made under another name and renamed over the old one, so there is never a moment without
    // a link, which would refuse a write for the wrong reason.
    for (int n = 0; !done.load(); ++n) {
      const fs::path next = dir_ / "next";
      std::error_code ec;
      fs::remove(next, ec);
      fs::create_directory_symlink(n % 2 == 0 ? second : first, next);
      fs::rename(next, link);  // replaces the link at once
    }
  });
  for (int i = 0; i < 300; ++i) {
    const auto out =
        call("folder_write", Json{{"folder", 1}, {"path", fmt::format("sub/{}.txt", i)}, {"content", "x"}});
    EXPECT_FALSE(out.output.is_error) << out.output.text;
  }
  // Set before the join, since the thread ends only when it sees this.
  done = true;
  flipper.join();
  int landed = 0;
  // The thread has ended, so the tree holds still. The iterator does not enter linked folders, so
  // a file is counted once although the link leads to it as well.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    if (!entry.is_regular_file() || entry.path().parent_path() == outside()) continue;
    EXPECT_TRUE(entry.path().parent_path() == first / "sub" || entry.path().parent_path() == second / "sub")
        << entry.path();
    ++landed;
  }
  // Each round writes a name of its own, so 300 files in the two folders together mean that no
  // write was lost or landed twice.
  EXPECT_EQ(landed, 300);
}

TEST_F(FolderTools, ReadsTextAndRefusesBinary) {
  // The two bytes c3 a9 are a valid é and are kept; ff can never occur in UTF-8 and comes out as
  // the replacement character.
  put_file(granted() / "note.md", "caf\xc3\xa9 \xff!");
  EXPECT_EQ(call("folder_read", Json{{"folder", 1}, {"path", "note.md"}}).output.text, "caf\u00e9 \ufffd!");

  // A zero byte marks a file as binary only within the first 8000 bytes. At index 7999, the last
  // one looked at, it refuses the file; at index 8000 the file is read in full, all 9000 bytes.
  std::string bytes(9000, 'a');
  bytes[7999] = '\0';
  put_file(granted() / "early", bytes);
  bytes[7999] = 'a';
  bytes[8000] = '\0';
  put_file(granted() / "late.txt", bytes);
  EXPECT_EQ(refusal("folder_read", Json{{"folder", 1}, {"path", "early"}}),
            "This kind of file cannot be read as text (it reads text, Word, Excel, PDF and pictures).");
  EXPECT_EQ(call("folder_read", Json{{"folder", 1}, {"path", "late.txt"}}).output.text.size(), 9000u);

  put_file(granted() / "long.txt", std::string(60000, 'z'));
  // A text that is too long is not an error: it is cut, and a last line says so.
  const auto cut = call("folder_read", Json{{"folder", 1}, {"path", "long.txt"}}).output;
  EXPECT_FALSE(cut.is_error);
  EXPECT_TRUE(cut.text.ends_with("\n\u2026[truncated at 50000 characters]"));

  // The name decides that this is read as a Word file. Two bytes are no document, so the refusal
  // names the kind of file first and gives the cause after it.
  put_file(granted() / "report.docx", "PK");
  EXPECT_TRUE(refusal("folder_read", Json{{"folder", 1}, {"path", "report.docx"}})
                  .starts_with("This Word file could not be read: "));

  // The comma makes the empty file before it is stretched to one byte over the limit. Stretching
  // writes no data, so the test needs no 50 MB of disk.
  fs::resize_file((put_file(granted() / "big.log", ""), granted() / "big.log"), folders::kMaxRead + 1);
  EXPECT_EQ(refusal("folder_read", Json{{"folder", 1}, {"path", "big.log"}}), "That file is larger than 50 MB.");
}

TEST_F(FolderTools, PicturesGoToThePersonOnly) {
  put_file(granted() / "big.png", "");
  // 12 MB is below the limit for files in general, so the refusal shows that pictures have a
  // smaller limit of their own.
  fs::resize_file(granted() / "big.png", 12 * 1024 * 1024);
  EXPECT_EQ(refusal("folder_read", Json{{"folder", 1}, {"path", "big.png"}}), "That picture is larger than 10 MB.");

  // Only the first four bytes are those of a JPEG; the rest is zeros. That is enough here, since
  // the tool passes the bytes on and is not expected to decode them.
  std::string picture(3 * 1024 * 1024, '\0');
  picture.replace(0, 4, "\xff\xd8\xff\xe0");
  put_file(granted() / "photos" / "cat.JPG", picture);
  const folders::Outcome out = call("folder_read", Json{{"folder", 1}, {"path", " photos/cat.JPG"}});
  EXPECT_FALSE(out.output.is_error);
  EXPECT_TRUE(out.output.images.empty());
  // The path is repeated as it was given, leading blank included, which is why two blanks stand
  // before it. The model gets this sentence and no image; the picture travels in "shown".
  EXPECT_EQ(out.output.text,
            "Shown to the person in the chat:  photos/cat.JPG. Pictures from local folders are not shown to you.");
  ASSERT_TRUE(out.shown);
  EXPECT_EQ((*out.shown)["media_type"], "image/jpeg");
  const std::string data = (*out.shown)["data"];
  // Base64 turns each three bytes, begun or full, into four characters: 3,145,728 bytes become
  // 4,194,304. The whole picture is therefore there, not cut as a long text would be.
  EXPECT_EQ(data.size(), 4 * ((picture.size() + 2) / 3));
  EXPECT_TRUE(data.starts_with("/9j/4AAA"));
}

TEST_F(FolderTools, WritesFilesMakingFoldersOnTheWay) {
  // The blanks are dropped for the file on disk but stay in the echoed path. "bytes" counts bytes,
  // not characters: h is one and é two, which makes 3.
  const Json written = answer("folder_write", Json{{"folder", 1}, {"path", " a/b/c.md "}, {"content", "h\u00e9"}});
  EXPECT_EQ(written.dump(), R"({"written":" a/b/c.md ","bytes":3})");
  EXPECT_EQ(testing::read_file(granted() / "a" / "b" / "c.md"), "h\u00e9");
  answer("folder_write", Json{{"folder", 1}, {"path", "a/b/c.md"}, {"content", "x"}});
  EXPECT_EQ(testing::read_file(granted() / "a" / "b" / "c.md"), "x");

  // A read-only folder is refused before the content and the path are looked at.
  EXPECT_EQ(refusal("folder_write", Json{{"folder", 2}, {"path", ".."}, {"content", std::string(1000001, 'x')}}),
            readonly().string() + " is read only: the person did not let Quorvia write there.");
  EXPECT_EQ(refusal("folder_write", Json{{"folder", 1}, {"path", "x"}, {"content", std::string(1000001, 'x')}}),
            "A file written here is at most 1000000 characters.");
  // Exactly 1,000,000 characters are accepted, one more is refused above, so the limit itself is
  // allowed.
  EXPECT_FALSE(
      call("folder_write", Json{{"folder", 1}, {"path", "y"}, {"content", std::string(1000000, 'x')}}).output.is_error);
  // Three paths that name no file: the folder itself, the same with blanks and a dot, and "a/b",
  // which the first write of this test made as a folder.
  for (const std::string path : {"", " . ", "a/b"}) {
    EXPECT_EQ(refusal("folder_write", Json{{"folder", 1}, {"path", path}, {"content", "x"}}),
              "Give the file's path inside the folder, like notes/today.md.");
  }
  put_file(granted() / "plain", "x");
  // "plain" is a file, so no folder can be made of it on the way; the system's own error is passed
  // on.
  const std::string blocked = refusal("folder_write", Json{{"folder", 1}, {"path", "plain/sub.txt"}, {"content", "x"}});
  EXPECT_TRUE(blocked.starts_with("Not a directory (os error")) << blocked;
}

// A write that fails part-way (the file size limit here, as a full disk would) leaves the person's file as
// it was, and keeps the permissions of the file it replaces when it succeeds.
TEST_F(FolderTools, AWriteThatFailsLeavesTheOldFile) {
  put_file(granted() / "notes.md", "my notes");
  ::chmod((granted() / "notes.md").c_str(), 0640);
  // The lambda keeps the cap to this one write, so the later write and the reading back do not run
  // under it.
  const std::string refused = [&] {
    // The cap of 4096 bytes lies below the 10,000 to be written, so the write starts well and
    // fails part-way.
    testing::FileSizeCap cap(4096);
    return refusal("folder_write", Json{{"folder", 1}, {"path", "notes.md"}, {"content", std::string(10000, 'x')}});
  }();
  EXPECT_TRUE(refused.starts_with("File too large")) << refused;
  EXPECT_EQ(testing::read_file(granted() / "notes.md"), "my notes");

  answer("folder_write", Json{{"folder", 1}, {"path", "notes.md"}, {"content", "new notes"}});
  EXPECT_EQ(testing::read_file(granted() / "notes.md"), "new notes");
  EXPECT_EQ(testing::mode_of(granted() / "notes.md"), 0640u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(granted())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(std::count(names.begin(), names.end(), "notes.md"), 1);
  // Temporary files carry "quorvia" in their names, so neither the failed write nor the successful
  // one may leave such a name behind.
  EXPECT_TRUE(std::none_of(names.begin(), names.end(),
                           [](const std::string& n) { return n.find("quorvia") != std::string::npos; }));
}

// Names up to the longest a folder allows are written, also over an existing file: the temporary file's
// name has a length of its own.
TEST_F(FolderTools, WritesNamesOfAnyLengthTheFolderAllows) {
  // The sign takes three bytes, so 82 of them and ".md" make 249 bytes; the other name reaches
  // 255, the most Linux file systems usually allow. A temporary name made by adding to these would
  // be too long to create.
  std::string wide;
  for (int i = 0; i < 82; ++i) wide += "\u65e5";
  const std::vector<std::string> names = {wide + ".md", std::string(251, 'n') + ".txt"};
  ASSERT_EQ(names[0].size(), 249u);
  ASSERT_EQ(names[1].size(), 255u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    // The first round creates the file and the second replaces it, so both ways of writing meet
    // the long name.
    for (const std::string content : {"first", "second"}) {
      const Json written = answer("folder_write", Json{{"folder", 1}, {"path", "long/" + name}, {"content", content}});
      EXPECT_EQ(written["bytes"], content.size());
      EXPECT_EQ(testing::read_file(granted() / "long" / name), content);
    }
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(granted() / "long")) ++entries;
  EXPECT_EQ(entries, 2u) << "a temporary file was left";
}

// As a shell's ">" would for an ordinary user: a file this user may not write is refused and kept; a
// writable file in a folder that takes no new file from this user is written in place; a new file there
// is refused.
TEST_F(FolderTools, WritesWhatThisUserMayWriteAndNothingElse) {
  const auto user = ordinary_user();
  if (!user) GTEST_SKIP() << "root and no user 'nobody' here: the permissions cannot be tried";
  // Changing the owner comes first, since it may clear mode bits. Without root the owner is
  // already this user, which the system permits as a change to itself.
  const auto own = [&](const fs::path& path, mode_t mode) {
    ASSERT_EQ(::chown(path.c_str(), user->uid, user->gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // the user reaches the folder whatever the umask
  own(granted(), 0755);
  // Checked as the other user, because a parent of the temporary folder may be closed to it. A
  // failure to switch users also gives a text here and so leads to the skip.
  if (run_as(*user, [&] { return std::string(::access(granted().c_str(), W_OK) == 0 ? "" : "no"); }) != "") {
    GTEST_SKIP() << "the user 'nobody' cannot reach the temporary folder " << dir_.path();
  }
  // The folder around kept.md is writable, so a rename could replace the file although its mode
  // forbids writing. The tool has to respect the file's own permission.
  put_file(granted() / "kept.md", "the person's own words");
  own(granted() / "kept.md", 0444);
  // A folder this user may not write (root's, or made read-only) holding a file this user may write.
  fs::create_directories(granted() / "shared");
  // The old text is longer than the new one on purpose: writing in place without cutting the file
  // would leave a tail of old words.
  put_file(granted() / "shared" / "notes.md", "old notes, longer than the new ones");
  own(granted() / "shared" / "notes.md", 0640);
  ASSERT_EQ(::chmod((granted() / "shared").c_str(), 0555), 0);
  struct stat before {};
  ASSERT_EQ(::stat((granted() / "shared" / "notes.md").c_str(), &before), 0);

  // The three writes share one child, and their answers come back as one text, since the child
  // cannot report failed expectations itself.
  const std::string answers = run_as(*user, [&] {
    std::string out;
    for (const std::string path : {"kept.md", "shared/notes.md", "shared/new.md"}) {
      const auto result = call("folder_write", Json{{"folder", 1}, {"path", path}, {"content", "new notes"}});
      out += fmt::format("{}: {}\n", path, result.output.text);
    }
    return out;
  });
  ::chmod((granted() / "shared").c_str(), 0755);  // so that the folder can be removed
  EXPECT_EQ(answers,
            "kept.md: Permission denied (os error 13)\n"
            "shared/notes.md: {\"written\":\"shared/notes.md\",\"bytes\":9}\n"
            "shared/new.md: Permission denied (os error 13)\n");
  EXPECT_EQ(testing::read_file(granted() / "kept.md"), "the person's own words");
  EXPECT_EQ(testing::mode_of(granted() / "kept.md"), 0444u);
  EXPECT_EQ(testing::read_file(granted() / "shared" / "notes.md"), "new notes");
  struct stat after {};
  ASSERT_EQ(::stat((granted() / "shared" / "notes.md").c_str(), &after), 0);
  // A replacement through a temporary file would bring a new inode. The same number means that the
  // existing file was overwritten, the only way open in a folder that takes no new name.
  EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  EXPECT_FALSE(fs::exists(granted() / "shared" / "new.md"));
}

// While another program swaps a folder on the path for a link that leads nowhere, every refusal names
// what went wrong: none reads as a success. The swap is one step (an exchange of the two names), so the
// path is always one or the other.
TEST_F(FolderTools, EveryFailureNamesItsCause) {
  const fs::path sub = granted() / "sub";
  const fs::path spare = dir_ / "spare";
  fs::create_directory(sub);
  // The target is never made, so while the names are exchanged "sub" is a link to nothing outside
  // the folder.
  fs::create_symlink(outside() / "missing", spare);
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    while (!done.load()) ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE);
  });
  constexpr int kRefusals = 5000;
  int refused = 0;
  std::vector<std::string> wrong;
  for (int i = 0; refused < kRefusals; ++i) {
    std::string text;
    // One round in a hundred does a full write and the others only resolve a path. Calls that
    // succeed are not counted, so the loop runs until 5000 refusals have been seen.
    if (i % 100 == 0) {
      const auto out = call("folder_write", Json{{"folder", 1}, {"path", "sub/a.txt"}, {"content", "x"}});
      if (!out.output.is_error) continue;
      text = out.output.text;
    } else {
      auto place = folders::resolve(granted(), "sub/new/a.txt", false);
      if (place) continue;
      text = place.error();
    }
    ++refused;
    // "Success" with number 0 is how the system describes an error code of zero. It would appear
    // if a refusal were worded from an errno that a later call had reset or that was never set.
    if (text.starts_with("Success") || text.find("(os error 0)") != std::string::npos) wrong.push_back(text);
  }
  done = true;
  flipper.join();
  // The message after the expectation is built only when it fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << kRefusals << " refusals like: " << wrong.front();
  EXPECT_FALSE(fs::exists(outside() / "missing"));
}

// A write removes what earlier writes into its folder cut short by a kill left, and nothing else: the
// person's files of the same look, another program's file being written, and the file of a write of this
// program still going on stay.
TEST_F(FolderTools, AWriteRemovesOnlyWhatItsOwnKilledWritesLeft) {
  const fs::path d = granted() / "d";
  fs::create_directories(d);
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(d)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // A write of a long text killed part-way, as a crash would: its temporary file stays.
  const std::string long_text(300000, 'x');
  EXPECT_TRUE(testing::killed_in_child(
      [&] {
        (void)call("folder_write", Json{{"folder", 1}, {"path", "d/notes.md"}, {"content", long_text}});
      },
      100000));
  // The one name left is the temporary file: notes.md does not exist yet, because the text gets
  // its final name only once it is whole. Without this leftover the rest of the test would prove
  // nothing.
  ASSERT_EQ(names().size(), 1u) << "the killed write left no temporary file";

  // The first name has the full look of a temporary file, the others come close to it. None was
  // recorded as written by this program, so the look alone must not get a file removed.
  std::vector<std::string> want = {".quorvia-part-0123456789abcdef", ".report.txt.quorvia-0123456789abcdef",
                                   ".notes.md.quorvia-fedcba9876543210", ".quorvia-part-notmine"};
  for (const std::string& name : want) put_file(d / name, "the person's");
  // Another program writing its file at this moment, under a name of the same look.
  std::ofstream others(d / ".quorvia-part-00000000000000ff", std::ios::binary);
  others << "half of another program's output" << std::flush;
  quorvia::Fd dir(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Staged and recorded just as a tool's write would be, but by a process that is still alive. The
  // object lives to the end of the test, so this write counts as going on during the next one.
  auto going_on = files::stage(dir.get(), "other.md", "being written",
                               {.prefix = std::string(files::kTempPrefix), .recorded = true});
  ASSERT_TRUE(going_on.has_value());

  answer("folder_write", Json{{"folder", 1}, {"path", "d/notes.md"}, {"content", "x"}});
  // The killed write's file is the one name missing from this list, so the exact comparison shows
  // both that it was removed and that everything else stayed.
  want.insert(want.end(), {".quorvia-part-00000000000000ff", going_on->name, "notes.md"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(), want);
  EXPECT_EQ(testing::read_file(d / ".quorvia-part-00000000000000ff"), "half of another program's output");
}

// On a disk too full for the longer text, a write in place (the folder takes no new file) is refused before
// a byte of the old text is overwritten, and the old text stays whole; a text that needs no more room than
// the old one is still written.
TEST_F(FolderTools, AWriteInPlaceOnAFullDiskKeepsTheOldText) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const fs::path disk = granted() / "disk";
  fs::create_directories(disk);
  const fs::path image = dir_ / "disk.img";
  const auto run = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); };
  // The option -m 0 keeps no blocks back for root; otherwise this test, which runs as root, could
  // still write on a disk that is full for others. The mount is tried only if the image was made.
  if (run(fmt::format("truncate -s 8M '{0}' && mkfs.ext4 -q -m 0 '{0}'", image.string())) != 0 ||
      run(fmt::format("mount -o loop '{}' '{}'", image.string(), disk.string())) != 0) {
    GTEST_SKIP() << "no small file system could be mounted here";
  }
  const fs::path shared = disk / "shared";
  fs::create_directories(shared);
  const std::string old_text(200000, 'o');
  put_file(shared / "notes.md", old_text);
  // The folder takes no new file, and its files may still be written.
  const auto set_immutable = [&](bool on) {
    quorvia::Fd fd(::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The flags are read first and one bit is changed, so the folder's other flags survive. An
    // immutable folder refuses new, removed and renamed names even to root, which mode bits would
    // not do.
    int flags = 0;
    if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
  };
  // Undone by a destructor so that an early return from a failed assertion also unmounts. The flag
  // is cleared first, and both happen before the fixture's folder is taken down.
  struct Unmount {
    std::function<void()> undo;
    ~Unmount() { undo(); }
  } unmount{[&] {
    (void)set_immutable(false);
    (void)run(fmt::format("umount '{}'", disk.string()));
  }};
  ASSERT_TRUE(set_immutable(true));
  // The disk filled up, then 64 KB made free: room for a part of the longer text, not for all of it.
  {
    std::ofstream filler(disk / "filler", std::ios::binary);
    const std::string block(65536, 'f');
    // The flush makes each block reach the file at once, so a full disk ends the loop at that
    // block instead of leaving the error in the stream's buffer.
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }
  fs::resize_file(disk / "filler", fs::file_size(disk / "filler") - 65536);

  // Going from 200,000 to 600,000 bytes needs 400,000 more, and about 65,536 are free. Part of the
  // text would fit, so a write that simply began would destroy the old text before it failed.
  EXPECT_EQ(refusal("folder_write",
                    Json{{"folder", 1}, {"path", "disk/shared/notes.md"}, {"content", std::string(600000, 'n')}}),
            "No space left on device (os error 28)");
  EXPECT_TRUE(testing::read_file(shared / "notes.md") == old_text) << "the old text is not whole";
  // 150,000 bytes fit into the room the old 200,000 already have, so this write succeeds on the
  // same nearly full disk, and the file must end up shorter.
  const std::string shorter(150000, 's');
  answer("folder_write", Json{{"folder", 1}, {"path", "disk/shared/notes.md"}, {"content", shorter}});
  EXPECT_TRUE(testing::read_file(shared / "notes.md") == shorter);
}

// The same tools called as a chat turn calls them, to see that the outcome turns into a tool
// message with the call's id, the name and the error mark.
TEST_F(FolderTools, RunsThroughTheToolRunner) {
  put_file(granted() / "hello.txt", "hello");
  put_file(granted() / "dot.gif", "GIF89a");
  // run_tool is asynchronous, and block_on drives it to its end here, so each call yields a
  // finished message.
  const auto run = [&](std::string name, Json arguments) {
    return runtime::block_on(chat::run_tool(chat::TurnDeps{}, config_,
                                            Json{{"id", "c1"}, {"name", name}, {"arguments", arguments}},
                                            std::string(chat::kSurfaceChat), nullptr));
  };
  EXPECT_EQ(chat::pack_of(config_, "folder_read"), "folder");
  EXPECT_EQ(json::dump(run("folder_read", Json{{"folder", 1}, {"path", "hello.txt"}})),
            R"({"role":"tool","tool_call_id":"c1","name":"folder_read","content":"hello","is_error":false})");
  const Json shown = run("folder_read", Json{{"folder", 1}, {"path", "dot.gif"}});
  // The six bytes of the GIF header become eight base64 characters. The picture goes under
  // "shown_images", for the person; the absent "images" shows that the model is given none.
  EXPECT_EQ(json::dump(shown["shown_images"]), R"([{"media_type":"image/gif","data":"R0lGODlh"}])");
  EXPECT_FALSE(shown.contains("images"));
  // Folder 9 is outside the range of 1 to 2. The refusal arrives as a message marked as an error,
  // not as an exception that would end the turn.
  EXPECT_EQ(run("folder_list", Json{{"folder", 9}})["is_error"], true);
}

}  // namespace
}  // namespace quorvia
