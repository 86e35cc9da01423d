#pragma once
// The page files compiled into the program: each stored whole as one Brotli stream under its key, the path
// under the page root with a leading "/". The shell's page scheme and `quorvia-dev serve` answer from here.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia::page_assets {

struct Stored {
  std::string_view key;         // "/index.html", "/assets/index-<hash>.js" ...
  std::string_view compressed;  // Brotli stream of the whole file
};

// Every stored file, in no meaningful order. Generated at build time from web/dist.
[[nodiscard]] std::span<const Stored> table();

// The decompressed bytes stored under exactly `key`; nothing when no row has it (or it does not decompress).
[[nodiscard]] std::optional<std::string> find(std::string_view key);

[[nodiscard]] std::vector<std::string> keys();

struct Served {
  std::string key;           // the stored key answered
  std::string bytes;         // decompressed
  std::string content_type;  // from the bytes' signature, else the requested path's extension
  bool fallback = false;     // no file matched, so the document was answered
};

// Answers one page request: `path` is the request's path, possibly with a query and a fragment, which are
// ignored. One trailing "/" is dropped and the rest percent-decoded; "" stands for "index.html". Tried in
// order: "/p", "/p.html", "/p/index.html", then "/index.html" (logged as a fallback), so every path that
// names no file gets the single-page document. Nothing only when the table holds no "/index.html".
[[nodiscard]] std::optional<Served> serve(std::string_view path);

// "image/png" when `bytes` start with the PNG signature; otherwise by the extension of `path`: ".html"
// text/html, ".js" text/javascript, ".css" text/css, and text/html for any other.
[[nodiscard]] std::string content_type(std::string_view path, std::string_view bytes);

}  // namespace quorvia::page_assets
