#pragma once
// The words of a file name as a person reads them: "PileCapacity_Check.xlsx" holds the words
// pile, capacity, check and xlsx. A name splits at every character that is no letter or digit
// (spaces, underscores, hyphens, dots), where a lower-case letter is followed by a capital
// ("PileCapacity") and before the last capital of a run that a lower-case letter follows
// ("PDFReport": pdf, report). Letters and digits stay together ("C101", "P02", "rev2").
//
// The search reads names lower-cased, so the places where the case split a word are carried
// beside the lower-cased name as `NameBreaks`: the database pass takes them from the stored
// name, the in-memory index keeps them with its name pieces. Both read words through
// `any_name_word`, so they split every name the same way.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "query/typo_rule.h"

namespace corvina {

// Byte offsets into a lower-cased text where a change of case split a word, increasing.
using NameBreaks = std::vector<std::uint16_t>;

// The case breaks of `original`, as offsets into `lowered` (its lower-cased text); none when
// the two do not line up byte for byte (lowering changed more than A-Z), nor past 65535.
void find_name_breaks(std::string_view original, std::string_view lowered, NameBreaks& breaks);

// The text after the last '/' of a path (the whole text when it has none): the name as stored.
inline std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Calls `visit(word)` for each word of the lower-cased text, in order, until it answers true;
// answers whether one did. A word is a run of word bytes (`is_word_byte`) cut at `breaks`.
template <class Visit>
bool any_name_word(std::string_view lowered, std::span<const std::uint16_t> breaks,
                   const Visit& visit) {
  std::size_t next_break = 0;
  return any_word(lowered, [&](std::string_view run) {
    const auto run_start = static_cast<std::size_t>(run.data() - lowered.data());
    const std::size_t run_end = run_start + run.size();
    while (next_break < breaks.size() && breaks[next_break] <= run_start) ++next_break;
    std::size_t start = run_start;
    while (next_break < breaks.size() && breaks[next_break] < run_end) {
      const std::size_t cut = breaks[next_break++];
      if (visit(lowered.substr(start, cut - start))) return true;
      start = cut;
    }
    return visit(lowered.substr(start, run_end - start));
  });
}

// The form is a whole word of the text, or a word is the form and a plural "s" ("pile" in
// "Piles.xlsx"); never a part of a longer word ("pile" is no word of "Compiled.xlsx").
bool is_name_word(std::string_view form, std::string_view lowered,
                  std::span<const std::uint16_t> breaks);

}  // namespace corvina
