#pragma once
// The rows of the in-memory index, packed, with a term lookup that reads only the rows that can
// hold a search's words.
//
// Layout. A folder's text is stored once (original and, where it differs, lower-cased) and a
// file row holds its folder's number, its lower-cased name as numbers of distinct name pieces
// (the name split at spaces), an extension number, a source-root number and its three times
// packed in 32 bits each. Each folder's lower-cased text past its nearest stored ancestor (its
// "own text", starting with '/') is stored once among distinct own texts. The search tokens
// and the path of a row are rebuilt on demand into a scratch buffer, only for the rows that
// the lookup keeps.
//
// Only rows that these parts give back exactly are packed: the tokens must be the lower-cased
// name, a space and the lower-cased path, the path the folder, '/', and the name, and so on.
// Any other row (a path without '/', a name with doubled spaces, an id beyond 32 bits) is kept
// whole in the tail, which every search reads row by row, as are the rows patched in after the
// build.
//
// Lookup. A word without ' ', '/' and NUL lies in a row's tokens exactly when it lies in one of
// its name pieces or in the own text of its folder or of one of that folder's stored ancestors:
// so a word's rows are the postings of the pieces that hold it and the rows of the folders
// whose own text (or an ancestor's) holds it. Other words restrict nothing. The checks that
// decide and rank a row stay the shared rank functions; the lookup only leaves rows out that
// they would reject.
//
// The typo rule reads words (runs of letters and digits): the distinct words of the pieces and
// own texts are kept once, numbered by length, each with the pieces and own texts that hold
// it, so a term forgiven a typo is compared with each distinct word of a fitting length once.
//
// Not thread-safe: a reader or a patch needs the owner's exclusion (the database lock).
//
// The build and patches are in compact_index.cpp, the lookup in compact_index_lookup.cpp, the
// ranking in compact_index_rank.cpp.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "query/filters.h"
#include "query/forgiving_query.h"
#include "query/name_words.h"
#include "search/ranking.h"
#include "store/database.h"

namespace corvina {

// One row as read from the database.
struct IndexedRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> modified;
  std::optional<std::int64_t> created;
  std::int64_t indexed = 0;
  std::string_view extension;
  std::string_view path;
  std::string_view tokens;
  std::string_view source_root;
};

// From how many candidates a ranking runs in two parts on two threads. Tests lower it so that
// small indexes take that path too; answers the previous value.
std::size_t set_rows_for_two_threads(std::size_t rows);

class CompactIndex {
 public:
  // Rows are added in increasing id order, then `finish` is called once.
  void add(const IndexedRow& row);
  void finish();

  // Patches: a row changed or added (kept in the tail) and a row gone. Both by id.
  void upsert(const IndexedRow& row);
  void remove(std::int64_t id);

  // Live rows, live rows in the tail, and the bytes held.
  std::size_t rows() const { return live_; }
  std::size_t tail_rows() const { return tail_live_; }
  std::size_t packed_bytes() const;
  std::size_t text_bytes() const;

  // Offers every row that passes `filters` to `top`, ranked by `rank_row`.
  Status rank(const SearchFilters& filters, Database& db, TopRows& top) const;
  // The same for the forgiving reading, by `rank_forgiving_row`.
  Status rank_forgiving(const ForgivingQuery& query, Database& db, TopRows& top) const;

  // The folder listing's counts: `folder` is the parent of `count` live files of that source
  // root (packed rows); `path` one file of the tail. Folders that cannot lie below `parent`
  // are left out.
  void visit_folders(const std::optional<std::string>& parent,
                     const std::function<void(std::string_view folder, std::string_view root,
                                              std::int64_t count)>& visit_folder,
                     const std::function<void(std::string_view path, std::string_view root)>&
                         visit_path) const;

  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

 private:
  struct Row;
  struct Folder;
  struct TailRow;
  struct RowSet;
  friend struct PackedRowView;
  friend struct TailRowView;

  bool add_packed(const IndexedRow& row);
  void add_tail(const IndexedRow& row);
  std::uint32_t intern_root(std::string_view root);
  std::uint32_t encode_time(std::optional<std::int64_t> value, std::uint32_t row, int field);
  std::optional<std::int64_t> decode_time(std::uint32_t code, std::uint32_t row, int field) const;
  std::string_view piece(std::uint32_t id) const;
  std::string_view own_text(std::uint32_t id) const;
  std::string_view folder_text(const Folder& folder) const;
  std::string_view folder_lower(const Folder& folder) const;
  void leaf_into(const Row& row, std::string& out) const;
  // Appends the breaks of piece `id` (none for most), each moved by `start`.
  void breaks_of_piece(std::uint32_t id, std::size_t start, NameBreaks& out) const;
  // The breaks of the row's name (as `leaf_into` writes it) into `out`.
  void name_breaks_into(const Row& row, NameBreaks& out) const;
  // The rows whose name pieces hold a word (by `piece_hit`), and those whose pieces or
  // folders (by `own_hit`) do: a row the first leaves out can hold it in its folders only.
  struct Holders;
  Holders rows_holding(const std::vector<char>& piece_hit, const std::vector<char>& own_hit) const;
  // Marks the pieces and own texts that hold `needle`.
  void mark_holders(std::string_view needle, std::vector<char>& piece_hit,
                    std::vector<char>& own_hit) const;
  // Marks the pieces and own texts that hold the distinct word numbered `word`.
  void mark_word_entries(std::uint32_t word, std::vector<char>& piece_hit,
                         std::vector<char>& own_hit) const;
  // Marks the pieces and own texts that hold a word the typo rule accepts for `forms`.
  void mark_typo_words(const TypoForms& forms, std::vector<char>& piece_hit,
                       std::vector<char>& own_hit) const;
  void build_words();
  // The packed rows a lookup keeps, each with how many of the looked-up terms it may hold
  // (`terms_possible`) and how many of those its name may hold (`terms_in_name`; the others
  // only its folders), and the number of terms not looked up, which any row may hold
  // (`terms_unlooked`).
  struct Candidates {
    std::vector<std::uint32_t> rows;
    std::vector<std::uint32_t> terms_possible;
    std::vector<std::uint32_t> terms_in_name;
    std::size_t terms_unlooked = 0;
  };
  // The plain search's: the rows that hold every word the lookup can follow; none when no word
  // is followed (every row then is a candidate).
  std::optional<Candidates> strict_candidates(const std::vector<std::string>& terms) const;
  // The close matches': the rows that can hold enough of the query's required terms; none
  // when every row can.
  std::optional<Candidates> forgiving_candidates(const ForgivingQuery& query) const;
  // The candidates in the order of the most each may score, highest first, beside those
  // scores: a term scores at most 100 in the name, 15 where only the folders hold it and 100
  // when not looked up, plus `bonus`; with `terms_first` (close matches) the terms found count
  // before any points, as in `forgiving_score`.
  struct ByBestScore {
    std::vector<std::uint32_t> rows;
    std::vector<std::int64_t> best_scores;
  };
  static ByBestScore by_best_score(const Candidates& found, std::int64_t bonus, bool terms_first);
  // The candidates (every packed row when there are none) first, first + step, ... below
  // `end`: two parts take every other one, so both go through the candidates in their order.
  struct Part {
    std::size_t first = 0;
    std::size_t step = 1;
    std::size_t end = 0;
    bool with_tail = false;  // the tail rows are offered after the part
  };
  // Offers the live rows of `part`; `stop_at(i)` may end the candidates early at the i-th
  // (the tail is still offered). Of the tail, only rows whose search text holds
  // `tail_needle` are offered when it is not empty (the rank function would reject the rest).
  template <class Offer, class Stop>
  Status for_each_live(const std::optional<std::vector<std::uint32_t>>& candidates, Part part,
                       const std::vector<std::string>& extensions,
                       const std::optional<std::string>& folder, Database& db,
                       std::string_view tail_needle, const Offer& offer,
                       const Stop& stop_at) const;
  // Runs `rank_part(part, top)` over `count` candidates: in one part, or, when there are
  // many, in two parts on two threads, the second into a selection of its own that is then
  // offered to `top`. The answer is the same either way (the selection keeps a total order).
  // A part reads only the packed rows (never the database); the tail goes with the first.
  template <class RankPart>
  Status in_parts(std::size_t count, TopRows& top, const RankPart& rank_part) const;
  // The name pieces and folders (by number) whose text holds the year of a date typed as
  // words; empty when the request has none.
  struct YearHolders {
    std::vector<char> pieces;
    std::vector<char> folders;
  };
  // One part of a forgiving ranking: `best_scores[i]` the most the i-th candidate may score
  // (the candidates come highest first).
  Status rank_forgiving_part(const ForgivingQuery& query,
                             const std::optional<std::vector<std::uint32_t>>& candidates,
                             const std::vector<std::int64_t>& best_scores,
                             const YearHolders& year, Part part, Database& db,
                             TopRows& top) const;

  struct Row {
    std::uint32_t id;
    std::uint32_t folder;
    std::uint32_t pieces;  // first of its piece numbers in `leaf_pieces_`
    std::uint32_t modified;
    std::uint32_t created;
    std::uint32_t indexed;
    std::uint16_t extension;
    std::uint16_t root;
    std::uint8_t piece_count;
    bool dead;
  };
  struct Folder {
    std::uint32_t text;  // offset of the original text in `folder_texts_`
    std::uint32_t size;
    std::uint32_t lower;  // offset of the lower-cased text (== text when equal)
    std::uint32_t lower_size;
    std::uint32_t own;     // its own text's number
    std::uint32_t anchor;  // nearest stored ancestor, kNone when there is none
    std::uint32_t rows_begin;  // its rows in `folder_rows_`
    std::uint32_t rows_end;
    std::uint32_t live;
    std::uint16_t root;  // kMixedRoot when its rows carry different roots
  };
  static constexpr std::uint16_t kMixedRoot = 0xFFFF;
  // A time packed in 32 bits: 0 when absent, the value plus one for 0 <= value < 2^32 - 2,
  // and kOverflowTime for any other value, which is then kept beside the rows.
  static constexpr std::uint32_t kAbsentTime = 0;
  static constexpr std::uint32_t kOverflowTime = 0xFFFFFFFF;
  static constexpr std::int64_t kLargestPackedTime = 0xFFFFFFFDLL;
  enum TimeField : int { kModifiedField = 0, kCreatedField = 1, kIndexedField = 2 };
  struct TailRow {
    std::int64_t id;
    std::optional<std::int64_t> modified;
    std::optional<std::int64_t> created;
    std::int64_t indexed;
    std::size_t offset;  // extension, path, tokens back to back in `tail_texts_`
    std::uint32_t extension_size;
    std::uint32_t path_size;
    std::uint32_t tokens_size;
    std::uint32_t root;
    bool dead;
  };

  std::vector<Row> rows_;  // increasing id
  std::vector<std::uint32_t> leaf_pieces_;
  std::string piece_texts_;  // each piece followed by NUL
  std::vector<std::uint32_t> piece_offsets_;  // one more than pieces
  // The pieces whose case splits their words (query/name_words.h): a bit per piece, their
  // numbers (increasing), and their breaks as byte offsets into the piece, back to back.
  std::vector<std::uint64_t> piece_has_breaks_;
  std::vector<std::uint32_t> broken_pieces_;
  std::vector<std::uint32_t> piece_break_offsets_;  // one more than broken pieces
  std::string piece_breaks_;
  std::vector<std::uint32_t> posting_offsets_;
  std::vector<std::uint32_t> postings_;
  std::vector<Folder> folders_;  // sorted by original text: an anchor comes before its folders
  std::string folder_texts_;
  std::vector<std::uint32_t> folder_rows_;
  std::string own_texts_;  // each own text followed by NUL
  std::vector<std::uint32_t> own_offsets_;
  std::string word_texts_;  // each distinct word followed by NUL, shortest first
  std::vector<std::uint32_t> word_offsets_;  // one more than words
  std::vector<std::uint32_t> words_of_length_;  // first word of each byte length, one more
  std::vector<std::uint32_t> word_entry_offsets_;  // one more than words
  std::vector<std::uint32_t> word_entries_;  // a piece number, or pieces + an own text number
  std::vector<std::string> extensions_;
  std::vector<std::string> roots_;
  std::unordered_map<std::uint64_t, std::int64_t> time_overflow_;  // (row << 2 | field)

  std::vector<TailRow> tail_;
  std::string tail_texts_;
  std::unordered_map<std::int64_t, std::uint32_t> tail_by_id_;
  std::unordered_map<std::string, std::uint32_t> root_numbers_;

  std::size_t live_ = 0;
  std::size_t tail_live_ = 0;

  // Only while building.
  struct BuildState;
  std::unique_ptr<BuildState> build_;

 public:
  CompactIndex();
  ~CompactIndex();
  CompactIndex(CompactIndex&&) noexcept;
  CompactIndex& operator=(CompactIndex&&) noexcept;
};

// Read for every row a search looks at, by the lookup and the ranking alike: defined here so
// that each part inlines them.
inline std::optional<std::int64_t> CompactIndex::decode_time(std::uint32_t code, std::uint32_t row,
                                                      int field) const {
  if (code == kAbsentTime) return std::nullopt;
  if (code != kOverflowTime) return std::int64_t{code} - 1;
  return time_overflow_.at((std::uint64_t{row} << 2) | static_cast<std::uint64_t>(field));
}

inline std::string_view CompactIndex::piece(std::uint32_t id) const {
  return std::string_view(piece_texts_)
      .substr(piece_offsets_[id], piece_offsets_[id + 1] - piece_offsets_[id] - 1);
}

inline std::string_view CompactIndex::own_text(std::uint32_t id) const {
  return std::string_view(own_texts_)
      .substr(own_offsets_[id], own_offsets_[id + 1] - own_offsets_[id] - 1);
}

inline std::string_view CompactIndex::folder_text(const Folder& folder) const {
  return std::string_view(folder_texts_).substr(folder.text, folder.size);
}

inline std::string_view CompactIndex::folder_lower(const Folder& folder) const {
  return std::string_view(folder_texts_).substr(folder.lower, folder.lower_size);
}

inline void CompactIndex::leaf_into(const Row& row, std::string& out) const {
  for (std::uint32_t i = 0; i < row.piece_count; ++i) {
    if (i > 0) out.push_back(' ');
    out.append(piece(leaf_pieces_[row.pieces + i]));
  }
}


inline void CompactIndex::breaks_of_piece(std::uint32_t id, std::size_t start,
                                          NameBreaks& out) const {
  if (((piece_has_breaks_[id >> 6] >> (id & 63)) & 1) == 0) return;
  const auto i = static_cast<std::size_t>(
      std::lower_bound(broken_pieces_.begin(), broken_pieces_.end(), id) - broken_pieces_.begin());
  for (std::uint32_t b = piece_break_offsets_[i]; b < piece_break_offsets_[i + 1]; ++b) {
    out.push_back(static_cast<std::uint16_t>(
        start + static_cast<unsigned char>(piece_breaks_[b])));
  }
}

inline void CompactIndex::name_breaks_into(const Row& row, NameBreaks& out) const {
  out.clear();
  if (broken_pieces_.empty()) return;
  std::size_t start = 0;
  for (std::uint32_t i = 0; i < row.piece_count; ++i) {
    const std::uint32_t id = leaf_pieces_[row.pieces + i];
    breaks_of_piece(id, start, out);
    start += piece_offsets_[id + 1] - piece_offsets_[id];  // the piece, and a space after it
  }
}

}  // namespace corvina
