// The in-memory index's lookup: which packed rows can hold a search's words, found from the
// distinct name pieces, folder texts and words the build keeps, never by reading rows.
#include "search/compact_index.h"

#include <string.h>

#include <algorithm>
#include <bit>

#include "query/forgiving_query.h"
#include "query/typo_rule.h"

namespace corvina {

namespace {

// A word the lookup can follow: it cannot lie across a piece, a folder boundary or the space
// between name and path, so it lies inside one stored text or not at all.
bool followable(std::string_view word) {
  return !word.empty() && word.find_first_of(std::string_view(" /\0", 3)) == std::string_view::npos;
}

// Calls `hit(entry)` once for each NUL-ended entry of `arena` (starting at `offsets`) from the
// one at `from` on that holds `needle`; the needle holds no NUL, so a match never crosses two
// entries.
template <class Hit>
void for_each_entry_holding(std::string_view arena, const std::vector<std::uint32_t>& offsets,
                            std::string_view needle, const Hit& hit, std::size_t from = 0) {
  std::size_t pos = from;
  while (pos < arena.size()) {
    const void* found =
        memmem(arena.data() + pos, arena.size() - pos, needle.data(), needle.size());
    if (found == nullptr) return;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - arena.data());
    const auto entry = static_cast<std::uint32_t>(
        std::upper_bound(offsets.begin(), offsets.end(), at) - offsets.begin() - 1);
    hit(entry);
    pos = offsets[entry + 1];
  }
}

}  // namespace

// A set of packed rows: a bit per row and the list of those set.
struct CompactIndex::RowSet {
  std::vector<std::uint64_t> bits;
  std::vector<std::uint32_t> list;
  bool all = false;  // a word the lookup cannot follow: every row
  explicit RowSet(std::size_t rows) : bits((rows + 63) / 64) {}
  bool has(std::uint32_t row) const { return all || ((bits[row >> 6] >> (row & 63)) & 1) != 0; }
  void add(std::uint32_t row) {
    std::uint64_t& word = bits[row >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (row & 63);
    if ((word & bit) != 0) return;
    word |= bit;
    list.push_back(row);
  }
};

struct CompactIndex::Holders {
  RowSet in_names;
  RowSet anywhere;
};
void CompactIndex::mark_word_entries(std::uint32_t word, std::vector<char>& piece_hit,
                                     std::vector<char>& own_hit) const {
  const auto piece_count = static_cast<std::uint32_t>(piece_hit.size());
  for (std::uint32_t i = word_entry_offsets_[word]; i < word_entry_offsets_[word + 1]; ++i) {
    const std::uint32_t entry = word_entries_[i];
    if (entry < piece_count) {
      piece_hit[entry] = 1;
    } else {
      own_hit[entry - piece_count] = 1;
    }
  }
}

void CompactIndex::mark_holders(std::string_view needle, std::vector<char>& piece_hit,
                                std::vector<char>& own_hit) const {
  const std::size_t lengths = words_of_length_.size() < 2 ? 0 : words_of_length_.size() - 1;
  if (lengths == 0 || !std::all_of(needle.begin(), needle.end(), is_word_byte)) {
    for_each_entry_holding(piece_texts_, piece_offsets_, needle,
                           [&](std::uint32_t entry) { piece_hit[entry] = 1; });
    for_each_entry_holding(own_texts_, own_offsets_, needle,
                           [&](std::uint32_t entry) { own_hit[entry] = 1; });
    return;
  }
  // A needle of word bytes only lies inside one word wherever it occurs, so the texts that
  // hold it are those of the distinct words that do, and only words at least as long can.
  const std::uint32_t first = words_of_length_[std::min(needle.size(), lengths)];
  for_each_entry_holding(
      word_texts_, word_offsets_, needle,
      [&](std::uint32_t word) { mark_word_entries(word, piece_hit, own_hit); },
      word_offsets_[first]);
}

void CompactIndex::mark_typo_words(const TypoForms& forms, std::vector<char>& piece_hit,
                                   std::vector<char>& own_hit) const {
  if (!forms.any() || words_of_length_.size() < 2) return;
  const std::size_t lengths = words_of_length_.size() - 1;  // longest word + 1
  const std::uint32_t begin = words_of_length_[std::min(forms.shortest_word(), lengths)];
  const std::uint32_t end = words_of_length_[std::min(forms.longest_word() + 1, lengths)];
  const std::string_view texts(word_texts_);
  for (std::uint32_t word = begin; word < end; ++word) {
    const std::string_view text = texts.substr(
        word_offsets_[word], word_offsets_[word + 1] - word_offsets_[word] - 1);
    if (forms.matches(text)) mark_word_entries(word, piece_hit, own_hit);
  }
}
CompactIndex::Holders CompactIndex::rows_holding(const std::vector<char>& piece_hit,
                                                 const std::vector<char>& own_hit) const {
  Holders holders{RowSet(rows_.size()), RowSet(0)};
  for (std::uint32_t number = 0; number + 1 < posting_offsets_.size(); ++number) {
    if (!piece_hit[number]) continue;
    for (std::uint32_t i = posting_offsets_[number]; i < posting_offsets_[number + 1]; ++i) {
      holders.in_names.add(postings_[i]);
    }
  }
  holders.anywhere = holders.in_names;
  // A folder holds the word when its own text or an ancestor's does; anchors come first.
  std::vector<char> folder_hit(folders_.size(), 0);
  for (std::uint32_t f = 0; f < folders_.size(); ++f) {
    const Folder& folder = folders_[f];
    folder_hit[f] = own_hit[folder.own] || (folder.anchor != kNone && folder_hit[folder.anchor]);
    if (!folder_hit[f]) continue;
    for (std::uint32_t i = folder.rows_begin; i < folder.rows_end; ++i) {
      holders.anywhere.add(folder_rows_[i]);
    }
  }
  return holders;
}

std::optional<CompactIndex::Candidates> CompactIndex::strict_candidates(
    const std::vector<std::string>& terms) const {
  std::vector<RowSet> sets;       // per word followed: the rows that hold it
  std::vector<RowSet> name_sets;  // the rows whose name holds it
  Candidates kept;
  for (const std::string& term : terms) {
    if (!followable(term)) continue;
    std::vector<char> piece_hit(piece_offsets_.size() - 1, 0);
    std::vector<char> own_hit(own_offsets_.size() - 1, 0);
    mark_holders(term, piece_hit, own_hit);
    Holders holders = rows_holding(piece_hit, own_hit);
    if (holders.anywhere.list.empty()) return kept;
    sets.push_back(std::move(holders.anywhere));
    name_sets.push_back(std::move(holders.in_names));
  }
  if (sets.empty()) return std::nullopt;
  kept.terms_unlooked = terms.size() - sets.size();
  const auto smallest = std::min_element(sets.begin(), sets.end(), [](const RowSet& a, const RowSet& b) {
    return a.list.size() < b.list.size();
  });
  for (std::uint32_t row : smallest->list) {
    if (std::all_of(sets.begin(), sets.end(), [&](const RowSet& set) { return set.has(row); })) {
      kept.rows.push_back(row);
      kept.terms_possible.push_back(static_cast<std::uint32_t>(sets.size()));
      kept.terms_in_name.push_back(static_cast<std::uint32_t>(std::count_if(
          name_sets.begin(), name_sets.end(), [&](const RowSet& set) { return set.has(row); })));
    }
  }
  return kept;
}

std::optional<CompactIndex::Candidates> CompactIndex::forgiving_candidates(
    const ForgivingQuery& query) const {
  std::size_t needed = close_match_floor(query);
  std::vector<RowSet> sets;       // per term looked up: the rows that hold it
  std::vector<RowSet> name_sets;  // the rows whose name holds it
  for (const ForgivingTerm& term : query.terms) {
    if (!term.required) continue;
    // What a row must hold for the term to count: one of its forms, its number's digits, or
    // (for a term forgiven a typo) a word one edit away, looked for once per distinct word.
    std::vector<std::string_view> needles(term.forms.begin(), term.forms.end());
    if (term.number) needles.push_back(term.number->digits);
    if (!std::all_of(needles.begin(), needles.end(), followable)) {
      if (needed > 0) --needed;  // counts for every row
      continue;
    }
    std::vector<char> piece_hit(piece_offsets_.size() - 1, 0);
    std::vector<char> own_hit(own_offsets_.size() - 1, 0);
    for (std::string_view needle : needles) mark_holders(needle, piece_hit, own_hit);
    if (term.typo_tolerant) mark_typo_words(TypoForms(term), piece_hit, own_hit);
    Holders holders = rows_holding(piece_hit, own_hit);
    sets.push_back(std::move(holders.anywhere));
    name_sets.push_back(std::move(holders.in_names));
  }
  if (needed == 0) return std::nullopt;
  Candidates kept;
  kept.terms_unlooked = query.terms.size() - sets.size();
  // The rows of any set, in row order.
  const std::size_t words = (rows_.size() + 63) / 64;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t any = 0;
    for (const RowSet& set : sets) any |= set.bits[w];
    while (any != 0) {
      const auto row = static_cast<std::uint32_t>(w * 64 + std::countr_zero(any));
      any &= any - 1;
      const auto count = static_cast<std::size_t>(std::count_if(
          sets.begin(), sets.end(), [&](const RowSet& set) { return set.has(row); }));
      if (count < needed) continue;
      kept.rows.push_back(row);
      kept.terms_possible.push_back(static_cast<std::uint32_t>(count));
      kept.terms_in_name.push_back(static_cast<std::uint32_t>(std::count_if(
          name_sets.begin(), name_sets.end(), [&](const RowSet& set) { return set.has(row); })));
    }
  }
  return kept;
}

}  // namespace corvina
