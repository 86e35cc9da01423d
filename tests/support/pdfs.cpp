/*
 * Builds a PDF in which many pages refer to one large compressed stream, and watches files through
 * inotify. The stream's comment lines are compressed in pieces and the result becomes object 4,
 * which the pages name before their own small text stream. The watch starts in the constructor, so
 * it must exist before the action it is meant to notice.
 */
#include "tests/support/pdfs.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <vector>

namespace quorvia::testing {
namespace {

// `bytes` bytes of comment lines, deflated piece by piece so that they are never held whole. The last
// line ends too: a comment would otherwise run on into the page's own stream.
std::string deflated_comments(std::size_t bytes) {
  // A line is 79 bytes, so the piece below holds 829 lines, 65491 bytes, and full pieces join at
  // line ends.
  std::string line = "% " + std::string(76, 'x') + "\n";
  std::string piece;
  while (piece.size() + line.size() <= 64 * 1024) piece += line;
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  std::string out;
  std::array<unsigned char, 64 * 1024> buffer{};
  for (std::size_t left = bytes;;) {
    const std::size_t now = std::min(left, piece.size());
    left -= now;
    // For 100000 bytes the second piece is cut to 34509, in the middle of a line, so its last byte
    // is overwritten with the newline.
    if (left == 0) piece[now - 1] = '\n';
    z.next_in = reinterpret_cast<Bytef*>(piece.data());
    z.avail_in = static_cast<uInt>(now);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int code = Z_OK;
    // A full output buffer means deflate may have more to give, so it is called again until it
    // leaves room; by then the input is used up.
    do {
      z.next_out = buffer.data();
      z.avail_out = buffer.size();
      code = deflate(&z, flush);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (left == 0 && code == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string pdf_sharing_one_stream(int pages, std::size_t shared_bytes, int draws) {
  std::string shared_draws;
  for (int draw = 0; draw < draws; ++draw) shared_draws += "4 0 R ";
  // Objects: 1 catalog, 2 page tree, 3 font, 4 the shared stream, then each page and its own stream.
  std::vector<std::string> objects(4);
  std::string kids;
  for (int page = 0; page < pages; ++page) {
    // Pages take two numbers each: the first page is object 5 with its stream in 6, the second 7
    // and 8. The pushes below must keep this order, since an object's number is its place in the
    // vector.
    const int object = 5 + 2 * page;
    kids += fmt::format("{} 0 R ", object);
    const std::string own = fmt::format("BT /F1 12 Tf 20 100 Td (Page {}) Tj ET", page + 1);
    objects.push_back(
        fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 144] /Contents [{}{} 0 R] /Resources << /Font << "
                    "/F1 3 0 R >> >> >>",
                    shared_draws, object + 1));
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", own.size(), own));
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages);
  objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  const std::string shared = deflated_comments(shared_bytes);
  objects[3] = fmt::format("<< /Length {} /Filter /FlateDecode >>\nstream\n{}\nendstream", shared.size(), shared);

  return pdf_of_objects(objects);
}

OpenWatch::OpenWatch(const std::filesystem::path& file, bool read) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  if (fd_ >= 0) ::inotify_add_watch(fd_, file.c_str(), read ? IN_ACCESS : IN_OPEN);
}

OpenWatch::~OpenWatch() {
  if (fd_ >= 0) ::close(fd_);
}

// The event is never read from the descriptor, so an opening before this call still counts and
// later calls stay true. Without a working descriptor the answer is false at once.
bool OpenWatch::opened(std::chrono::milliseconds limit) {
  pollfd polled{fd_, POLLIN, 0};
  return fd_ >= 0 && ::poll(&polled, 1, static_cast<int>(limit.count())) == 1;
}

}  // namespace quorvia::testing
