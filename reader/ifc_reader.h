#pragma once
// IFC building models (STEP text form): the header (file name, authors, organisation, time,
// originating system) and the names and descriptions of the project, its sites, buildings and
// storeys. The geometry and the rest of the model are not text a person looks for.
#include <string>
#include <string_view>

#include "reader/extracted.h"

namespace corvina::reader {

Extraction read_ifc(const std::string& path);

// A STEP string literal's content ('' and the \X\, \X2\ escapes decoded) as UTF-8.
std::string decode_step_string(std::string_view literal);

}  // namespace corvina::reader
