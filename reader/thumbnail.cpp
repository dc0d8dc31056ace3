/*
 * Makes a PNG thumbnail no larger than the requested size on either side. make_thumbnail checks
 * the size and chooses by the path's lowercased extension. A PDF has its first page drawn by
 * poppler and copied into an RGB pixbuf, while an image is loaded by gdk-pixbuf already scaled.
 * Both paths end in finish, which encodes the PNG with the request's URI and modification time and
 * records the final dimensions; the PDF path also returns the page count, title and author.
 */
#include "reader/thumbnail.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/document_types.h"

namespace corvina::reader {
namespace {

// Images past this many pixels are not decoded: the loaders hold the whole image before it
// is scaled down, and the reader's address space is bounded.
constexpr std::int64_t kMostImagePixels = 64ll * 1000 * 1000;

// The image formats pictured, as gdk-pixbuf names them; webp only where its loader is
// installed (its Debian package is optional).
constexpr std::array<std::string_view, 6> kImageFormats{"png", "jpeg", "gif", "bmp", "tiff", "webp"};

// Lets PixbufPtr drop the reference it owns when it goes out of scope or is reset.
struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// Takes ownership of the GError and frees it; the fallback text stands in when there is no error
// or no message.
std::string error_text(GError* error, std::string_view fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return text;
}

// Lowercases ASCII letters only. A dot before the last slash belongs to a folder, so /a.b/file
// gives an empty extension and Photo.JPG gives jpg.
std::string lower_extension(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

std::string utf8(const poppler::ustring& text) {
  const poppler::byte_array bytes = text.to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

// Empty or whitespace-only metadata counts as absent.
std::optional<std::string> present(std::string value) {
  if (value.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return value;
}

void quiet(const std::string&, void*) {}

// The PNG with the chunks the thumbnail cache is checked by.
std::expected<std::string, std::string> encode_png(GdkPixbuf* pixbuf, const ThumbnailRequest& request) {
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const std::string mtime = std::to_string(request.mtime);
  // The options after the error come as key and value pairs, ended by nullptr.
  const gboolean saved = gdk_pixbuf_save_to_buffer(
      pixbuf, &buffer, &size, "png", &error, "tEXt::Thumb::URI", request.uri.c_str(),
      "tEXt::Thumb::MTime", mtime.c_str(), "tEXt::Software", "Corvina", "compression", "6",
      nullptr);
  if (!saved) return std::unexpected("could not write the picture: " + error_text(error, "unknown error"));
  // The GLib buffer is copied into the string and freed at once.
  std::string png(buffer, size);
  g_free(buffer);
  return png;
}

std::expected<Thumbnail, std::string> finish(PixbufPtr pixbuf, const ThumbnailRequest& request) {
  auto png = encode_png(pixbuf.get(), request);
  if (!png) return std::unexpected(png.error());
  Thumbnail out;
  out.png = std::move(*png);
  // Dimensions come from the final pixbuf, after any scaling.
  out.width = gdk_pixbuf_get_width(pixbuf.get());
  out.height = gdk_pixbuf_get_height(pixbuf.get());
  return out;
}

std::expected<Thumbnail, std::string> pdf_thumbnail(const ThumbnailRequest& request) {
  poppler::set_debug_error_function(quiet, nullptr);
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(request.path));
  if (!document) return std::unexpected(std::string("not a readable PDF"));
  if (document->is_locked()) return std::unexpected(std::string("the PDF is protected by a password"));
  if (document->pages() < 1) return std::unexpected(std::string("the PDF has no pages"));
  std::unique_ptr<poppler::page> page(document->create_page(0));
  if (!page) return std::unexpected(std::string("the PDF's first page could not be read"));
  const poppler::rectf box = page->page_rect(poppler::crop_box);
  const double longer = std::max(box.width(), box.height());
  // Written as a negated test so that a NaN size is rejected too.
  if (!(longer > 1.0)) return std::unexpected(std::string("the PDF's first page has no size"));
  // The page's longer side at `size` pixels: 72 points an inch.
  const double dpi = 72.0 * request.size / longer;
  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  renderer.set_image_format(poppler::image::format_argb32);
  const poppler::image image = renderer.render_page(page.get(), dpi, dpi);
  if (!image.is_valid() || image.width() < 1 || image.height() < 1) {
    return std::unexpected(std::string("the PDF's first page could not be drawn"));
  }
  const int width = image.width();
  const int height = image.height();
  // Three channels with no alpha; a null result means the allocation failed.
  PixbufPtr pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
  if (!pixbuf) return std::unexpected(std::string("the picture needs more memory than the reader may use"));
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const char* source = image.const_data();
  for (int y = 0; y < height; ++y) {
    // Rows are addressed by each buffer's own stride, since either buffer may pad its rows.
    const auto* row = reinterpret_cast<const std::uint8_t*>(source + static_cast<std::ptrdiff_t>(y) * image.bytes_per_row());
    guchar* out = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      // ARGB32 is one native 32-bit word per pixel; the page is opaque paper.
      std::uint32_t word;
      // Copying the word avoids an unaligned read. The shifts pick red, green and blue whatever
      // the machine's byte order, and the alpha byte is dropped.
      std::memcpy(&word, row + 4 * x, 4);
      out[3 * x] = static_cast<guchar>(word >> 16);
      out[3 * x + 1] = static_cast<guchar>(word >> 8);
      out[3 * x + 2] = static_cast<guchar>(word);
    }
  }
  // Rounding may leave the longer side a pixel past the size the cache's folder promises.
  if (width > request.size || height > request.size) {
    // A 257 by 182 render at size 256 gets fit 256 / 257 and becomes 256 by 181.
    const double fit = static_cast<double>(request.size) / std::max(width, height);
    GdkPixbuf* fitted = gdk_pixbuf_scale_simple(pixbuf.get(), std::max(1, static_cast<int>(std::lround(width * fit))),
                                                std::max(1, static_cast<int>(std::lround(height * fit))),
                                                GDK_INTERP_BILINEAR);
    if (fitted == nullptr) return std::unexpected(std::string("the picture needs more memory than the reader may use"));
    pixbuf.reset(fitted);
  }
  auto made = finish(std::move(pixbuf), request);
  // An error passes through without the page count or metadata.
  if (!made) return made;
  made->pages = document->pages();
  made->title = present(utf8(document->get_title()));
  made->author = present(utf8(document->get_author()));
  return made;
}

bool pictured_format(const char* name) {
  return name != nullptr &&
         std::find(kImageFormats.begin(), kImageFormats.end(), std::string_view(name)) != kImageFormats.end();
}

std::expected<Thumbnail, std::string> image_thumbnail(const ThumbnailRequest& request) {
  int width = 0;
  int height = 0;
  // The format is the content's, whatever the name says.
  GdkPixbufFormat* format = gdk_pixbuf_get_file_info(request.path.c_str(), &width, &height);
  if (format == nullptr) return std::unexpected(std::string("not an image this computer can read"));
  // Formats that gdk-pixbuf recognises but that are not in the list are refused with the same
  // message.
  if (!pictured_format(gdk_pixbuf_format_get_name(format))) {
    return std::unexpected(std::string("not an image this computer can read"));
  }
  if (width < 1 || height < 1) return std::unexpected(std::string("the image has no size"));
  // The product is taken in 64 bits because two int sides can overflow an int: 50000 by 50000 is
  // 2.5 billion.
  if (static_cast<std::int64_t>(width) * height > kMostImagePixels) {
    return std::unexpected(std::string("the image is too large to picture"));
  }
  GError* error = nullptr;
  // A picture smaller than the thumbnail stays at its own size (never blown up).
  const bool smaller = width <= request.size && height <= request.size;
  // Larger images are decoded at a scale that keeps their proportions and fits within size by
  // size.
  GdkPixbuf* loaded = smaller ? gdk_pixbuf_new_from_file(request.path.c_str(), &error)
                              : gdk_pixbuf_new_from_file_at_scale(request.path.c_str(), request.size,
                                                                  request.size, TRUE, &error);
  if (loaded == nullptr) return std::unexpected("the image could not be read: " + error_text(error, "unknown error"));
  PixbufPtr pixbuf(loaded);
  // A camera's photo stands the way it was taken.
  if (GdkPixbuf* turned = gdk_pixbuf_apply_embedded_orientation(pixbuf.get())) pixbuf.reset(turned);
  return finish(std::move(pixbuf), request);
}

}  // namespace

// Only the side effect matters: the list is freed at once, and the formats it points to stay with
// gdk-pixbuf.
void prepare_thumbnails() {
  // Reads the loaders' list now; each loader's module is still opened (read-only) on first use.
  GSList* formats = gdk_pixbuf_get_formats();
  g_slist_free(formats);
}

std::expected<Thumbnail, std::string> make_thumbnail(const ThumbnailRequest& request) {
  // Sides outside 16 to 1024 pixels are refused before any file is opened.
  if (request.size < 16 || request.size > 1024) return std::unexpected(std::string("not a thumbnail size"));
  const std::string extension = lower_extension(request.path);
  if (extension == "pdf") return pdf_thumbnail(request);
  // Extensions that is_pictured_extension accepts go to the image path, where the bytes, not the
  // name, decide the format.
  if (is_pictured_extension(extension)) return image_thumbnail(request);
  // A path without an extension reads as "files without a type"; otherwise the message names the
  // extension, as in ".docx files".
  return std::unexpected("no picture is made of " + (extension.empty() ? std::string("files without a type")
                                                                        : "." + extension + " files"));
}

}  // namespace corvina::reader
