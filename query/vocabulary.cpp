/*
 * Answers three single-word questions for the forgiving reading: whether a word is filler, how
 * many code points a text has, and which stems an inflected word may stand for. Filler words are
 * found by binary search in a sorted table, and a compile-time check keeps the table sorted.
 * word_stems applies at most one suffix rule per word, trying them in a fixed order. It keeps only
 * stems of at least 3 code points that differ from the word and from each other.
 */
#include "query/vocabulary.h"

#include <algorithm>
#include <iterator>

namespace corvina {

namespace {

// Words that say nothing about which file is meant, the glue of a described file ("the calc
// where we worked out how much …") included. The plain search's own stop words are among
// them, so that both readings agree on what a term is. Sorted for the binary search.
constexpr std::string_view kFillerWords[] = {
    "a", "about", "above", "after", "all", "also", "am", "an", "and", "any", "are", "around",
    "as", "at", "back", "be", "been", "before", "being", "below", "but", "by", "can", "could",
    "did", "do", "does", "done", "during", "early", "every", "file", "files", "find", "for",
    "from", "get", "got", "had", "has", "have", "he", "her", "him", "his", "how", "i", "if",
    "in", "into", "is", "it", "its", "just", "last", "late", "looking", "made", "many", "me",
    "mid", "month", "more", "most", "much", "my", "need", "of", "on", "one", "opened", "or",
    "other", "our", "out", "over", "past", "please", "re", "regarding", "same", "saved", "see",
    "sent", "she", "should", "show", "showing", "shows", "since", "so", "some", "such", "than",
    "that", "the", "their", "them", "then", "there", "these", "they", "thing", "things", "this",
    "those", "to", "today", "too", "until", "up", "us", "very", "want", "was", "we", "week",
    "were", "what", "when", "where", "which", "who", "why", "will", "with", "worked", "working",
    "would", "wrote", "yesterday", "you", "your",
};
// A word added out of order would make binary_search miss entries; this check stops the build
// instead.
static_assert(std::is_sorted(std::begin(kFillerWords), std::end(kFillerWords)));

}  // namespace

bool is_filler(std::string_view word) {
  // The comparison is exact and case-sensitive, so a word with capitals is never found.
  return std::binary_search(std::begin(kFillerWords), std::end(kFillerWords), word);
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" (two bytes)
    // counts once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::vector<std::string> word_stems(std::string_view word) {
  std::vector<std::string> stems;
  // Drops stems under 3 code points, stems equal to the word, and repeats.
  auto add = [&](std::string stem) {
    if (code_points(stem) >= 3 && stem != word &&
        std::find(stems.begin(), stems.end(), stem) == stems.end()) {
      stems.push_back(std::move(stem));
    }
  };
  auto cut = [&](std::size_t n) { return std::string(word.substr(0, word.size() - n)); };
  // The branches are exclusive and tried in order, so "'s" wins over "s", and "ies" over "es" and
  // "s". A word ending in "ss", "us" or "is" gets no plural stem: "class", "status" and "analysis"
  // answer nothing.
  if (word.ends_with("'s")) {
    add(cut(2));
  } else if (word.ends_with("ies") && word.size() > 4) {
    // "studies" becomes "stud" plus "y", giving "study".
    add(cut(3) + "y");
  } else if (word.ends_with("es") && word.size() > 4 &&
             (word.ends_with("xes") || word.ends_with("ches") || word.ends_with("shes") ||
              word.ends_with("sses"))) {
    // Only the listed "es" endings lose their "es": "boxes" gives "box", "matches" gives "match".
    add(cut(2));
  } else if (word.ends_with("s") && !word.ends_with("ss") && !word.ends_with("us") &&
             !word.ends_with("is") && word.size() > 3) {
    add(cut(1));
  } else if (word.ends_with("ing") && word.size() > 5) {
    // Both the bare and the "e" forms are offered: "coding" gives "cod" and "code".
    add(cut(3));
    add(cut(3) + "e");
  } else if (word.ends_with("ed") && word.size() > 4) {
    // "saved" gives "sav" and "save"; "surveyed" gives "survey" and "surveye".
    add(cut(2));
    add(cut(1));
  }
  return stems;
}

}  // namespace corvina
