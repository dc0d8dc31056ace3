/*
 * Answers page requests from files embedded as Brotli data. The request path loses its query,
 * fragment and leading slashes and is looked up by a linear search over embedded_page_files. A
 * name that is not found falls back to index.html. The chosen file is then decompressed into a
 * buffer of exactly its recorded size.
 */
#include "shell/page_files.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

namespace corvina {
namespace {

const EmbeddedPageFile* find_file(std::string_view path) {
  const auto files = embedded_page_files();
  const auto found = std::find_if(files.begin(), files.end(),
                                  [&](const EmbeddedPageFile& file) { return file.path == path; });
  return found == files.end() ? nullptr : &*found;
}

Result<std::string> decompress(const EmbeddedPageFile& file) {
  // The buffer is exactly the recorded size: output that needs more makes the decoder fail, and
  // shorter output is caught by the size check.
  std::string out(file.size, '\0');
  std::size_t size = out.size();
  const auto status = BrotliDecoderDecompress(
      file.brotli_size, file.brotli, &size, reinterpret_cast<uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || size != file.size) {
    return fail(fmt::format("Could not unpack the page file {}", file.path));
  }
  return out;
}

}  // namespace

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [extension, type] : kTypes) {
    // Suffix match, in table order and case-sensitive: "app.mjs" gives text/javascript, while
    // "INDEX.HTML" matches nothing and gets the octet-stream type.
    if (path.ends_with(extension)) return std::string(type);
  }
  return "application/octet-stream";
}

Result<PageResponse> serve_page_file(std::string_view request_path) {
  // "/app.js?v=2#top" becomes "app.js"; "/" and "///" become empty and then index.html.
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";

  const EmbeddedPageFile* file = find_file(path);
  if (file == nullptr) {
    // The precision caps the name at 200 characters and also bounds the read, since a string_view
    // need not end in a null.
    std::fprintf(stderr, "corvina: page file %.*s not found; fallback to index.html\n",
                 static_cast<int>(std::min<std::size_t>(path.size(), 200)), path.data());
    file = find_file("index.html");
    if (file == nullptr) return fail("The page holds no index.html");
  }
  auto body = decompress(*file);
  if (!body) return fail(body.error());
  // The path reported is the file actually sent, so a fallback reports "index.html".
  return PageResponse{std::move(*body), content_type_for(file->path), std::string(file->path)};
}

}  // namespace corvina
