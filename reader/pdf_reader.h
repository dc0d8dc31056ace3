#pragma once
// PDF through poppler-cpp: the text of every page in reading order, page breaks between them.
// Annotations with an appearance (typed notes, stamps, the text CAD plots carry as markup) are
// drawn with their page and so come with its text; poppler-cpp has no annotation interface, so
// the contents of a note that is not drawn (a closed sticky note) are not read.
#include <string>

#include "reader/extracted.h"

namespace corvina::reader {

Extraction read_pdf(const std::string& path);

}  // namespace corvina::reader
