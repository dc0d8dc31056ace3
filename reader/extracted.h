#pragma once
// What the reader answers for one document, and the bounded buffer every format writes its text
// into. Shared by the formats of this program only; the core never includes it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvina::reader {

// The most text kept of one document; the rest is left out and `truncated` set.
inline constexpr std::size_t kMaxTextBytes = 10u << 20;

// Between two pages, sheets or slides in `text`.
inline constexpr char kPageBreak = '\f';

struct Extracted {
  std::string text;  // UTF-8 (invalid bytes are replaced when the answer is written)
  bool truncated = false;
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::string> subject;
  std::optional<std::string> created;   // as the document states it (ISO 8601 where it can)
  std::optional<std::string> modified;
  std::optional<std::int64_t> pages;    // pages, sheets or slides

  // Appends text, stopping for good at the cap (cut at a character boundary).
  void add(std::string_view more);
  // Ends the line in hand (never two empty lines in a row).
  void end_line();
  void page_break();
  bool full() const { return truncated; }
};

// A failure reason a person can read ("the file is protected by a password").
using Extraction = std::expected<Extracted, std::string>;

// Sets `field` when `value` has more than white space.
void set_if_present(std::optional<std::string>& field, std::string_view value);

}  // namespace corvina::reader
