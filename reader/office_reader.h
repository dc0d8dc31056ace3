#pragma once
// Word, Excel and PowerPoint (Office Open XML) and OpenDocument text, spreadsheets and
// presentations: zip containers of XML parts, read with the bounds of zip_archive.h.
#include <string>
#include <string_view>

#include "reader/extracted.h"

namespace corvina::reader {

// docx/docm/dotx, xlsx/xlsm, pptx/pptm: body, headers and footers, footnotes, comments; shared
// strings and sheet names; slides and their notes. Metadata from docProps.
Extraction read_office_open_xml(const std::string& path, std::string_view extension);

// odt, ods, odp (and their templates): content with its annotations, headers and footers,
// sheet names; metadata from meta.xml.
Extraction read_open_document(const std::string& path, std::string_view extension);

}  // namespace corvina::reader
