#pragma once
// Words for a kind of file ("spreadsheet", "drawing", "photo") and the extensions they stand
// for: one table for every reading of a search. The typed search infers its extension filter
// from the rows marked `typed`, whose answers users and scripts rely on; a description read
// forgivingly treats the words of the rows marked `described` as a kind (a filter, never a
// word a name must hold) and may widen a row with what offices also send under that name (a
// drawing arrives as a PDF plot, a phone photo as HEIC).
#include <string_view>
#include <vector>

namespace corvina {

struct KindWords {
  std::vector<std::string_view> words;            // each also counts with a plural "s"
  std::vector<std::string_view> described_words;  // only the forgiving reading knows these
  std::vector<std::string_view> extensions;
  std::vector<std::string_view> described_extensions;  // added by the forgiving reading
  bool typed = false;
  bool described = false;
};

const std::vector<KindWords>& kind_words();

// The word is the kind word or its plural ("report", "reports"), never a word holding it:
// "decade" holds "cad" and is no drawing, "swordfish" is no Word file.
bool names_kind(std::string_view word, std::string_view kind);

// The row the forgiving reading takes the word for; none when it names no kind there.
const KindWords* described_kind(std::string_view word);

}  // namespace corvina
