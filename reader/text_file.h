#pragma once
// Plain text, CSV and Markdown: the encoding detected with uchardet (UTF-8 and the UTF-16 byte
// order marks first), converted to UTF-8 with ICU. Also the conversion the other formats use
// for their legacy code pages.
#include <string>
#include <string_view>

#include "reader/extracted.h"

namespace corvina::reader {

// Reads at most twice the text cap of the file (more would be cut from the text anyway).
Extraction read_text_file(const std::string& path);

// `bytes` in `charset` (an ICU converter name) as UTF-8; invalid sequences become U+FFFD.
std::string to_utf8(std::string_view bytes, const char* charset);
// The charset uchardet guesses for `bytes`, "UTF-8" when it cannot tell.
std::string detect_charset(std::string_view bytes);

// The whole file, up to `limit` bytes; fails with the system's text.
std::expected<std::string, std::string> read_file_bytes(const std::string& path,
                                                        std::size_t limit);

}  // namespace corvina::reader
