/*
 * Reads and writes the shared freedesktop thumbnail cache. It derives a file's URI the way GLib
 * does, and its cache name from the URI's MD5. A cached picture counts only when its Thumb::URI
 * and Thumb::MTime chunks match the file. New pictures are written under a temporary name and
 * renamed into place. PNG chunks are read from memory with libpng, and its errors jump back to one
 * setjmp point instead of aborting or printing. Base64 helpers carry picture bytes to and from the
 * page as text.
 */
#include "indexing/thumbnail_cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/text.h"
#include "core/write_all.h"

namespace corvina {
namespace {

// A cached picture is at most 256 pixels a side (a few hundred kB at the very most); a file
// far larger is no thumbnail and is not read.
constexpr std::size_t kMostThumbnailBytes = 8u << 20;
// Only applies when the text chunk is not found before the pixels. It bounds the buffer that must
// be filled to reach the chunks after them.
constexpr png_uint_32 kMostThumbnailSide = 1024;

constexpr std::string_view kHex = "0123456789ABCDEF";

// GLib's rule for the path of a file URI: letters, digits and !$&'()*+,-./:=@_~ stay, every
// other byte is escaped.
bool stays_in_uri(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // A letter, a digit or one of these punctuation bytes is copied as is; every other byte,
  // including any byte of 0x80 or above, is escaped.
  return std::string_view("!$&'()*+,-./:=@_~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a cache entry that is a link fail to open instead of reading the link's
  // target.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  // An empty file, a non-regular file or one over 8 MiB gives none without reading.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
      static_cast<std::size_t>(info.st_size) > kMostThumbnailBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file or an error before the expected size stops the loop. The size check below then
    // rejects a file that shrank while being read.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != bytes.size()) return std::nullopt;
  return bytes;
}

struct MemoryInput {
  const unsigned char* data;
  std::size_t size;
  std::size_t at;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* input = static_cast<MemoryInput*>(png_get_io_ptr(png));
  // at never exceeds size, so the subtraction cannot wrap. A request past the end becomes a libpng
  // error, which quiet_error turns into a jump back to the setjmp.
  if (length > input->size - input->at) png_error(png, "the picture ends early");
  std::memcpy(out, input->data + input->at, length);
  input->at += length;
}

void quiet_warning(png_structp, png_const_charp) {}
// A damaged picture is simply not used: nothing is said on standard error.
[[noreturn]] void quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

std::optional<std::string> find_text(png_structp png, png_infop info, std::string_view key) {
  png_textp texts = nullptr;
  int count = 0;
  png_get_text(png, info, &texts, &count);
  for (int i = 0; i < count; ++i) {
    // The key is compared by its full text, and the chunk's stated length is used, so the value is
    // copied exactly.
    if (texts[i].key != nullptr && key == texts[i].key && texts[i].text != nullptr) {
      return std::string(texts[i].text, texts[i].text_length);
    }
  }
  return std::nullopt;
}

// The chunk's text, looked for before the pixels and, when not there, after them (the format
// lets a writer put tEXt on either side). Kept free of objects with destructors between the
// setjmp and the end, since libpng's errors jump back to it.
bool png_text_into(std::string_view bytes, std::string_view key, std::string& found,
                   std::vector<unsigned char>& pixels, std::vector<png_bytep>& rows) {
  // quiet_error and quiet_warning replace libpng's default handlers, which would write to standard
  // error.
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  png_infop end = png_create_info_struct(png);
  MemoryInput input{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  bool ok = false;
  // setjmp returns nonzero when a libpng error jumps back, which skips the whole read and leaves
  // ok false.
  if (info != nullptr && end != nullptr && setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, &input, read_from_memory);
    png_read_info(png, info);
    if (auto text = find_text(png, info, key)) {
      found = std::move(*text);
      ok = true;
    } else {
      const png_uint_32 width = png_get_image_width(png, info);
      const png_uint_32 height = png_get_image_height(png, info);
      // Reading past the pixels means decoding them. At 1024 a side and at most 8 bytes a pixel,
      // the buffer stays near 8 MiB at most.
      if (width <= kMostThumbnailSide && height <= kMostThumbnailSide) {
        // With interlacing turned on, png_read_image makes every pass itself, so the rows are
        // complete and the end chunks can be read next.
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
        const std::size_t row_bytes = png_get_rowbytes(png, info);
        // pixels and rows belong to the caller, so memory that a jump would skip is still freed by
        // the caller's vectors.
        pixels.assign(row_bytes * height, 0);
        rows.resize(height);
        for (png_uint_32 y = 0; y < height; ++y) rows[y] = pixels.data() + y * row_bytes;
        png_read_image(png, rows.data());
        png_read_end(png, end);
        if (auto text = find_text(png, end, key)) {
          found = std::move(*text);
          ok = true;
        }
      }
    }
  }
  // An info struct that failed to be created is passed as null, which libpng accepts.
  png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, end != nullptr ? &end : nullptr);
  return ok;
}

std::string step_failed(std::string_view step, const std::filesystem::path& path, int error) {
  return std::string(step) + " " + path_text(path) + ": " + std::strerror(error);
}

}  // namespace

std::optional<std::filesystem::path> thumbnail_cache_dir() {
  // Only an absolute value counts. A relative or empty XDG_CACHE_HOME falls back to HOME, and a
  // non-absolute HOME gives none.
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
    return std::filesystem::path(cache) / "thumbnails";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".cache" / "thumbnails";
  }
  return std::nullopt;
}

std::string file_uri(std::string_view absolute_path) {
  std::string uri = "file://";
  uri.reserve(uri.size() + absolute_path.size());
  for (const char c : absolute_path) {
    const auto byte = static_cast<unsigned char>(c);
    if (stays_in_uri(byte)) {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 0xF];
    }
  }
  return uri;
}

std::string thumbnail_file_name(std::string_view uri) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // MD5 gives 16 bytes, so the name is 32 lower-case hex characters followed by ".png".
  EVP_Digest(uri.data(), uri.size(), digest.data(), &length, EVP_md5(), nullptr);
  constexpr std::string_view kLowerHex = "0123456789abcdef";
  std::string name;
  for (unsigned int i = 0; i < length; ++i) {
    name += kLowerHex[digest[i] >> 4];
    name += kLowerHex[digest[i] & 0xF];
  }
  return name + ".png";
}

std::optional<std::string> png_text(std::string_view png, std::string_view key) {
  std::string found;
  // Owned here, outside png_text_into's setjmp region, so a libpng error jump cannot skip their
  // destructors.
  std::vector<unsigned char> pixels;
  std::vector<png_bytep> rows;
  if (!png_text_into(png, key, found, pixels, rows)) return std::nullopt;
  return found;
}

std::optional<std::string> find_cached_thumbnail(const std::filesystem::path& cache_dir,
                                                 std::string_view uri, std::int64_t mtime) {
  const std::string name = thumbnail_file_name(uri);
  const std::string wanted_mtime = std::to_string(mtime);
  // The large picture is tried before the normal one, so the first current match returned is the
  // larger one.
  for (const char* folder : {"large", "normal"}) {
    auto bytes = read_small_file(cache_dir / folder / name);
    if (!bytes) continue;
    // A picture of another file (an MD5 clash, or a writer that hashed another spelling) or of
    // an older version of this one does not count.
    if (png_text(*bytes, "Thumb::URI") != uri) continue;
    // The time is compared as decimal text, so the stored chunk must spell it exactly as
    // std::to_string does, with no sign or padding differences.
    if (png_text(*bytes, "Thumb::MTime") != wanted_mtime) continue;
    return bytes;
  }
  return std::nullopt;
}

Status store_thumbnail(const std::filesystem::path& cache_dir, ThumbnailSize size,
                       std::string_view uri, std::string_view png) {
  const std::filesystem::path folder = cache_dir / (size == ThumbnailSize::large ? "large" : "normal");
  // The cache folder is made first and then the size folder, each 0700. An existing folder is left
  // as it is.
  for (const auto& step : {cache_dir, folder}) {
    if (::mkdir(step.c_str(), 0700) != 0 && errno != EEXIST) {
      // The parent (~/.cache) may be missing too.
      std::error_code error;
      // When mkdir fails for a reason other than existence, the missing ancestors are created and
      // the folder's mode is set to 0700.
      std::filesystem::create_directories(step, error);
      if (error || ::chmod(step.c_str(), 0700) != 0) {
        return fail(step_failed("Could not create the thumbnail folder", step, errno));
      }
    }
  }
  const std::filesystem::path target = folder / thumbnail_file_name(uri);
  std::string temp = (folder / ".corvina-thumbnail.XXXXXX").string();
  // mkstemp replaces the XXXXXX in place, so temp then holds the real temporary name used by
  // unlink and rename.
  const int fd = ::mkstemp(temp.data());  // created 0600
  if (fd < 0) return fail(step_failed("Could not write a thumbnail in", folder, errno));
  const bool written = write_all(fd, png);
  // errno is saved before close can overwrite it.
  const int write_error = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return fail(step_failed("Could not write the thumbnail", target, write_error));
  }
  // rename within one folder replaces any older picture in one step, so readers see either the old
  // file or the new one.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int rename_error = errno;
    ::unlink(temp.c_str());
    return fail(step_failed("Could not store the thumbnail", target, rename_error));
  }
  return {};
}

std::string png_data_url(std::string_view png) {
  std::string out = "data:image/png;base64,";
  const std::size_t start = out.size();
  // Four characters for every three bytes, rounded up. The extra byte holds the NUL that
  // EVP_EncodeBlock writes, which the resize below drops.
  out.resize(start + 4 * ((png.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                reinterpret_cast<const unsigned char*>(png.data()),
                                static_cast<int>(png.size()));
  out.resize(start + static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> decode_base64(std::string_view text) {
  // Only padded base64 in groups of four characters is accepted; other lengths give none at once.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t length = static_cast<std::size_t>(n);
  // For example, "QQ==" decodes to three bytes, and each of the two "=" removes one, leaving a
  // single byte.
  if (!text.empty() && text.back() == '=') --length;
  if (text.size() > 1 && text[text.size() - 2] == '=') --length;
  out.resize(length);
  return out;
}

}  // namespace corvina
