/*
 * Compares the assets built into the program with the files in web/dist, then checks how request
 * paths are resolved. Lookup by key is exact and returns the file's bytes, while serving first
 * reduces a path to a key and answers with the document when no file matches. The content type
 * comes from the bytes where their signature is known, otherwise from the extension.
 */
#include "desktop/page_assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/build_tree.hpp"

namespace quorvia::page_assets {
namespace {

// Binary mode keeps line endings untouched for the byte comparison; a file that cannot be opened
// reads as an empty string.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(PageAssets, EveryBuiltFileIsStoredUnderItsKeyAndDecompressesToItsBytes) {
  const auto dist = testing::source_dir() / "web" / "dist";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // The generic form uses forward slashes on every platform, so dist/a/b.js becomes "/a/b.js".
    const auto key = "/" + std::filesystem::relative(entry.path(), dist).generic_string();
    SCOPED_TRACE(key);
    const auto stored = find(key);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, read_file(entry.path()));
  }
  // The loop proves that each file has a key; equal counts also rule out keys left over from files
  // no longer there.
  EXPECT_EQ(keys().size(), files);
  EXPECT_FALSE(find("/missing.js").has_value());
  EXPECT_FALSE(find("index.html").has_value());  // keys carry their leading "/"
}

TEST(PageAssets, EveryPathWithoutAFileGetsTheDocument) {
  const auto document = find("/index.html");
  ASSERT_TRUE(document.has_value());
  for (std::string_view path : {"/", "", "/index.html", "/index", "/settings", "/settings/", "/a%20b", "/?x=1#/home"}) {
    SCOPED_TRACE(path);
    const auto served = serve(path);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->bytes, *document);
    EXPECT_EQ(served->content_type, "text/html");
    // The flag marks only paths that name something unknown. The root, the empty path, "/index"
    // and a root with a query count as the document itself.
    EXPECT_EQ(served->fallback, path == "/settings" || path == "/settings/" || path == "/a%20b");
  }
}

TEST(PageAssets, FilesAreServedWithTheirTypes) {
  std::size_t checked = 0;
  for (const auto& key : keys()) {
    SCOPED_TRACE(key);
    const auto served = serve(key + "?v=1");
    ASSERT_TRUE(served.has_value());
    EXPECT_FALSE(served->fallback);
    EXPECT_EQ(served->key, key);
    if (key.ends_with(".png")) {
      EXPECT_EQ(served->content_type, "image/png");
      ++checked;
    } else if (key.ends_with(".js")) {
      EXPECT_EQ(served->content_type, "text/javascript");
      ++checked;
    } else if (key.ends_with(".css")) {
      EXPECT_EQ(served->content_type, "text/css");
      ++checked;
    }
  }
  // Without this floor the loop would also pass if no key had one of the three extensions.
  EXPECT_GE(checked, 3u);  // the script, the style sheet and the icon
}

TEST(PageAssets, TheSignatureWinsOverTheExtension) {
  const std::string png = "\x89PNG\r\n\x1a\nrest";
  EXPECT_EQ(content_type("/x.js", png), "image/png");
  EXPECT_EQ(content_type("/x.JS", "x"), "text/javascript");
  EXPECT_EQ(content_type("/x.css", "x"), "text/css");
  EXPECT_EQ(content_type("/x.woff2", "x"), "text/html");
  // The dot belongs to a folder, so the file has no extension and gets the default type.
  EXPECT_EQ(content_type("/dir.v2/file", "x"), "text/html");
}

}  // namespace
}  // namespace quorvia::page_assets
