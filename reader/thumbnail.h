#pragma once
// Pictures of files for the preview beside the results: the first page of a PDF, or an image
// scaled down, as a PNG that follows the freedesktop thumbnail rules (at most `size` pixels on
// its longer side, the tEXt chunks Thumb::URI and Thumb::MTime), so that the core can store it
// in the shared thumbnail cache unchanged. Made in this sandboxed program because the decoders
// (poppler, gdk-pixbuf's loaders) meet hostile files; the core never decodes a picture.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace corvina::reader {

struct ThumbnailRequest {
  std::string path;
  int size = 256;         // 128 (normal) or 256 (large)
  std::string uri;        // the file's URI, as the cache names it
  std::int64_t mtime = 0; // the file's modification time, whole seconds
};

struct Thumbnail {
  std::string png;  // the PNG file's bytes
  int width = 0;
  int height = 0;
  // Facts a PDF states, read while it is open anyway.
  std::optional<std::int64_t> pages;
  std::optional<std::string> title;
  std::optional<std::string> author;
};

// Loads what gdk-pixbuf needs before the sandbox closes (its list of loaders).
void prepare_thumbnails();

// The picture, or why there is none ("no picture is made of .dwg files").
std::expected<Thumbnail, std::string> make_thumbnail(const ThumbnailRequest& request);

}  // namespace corvina::reader
