/*
 * Holds the walk filters: which directory names are never entered, which file names are temporary
 * or partial, whether one folder path lies under another, and which name a folder is shown by.
 * Names are lower-cased before they are compared with the fixed lists. An ASCII name is compared
 * without building a lower-cased copy. Raw name bytes are turned into text first, so every walker
 * applies the same test to the same entry.
 */
#include "query/walk_rules.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace corvina {

namespace {

// Entries are lower-case, because both comparison paths compare the name lower-cased or ignoring
// ASCII case.
constexpr std::array<std::string_view, 9> kNeverEnteredNames = {
    "target",       "appdata",      "windows",
    "library",      "node_modules", "$recycle.bin",
    "program files", "program files (x86)", "system volume information"};

constexpr std::array<std::string_view, 5> kPartialFileEndings = {".tmp", ".temp", ".crdownload",
                                                                 ".part", ".download"};

bool is_ascii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool should_enter_name(std::string_view name) {
  if (is_ascii(name)) {
    // The empty name is entered, and this check also keeps front() below from reading an empty
    // view.
    if (name.empty()) return true;
    if (name.front() == '.') return false;
    return std::none_of(kNeverEnteredNames.begin(), kNeverEnteredNames.end(),
                        [&](std::string_view never) { return ascii_iequals(name, never); });
  }
  // Non-ASCII names go through Unicode lower-casing and are then compared exactly with the list.
  const std::string lowered = to_lower(name);
  if (lowered.front() == '.') return false;
  return std::find(kNeverEnteredNames.begin(), kNeverEnteredNames.end(), lowered) ==
         kNeverEnteredNames.end();
}

bool should_enter_raw_name(std::string_view name_bytes) {
  if (is_ascii(name_bytes)) return should_enter_name(name_bytes);
  // Invalid bytes become U+FFFD before the test, so a name with a leading dot is still hidden.
  return should_enter_name(utf8_lossy(name_bytes));
}

bool should_enter(const std::filesystem::path& entry) {
  return should_enter_raw_name(file_name_bytes(entry));
}

bool is_partial_file_name(std::string_view name_bytes) {
  if (!is_valid_utf8(name_bytes)) return false;  // treated as the empty name
  const std::string lowered = is_ascii(name_bytes) ? ascii_lower(name_bytes) : to_lower(name_bytes);
  // Comparison is on the lower-cased name, so "REPORT.TMP" and "x.Part" both count as partial.
  if (lowered.starts_with("~$")) return true;
  return std::any_of(kPartialFileEndings.begin(), kPartialFileEndings.end(),
                     [&](std::string_view ending) { return lowered.ends_with(ending); });
}

bool folder_path_matches(std::string_view candidate, std::string_view wanted) {
  candidate = trim_trailing_separators(candidate);
  wanted = trim_trailing_separators(wanted);
  // The prefix must end at a separator: wanted "C:\jobs" matches "C:\jobs\2021" but not
  // "C:\jobs2021".
  if (candidate == wanted) return true;
  return candidate.size() > wanted.size() && candidate.starts_with(wanted) &&
         is_separator(candidate[wanted.size()]);
}

std::string folder_display_name(const std::filesystem::path& path) {
  std::string name = file_name_bytes(path);
  // An empty last component (as for a root path) or one that is not valid UTF-8 falls back to the
  // whole path text.
  if (!name.empty() && is_valid_utf8(name)) return name;
  return path_text(path);
}

std::string folder_display_name(std::string_view path_text) {
  return folder_display_name(std::filesystem::path(std::string(path_text)));
}

}  // namespace corvina
