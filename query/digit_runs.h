#pragma once
// Digits in names and search words, ASCII only: job and drawing numbers, dates written as
// digits ("2025-06", "20250614") and revision numbers are all read from runs of '0'-'9'. One
// scan for every reader, so a number and a date split a text into runs the same way.
#include <algorithm>
#include <cstddef>
#include <string_view>

namespace corvina {

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

// Not empty, and nothing but digits.
constexpr bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_digit);
}

// The digits without their leading zeros ("057" -> "57"; "000" -> "0").
constexpr std::string_view strip_zeros(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

// Calls `visit(start, end)` for each maximal run of digits of the text, in order, until it
// answers true; answers whether one did.
template <class Visit>
bool any_digit_run(std::string_view text, const Visit& visit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!is_ascii_digit(text[pos])) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    while (pos < text.size() && is_ascii_digit(text[pos])) ++pos;
    if (visit(start, pos)) return true;
  }
  return false;
}

}  // namespace corvina
