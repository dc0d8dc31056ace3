/*
 * UTF-8 and path text helpers that work on bytes. sequence_length decides where each well-formed
 * or broken sequence ends, and is_valid_utf8, utf8_lossy and next_code_point all step by it, so a
 * broken sequence counts the same everywhere and becomes one U+FFFD. Case mapping takes an ASCII
 * fast path, a per-code-point path for lower case, and ICU's full mapping through UTF-16
 * otherwise. The name and path helpers split on '/' only, except trim_trailing_separators, which
 * also drops '\'.
 */
#include "core/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <chrono>

namespace corvina {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Length of the well-formed UTF-8 sequence at `pos`, or the length of the maximal invalid
// prefix (at least 1) as a negative number, following the "maximal subpart" rule so that
// each invalid sequence becomes exactly one U+FFFD.
int sequence_length(std::string_view bytes, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char first = byte(pos);
  if (first < 0x80) return 1;
  // need is the count of continuation bytes and [low, high] the allowed range of the first one: E0
  // and F0 narrow it against overlong forms, ED keeps out surrogates, F4 stops at U+10FFFF; later
  // continuations take 80 to BF.
  int need = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    need = 1;
  } else if (first == 0xE0) {
    need = 2; low = 0xA0;
  } else if ((first >= 0xE1 && first <= 0xEC) || first == 0xEE || first == 0xEF) {
    need = 2;
  } else if (first == 0xED) {
    need = 2; high = 0x9F;
  } else if (first == 0xF0) {
    need = 3; low = 0x90;
  } else if (first >= 0xF1 && first <= 0xF3) {
    need = 3;
  } else if (first == 0xF4) {
    need = 3; high = 0x8F;
  } else {
    // Bytes 80 to C1 and F5 to FF never start a sequence, so each such byte alone is one invalid
    // part.
    return -1;
  }
  std::size_t i = pos + 1;
  for (int k = 0; k < need; ++k, ++i) {
    // A sequence cut off by the end counts its bytes so far as one invalid part: E2 82 at the end
    // of text returns -2, giving one U+FFFD for both bytes.
    if (i >= bytes.size()) return -static_cast<int>(i - pos);
    const unsigned char c = byte(i);
    const unsigned char lo = k == 0 ? low : 0x80;
    const unsigned char hi = k == 0 ? high : 0xBF;
    // The bad byte is not consumed: E0 80 returns -1, so 80 is judged again as a start byte and
    // becomes its own U+FFFD.
    if (c < lo || c > hi) return -static_cast<int>(i - pos);
  }
  return need + 1;
}

enum class CaseMapping { lower, upper };

// Code points whose full lower-case mapping differs from the simple one: capital I with dot
// (two code points) and capital sigma (final form depends on the neighbours).
bool lower_needs_full_mapping(char32_t cp) { return cp == 0x130 || cp == 0x3A3; }

std::string map_case_icu(std::string_view text, CaseMapping mapping);

std::string map_case(std::string_view text, CaseMapping mapping) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (mapping == CaseMapping::lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (mapping == CaseMapping::upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
  }
  if (mapping == CaseMapping::upper) return map_case_icu(text, mapping);
  // Lower case: outside two code points the full mapping is the simple one, one code point
  // at a time, which is far cheaper than a round trip through UTF-16.
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32)
                                               : static_cast<char>(byte));
      ++pos;
      continue;
    }
    const char32_t cp = next_code_point(text, pos);
    // The ICU pass starts over from the whole text, dropping what was built so far.
    if (lower_needs_full_mapping(cp)) return map_case_icu(text, mapping);
    append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
  }
  return out;
}

std::string map_case_icu(std::string_view text, CaseMapping mapping) {
  // Input is made valid first so the UTF-16 conversion cannot fail on it; every failure below
  // returns this valid copy unmapped.
  const std::string valid = utf8_lossy(text);
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16_length = 0;
  // Each conversion runs twice: first with no buffer to learn the length, which sets an overflow
  // status that is then reset, then into a buffer of that size.
  u_strFromUTF8(nullptr, 0, &utf16_length, valid.data(), static_cast<int32_t>(valid.size()),
                &status);
  status = U_ZERO_ERROR;
  std::u16string utf16(static_cast<std::size_t>(utf16_length), u'\0');
  u_strFromUTF8(utf16.data(), utf16_length, nullptr, valid.data(),
                static_cast<int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return valid;

  auto convert = [&](UChar* dest, int32_t capacity, UErrorCode* error) {
    // The empty locale string selects ICU's root rules rather than the process's default locale.
    return mapping == CaseMapping::lower
               ? u_strToLower(dest, capacity, utf16.data(), utf16_length, "", error)
               : u_strToUpper(dest, capacity, utf16.data(), utf16_length, "", error);
  };
  status = U_ZERO_ERROR;
  const int32_t mapped_length = convert(nullptr, 0, &status);
  std::u16string mapped(static_cast<std::size_t>(mapped_length), u'\0');
  status = U_ZERO_ERROR;
  convert(mapped.data(), mapped_length, &status);
  if (U_FAILURE(status)) return valid;

  status = U_ZERO_ERROR;
  int32_t utf8_length = 0;
  u_strToUTF8(nullptr, 0, &utf8_length, mapped.data(), mapped_length, &status);
  std::string out(static_cast<std::size_t>(utf8_length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), utf8_length, nullptr, mapped.data(), mapped_length, &status);
  if (U_FAILURE(status)) return valid;
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const int length = sequence_length(bytes, pos);
    if (length < 0) return false;
    pos += static_cast<std::size_t>(length);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_ascii(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const int length = sequence_length(bytes, pos);
    if (length > 0) {
      out.append(bytes.substr(pos, static_cast<std::size_t>(length)));
      pos += static_cast<std::size_t>(length);
    } else {
      append_utf8(out, kReplacement);
      pos += static_cast<std::size_t>(-length);
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string shown_value(std::string_view value, std::size_t max_characters) {
  const std::string text = utf8_lossy(value);
  // Every character takes at least one byte, so text no longer in bytes than the limit cannot have
  // too many characters.
  if (text.size() <= max_characters) return text;  // bytes bound characters from above
  std::size_t pos = 0;
  std::size_t characters = 0;
  std::size_t cut = 0;
  while (pos < text.size()) {
    // cut marks where the last kept character ends, leaving room for the ellipsis: with limit 3,
    // "abcde" gives "ab…", three characters in all.
    if (characters == max_characters - 1) cut = pos;
    next_code_point(text, pos);
    if (++characters > max_characters) return text.substr(0, cut) + "…";
  }
  return text;
}

std::string to_lower(std::string_view text) { return map_case(text, CaseMapping::lower); }
std::string to_upper(std::string_view text) { return map_case(text, CaseMapping::upper); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const int length = sequence_length(text, pos);
  if (length < 0) {
    pos += static_cast<std::size_t>(-length);
    return kReplacement;
  }
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  char32_t cp = 0;
  switch (length) {
    case 1: cp = byte(pos); break;
    // Each case keeps the payload bits of the lead byte and six from each continuation;
    // sequence_length has already ruled out overlong and surrogate forms.
    case 2: cp = ((byte(pos) & 0x1Fu) << 6) | (byte(pos + 1) & 0x3Fu); break;
    case 3:
      cp = ((byte(pos) & 0x0Fu) << 12) | ((byte(pos + 1) & 0x3Fu) << 6) | (byte(pos + 2) & 0x3Fu);
      break;
    default:
      cp = ((byte(pos) & 0x07u) << 18) | ((byte(pos + 1) & 0x3Fu) << 12) |
           ((byte(pos + 2) & 0x3Fu) << 6) | (byte(pos + 3) & 0x3Fu);
      break;
  }
  pos += static_cast<std::size_t>(length);
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_whitespace(char32_t cp) {
  // ASCII whitespace is space and tab through carriage return; beyond ASCII, ICU's White_Space
  // property decides.
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

bool is_alphanumeric(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  }
  const auto c = static_cast<UChar32>(cp);
  // Beyond ASCII a letter is anything Alphabetic, and a digit any decimal, letter or other number.
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    // Leading whitespace is skipped one code point at a time; start stops before the first other
    // one.
    if (!is_unicode_whitespace(next_code_point(text, next))) break;
    start = next;
  }
  std::size_t end = start;
  for (std::size_t pos = start; pos < text.size();) {
    // end moves past each non-whitespace code point, so it ends after the last one; text that is
    // all whitespace yields empty.
    if (!is_unicode_whitespace(next_code_point(text, pos))) end = pos;
  }
  return std::string(text.substr(start, end - start));
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::size_t word_start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t here = pos;
    // Words are byte ranges of the input, broken sequences included, since they decode to U+FFFD,
    // which is not whitespace.
    const bool space = is_unicode_whitespace(next_code_point(text, pos));
    if (space && word_start != std::string_view::npos) {
      words.emplace_back(text.substr(word_start, here - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = here;
    }
  }
  if (word_start != std::string_view::npos) words.emplace_back(text.substr(word_start));
  return words;
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string_view trim_trailing_separators(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  return text;
}

std::string file_name_bytes(const std::filesystem::path& path) {
  // Like the usual path rules: trailing separators and "." components are ignored, and a
  // path ending in ".." or the root has no file name.
  std::string_view text = path.native();
  while (true) {
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    if (text == "/") return {};
    const auto slash = text.rfind('/');
    std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (last == ".") {
      if (slash == std::string_view::npos) return {};
      // A "." component is stepped over: "/a/b/." continues with "/a/b" and gives "b", while "/."
      // continues with "/" and gives empty.
      text = text.substr(0, slash == 0 ? 1 : slash);
      continue;
    }
    if (last == ".." || last.empty()) return {};
    return std::string(last);
  }
}

std::optional<std::string> extension_of_name(std::string_view name) {
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // A leading dot is part of the name, not an extension: ".profile" has none, "a.tar.gz" has "gz",
  // and "a." has an empty one.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

std::string stem_of_name(std::string_view name) {
  if (name == "..") return std::string(name);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  std::string_view text = path.native();
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  if (text.empty() || text == "/") return std::nullopt;
  const auto slash = text.rfind('/');
  // A single relative component has an empty parent, which differs from none: "a" gives an empty
  // path, "/a" gives "/", and "/a//b/" gives "/a".
  if (slash == std::string_view::npos) return std::filesystem::path();
  std::string_view parent = text.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::filesystem::path("/");
  return std::filesystem::path(std::string(parent));
}

std::string stored_extension(std::string_view name) {
  // Names that are not valid UTF-8 get no stored extension rather than a replaced one; a valid one
  // is lower-cased with the full Unicode mapping, so "PDF" gives "pdf".
  if (!is_valid_utf8(name)) return {};
  auto extension = extension_of_name(name);
  if (!extension) return {};
  return to_lower(*extension);
}

std::int64_t now_unix() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::int64_t> unix_seconds(std::int64_t seconds, std::uint32_t nanoseconds) {
  (void)nanoseconds;  // truncated to whole seconds
  if (seconds < 0) return std::nullopt;
  return seconds;
}

std::string expand_home(std::string_view typed, std::string_view home) {
  // Only "~" alone or "~/..." expands; "~user/x" and text not starting with "~" come back
  // unchanged, as does everything when home is empty.
  if (home.empty() || typed.empty() || typed[0] != '~') return std::string(typed);
  if (typed.size() > 1 && typed[1] != '/') return std::string(typed);
  std::string expanded(home);
  if (typed.size() > 1) {
    while (!expanded.empty() && expanded.back() == '/') expanded.pop_back();
    expanded += typed.substr(1);
  }
  return expanded;
}

}  // namespace corvina
