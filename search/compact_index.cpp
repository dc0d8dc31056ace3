// The in-memory index's build and patches: rows added one by one, then packed once by
// `finish` into the folder, piece, posting and word tables that the lookup
// (compact_index_lookup.cpp) and the ranking (compact_index_rank.cpp) read.
#include "search/compact_index.h"

#include <algorithm>
#include <deque>
#include <numeric>

#include "core/text.h"
#include "query/name_words.h"
#include "query/typo_rule.h"

namespace corvina {

namespace {

// Interns `text` in an arena of NUL-ended entries; answers its number. `Numbers` maps a key
// (a std::string, or a view of text that outlives the map) to its number; the key is the text
// itself unless entries of one text must be told apart.
template <class Numbers>
std::uint32_t intern_entry(Numbers& numbers, std::string& arena,
                           std::vector<std::uint32_t>& offsets, std::string_view key,
                           std::string_view text) {
  // Offers the key with the number the next entry would get: offsets starts with one 0, so it
  // holds one more value than there are entries. Only a new key appends the text, its NUL and its
  // end offset. Example: from an empty arena with offsets {0}, "ab" gets number 0, the arena
  // becomes "ab\0" and offsets {0, 3}; interning "ab" again answers 0 and appends nothing.
  const auto [found, added] = numbers.try_emplace(typename Numbers::key_type(key),
                                                  static_cast<std::uint32_t>(offsets.size() - 1));
  if (added) {
    arena.append(text);
    arena.push_back('\0');
    offsets.push_back(static_cast<std::uint32_t>(arena.size()));
  }
  return found->second;
}

// The key is the text itself, for entries that need no telling apart.
template <class Numbers>
std::uint32_t intern_entry(Numbers& numbers, std::string& arena,
                           std::vector<std::uint32_t>& offsets, std::string_view text) {
  return intern_entry(numbers, arena, offsets, text, text);
}

}  // namespace

// Build-time state, released by finish once the packed tables are made.
struct CompactIndex::BuildState {
  struct Folder {
    std::string text;
    std::string lower;
    bool packable = false;
    std::uint16_t root = 0;
    bool has_rows = false;
    bool mixed = false;
  };
  // A deque keeps each Folder in place as more are added, which folder_numbers needs, since its
  // keys are views of Folder::text.
  std::deque<Folder> folders;
  std::unordered_map<std::string_view, std::uint32_t> folder_numbers;
  std::unordered_map<std::string, std::uint32_t> piece_numbers;
  std::unordered_map<std::string, std::uint16_t> extension_numbers;
  std::vector<std::string_view> pieces;  // of the row being added
  NameBreaks breaks;                     // of the row being added, into its name
  std::string piece_key;
};
// Each offsets table starts with one 0, so its entry count is always its size minus one.
CompactIndex::CompactIndex() : build_(std::make_unique<BuildState>()) {
  piece_offsets_.push_back(0);
  piece_break_offsets_.push_back(0);
  own_offsets_.push_back(0);
}
CompactIndex::~CompactIndex() = default;
CompactIndex::CompactIndex(CompactIndex&&) noexcept = default;
CompactIndex& CompactIndex::operator=(CompactIndex&&) noexcept = default;
// Roots are numbered in the order first seen, and packed and tail rows share the numbers.
std::uint32_t CompactIndex::intern_root(std::string_view root) {
  const auto [found, added] =
      root_numbers_.try_emplace(std::string(root), static_cast<std::uint32_t>(roots_.size()));
  if (added) roots_.emplace_back(root);
  return found->second;
}

std::uint32_t CompactIndex::encode_time(std::optional<std::int64_t> value, std::uint32_t row,
                                        int field) {
  // Times from 0 to kLargestPackedTime are stored plus one (0 is stored as 1); any other time is
  // kept in time_overflow_, keyed by the row's position shifted left two bits with the field in
  // the low bits, and marked with kOverflowTime.
  if (!value) return kAbsentTime;
  if (*value >= 0 && *value <= kLargestPackedTime) return static_cast<std::uint32_t>(*value + 1);
  time_overflow_[(std::uint64_t{row} << 2) | static_cast<std::uint64_t>(field)] = *value;
  return kOverflowTime;
}
void CompactIndex::add(const IndexedRow& row) {
  // A row that does not fit the packed form is kept whole in the tail.
  if (!add_packed(row)) add_tail(row);
}

bool CompactIndex::add_packed(const IndexedRow& row) {
  BuildState& build = *build_;
  // Packed ids must be in range and strictly ascending, which lets remove find them by binary
  // search; a row out of order goes to the tail.
  if (row.id < 0 || row.id >= static_cast<std::int64_t>(kNone)) return false;
  if (!rows_.empty() && static_cast<std::uint32_t>(row.id) <= rows_.back().id) return false;
  // The path: a folder that is not empty and does not end with '/', then '/' and the name.
  const std::size_t slash = row.path.rfind('/');
  // Turns away paths with no '/', names right under the root ("/a") and paths ending in '/'.
  // Example: "/a/b.txt" gives slash 2 and folder "/a".
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == row.path.size()) return false;
  const std::string_view folder_path = row.path.substr(0, slash);
  if (folder_path.back() == '/') return false;

  // A folder is recorded even when its row is turned away further down; such a folder ends with no
  // rows.
  auto known = build.folder_numbers.find(folder_path);
  std::uint32_t folder_number;
  if (known == build.folder_numbers.end()) {
    BuildState::Folder& folder = build.folders.emplace_back();
    folder.text.assign(folder_path);
    // A folder that is not valid UTF-8 is never packed, so all its rows go to the tail.
    folder.packable = is_valid_utf8(folder.text);
    if (folder.packable) folder.lower = to_lower(folder.text);
    folder_number = static_cast<std::uint32_t>(build.folders.size() - 1);
    build.folder_numbers.emplace(folder.text, folder_number);
  } else {
    folder_number = known->second;
  }
  BuildState::Folder& folder = build.folders[folder_number];
  if (!folder.packable) return false;

  // The tokens: the lower-cased name, ' ', the lower-cased folder, '/' and the name again.
  const std::string_view tokens = row.tokens;
  const std::size_t last = tokens.rfind('/');
  if (last == std::string_view::npos) return false;
  const std::string_view leaf = tokens.substr(last + 1);
  const std::string_view lower = folder.lower;
  // Example: folder "/Docs" and leaf "a b.txt" need tokens "a b.txt /docs/a b.txt", of size 7 + 1
  // + 5 + 1 + 7 = 21 = 2 × 7 + 2 + 5.
  if (leaf.empty() || tokens.size() != 2 * leaf.size() + 2 + lower.size() ||
      !tokens.starts_with(leaf) || tokens[leaf.size()] != ' ' ||
      tokens.substr(leaf.size() + 1, lower.size()) != lower) {
    return false;
  }
  // The name as pieces: single spaces between pieces that are not empty.
  build.pieces.clear();
  std::size_t start = 0;
  while (true) {
    const std::size_t space = leaf.find(' ', start);
    const std::string_view part = leaf.substr(start, space == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : space - start);
    // Double, leading or trailing spaces give an empty piece and turn the row away; a NUL would
    // break the piece keys, which use NUL to mark where breaks begin.
    if (part.empty() || part.find('\0') != std::string_view::npos) return false;
    build.pieces.push_back(part);
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  // The piece count is stored in one byte.
  if (build.pieces.size() > 255) return false;
  // Where the case of the name splits its words; each piece keeps its own, one byte each.
  find_name_breaks(last_component(row.path), leaf, build.breaks);
  // A break's offset into its piece is below the piece's size, which is at most 256 here, so it
  // fits one byte.
  if (!build.breaks.empty() && leaf.size() > 256) return false;
  auto extension = build.extension_numbers.find(std::string(row.extension));
  if (extension == build.extension_numbers.end()) {
    // Extension numbers are stored in 16 bits.
    if (extensions_.size() >= 0xFFFF) return false;
    extension = build.extension_numbers
                    .emplace(std::string(row.extension),
                             static_cast<std::uint16_t>(extensions_.size()))
                    .first;
    extensions_.emplace_back(row.extension);
  }
  const std::uint32_t root_number = intern_root(row.source_root);
  // kMixedRoot marks a folder whose rows come from several roots, so no real root may take that
  // number or above.
  if (root_number >= kMixedRoot) return false;
  const auto root = static_cast<std::uint16_t>(root_number);

  const auto at = static_cast<std::uint32_t>(rows_.size());
  Row packed{};
  packed.id = static_cast<std::uint32_t>(row.id);
  packed.folder = folder_number;
  packed.pieces = static_cast<std::uint32_t>(leaf_pieces_.size());
  packed.piece_count = static_cast<std::uint8_t>(build.pieces.size());
  std::size_t piece_start = 0;
  std::size_t next_break = 0;
  for (std::string_view part : build.pieces) {
    // A piece is known by its text and its breaks: "PileCapacity" and "Pilecapacity" are
    // two pieces of one text. Texts hold no NUL, so a key with breaks never equals a text.
    build.piece_key.assign(part);
    // Break positions count from the start of the leaf; each one before this piece's end belongs
    // to it and is stored relative to the piece. Example: a piece starting at 15 with a break at
    // 17 stores the byte 2 after the NUL.
    const std::size_t first_break = next_break;
    while (next_break < build.breaks.size() &&
           build.breaks[next_break] < piece_start + part.size()) {
      if (next_break == first_break) build.piece_key.push_back('\0');
      build.piece_key.push_back(static_cast<char>(build.breaks[next_break] - piece_start));
      ++next_break;
    }
    const auto number = static_cast<std::uint32_t>(piece_offsets_.size() - 1);
    const std::uint32_t interned =
        intern_entry(build.piece_numbers, piece_texts_, piece_offsets_, build.piece_key, part);
    // Only the first time a key with breaks is interned are its breaks stored: the bytes after the
    // NUL go to piece_breaks_, found through the piece's place in broken_pieces_.
    if (interned == number && next_break > first_break) {
      broken_pieces_.push_back(number);
      piece_breaks_.append(build.piece_key, part.size() + 1);
      piece_break_offsets_.push_back(static_cast<std::uint32_t>(piece_breaks_.size()));
    }
    leaf_pieces_.push_back(interned);
    piece_start += part.size() + 1;
  }
  // Overflowing times are keyed by the row's position in rows_, not by its id.
  packed.modified = encode_time(row.modified, at, kModifiedField);
  packed.created = encode_time(row.created, at, kCreatedField);
  packed.indexed = encode_time(row.indexed, at, kIndexedField);
  packed.extension = extension->second;
  packed.root = root;
  packed.dead = false;
  rows_.push_back(packed);
  // A folder keeps one root while all its rows share it, and is marked mixed as soon as one row
  // differs.
  if (!folder.has_rows) {
    folder.has_rows = true;
    folder.root = root;
  } else if (folder.root != root) {
    folder.mixed = true;
  }
  ++live_;
  return true;
}

void CompactIndex::add_tail(const IndexedRow& row) {
  TailRow tail{};
  tail.id = row.id;
  tail.modified = row.modified;
  tail.created = row.created;
  tail.indexed = row.indexed;
  // The extension, path and tokens sit back to back from offset, and the three sizes find each of
  // them.
  tail.offset = tail_texts_.size();
  tail.extension_size = static_cast<std::uint32_t>(row.extension.size());
  tail.path_size = static_cast<std::uint32_t>(row.path.size());
  tail.tokens_size = static_cast<std::uint32_t>(row.tokens.size());
  tail.root = intern_root(row.source_root);
  tail.dead = false;
  tail_texts_.append(row.extension);
  tail_texts_.append(row.path);
  tail_texts_.append(row.tokens);
  const auto at = static_cast<std::uint32_t>(tail_.size());
  tail_.push_back(tail);
  tail_by_id_[row.id] = at;
  ++live_;
  ++tail_live_;
}

// Runs once, after the last add; after it build_ is gone, and rows change only through upsert and
// remove, which write the tail and mark rows dead.
void CompactIndex::finish() {
  BuildState& build = *build_;
  // What the rest no longer needs goes first, and the grown tables are cut to size before
  // the folder and posting tables are made beside them: the build's peak is its largest
  // moment, not the sum of its tables.
  build.piece_numbers = {};
  build.extension_numbers = {};
  rows_.shrink_to_fit();
  leaf_pieces_.shrink_to_fit();
  piece_texts_.shrink_to_fit();
  piece_offsets_.shrink_to_fit();
  broken_pieces_.shrink_to_fit();
  piece_break_offsets_.shrink_to_fit();
  piece_breaks_.shrink_to_fit();
  // One bit per piece, 64 to a word: piece 70 is bit 6 of word 1.
  piece_has_breaks_.assign((piece_offsets_.size() - 1 + 63) / 64, 0);
  for (std::uint32_t p : broken_pieces_) piece_has_breaks_[p >> 6] |= std::uint64_t{1} << (p & 63);
  // Folders in the order of their text: an ancestor's text is a prefix, so it comes first.
  std::vector<std::uint32_t> order(build.folders.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return build.folders[a].text < build.folders[b].text;
  });
  std::vector<std::uint32_t> renumbered(order.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) renumbered[order[i]] = i;

  // Own texts are parts of the lower-cased folder texts of the build, which outlive the map.
  std::unordered_map<std::string_view, std::uint32_t> own_numbers;
  std::size_t text_bytes = 0;
  for (const BuildState::Folder& source : build.folders) {
    text_bytes += source.text.size() + (source.lower != source.text ? source.lower.size() : 0);
  }
  folder_texts_.reserve(text_bytes);
  folders_.resize(order.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    const BuildState::Folder& source = build.folders[order[i]];
    Folder& folder = folders_[i];
    folder = Folder{};
    folder.text = static_cast<std::uint32_t>(folder_texts_.size());
    folder.size = static_cast<std::uint32_t>(source.text.size());
    folder_texts_.append(source.text);
    // A folder whose lower-cased text equals its text shares those bytes instead of storing them
    // twice.
    folder.lower = folder.text;
    folder.lower_size = static_cast<std::uint32_t>(source.lower.size());
    if (source.lower != source.text) {
      folder.lower = static_cast<std::uint32_t>(folder_texts_.size());
      folder_texts_.append(source.lower);
    }
    folder.root = source.mixed ? kMixedRoot : source.root;
    // The nearest stored ancestor whose lower-cased text begins this one's at a '/'.
    folder.anchor = kNone;
    std::string_view up = source.text;
    // Walks up one '/' at a time past folders that are missing or not packable; the first stored
    // ancestor decides. Its lower-cased text is checked as a prefix, since lower-casing may change
    // byte lengths. Example: for "/a/b/c" with "/a" stored but not "/a/b", the anchor is "/a".
    while (true) {
      const std::size_t slash = up.rfind('/');
      if (slash == std::string_view::npos || slash == 0) break;
      up = up.substr(0, slash);
      const auto found = build.folder_numbers.find(up);
      if (found == build.folder_numbers.end() || !build.folders[found->second].packable) continue;
      const std::string& ancestor = build.folders[found->second].lower;
      if (source.lower.size() > ancestor.size() && source.lower.starts_with(ancestor) &&
          source.lower[ancestor.size()] == '/') {
        folder.anchor = renumbered[found->second];
      }
      break;
    }
    // The anchor sorts before this folder, so its entry in folders_ is already filled. The own
    // text is what follows the anchor's lower-cased text: "/a/b/c" anchored at "/a" keeps "/b/c",
    // and folders whose own texts are equal share one entry.
    const std::size_t own_start =
        folder.anchor == kNone ? 0 : folders_[folder.anchor].lower_size;
    folder.own = intern_entry(own_numbers, own_texts_, own_offsets_,
                              std::string_view(source.lower).substr(own_start));
  }
  // The keys of own_numbers are views into build.folders, so the map goes first.
  own_numbers = {};
  build.folder_numbers = {};
  build.folders = {};
  for (Row& row : rows_) row.folder = renumbered[row.folder];

  // The rows of each folder, and of each piece, in row order.
  std::vector<std::uint32_t> counts(folders_.size() + 1, 0);
  for (const Row& row : rows_) ++counts[row.folder + 1];
  for (std::size_t i = 1; i < counts.size(); ++i) counts[i] += counts[i - 1];
  folder_rows_.resize(rows_.size());
  for (std::uint32_t i = 0; i < folders_.size(); ++i) {
    folders_[i].rows_begin = counts[i];
    folders_[i].rows_end = counts[i + 1];
    folders_[i].live = counts[i + 1] - counts[i];
  }
  for (std::uint32_t at = 0; at < rows_.size(); ++at) {
    // Filling in row order keeps each folder's rows ascending.
    folder_rows_[counts[rows_[at].folder]++] = at;
  }
  const std::size_t piece_count = piece_offsets_.size() - 1;
  // The same counting sort, per piece, gives each piece's postings in row order.
  posting_offsets_.assign(piece_count + 1, 0);
  for (std::uint32_t number : leaf_pieces_) ++posting_offsets_[number + 1];
  for (std::size_t i = 1; i < posting_offsets_.size(); ++i) {
    posting_offsets_[i] += posting_offsets_[i - 1];
  }
  postings_.resize(leaf_pieces_.size());
  std::vector<std::uint32_t> next(posting_offsets_.begin(), posting_offsets_.end() - 1);
  for (std::uint32_t at = 0; at < rows_.size(); ++at) {
    const Row& row = rows_[at];
    for (std::uint32_t i = 0; i < row.piece_count; ++i) {
      postings_[next[leaf_pieces_[row.pieces + i]]++] = at;
    }
  }
  build_.reset();
  folder_texts_.shrink_to_fit();
  own_texts_.shrink_to_fit();
  own_offsets_.shrink_to_fit();
  tail_.shrink_to_fit();
  tail_texts_.shrink_to_fit();
  // Last, because it reads the piece and own-text arenas, which no longer change from here on.
  build_words();
}

void CompactIndex::build_words() {
  // Views into the piece and own-text arenas, which no longer change.
  const auto piece_count = static_cast<std::uint32_t>(piece_offsets_.size() - 1);
  const auto own_count = static_cast<std::uint32_t>(own_offsets_.size() - 1);
  std::unordered_map<std::string_view, std::uint32_t> numbers;
  std::vector<std::string_view> words;
  std::vector<std::uint32_t> entry_words;  // (word, entry) pairs, back to back
  // Entries are numbered pieces first, then own texts from piece_count on. A pair equal to the one
  // just added is skipped, so a word met twice in a row for one entry is listed once.
  auto add = [&](std::string_view word, std::uint32_t entry) {
    const auto [found, added] =
        numbers.try_emplace(word, static_cast<std::uint32_t>(words.size()));
    if (added) words.push_back(word);
    if (entry_words.size() >= 2 && entry_words[entry_words.size() - 2] == found->second &&
        entry_words.back() == entry) {
      return;
    }
    entry_words.push_back(found->second);
    entry_words.push_back(entry);
  };
  auto read = [&](std::string_view text, std::uint32_t entry) {
    for_each_word(text, [&](std::string_view word) { add(word, entry); });
  };
  for (std::uint32_t p = 0; p < piece_count; ++p) read(piece(p), p);
  // A piece whose case splits its words holds those words too: the typo rule reads a name's
  // words as split. Its unsplit runs stay, as a text looked up may run across a break.
  NameBreaks breaks;
  // Each broken piece's breaks are read back from piece_breaks_, and its split words are listed
  // under the piece too.
  for (const std::uint32_t p : broken_pieces_) {
    breaks.clear();
    breaks_of_piece(p, 0, breaks);
    any_name_word(piece(p), breaks, [&](std::string_view word) {
      add(word, p);
      return false;
    });
  }
  for (std::uint32_t o = 0; o < own_count; ++o) read(own_text(o), piece_count + o);
  numbers = {};

  // Words numbered by length, so the words of one length are a range.
  std::vector<std::uint32_t> order(words.size());
  std::iota(order.begin(), order.end(), 0);
  // Stable, so words of one length keep the order they were first met.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return words[a].size() < words[b].size();
  });
  std::vector<std::uint32_t> renumbered(words.size());
  const std::size_t longest = words.empty() ? 0 : words[order.back()].size();
  words_of_length_.assign(longest + 2, 0);
  word_offsets_.assign(1, 0);
  word_offsets_.reserve(words.size() + 1);
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    const std::string_view word = words[order[i]];
    renumbered[order[i]] = i;
    word_texts_.append(word);
    word_texts_.push_back('\0');
    word_offsets_.push_back(static_cast<std::uint32_t>(word_texts_.size()));
    // Counted one slot up, then summed, so words of length L are numbered from words_of_length_[L]
    // to words_of_length_[L + 1]. Example: lengths 1, 3, 3 give {0, 0, 1, 1, 3}: length 1 is word
    // 0, length 3 is words 1 and 2.
    ++words_of_length_[word.size() + 1];
  }
  for (std::size_t i = 1; i < words_of_length_.size(); ++i) {
    words_of_length_[i] += words_of_length_[i - 1];
  }
  // Pairs were recorded under the old word numbers; renumbered maps them to numbers by length.
  word_entry_offsets_.assign(words.size() + 1, 0);
  for (std::size_t i = 0; i < entry_words.size(); i += 2) {
    ++word_entry_offsets_[renumbered[entry_words[i]] + 1];
  }
  for (std::size_t i = 1; i < word_entry_offsets_.size(); ++i) {
    word_entry_offsets_[i] += word_entry_offsets_[i - 1];
  }
  word_entries_.resize(entry_words.size() / 2);
  std::vector<std::uint32_t> next(word_entry_offsets_.begin(), word_entry_offsets_.end() - 1);
  for (std::size_t i = 0; i < entry_words.size(); i += 2) {
    word_entries_[next[renumbered[entry_words[i]]]++] = entry_words[i + 1];
  }
  word_texts_.shrink_to_fit();
}
void CompactIndex::remove(std::int64_t id) {
  // Packed rows are sought by binary search on their ascending ids and are only marked dead. A row
  // already dead there falls through to the tail: after an upsert of a packed row, a second upsert
  // removes that row's tail copy.
  if (id >= 0 && id < static_cast<std::int64_t>(kNone)) {
    const auto wanted = static_cast<std::uint32_t>(id);
    const auto found = std::lower_bound(rows_.begin(), rows_.end(), wanted,
                                        [](const Row& row, std::uint32_t key) { return row.id < key; });
    if (found != rows_.end() && found->id == wanted && !found->dead) {
      found->dead = true;
      --folders_[found->folder].live;
      --live_;
      return;
    }
  }
  const auto in_tail = tail_by_id_.find(id);
  if (in_tail == tail_by_id_.end()) return;
  tail_[in_tail->second].dead = true;
  tail_by_id_.erase(in_tail);
  --live_;
  --tail_live_;
}

void CompactIndex::upsert(const IndexedRow& row) {
  remove(row.id);
  // Always writes to the tail; a packed row of the same id is only marked dead.
  add_tail(row);
}

std::size_t CompactIndex::packed_bytes() const {
  // Counts capacities, not sizes, and estimates each hash map entry at 32 bytes; the text arenas
  // are counted by text_bytes.
  return rows_.capacity() * sizeof(Row) + leaf_pieces_.capacity() * 4 +
         piece_offsets_.capacity() * 4 + posting_offsets_.capacity() * 4 +
         postings_.capacity() * 4 + folders_.capacity() * sizeof(Folder) +
         folder_rows_.capacity() * 4 + own_offsets_.capacity() * 4 +
         word_offsets_.capacity() * 4 + words_of_length_.capacity() * 4 +
         word_entry_offsets_.capacity() * 4 + word_entries_.capacity() * 4 +
         tail_.capacity() * sizeof(TailRow) + time_overflow_.size() * 32 +
         tail_by_id_.size() * 32 + broken_pieces_.capacity() * 4 +
         piece_break_offsets_.capacity() * 4 + piece_has_breaks_.capacity() * 8;
}

std::size_t CompactIndex::text_bytes() const {
  return piece_texts_.capacity() + piece_breaks_.capacity() + folder_texts_.capacity() +
         own_texts_.capacity() +
         word_texts_.capacity() + tail_texts_.capacity();
}
void CompactIndex::visit_folders(
    const std::optional<std::string>& parent,
    const std::function<void(std::string_view, std::string_view, std::int64_t)>& visit_folder,
    const std::function<void(std::string_view, std::string_view)>& visit_path) const {
  for (const Folder& folder : folders_) {
    if (folder.live == 0) continue;
    const std::string_view text = folder_text(folder);
    // A prefix test on the text, so a parent "/a" also takes "/ab".
    if (parent && !text.starts_with(*parent)) continue;
    // A folder with one root is reported once with its live count; a mixed folder reports each
    // live row with count 1 under that row's root.
    if (folder.root != kMixedRoot) {
      visit_folder(text, roots_[folder.root], folder.live);
      continue;
    }
    for (std::uint32_t i = folder.rows_begin; i < folder.rows_end; ++i) {
      const Row& row = rows_[folder_rows_[i]];
      if (!row.dead) visit_folder(text, roots_[row.root], 1);
    }
  }
  for (const TailRow& row : tail_) {
    if (row.dead) continue;
    // The path follows the extension in the tail row's text.
    visit_path(std::string_view(tail_texts_).substr(row.offset + row.extension_size, row.path_size),
               roots_[row.root]);
  }
}

}  // namespace corvina
