/*
 * Reads a file's bytes under a size limit and names their encoding: a byte order mark first, then
 * a UTF-8 check, then uchardet. The bytes are then converted to UTF-8 with ICU. read_text_file
 * chains these steps for plain text, and the RTF reader calls the raw read and the conversion
 * directly.
 */
#include "reader/text_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace corvina::reader {
namespace {

// Checks lead and continuation bytes only. A sequence cut off by the end still passes when fewer
// than four bytes remain and it is not the first, so a buffer ending in the first two bytes of a
// three-byte character counts as UTF-8.
bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0) return false;
    if (i + length > bytes.size()) return bytes.size() - i < 4 && i > 0;  // cut at the read limit
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

// Reads in 64 KiB chunks, never asking for more than the limit leaves, and retries reads broken by
// a signal; an empty file gives an empty string.
std::expected<std::string, std::string> read_file_bytes(const std::string& path,
                                                        std::size_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("could not open the file: ") + std::strerror(errno));
  std::string content;
  char buffer[65536];
  while (content.size() < limit) {
    const ssize_t got = read(fd, buffer, std::min(sizeof buffer, limit - content.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      const std::string reason = std::string("could not read the file: ") + std::strerror(errno);
      close(fd);
      return std::unexpected(reason);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return content;
}

std::string detect_charset(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return "UTF-8";
  if (bytes.starts_with("\xFF\xFE")) return "UTF-16LE";
  if (bytes.starts_with("\xFE\xFF")) return "UTF-16BE";
  // Only the first MiB is checked, and uchardet sees only the first 256 KiB.
  if (valid_utf8(bytes.substr(0, 1 << 20))) return "UTF-8";
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, void (*)(uchardet_t)> detector(
      uchardet_new(), uchardet_delete);
  const std::string_view sample = bytes.substr(0, 256 << 10);
  uchardet_handle_data(detector.get(), sample.data(), sample.size());
  uchardet_data_end(detector.get());
  const char* found = uchardet_get_charset(detector.get());
  // Text that is not UTF-8 and that uchardet cannot place is most often Windows' Western code page.
  if (found == nullptr || *found == '\0' || std::strcmp(found, "ASCII") == 0) return "windows-1252";
  return found;
}

std::string to_utf8(std::string_view bytes, const char* charset) {
  UErrorCode status = U_ZERO_ERROR;
  // Room for three output bytes per input byte, plus some slack.
  std::string out(bytes.size() * 3 + 16, '\0');
  const int32_t written = ucnv_convert("UTF-8", charset, out.data(), static_cast<int32_t>(out.size()),
                                       bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) {
    // An unknown name: read it as Windows' Western code page rather than lose the file.
    status = U_ZERO_ERROR;
    const int32_t again = ucnv_convert("UTF-8", "windows-1252", out.data(),
                                       static_cast<int32_t>(out.size()), bytes.data(),
                                       static_cast<int32_t>(bytes.size()), &status);
    // When the fallback fails too, the bytes are returned unconverted.
    if (U_FAILURE(status)) return std::string(bytes);
    out.resize(static_cast<std::size_t>(again));
    return out;
  }
  out.resize(static_cast<std::size_t>(written));
  return out;
}

Extraction read_text_file(const std::string& path) {
  // Four times the text cap covers UTF-16 and the odd byte of a multi-byte code page.
  auto bytes = read_file_bytes(path, kMaxTextBytes * 2);
  if (!bytes) return std::unexpected(bytes.error());
  // A NUL byte marks binary content unless a UTF-16 byte order mark accounts for it.
  if (bytes->find('\0') != std::string::npos && !bytes->starts_with("\xFF\xFE") &&
      !bytes->starts_with("\xFE\xFF")) {
    return std::unexpected(std::string("binary content, not text"));
  }
  const std::string charset = detect_charset(*bytes);
  Extracted out;
  // UTF-8 is added as it is, without its byte order mark and without a conversion pass.
  if (charset == "UTF-8") {
    std::string_view view(*bytes);
    if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
    out.add(view);
  } else {
    out.add(to_utf8(*bytes, charset.c_str()));
  }
  return out;
}

}  // namespace corvina::reader
