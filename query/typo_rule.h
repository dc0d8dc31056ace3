#pragma once
// The typo rule of the forgiving reading: a word of 5 letters or more also counts where a
// text holds a word one edit away from it ("retaning" finds "Retaining wall calcs"). An edit
// is one insertion, deletion, substitution or swap of two neighbours, by code point; the
// text's word may also carry a plural "s" of its own.
//
// Texts are read as words (runs of letters and digits), the same way wherever the rule runs:
// on a row's name and folders, and on the distinct words the in-memory index keeps.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace corvina {

// The fewest letters a word or form needs to be forgiven a typo.
inline constexpr std::size_t kTypoLetters = 5;

// A search word the rule applies to: letters only (no digits, no punctuation) and at least
// `kTypoLetters` of them.
bool forgives_typo(std::string_view word);

// One insertion, deletion, substitution or swap of two neighbours turns `a` into `b` (or
// they are equal); compared by code point.
bool within_one_edit(std::string_view a, std::string_view b);

// The bytes of a word as the rule reads texts: ASCII letters and digits, and every byte of a
// character beyond ASCII.
inline bool is_word_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         static_cast<unsigned char>(c) >= 0x80;
}
// Calls `visit(word)` for each run of word bytes of the text, in order, until it answers
// true; answers whether one did.
template <class Visit>
bool any_word(std::string_view text, const Visit& visit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && !is_word_byte(text[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && is_word_byte(text[pos])) ++pos;
    if (pos > start && visit(text.substr(start, pos - start))) return true;
  }
  return false;
}
template <class Visit>
void for_each_word(std::string_view text, const Visit& visit) {
  any_word(text, [&](std::string_view word) {
    visit(word);
    return false;
  });
}

// The rule prepared once for one search term's forms (the word, then its stems; only forms
// of `kTypoLetters` or more count) and tested word by word: a caller that knows the distinct
// words of many texts (the in-memory index) tests each word once. Holds views of the forms.
class TypoForms {
 public:
  explicit TypoForms(std::span<const std::string> forms);
  // A search term: anything with a list of `forms` (ForgivingTerm).
  template <class Term>
    requires requires(const Term& term) { std::span<const std::string>(term.forms); }
  explicit TypoForms(const Term& term) : TypoForms(std::span<const std::string>(term.forms)) {}

  bool any() const { return count_ > 0; }
  // The shortest and longest word (in bytes) that can match; no other word needs a test.
  std::size_t shortest_word() const { return shortest_ > 0 ? shortest_ - 1 : 0; }
  std::size_t longest_word() const { return longest_ + 2; }
  bool matches(std::string_view word) const;

 private:
  std::string_view forms_[8];
  std::size_t count_ = 0;
  std::size_t shortest_ = 0;
  std::size_t longest_ = 0;
};

// Some word of the lower-cased text matches.
bool typo_in(const TypoForms& forms, std::string_view lowered);

}  // namespace corvina
