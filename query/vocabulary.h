#pragma once
// How the forgiving reading takes a single word of a search: whether it says anything about
// which file is meant (filler words), and the forms of an inflected word that a name may hold
// instead (its stems). Words for a kind of file are in query/kind_words.h, dates in
// query/date_words.h, numbers in query/number_words.h, revisions in query/revisions.h.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvina {

// Words that say nothing about which file is meant ("the", "where", "worked"), the plain
// search's stop words among them. The word lower-cased.
bool is_filler(std::string_view word);

// Stems of an inflected word, at least 3 characters long ("reports" -> "report",
// "studies" -> "study", "surveyed" -> "survey"); empty for a word without such an ending.
std::vector<std::string> word_stems(std::string_view word);

// Characters (code points) of UTF-8 text: the unit of every length rule of a search word.
std::size_t code_points(std::string_view text);

}  // namespace corvina
