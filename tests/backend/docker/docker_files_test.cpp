/*
 * Checks how files are listed in, read from and written to a container, from the tar helpers up to
 * the tool calls. Tars makes sample archives once per suite with a Python script, and read_back
 * has Python parse what tar_one packed, so the C++ packer is judged by a separate tar reader.
 * FileTools adds a fake Engine: a test first registers answers with stat_answer or fake_.on, then
 * runs a tool through call, and last compares the answer text and the recorded requests. Link
 * following, size limits and kept file modes are tested through that path.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "backend/common/base64.hpp"
#include "backend/common/json.hpp"
#include "backend/common/runtime.hpp"
#include "backend/common/text.hpp"
#include "backend/docker/docker_tools.hpp"
#include "tests/peers/fake_engine.hpp"
#include "tests/support/test_support.hpp"

namespace quorvia::docker_tools {
namespace {

using docker::EntryType;
using docker::ListEntry;
using testing::EngineAnswer;
using testing::FakeEngine;
using testing::kStatDirectory;
using testing::kStatLink;
using testing::path_stat_header;

// What a command printed on its standard output.
std::string output_of(const std::string& command) {
  // Reads until fread returns 0, so output longer than the 4096-byte buffer is collected whole. A
  // command that cannot be started gives an empty string, and the exit status is dropped: a caller
  // notices a failed command by its output.
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::string script() { return (testing::source_dir() / "tests" / "peers" / "container_tars.py").string(); }

// The streams of tests/peers/container_tars.py, made once for the suite with Python's tarfile.
class Tars : public ::testing::Test {
 protected:
  // GoogleTest runs this once for each suite, and FileTools inherits it, so the archives are made
  // once for the Tars tests and again for the FileTools tests. The static dir_ is shared by the
  // tests of a suite, which therefore must not change the archives in it.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    // The script has to succeed here, since tar() later reads the files it leaves in this folder.
    ASSERT_EQ(std::system(("python3 " + script() + " make " + dir_->path().string()).c_str()), 0);
  }
  static void TearDownTestSuite() {
    // Deleting here and clearing the pointer lets the next suite that inherits this setup start
    // with a folder of its own.
    delete dir_;
    dir_ = nullptr;
  }
  static std::string tar(std::string_view name) { return testing::read_file(*dir_ / name); }
  // The entries of `stream` as Python's tarfile reads them.
  static Json read_back(const std::string& stream) {
    // Each call overwrites the same sent.tar, so a result has to come from the latest stream. The
    // file is closed before the script starts, because bytes still in the stdio buffer would be
    // missing for the other process.
    const auto file = *dir_ / "sent.tar";
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::fwrite(stream.data(), 1, stream.size(), out);
    std::fclose(out);
    // Output that is not JSON, such as nothing at all from a failed script, becomes a null Json.
    // Its size is 0, so the size checks in the tests fail on it.
    return json::parse(output_of("python3 " + script() + " read " + file.string())).value_or(Json());
  }

  static testing::TempDir* dir_;
};
testing::TempDir* Tars::dir_ = nullptr;

TEST(PathStat, DecodesOnlyCanonicalBase64OfJson) {
  // The mode is 2147483648 + 493, more than a signed 32-bit integer holds, so the round trip also
  // shows that the number is not narrowed.
  const std::string stat = base64::encode(R"({"name":"etc","size":4096,"mode":2147484141,"linkTarget":""})");
  // Blanks and tabs around the header value are dropped before decoding.
  EXPECT_EQ(json::dump(*docker::path_stat(" \t" + stat + " ")),
            R"({"name":"etc","size":4096,"mode":2147484141,"linkTarget":""})");
  // The JSON is 7 bytes long, one more than a multiple of 3, so its Base64 ends in two padding
  // signs. Removing them gives text that a lenient decoder would still accept.
  std::string unpadded = base64::encode(R"({"a":1})");
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // Three different reasons to refuse: missing padding, good Base64 around something that is not
  // JSON, and characters outside the Base64 alphabet. Each gives nullopt, as a missing header does
  // below.
  for (const std::string& refused : {unpadded, base64::encode("not json"), std::string("!!!!")}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(docker::path_stat(refused), std::nullopt);
  }
  EXPECT_EQ(docker::path_stat(std::nullopt), std::nullopt);
}

TEST_F(Tars, ListsDirectChildrenInStreamOrderUpToTheLimit) {
  const std::string folder = tar("folder.tar");
  // The archive holds 501 direct children, so a limit of 500 is one short and the listing is
  // marked incomplete. With 501 further down, the limit is met exactly and the mark stays off.
  const docker::Listing cut = docker::tar_children(folder, 500);
  ASSERT_EQ(cut.entries.size(), 500u);
  EXPECT_TRUE(cut.incomplete);
  // The order is that of the stream, not of the alphabet. A hard link counts as other, and only
  // the symbolic link has a target. The 150-character name is longer than the 100-byte name field
  // of a tar header, so it has to be put together from an extension record.
  const std::vector<ListEntry> first = {
      {"sub", EntryType::directory, 0, ""},
      {"link", EntryType::symlink, 0, "../etc/hosts"},
      {"f000", EntryType::file, 4, ""},
      {"hard", EntryType::other, 0, ""},
      {std::string(150, 'L'), EntryType::file, 4, ""},
      {"caf\u00e9-r\u00e9sum\u00e9.txt", EntryType::file, 3, ""},
      {"f001", EntryType::file, 6, ""},
  };
  EXPECT_EQ(std::vector<ListEntry>(cut.entries.begin(), cut.entries.begin() + 7), first);
  // f001 stands at index 6 and the numbered files follow it without a gap, so index 499 is file 1
  // + 493 = 494.
  EXPECT_EQ(cut.entries.back().name, "f494");
  Json shown = Json::array();
  // The JSON leaves out what means nothing for the type: size appears for a file only, and target
  // for a symbolic link only. The directory and the hard link have size 0 in the entry, yet show
  // no size.
  for (std::size_t i = 0; i < 4; ++i) shown.push_back(docker::entry_json(cut.entries[i]));
  EXPECT_EQ(json::dump(shown),
            R"([{"name":"sub","type":"directory"},{"name":"link","type":"symlink","target":"../etc/hosts"},)"
            R"({"name":"f000","type":"file","size":4},{"name":"hard","type":"other"}])");

  const docker::Listing whole = docker::tar_children(folder, 501);
  EXPECT_EQ(whole.entries.size(), 501u);
  EXPECT_FALSE(whole.incomplete);

  const docker::Listing broken = docker::tar_children(tar("cut.tar"), 500);
  EXPECT_EQ(broken.entries.size(), 5u);  // the long-named file's header lies before the cut
  EXPECT_TRUE(broken.incomplete);

  // An empty stream is a complete listing of nothing, while 1024 bytes that form no tar header
  // count as a listing that broke off. The flag is what tells the two empty results apart.
  EXPECT_FALSE(docker::tar_children("", 500).incomplete);
  EXPECT_TRUE(docker::tar_children("", 500).entries.empty());
  EXPECT_TRUE(docker::tar_children(std::string(1024, 'x'), 500).incomplete);
}

TEST_F(Tars, ExtractsTheFirstRegularFile) {
  EXPECT_EQ(docker::untar_file(tar("file.tar"), kFileLimit), "server {}\n");
  // Entries that are not regular files are skipped until the first file. An archive without one is
  // an error, as the next check shows.
  EXPECT_EQ(docker::untar_file(tar("dir_then_file.tar"), kFileLimit), "hello");
  EXPECT_EQ(docker::untar_file(tar("only_dir.tar"), kFileLimit),
            std::unexpected(std::string("the archive held no file")));
  // A file with no content is a success with an empty string, not the error for an archive that
  // holds no file.
  EXPECT_EQ(docker::untar_file(docker::tar_one("empty", "", 0), kFileLimit), "");
  EXPECT_FALSE(docker::untar_file(std::string(1024, 'x'), kFileLimit));
  // The limit holds against the header's word, whatever it declares.
  EXPECT_EQ(docker::untar_file(tar("file.tar"), 10), "server {}\n");
  // The content is 10 bytes, so a limit of 10 lets it through and 9 refuses it: the limit itself
  // is still allowed. The error names both numbers.
  EXPECT_EQ(docker::untar_file(tar("file.tar"), 9),
            std::unexpected(std::string("the file in the archive is 10 bytes; files up to 9 bytes can be read")));
}

TEST_F(Tars, PacksOneFileThatTarReadsBack) {
  // Tar works in blocks of 512 bytes. An empty file takes one header block and the two zero blocks
  // that end an archive: 3 x 512 = 1536. With 513 bytes the content is padded to two blocks, which
  // gives 512 + 1024 + 1024 = 2560.
  EXPECT_EQ(docker::tar_one("a", "", 7).size(), 1536u);
  EXPECT_EQ(docker::tar_one("a", std::string(513, 'x'), 7).size(), 2560u);

  // Quotes, line feeds and a two-byte UTF-8 character show that the content is packed byte for
  // byte. The script reports it in Base64, so the comparison below encodes the expected bytes too.
  const std::string content = "key = \"value\"\n\xc3\xa9\n";
  // The second name has 155 characters, too many for the 100-byte name field, so it checks that a
  // long name survives packing.
  for (const std::string& name : {std::string("x.conf"), std::string(150, 'n') + ".conf"}) {
    SCOPED_TRACE(name.size());
    const Json entries = read_back(docker::tar_one(name, content, 1700000000));
    ASSERT_EQ(entries.size(), 1u) << entries.dump();
    const Json& entry = entries[0];
    EXPECT_EQ(entry["name"], name);
    // Type "0" is a regular file in the tar format. The mode 0644 and owner 0:0 are what tar_one
    // uses when no FileMode is passed.
    EXPECT_EQ(entry["type"], "0");
    EXPECT_EQ(entry["mode"], 0644);
    EXPECT_EQ(entry["uid"], 0);
    EXPECT_EQ(entry["gid"], 0);
    EXPECT_EQ(entry["uname"], "");
    EXPECT_EQ(entry["mtime"], 1700000000);
    EXPECT_EQ(entry["content"], base64::encode(content));
  }
}

// A relative target replaces the last part of the link's own path, and an absolute one is taken as
// it is. Nothing is normalized: "../y" beside /x stays "/../y". A link path without a slash is
// treated as lying in the root.
TEST(LinkTarget, LeadsBesideTheLinkUnlessAbsolute) {
  EXPECT_EQ(link_target("/etc/nginx/default", "sites/default"), "/etc/nginx/sites/default");
  EXPECT_EQ(link_target("/etc/nginx/default", "/srv/x"), "/srv/x");
  EXPECT_EQ(link_target("/x", "../y"), "/../y");
  EXPECT_EQ(link_target("x", "y"), "/y");
}

// The file tools against the fake Engine.
class FileTools : public Tars {
 protected:
  // Runs one tool to its end on the test's thread, with both Docker permissions switched on. The
  // call inside is qualified because this member hides the function of the same name.
  tools::ToolOutput call(std::string name, const Json& args) {
    return runtime::block_on(
        docker_tools::call(docker_, Json{{"docker_access", true}, {"docker_changes", true}}, std::move(name), args));
  }
  // Registers one archive answer that carries both the stat, as a header, and the tar stream, as
  // the body. The tools for listing, reading and writing all look at a path through this request.
  // The path goes through docker::query, so it is encoded like the request it has to match: /app
  // becomes path=%2Fapp.
  void stat_answer(std::string_view path, std::string header, std::string body = "") {
    fake_.on("GET", "/containers/web/archive?" + docker::query({{"path", std::string(path)}}),
             EngineAnswer{.content_type = "application/x-tar",
                          .headers = {{"X-Docker-Container-Path-Stat", std::move(header)}},
                          .body = std::move(body)});
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) out.push_back(r.target);
    return out;
  }

  // Has to be declared before docker_, whose initializer asks it for the host. Members are built
  // in this order and destroyed in reverse, so the fake also outlives its client.
  FakeEngine fake_;
  // The limit only ends a hang: large answers take seconds under the sanitizers on a busy machine.
  Docker docker_{
      docker::Engine{.docker_host = fake_.host(), .home = "/nonexistent", .timeout = std::chrono::seconds(60)}};
};

TEST_F(FileTools, ListsAFolderWithTheNoteWhenCut) {
  // The stat's mode decides whether a path counts as a folder. /app has the directory flag and is
  // listed; /etc/hosts below lacks it and is refused with a hint to the other tool.
  stat_answer("/app", path_stat_header("app", 4096, kStatDirectory | 0755), tar("folder.tar"));
  stat_answer("/etc/hosts", path_stat_header("hosts", 10, 0644), tar("file.tar"));
  const auto listed = call("docker_list_files", {{"container", "web"}, {"path", "/app"}});
  ASSERT_FALSE(listed.is_error) << listed.text;
  const Json answer = *json::parse(listed.text);
  EXPECT_EQ(answer["path"], "/app");
  EXPECT_EQ(answer["entries"].size(), 500u);
  EXPECT_EQ(answer["note"], "The folder is large: only the first entries are listed.");
  EXPECT_TRUE(listed.text.starts_with(R"({"path":"/app","entries":[{"name":"sub","type":"directory"},)"));

  // Past the 16 MiB read limit the listing is cut as well: z is never reached.
  stat_answer("/big", path_stat_header("big", 4096, kStatDirectory | 0755), tar("huge.tar"));
  // The huge file is 17 x 1048576 = 17825792 bytes, so its content alone passes the read limit.
  // Its header came before that point, which is why it is still listed with its full size.
  const auto big = call("docker_list_files", {{"container", "web"}, {"path", "/big"}});
  EXPECT_EQ(
      big.text,
      R"({"path":"/big","entries":[{"name":"a","type":"file","size":1},{"name":"huge","type":"file","size":17825792}],)"
      R"("note":"The folder is large: only the first entries are listed."})");

  const auto file = call("docker_list_files", {{"container", "web"}, {"path", "/etc/hosts"}});
  EXPECT_TRUE(file.is_error);
  EXPECT_EQ(file.text, "/etc/hosts is not a folder: use docker_read_file to read a file.");
}

TEST_F(FileTools, ListingFollowsALinkToAFolderAndSaysSo) {
  // /bin -> usr/bin, as in Debian-based images: Docker's stat gives the link's resolved target.
  stat_answer("/bin", path_stat_header("bin", 7, kStatLink | 0777, "/usr/bin"), docker::tar_one("bin", "", 0));
  // The link's own answer holds no entries to list, so the tool has to ask again for the target
  // and list that stream. The reply keeps the path that was asked for and names the target in a
  // separate link field.
  stat_answer("/usr/bin", path_stat_header("bin", 4096, kStatDirectory | 0755), tar("folder.tar"));
  const auto listed = call("docker_list_files", {{"container", "web"}, {"path", "/bin"}});
  ASSERT_FALSE(listed.is_error) << listed.text;
  EXPECT_TRUE(listed.text.starts_with(
      R"({"path":"/bin","link":"/bin is a symbolic link to the folder /usr/bin: these are the entries of /usr/bin.",)"
      R"("entries":[{"name":"sub","type":"directory"},)"))
      << listed.text.substr(0, 300);
  // Reading it still points to the listing, which now answers: no circle.
  const auto read = call("docker_read_file", {{"container", "web"}, {"path", "/bin"}});
  EXPECT_EQ(read.text, "/usr/bin is a folder: use docker_list_files to see what is in it.");
}

TEST_F(FileTools, ReadFollowsLinksAndStopsAtALoop) {
  // The target is relative, so it is resolved beside the link: /etc/nginx/default leads to
  // /etc/nginx/sites/default.
  stat_answer("/etc/nginx/default", path_stat_header("default", 13, kStatLink | 0777, "sites/default"));
  stat_answer("/etc/nginx/sites/default", path_stat_header("default", 10, 0644), tar("file.tar"));
  auto read = call("docker_read_file", {{"container", "web"}, {"path", "/etc/nginx/default"}});
  EXPECT_FALSE(read.is_error) << read.text;
  EXPECT_EQ(read.text, "server {}\n");
  // One request for each step is enough, because the stat that reveals a link and the content of a
  // file come in the same answer.
  EXPECT_EQ(targets(), (std::vector<std::string>{"/containers/web/archive?path=%2Fetc%2Fnginx%2Fdefault",
                                                 "/containers/web/archive?path=%2Fetc%2Fnginx%2Fsites%2Fdefault"}));

  // Two links that point at each other never reach a file, so only the hop limit ends the walk.
  // The error names the path that was asked for, not the one where the walk stopped.
  stat_answer("/a", path_stat_header("a", 2, kStatLink | 0777, "/b"));
  stat_answer("/b", path_stat_header("b", 2, kStatLink | 0777, "/a"));
  // Earlier requests stay in the fake's record, so the loop's own requests are counted from here.
  const std::size_t before = fake_.requests().size();
  read = call("docker_read_file", {{"container", "web"}, {"path", "/a"}});
  EXPECT_TRUE(read.is_error);
  EXPECT_EQ(read.text, "/a is a symbolic link that leads too far (a loop?).");
  EXPECT_EQ(fake_.requests().size() - before, 9u);  // eight hops, then the ninth link refused
}

TEST_F(FileTools, ReadLimitsAndKindsOfContent) {
  // Exactly 1048576 bytes is the largest size that can be read. /big has that size and is read
  // whole at the end, while /bigger is one byte over and is refused.
  const std::string mib(1048576, 'a');
  stat_answer("/big", path_stat_header("big", mib.size(), 0644), docker::tar_one("big", mib, 0));
  stat_answer("/bigger", path_stat_header("bigger", mib.size() + 1, 0644), docker::tar_one("bigger", mib + "a", 0));
  // These two bytes are not valid UTF-8, so the file counts as binary and only its size is told.
  stat_answer("/bin", path_stat_header("bin", 2, 0644), docker::tar_one("bin", "\xff\xfe", 0));
  stat_answer("/empty", path_stat_header("empty", 0, 0644), docker::tar_one("empty", "", 0));
  stat_answer("/etc", path_stat_header("etc", 4096, kStatDirectory | 0755), tar("only_dir.tar"));
  // Stat and stream disagree here: the stat describes a 5-byte file, but the archive holds only a
  // folder. The stat check passes, and the error comes from unpacking.
  stat_answer("/odd", path_stat_header("odd", 5, 0644), tar("only_dir.tar"));
  // A stat that looks harmless over a stream whose PAX header claims an enormous file.
  stat_answer("/e14", path_stat_header("big.log", 5, 0644), tar("claims_e14.tar"));
  // The size in the stat is 5, so that check lets both files pass and the limit has to hold again
  // on the size in the archive. The claims are 10^14 and 2^62 bytes; both fit a signed 64-bit
  // number and appear in full in the message.
  stat_answer("/2e62", path_stat_header("big.log", 5, 0644), tar("claims_2e62.tar"));
  // error is compared apart from the text, because a binary file and an empty file are ordinary
  // answers, while a folder, a size over the limit or an unreadable archive is an error.
  struct Case {
    std::string path, want;
    bool error;
  };
  const Case kCases[] = {
      {"/bigger", "/bigger is 1048577 bytes; files up to 1048576 bytes can be read.", true},
      {"/bin", "/bin is not text (2 bytes), so it is not shown.", false},
      {"/empty", "/empty is empty.", false},
      {"/etc", "/etc is a folder: use docker_list_files to see what is in it.", true},
      {"/odd", "/odd could not be read: the archive held no file", true},
      {"/e14",
       "/e14 could not be read: the file in the archive is 100000000000000 bytes; files up to 1048576 bytes "
       "can be read",
       true},
      {"/2e62",
       "/2e62 could not be read: the file in the archive is 4611686018427387904 bytes; files up to 1048576 "
       "bytes can be read",
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const auto out = call("docker_read_file", {{"container", "web"}, {"path", c.path}});
    EXPECT_EQ(out.is_error, c.error);
    EXPECT_EQ(out.text, c.want);
  }
  // A file of exactly 1 MiB is read whole (the tool result limit then cuts what the model sees).
  auto whole = runtime::block_on(read_file(docker_.engine, Json{{"container", "web"}, {"path", "/big"}}));
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, mib);
}

TEST_F(FileTools, WriteSendsOneEntryToTheParentFolder) {
  // Registered without a query, so this one answer serves the writes to each parent folder in the
  // test.
  fake_.on("PUT", "/containers/web/archive", {.body = ""});
  // The leading slash of the container name is dropped, both in the request path and in the reply.
  auto wrote = call("docker_write_file", {{"container", "/web"}, {"path", "/etc/app/x.conf"}, {"content", "a=1\n"}});
  EXPECT_FALSE(wrote.is_error) << wrote.text;
  EXPECT_EQ(wrote.text, "Wrote 4 bytes to /etc/app/x.conf in web.");
  // First a look at what is there (nothing: Docker's 404), then the file.
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/containers/web/archive?path=%2Fetc%2Fapp%2Fx.conf");
  EXPECT_EQ(requests[1].method, "PUT");
  // Docker unpacks the archive into the folder named in the query, so the parent goes into the URL
  // and the file's own name into the tar entry.
  EXPECT_EQ(requests[1].target, "/containers/web/archive?path=%2Fetc%2Fapp");
  std::string content_type;
  // HTTP header names ignore case, so the test does not depend on how the client spells this one.
  for (const auto& [name, value] : requests[1].headers) {
    if (text::iequals(name, "Content-Type")) content_type = value;
  }
  EXPECT_EQ(content_type, "application/x-tar");
  const Json entries = read_back(requests[1].body);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["name"], "x.conf");
  EXPECT_EQ(entries[0]["mode"], 0644);
  EXPECT_EQ(entries[0]["content"], base64::encode("a=1\n"));

  const std::string long_name = "/srv/" + std::string(150, 'n');
  EXPECT_FALSE(call("docker_write_file", {{"container", "web"}, {"path", long_name}, {"content", "x"}}).is_error);
  EXPECT_EQ(read_back(fake_.requests().back().body)[0]["name"], std::string(150, 'n'));
  // Empty content is allowed. The parent of a file directly under the root has to be "/", not an
  // empty path.
  EXPECT_FALSE(call("docker_write_file", {{"container", "web"}, {"path", "/app.conf"}, {"content", ""}}).is_error);
  EXPECT_EQ(fake_.requests().back().target, "/containers/web/archive?path=%2F");

  // The refusals below are decided from the arguments alone: the count of requests must be the
  // same afterwards, so not even the look at the existing file is sent.
  const std::size_t sent = fake_.requests().size();
  struct Case {
    std::string path, content, want;
  };
  // A trailing slash or a last part of ".." names no file. The third content has 1048576
  // characters, but the last one takes two bytes in UTF-8, which makes 1048577: the limit counts
  // bytes.
  const Case kCases[] = {
      {"/etc/", "x", "'path' must name a file, like /app/config.json."},
      {"/etc/..", "x", "'path' must name a file, like /app/config.json."},
      {"/x", std::string(1048575, 'a') + "\xc3\xa9",
       "The content is 1048577 bytes; files up to 1048576 bytes can be written."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const auto out = call("docker_write_file", {{"container", "web"}, {"path", c.path}, {"content", c.content}});
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.text, c.want);
  }
  EXPECT_EQ(fake_.requests().size(), sent);
}

TEST_F(FileTools, WriteKeepsAFilesModeAndOwnerAndWritesThroughLinks) {
  fake_.on("PUT", "/containers/web/archive", {.body = ""});
  // Both modes and owners differ from the 0644 and 0:0 of a new file, so a write that fell back to
  // the defaults would be noticed.
  const docker::FileMode script{.perm = 0750, .uid = 12, .gid = 34};
  const docker::FileMode secret{.perm = 0600, .uid = 1000, .gid = 1000};
  // The stat header is built with a mode but no owner, so the user and group ids have to come from
  // the header inside the tar stream.
  stat_answer("/srv/run.sh", path_stat_header("run.sh", 3, 0750), docker::tar_one("run.sh", "old", 0, script));
  stat_answer("/srv/secret", path_stat_header("secret", 3, 0600), docker::tar_one("secret", "old", 0, secret));
  stat_answer("/srv/link", path_stat_header("link", 6, kStatLink | 0777, "secret"), docker::tar_one("link", "", 0));
  // Nothing is registered for /srv/new.conf, so the link leads to a file that does not exist yet.
  // The write creates it at the target, with the mode and owner of a new file.
  stat_answer("/srv/dangling", path_stat_header("dangling", 9, kStatLink | 0777, "/srv/new.conf"));
  stat_answer("/srv/app", path_stat_header("app", 4096, kStatDirectory | 0755), tar("only_dir.tar"));
  // The stat alone looks like a plain file; only the stream is unreadable. Writing anyway would
  // replace the mode and owner with defaults, so the tool refuses.
  stat_answer("/srv/odd", path_stat_header("odd", 3, 0644), "not a tar stream");

  struct Case {
    std::string path, want, parent, name;
    docker::FileMode mode;
  };
  // parent and name are those of the file that is really written: for /srv/link the entry is named
  // secret and gets that file's mode and owner, not the link's. The empty braces stand for the
  // defaults of a new file.
  const Case kCases[] = {
      {"/srv/run.sh", "Wrote 2 bytes to /srv/run.sh in web.", "%2Fsrv", "run.sh", script},
      {"/srv/secret", "Wrote 2 bytes to /srv/secret in web.", "%2Fsrv", "secret", secret},
      {"/srv/link", "Wrote 2 bytes to /srv/secret (where the symbolic link /srv/link leads) in web.", "%2Fsrv",
       "secret", secret},
      {"/srv/dangling",
       "Wrote 2 bytes to /srv/new.conf (where the symbolic link /srv/dangling leads) in web.",
       "%2Fsrv",
       "new.conf",
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const auto out = call("docker_write_file", {{"container", "web"}, {"path", c.path}, {"content", "x\n"}});
    EXPECT_FALSE(out.is_error);
    EXPECT_EQ(out.text, c.want);
    // Looking at the path and following links come first, so the write is the last request
    // recorded.
    const auto sent = fake_.requests().back();
    ASSERT_EQ(sent.method, "PUT");
    EXPECT_EQ(sent.target, "/containers/web/archive?path=" + c.parent);
    const Json entries = read_back(sent.body);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["name"], c.name);
    EXPECT_EQ(entries[0]["mode"], c.mode.perm);
    EXPECT_EQ(entries[0]["uid"], c.mode.uid);
    EXPECT_EQ(entries[0]["gid"], c.mode.gid);
    EXPECT_EQ(entries[0]["content"], base64::encode("x\n"));
  }

  // A folder, or a file whose header cannot be read, is left as it is.
  const std::size_t puts = fake_.requests().size();
  for (const auto& [path, want] : {
           std::pair{"/srv/app", "/srv/app is a folder: 'path' must name a file, like /app/config.json."},
           std::pair{"/srv/odd",
                     "/srv/odd could not be written: its mode and owner could not be read (the archive "
                     "could not be read)."},
       }) {
    SCOPED_TRACE(path);
    const auto out = call("docker_write_file", {{"container", "web"}, {"path", path}, {"content", "x"}});
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.text, want);
  }
  for (std::size_t i = puts; i < fake_.requests().size(); ++i) EXPECT_EQ(fake_.requests()[i].method, "GET");
}

}  // namespace
}  // namespace quorvia::docker_tools
