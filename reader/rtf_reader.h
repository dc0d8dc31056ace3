#pragma once
// Rich Text Format, by a small reader of its own: the text of the body, headers and footers,
// footnotes and annotations; font, colour and style tables, pictures and objects left out;
// \'hh bytes in the document's code page, \uN characters; title, author, subject from \info.
#include <string>
#include <string_view>

#include "reader/extracted.h"

namespace corvina::reader {

Extraction read_rtf(const std::string& path);
// The same from the bytes of an RTF document (also an Outlook message's compressed body).
Extraction read_rtf_bytes(std::string_view rtf);

}  // namespace corvina::reader
