#pragma once
// Which folders and files a walk passes over, and how a folder is named: the rules the scan,
// the list of child folders and the folder browser all apply, so that a folder hidden from
// one is hidden from all.
#include <filesystem>
#include <string>
#include <string_view>

namespace corvina {

// False for hidden names (leading dot) and the system and package folders ("library",
// "node_modules" ...), compared after Unicode lower-casing. The empty name is entered.
bool should_enter_name(std::string_view name);
// The same for a name as raw bytes (U+FFFD for invalid UTF-8): the one test every walker,
// folder listing and browser applies to an entry it meets.
bool should_enter_raw_name(std::string_view name_bytes);
// The walker's filter: the entry's last component through `should_enter_raw_name`.
bool should_enter(const std::filesystem::path& entry);

// Temporary and partial downloads ("~$x", "*.tmp", "*.part" ...), never indexed. `name_bytes`
// is the last component as raw bytes; a name that is not valid text is never rejected here.
bool is_partial_file_name(std::string_view name_bytes);

// True when `candidate` is `wanted` or lies below it: trailing separators ignored on both,
// case-sensitive, and the prefix must be followed by '/' or '\'.
bool folder_path_matches(std::string_view candidate, std::string_view wanted);

// The last component of the path when there is one and it is valid text, otherwise the
// whole path text.
std::string folder_display_name(std::string_view path_text);
std::string folder_display_name(const std::filesystem::path& path);

}  // namespace corvina
