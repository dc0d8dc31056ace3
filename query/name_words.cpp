/*
 * Finds where changes of case split the words of a name, and tests whether a form is one of a
 * name's words. `find_name_breaks` records offsets only while the original and lowered texts line
 * up byte for byte. `is_name_word` then reads words through `any_name_word` using those offsets.
 */
#include "query/name_words.h"

#include <limits>

namespace corvina {

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

void find_name_breaks(std::string_view original, std::string_view lowered, NameBreaks& breaks) {
  breaks.clear();
  // Offsets are stored as uint16_t, so texts that are longer than that or differ in length get no
  // breaks at all.
  if (original.size() != lowered.size() ||
      original.size() > std::numeric_limits<std::uint16_t>::max()) {
    return;
  }
  for (std::size_t i = 0; i < original.size(); ++i) {
    const char c = original[i];
    // Lowering may change A-Z only: any other difference means the bytes do not line up.
    if (lowered[i] != (is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c)) {
      breaks.clear();
      return;
    }
    // Take "PDFReport": at 'R' (i=3) the byte before is the capital 'F' and the next is the
    // lower-case 'e', so a break goes at 3. At 'D' the next byte is a capital, so there is no
    // break.
    if (i == 0 || !is_upper(c)) continue;
    const char before = original[i - 1];
    const bool after_lower = is_lower(before);
    const bool ends_capitals =
        is_upper(before) && i + 1 < original.size() && is_lower(original[i + 1]);
    if (after_lower || ends_capitals) breaks.push_back(static_cast<std::uint16_t>(i));
  }
}

bool is_name_word(std::string_view form, std::string_view lowered,
                  std::span<const std::uint16_t> breaks) {
  // The cheap substring test runs first, so the words are walked only when the form appears
  // somewhere in the text.
  if (form.empty() || lowered.find(form) == std::string_view::npos) return false;
  return any_name_word(lowered, breaks, [&](std::string_view word) {
    return word == form ||
           (word.size() == form.size() + 1 && word.back() == 's' && word.starts_with(form));
  });
}

}  // namespace corvina
