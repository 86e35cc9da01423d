#pragma once
// The animations of a recording: its frame files (NNNN.png and NNNN.jpg, in number order) become
// `recording.gif` and `recording.webp` side by side, on one canvas of at most 1024 pixels on the longer
// side, one second per frame and three seconds on the last. Blocking; runs on the blocking pool.
//
// Each WebP frame is the lossless image of the rectangle that changed since the frame before (its left and
// top edges on even pixels), drawn over it without blending, so every frame shows the fitted source frame
// exactly; the GIF's frames are whole. Worker threads read, fit, reduce and encode frames a few at a time
// ahead of the writer, which writes them in order (holding one back, so that the last one is known); memory
// stays the same however many frames there are, and the files are the same whatever the number of workers.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia::recording {

enum class ImageErrorCode { io, encoder };
struct ImageError {
  ImageErrorCode code;
  std::string detail;  // a sentence
};

// How many threads `assemble` prepares frames on unless told: one per CPU this process may run on, at most
// kMaxAssemblyWorkers, which bounds the memory: for screenshots of 1280x800, each worker holds about 12 MiB
// (the WebP encoder's working memory and the rectangle it encodes; the decoded file before that), and each
// frame in flight, one more than the workers, its 2 MiB canvas.
inline constexpr unsigned kMaxAssemblyWorkers = 3;
[[nodiscard]] unsigned assembly_workers();

// Writes both animations into `folder` and answers true; answers false, writing nothing (earlier
// animations stay as they are), when no frame decodes. A frame that cannot be read or decoded is logged
// ("recording_frame_unreadable") and left out. Fails when the folder cannot be listed, a file cannot be
// written or an encoder fails: after a GIF failure no WebP is written; after a WebP failure the GIF stays.
// `workers` threads prepare the frames (at least one).
[[nodiscard]] std::expected<bool, ImageError> assemble(const std::filesystem::path& folder,
                                                       unsigned workers = assembly_workers());

// The frame files of `folder` in assembly order: regular files named one or more ASCII digits with the
// extension "png" or "jpg", by number (however many digits), then by name. Fails with the error's text
// when the folder cannot be read.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> frame_paths(
    const std::filesystem::path& folder);

// Appends a RIFF chunk: the four-byte tag, the payload's length (u32, little-endian), the payload, and a
// zero byte when the length is odd (not counted in the length).
void push_chunk(std::string& buffer, std::string_view tag, std::string_view payload);

}  // namespace quorvia::recording
