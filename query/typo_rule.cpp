/*
 * Decides whether a search word may match a text word that differs from it by one edit.
 * forgives_typo picks the search words the rule applies to. TypoForms keeps up to eight of a
 * term's forms of at least kTypoLetters code points, along with the byte lengths that bound any
 * match; matches tests one text word against each form, and again with a trailing "s" removed.
 * typo_in runs that test over each word of a text and stops at the first hit.
 */
#include "query/typo_rule.h"

#include <algorithm>

#include "core/text.h"
#include "query/vocabulary.h"

namespace corvina {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(next_code_point(text, pos));
  return out;
}

// Strips the common prefix, then the common suffix, so only the differing middles are left.
// Middles of at most one element each cover insertion, deletion and substitution; two crossed
// elements cover a swap. Example: "retaning" and "retaining" share prefix "reta" (4) and suffix
// "ning" (4), leaving middles of 0 and 1, so the answer is true.
template <class Text>
bool one_edit_apart(const Text& a, const Text& b) {
  const std::size_t la = a.size();
  const std::size_t lb = b.size();
  if (la > lb + 1 || lb > la + 1) return false;
  std::size_t prefix = 0;
  while (prefix < la && prefix < lb && a[prefix] == b[prefix]) ++prefix;
  if (prefix == la && prefix == lb) return true;
  std::size_t suffix = 0;
  // The bounds keep the suffix from overlapping the prefix, so the rest lengths below cannot wrap
  // around.
  while (suffix < la - prefix && suffix < lb - prefix &&
         a[la - 1 - suffix] == b[lb - 1 - suffix]) {
    ++suffix;
  }
  const std::size_t rest_a = la - prefix - suffix;
  const std::size_t rest_b = lb - prefix - suffix;
  if (rest_a <= 1 && rest_b <= 1) return true;
  return rest_a == 2 && rest_b == 2 && a[prefix] == b[prefix + 1] && a[prefix + 1] == b[prefix];
}

}  // namespace

bool forgives_typo(std::string_view word) {
  std::size_t pos = 0;
  while (pos < word.size()) {
    const char32_t code_point = next_code_point(word, pos);
    // A digit or any character that is not a letter rules the word out, so "c101" and "draft," are
    // never forgiven.
    if (!is_alphanumeric(code_point) || (code_point >= '0' && code_point <= '9')) return false;
  }
  return code_points(word) >= kTypoLetters;
}

bool within_one_edit(std::string_view a, std::string_view b) {
  // Bytes are compared directly when both words are ASCII; otherwise both are decoded so that a
  // multibyte character counts as one edit.
  if (is_ascii(a) && is_ascii(b)) return one_edit_apart(a, b);
  return one_edit_apart(decode(a), decode(b));
}

TypoForms::TypoForms(std::span<const std::string> forms) {
  std::size_t shortest = std::string_view::npos;
  for (const std::string& form : forms) {
    // Forms past the eight slots, and forms under kTypoLetters code points, are skipped. Bounds
    // are kept in bytes, while the letter test counts code points.
    if (count_ == std::size(forms_) || code_points(form) < kTypoLetters) continue;
    forms_[count_++] = form;
    shortest = std::min(shortest, form.size());
    longest_ = std::max(longest_, form.size());
  }
  // With no form kept, shortest is still npos, so it is reset to 0.
  shortest_ = count_ > 0 ? shortest : 0;
}

bool TypoForms::matches(std::string_view word) const {
  // Lengths that no form can reach with one edit (and a plural "s") are skipped at once.
  if (count_ == 0 || word.empty() || word.size() + 1 < shortest_ || word.size() > longest_ + 2) {
    return false;
  }
  for (std::size_t i = 0; i < count_; ++i) {
    const std::string_view form = forms_[i];
    // A word may be at most one shorter than the form and at most two longer (one edit plus its
    // own "s"). For "report" (6 bytes), only words of 5 to 8 bytes are tested.
    if (form.size() + 2 < word.size() || word.size() + 1 < form.size()) continue;
    if (within_one_edit(form, word)) return true;
    // Only a final 's' is dropped: "retanings" becomes "retaning", which is one edit from
    // "retaining".
    if (word.back() == 's' && within_one_edit(form, word.substr(0, word.size() - 1))) {
      return true;
    }
  }
  return false;
}

bool typo_in(const TypoForms& forms, std::string_view text) {
  return forms.any() && any_word(text, [&](std::string_view word) { return forms.matches(word); });
}

}  // namespace corvina
