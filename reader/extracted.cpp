/*
 * Implements the bounded text buffer. add appends until kMaxTextBytes and then sets truncated for
 * good. end_line and page_break write through add, so the cap also covers separators.
 */
#include "reader/extracted.h"

namespace corvina::reader {

void Extracted::add(std::string_view more) {
  if (truncated || more.empty()) return;
  const std::size_t room = kMaxTextBytes - text.size();
  if (more.size() <= room) {
    text.append(more);
    return;
  }
  // Backs off over continuation bytes. With room 1 and more "é", more[1] is a continuation byte,
  // so cut becomes 0 and nothing is appended.
  std::size_t cut = room;
  // Back off to the start of a UTF-8 sequence so that no character is cut in half.
  while (cut > 0 && (static_cast<unsigned char>(more[cut]) & 0xC0) == 0x80) --cut;
  text.append(more.substr(0, cut));
  truncated = true;
}

void Extracted::end_line() {
  // No newline after empty text, a newline or a page break, so no blank lines appear.
  if (text.empty() || text.back() == '\n' || text.back() == kPageBreak) return;
  add("\n");
}

void Extracted::page_break() {
  if (text.empty()) return;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  add(std::string_view(&kPageBreak, 1));
}

void set_if_present(std::optional<std::string>& field, std::string_view value) {
  const auto first = value.find_first_not_of(" \t\r\n");
  // A value of only white space leaves any earlier field value in place.
  if (first == std::string_view::npos) return;
  const auto last = value.find_last_not_of(" \t\r\n");
  field = std::string(value.substr(first, last - first + 1));
}

}  // namespace corvina::reader
