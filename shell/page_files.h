#pragma once
// The page's files, embedded in the program compressed with Brotli and decompressed when
// served. The window's custom scheme and serve mode both answer page requests from here.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvina {

struct EmbeddedPageFile {
  std::string_view path;  // relative to the page build, with "/" separators
  const unsigned char* brotli;
  std::size_t brotli_size;
  std::size_t size;
};

// Generated at build time from the page build (see CMakeLists.txt).
std::span<const EmbeddedPageFile> embedded_page_files();

// Sent on every page response, by the window and by serve mode alike: the page shows names
// read from disk and can move files, so no script, style or connection but the app's own.
inline constexpr const char* kPageContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

struct PageResponse {
  std::string body;
  std::string content_type;
  std::string path;  // the file answered: the one asked for, or "index.html"
};

// The file at `request_path` (a URL path; a leading "/", a query and a fragment are ignored;
// "" and "/" mean "index.html"). A path that is not among the files answers "index.html" and
// writes one line naming the path to standard error.
Result<PageResponse> serve_page_file(std::string_view request_path);

// The Content-Type for a file name, by its extension.
std::string content_type_for(std::string_view path);

}  // namespace corvina
