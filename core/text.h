#pragma once
// Text rules shared by every subsystem: paths as UTF-8 text, Unicode case mapping,
// white space, extensions and file times.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace corvina {

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// A path as text (U+FFFD for invalid UTF-8).
std::string path_text(const std::filesystem::path& path);

// How long a value quoted back in a message may be, in characters.
inline constexpr std::size_t kShownValueLength = 200;
// A value as a message quotes it: as text, cut to at most `max_characters` characters, the
// last of them "…" when it was cut.
std::string shown_value(std::string_view value, std::size_t max_characters = kShownValueLength);

// Full Unicode case mapping (root locale); ASCII-only text takes a fast path.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// Folds only A-Z.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// Decodes one code point at `pos` (valid UTF-8 assumed; U+FFFD on malformed input) and advances.
char32_t next_code_point(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t code_point);
bool is_unicode_whitespace(char32_t code_point);
// Unicode Alphabetic or Numeric (Nd, Nl, No).
bool is_alphanumeric(char32_t code_point);

// Removes Unicode white space at both ends.
std::string trim(std::string_view text);
// Splits at runs of Unicode white space; no empty pieces.
std::vector<std::string> split_whitespace(std::string_view text);

// A path text holding a NUL byte names no file: the system would read it cut short at the
// NUL. Every operation that reaches the disk with outside text refuses or skips it.
bool holds_nul(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
// Removes every trailing '/' and '\'.
std::string_view trim_trailing_separators(std::string_view text);

// Last path component as raw bytes; empty when the path has none ("/", "..", "").
std::string file_name_bytes(const std::filesystem::path& path);
// Extension of a file name: text after the last dot; none when there is no dot, or the only
// dot is the first character, or the name is "..". Raw bytes, not lower-cased.
std::optional<std::string> extension_of_name(std::string_view name);
// Stem of a file name: the part before the last dot by the same rules (the whole name when
// there is no extension).
std::string stem_of_name(std::string_view name);
// Parent folder of a path, or none for a path without one ("/" and "" have none).
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);

// "~" and "~/…" typed for a folder mean the home folder `home` (as a shell reads them); any
// other text, "~user/…" included, is answered unchanged, as is everything without a home.
std::string expand_home(std::string_view typed, std::string_view home);
// The lower-cased extension stored for a file name: empty when there is none or the name is
// not valid UTF-8.
std::string stored_extension(std::string_view name);

// Current Unix time in whole seconds.
std::int64_t now_unix();
// A file time in whole Unix seconds (truncated); none before 1970.
std::optional<std::int64_t> unix_seconds(std::int64_t seconds, std::uint32_t nanoseconds);

}  // namespace corvina
