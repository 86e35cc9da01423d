/*
 * Answers page requests from the compiled-in table. serve turns a request path into a name, tries
 * its candidate keys, and lets find decompress the row that matches; content_type then labels the
 * bytes. Nothing is cached, so each find decompresses afresh and the caller owns the result.
 */
#include "desktop/page_assets.hpp"

#include <brotli/decode.h>

#include <memory>

#include "backend/common/log.hpp"
#include "backend/common/text.hpp"

namespace quorvia::page_assets {
namespace {

constexpr std::string_view kModule = "quorvia_desktop::assets";

struct DecoderFree {
  void operator()(BrotliDecoderState* s) const noexcept { BrotliDecoderDestroyInstance(s); }
};

std::optional<std::string> decompress(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, DecoderFree> decoder{BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)};
  if (!decoder) return std::nullopt;
  std::string out;
  auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t available_in = stream.size();
  for (;;) {
    std::uint8_t chunk[64 * 1024];
    std::uint8_t* next_out = chunk;
    std::size_t available_out = sizeof chunk;
    const auto result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // available_out is the space left over, so the difference is what this round wrote. The append
    // precedes the checks because the last round carries bytes too: 150000 bytes come as 65536,
    // 65536 and 18928 when each round fills the chunk.
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or a stream cut short
  }
}

const Stored* row(std::string_view key) {
  for (const auto& r : table()) {
    if (r.key == key) return &r;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> find(std::string_view key) {
  const auto* r = row(key);
  if (r == nullptr) return std::nullopt;
  return decompress(r->compressed);
}

std::vector<std::string> keys() {
  std::vector<std::string> out;
  for (const auto& r : table()) out.emplace_back(r.key);
  return out;
}

std::string content_type(std::string_view path, std::string_view bytes) {
  constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n";
  if (bytes.starts_with(kPng)) return "image/png";
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Searched in the last segment only, so "/v1.2/page" has no extension and falls through to
  // text/html.
  const auto dot = name.rfind('.');
  const auto ext = dot == std::string_view::npos ? std::string() : text::ascii_lower(name.substr(dot));
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  return "text/html";
}

std::optional<Served> serve(std::string_view path) {
  // Cut before decoding, so an encoded "%3F" stays part of the name. "/docs/?x=1" becomes "docs",
  // which is looked up as "/docs", "/docs.html" and "/docs/index.html".
  path = path.substr(0, path.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string name = text::to_valid_utf8(text::percent_decode(path, false));
  if (name.starts_with('/')) name.erase(0, 1);
  if (name.empty()) name = "index.html";
  for (const auto& key : {"/" + name, "/" + name + ".html", "/" + name + "/index.html"}) {
    if (row(key) == nullptr) continue;
    auto bytes = find(key);
    // A matching row that does not decompress ends the search, and the document is answered
    // instead, marked as a fallback.
    if (!bytes) break;
    // Judged by the requested name, not the key: "docs" answered from "/docs.html" has no
    // extension and still gets text/html.
    auto type = content_type(name, *bytes);
    return Served{key, std::move(*bytes), std::move(type), false};
  }
  log::event(log::Level::debug, kModule, "asset_fallback", {{"path", name}});
  auto document = find("/index.html");
  if (!document) return std::nullopt;
  return Served{"/index.html", std::move(*document), "text/html", true};
}

}  // namespace quorvia::page_assets
