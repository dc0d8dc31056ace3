#pragma once
// AutoCAD DXF (text form), read by group codes: TEXT and MTEXT (formatting codes removed),
// ATTRIB tags and values (title blocks are attributes), ATTDEF tags and prompts, dimension text,
// layer and block names.
#include <string>
#include <string_view>

#include "reader/extracted.h"

namespace corvina::reader {

Extraction read_dxf(const std::string& path);

// The plain text of an MTEXT value: paragraphs as lines, formatting codes and braces removed.
std::string plain_mtext(std::string_view value);

}  // namespace corvina::reader
