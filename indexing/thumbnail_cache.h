#pragma once
// The freedesktop thumbnail cache, shared with the desktop's file managers: a picture of a file
// lives in $XDG_CACHE_HOME/thumbnails (else ~/.cache/thumbnails), in normal/ (128 pixels) or
// large/ (256 pixels), named by the MD5 of the file's URI, and counts only while its tEXt chunks
// Thumb::URI and Thumb::MTime name that URI and the file's present modification time. Reading
// one made by a file manager saves making it; a picture Corvina makes is stored there the same
// way, so file managers find it too.
//
// Only the chunks are read here (libpng, no pixel is shown by the core: the page's webview
// decodes the picture). Pictures are made by the sandboxed reader, never in this process.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvina {

enum class ThumbnailSize { normal = 128, large = 256 };

// The folder of the cache: $XDG_CACHE_HOME/thumbnails when that is an absolute path, else
// $HOME/.cache/thumbnails; none without either.
std::optional<std::filesystem::path> thumbnail_cache_dir();

// The file's URI as GLib writes it (g_filename_to_uri): "file://" and the path's bytes, those
// outside the unreserved and path characters escaped as %XX in upper case.
std::string file_uri(std::string_view absolute_path);

// The cached picture's file name: the lower-case hex MD5 of the URI, ".png".
std::string thumbnail_file_name(std::string_view uri);

// The text of a PNG's tEXt chunk `key`, wherever in the file it stands; none when the bytes are
// not a PNG or have no such chunk.
std::optional<std::string> png_text(std::string_view png, std::string_view key);

// The bytes of a cached picture of the file at `uri` whose chunks say it is current (its URI,
// and `mtime` as the file's modification time), the large one first; none when there is none.
std::optional<std::string> find_cached_thumbnail(const std::filesystem::path& cache_dir,
                                                 std::string_view uri, std::int64_t mtime);

// Stores `png` (which carries the chunks) as the picture of `uri` in the folder of `size`:
// created 0700 when missing, the file written private (0600) under a temporary name in that
// folder and renamed over the old one, so no reader ever sees half a picture.
Status store_thumbnail(const std::filesystem::path& cache_dir, ThumbnailSize size,
                       std::string_view uri, std::string_view png);

// "data:image/png;base64,…" of the bytes, for the page.
std::string png_data_url(std::string_view png);
// The bytes of base64 `text`; none when it is not base64.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace corvina
