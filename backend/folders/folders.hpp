#pragma once
// The folders the person granted an agent on this computer, and the four tools that work in them:
// "folder_find", "folder_list", "folder_read" and "folder_write". The `folders` setting is read afresh from
// the agent's configuration on every call; nothing is kept between calls.
//
// Every path the model names stays inside its granted folder. A call opens the granted folder once and
// takes every step relative to that handle: the path is checked with its links resolved (".." and full paths
// are refused outright), then opened one part at a time without following links, so neither a link put in
// place after the check nor the granted folder's own path re-pointed part-way through can lead outside.
//
// Also here: what the agent read from, found in or wrote to the person's local folders stays on this
// computer: before a saved conversation leaves it, the folder contents in it are replaced by one fixed
// sentence.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "backend/common/async.hpp"
#include "backend/common/fd.hpp"
#include "backend/common/json_fwd.hpp"
#include "backend/folders/document_text.hpp"
#include "backend/tools/tools.hpp"

namespace quorvia::process {
class Stop;
}

namespace quorvia::folders {

using Fd = ::quorvia::Fd;

inline constexpr std::size_t kMaxFolders = 20;
inline constexpr std::size_t kMaxDescription = 1000;             // characters
inline constexpr std::size_t kMaxListed = 500;                   // entries of one listing
inline constexpr std::size_t kMaxSeen = 50000;                   // entries one search looks at
inline constexpr std::size_t kMaxFound = 200;                    // files one search answers
inline constexpr std::uintmax_t kMaxPicture = 10 * 1024 * 1024;  // bytes
inline constexpr std::uintmax_t kMaxRead = 50 * 1024 * 1024;     // bytes of any other file
inline constexpr std::size_t kTextProbe = 8000;                  // bytes looked at for a zero byte
inline constexpr std::size_t kMaxWritten = 1000000;              // characters of one written file

// One granted folder.
struct Folder {
  std::string path;         // trimmed, absolute
  std::string description;  // trimmed, may be empty
  bool write = false;       // read and write; else read only
};

// One element of the `folders` setting; `n` (its position from 1) names it in the error sentence.
[[nodiscard]] std::expected<Folder, std::string> parse_one(const Json& element, std::uint64_t n);

// The agent's folders, numbered from 1 in this order: the elements of `folders` that parse.
[[nodiscard]] std::vector<Folder> folders_of(const Json& config);

// The save-time check of the `folders` value (null when the key is absent): at most 20 elements, each one
// parses, names an existing folder and is not given twice. Fails with the first problem's sentence.
[[nodiscard]] std::expected<void, std::string> check(const Json* value);

// The folder tools offered to the agent; none without a folder, "folder_write" only with a writable one.
[[nodiscard]] std::vector<tools::ToolDef> tools_for(const Json& config);

// True when `name` is one of the four folder tools and the agent has at least one folder.
[[nodiscard]] bool find(const Json& config, std::string_view name);

// A document (Word, a workbook, a PDF) that a read opened and checked, left to its caller to read.
struct Document {
  Fd file;
  document_text::Kind kind;
};

// The answer of one call: the model's text, and a picture for the person only.
struct Outcome {
  tools::ToolOutput output;
  std::optional<Json> shown;         // {"media_type", "data" (standard base64)}
  std::optional<Document> document;  // left to the caller to read (`read_document`); the output is then empty
};

// Runs one folder tool call. Blocking: run it on the tools' pool. Refusals and I/O errors come back as
// an output with the error flag set; the call itself never fails. A document is read in a worker process of
// its own; its read ends at once when `stop` is requested, and within `document_text::kReadTime` in any case.
// With `documents_later`, a read of a document answers the file opened and checked in `document`, and the
// caller reads it with `read_document`, which waits for the worker without holding a thread.
[[nodiscard]] Outcome call(const Json& config, std::string_view name, const Json& arguments,
                           const process::Stop* stop = nullptr, bool documents_later = false);

// The answer of a read whose document `call` left to its caller: the document's text, or its failure
// sentence. Cancelling the caller kills the document's worker at once.
asio::awaitable<Outcome> read_document(Document document, std::chrono::seconds time = document_text::kReadTime);

// `rel` (trimmed) inside the granted folder `folder`, as a canonical absolute path: it must exist when
// `must_exist`, else the part below its nearest existing ancestor is joined on unresolved. Refuses full
// paths, "..", links that lead out of the folder and a folder that is gone, with the model's sentence.
// The calls themselves open what this finds relative to the folder they opened, never by this path.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve(const std::filesystem::path& folder,
                                                                        std::string_view rel, bool must_exist);

// Why `open_folder_beneath` failed: `outside` for a link (or a file) where a folder was to be, with the
// model's sentence; otherwise the system's error text.
struct BeneathError {
  bool outside = false;
  std::string text;
};
// The folder `rel` below `folder`, opened one part at a time relative to the part above without following
// a link, the missing parts made first when `create`. Whatever is written through the handle stays below
// `folder`, whatever links are put in place meanwhile. `rel` holds no ".." and is not absolute.
[[nodiscard]] std::expected<Fd, BeneathError> open_folder_beneath(const std::filesystem::path& folder,
                                                                  const std::filesystem::path& rel, bool create);

// The call's "sheet" argument when it is a string, else "".
[[nodiscard]] std::string arg(const Json& arguments);

// An I/O error's own text: the system's message and its code.
[[nodiscard]] std::string io(std::error_code error);

inline constexpr std::string_view kKeptLocalText = "[Read from a local folder: kept on this computer only.]";

// The conversation document with the content of every "folder_read", "folder_find" and "folder_list" tool
// message, and the "content" argument of every "folder_write" call (when its arguments are an object),
// set to `kKeptLocalText`. A document without a "messages" array comes back unchanged. Never fails;
// applying it twice gives what applying it once gives.
[[nodiscard]] Json kept_local(Json document);

// True for a tool message whose content `kept_local` replaces.
[[nodiscard]] bool is_folder_result(const Json& message);
// True for a tool call whose "content" argument `kept_local` replaces.
[[nodiscard]] bool is_folder_write(const Json& call);

// Undoes `kept_local` for one message of a conversation that comes back from the cloud, from the local
// message at the same place: a tool message whose content is `kKeptLocalText` takes the local content
// when the local one is the same tool result (same name, same call id or neither has one); a
// "folder_write" call whose "content" argument is `kKeptLocalText` takes the local argument of the call
// with the same id (else, when neither has an id, of the call at the same place). Anything else stays.
void restore_kept_local(Json& cloud_message, const Json& local_message);

}  // namespace quorvia::folders
