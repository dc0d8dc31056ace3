#include "search/compact_index.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <deque>
#include <limits>
#include <numeric>
#include <system_error>
#include <thread>
#include <type_traits>

#include "core/file_times.h"
#include "core/text.h"
#include "query/forgiving_query.h"
#include "query/term_points.h"
#include "query/walk_rules.h"
#include "search/find_files.h"

namespace corvina {

namespace {

// A time packed in 32 bits: 0 when absent, the value plus one for 0 <= value < 2^32 - 2, and
// kOverflowTime for any other value, which is then kept beside the rows.
constexpr std::uint32_t kAbsentTime = 0;
constexpr std::uint32_t kOverflowTime = 0xFFFFFFFF;
constexpr std::int64_t kLargestPackedTime = 0xFFFFFFFDLL;
enum TimeField : int { kModifiedField = 0, kCreatedField = 1, kIndexedField = 2 };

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

// Interns `text` in an arena of NUL-ended entries; answers its number. `Numbers` maps a text
// (a std::string, or a view of text that outlives the map) to its number.
template <class Numbers>
std::uint32_t intern_entry(Numbers& numbers, std::string& arena,
                           std::vector<std::uint32_t>& offsets, std::string_view text) {
  const auto [found, added] = numbers.try_emplace(typename Numbers::key_type(text),
                                                  static_cast<std::uint32_t>(offsets.size() - 1));
  if (added) {
    arena.append(text);
    arena.push_back('\0');
    offsets.push_back(static_cast<std::uint32_t>(arena.size()));
  }
  return found->second;
}

}  // namespace

struct CompactIndex::BuildState {
  struct Folder {
    std::string text;
    std::string lower;
    bool packable = false;
    std::uint16_t root = 0;
    bool has_rows = false;
    bool mixed = false;
  };
  std::deque<Folder> folders;
  std::unordered_map<std::string_view, std::uint32_t> folder_numbers;
  std::unordered_map<std::string, std::uint32_t> piece_numbers;
  std::unordered_map<std::string, std::uint16_t> extension_numbers;
  std::vector<std::string_view> pieces;  // of the row being added
};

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

CompactIndex::CompactIndex() : build_(std::make_unique<BuildState>()) {
  piece_offsets_.push_back(0);
  own_offsets_.push_back(0);
}
CompactIndex::~CompactIndex() = default;
CompactIndex::CompactIndex(CompactIndex&&) noexcept = default;
CompactIndex& CompactIndex::operator=(CompactIndex&&) noexcept = default;

std::uint32_t CompactIndex::intern_root(std::string_view root) {
  const auto [found, added] =
      root_numbers_.try_emplace(std::string(root), static_cast<std::uint32_t>(roots_.size()));
  if (added) roots_.emplace_back(root);
  return found->second;
}

std::uint32_t CompactIndex::encode_time(std::optional<std::int64_t> value, std::uint32_t row,
                                        int field) {
  if (!value) return kAbsentTime;
  if (*value >= 0 && *value <= kLargestPackedTime) return static_cast<std::uint32_t>(*value + 1);
  time_overflow_[(std::uint64_t{row} << 2) | static_cast<std::uint64_t>(field)] = *value;
  return kOverflowTime;
}

std::optional<std::int64_t> CompactIndex::decode_time(std::uint32_t code, std::uint32_t row,
                                                      int field) const {
  if (code == kAbsentTime) return std::nullopt;
  if (code != kOverflowTime) return std::int64_t{code} - 1;
  return time_overflow_.at((std::uint64_t{row} << 2) | static_cast<std::uint64_t>(field));
}

std::string_view CompactIndex::piece(std::uint32_t id) const {
  return std::string_view(piece_texts_)
      .substr(piece_offsets_[id], piece_offsets_[id + 1] - piece_offsets_[id] - 1);
}

std::string_view CompactIndex::own_text(std::uint32_t id) const {
  return std::string_view(own_texts_)
      .substr(own_offsets_[id], own_offsets_[id + 1] - own_offsets_[id] - 1);
}

std::string_view CompactIndex::folder_text(const Folder& folder) const {
  return std::string_view(folder_texts_).substr(folder.text, folder.size);
}

std::string_view CompactIndex::folder_lower(const Folder& folder) const {
  return std::string_view(folder_texts_).substr(folder.lower, folder.lower_size);
}

void CompactIndex::leaf_into(const Row& row, std::string& out) const {
  for (std::uint32_t i = 0; i < row.piece_count; ++i) {
    if (i > 0) out.push_back(' ');
    out.append(piece(leaf_pieces_[row.pieces + i]));
  }
}

void CompactIndex::add(const IndexedRow& row) {
  if (!add_packed(row)) add_tail(row);
}

bool CompactIndex::add_packed(const IndexedRow& row) {
  BuildState& build = *build_;
  if (row.id < 0 || row.id >= static_cast<std::int64_t>(kNone)) return false;
  if (!rows_.empty() && static_cast<std::uint32_t>(row.id) <= rows_.back().id) return false;
  // The path: a folder that is not empty and does not end with '/', then '/' and the name.
  const std::size_t slash = row.path.rfind('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == row.path.size()) return false;
  const std::string_view folder_path = row.path.substr(0, slash);
  if (folder_path.back() == '/') return false;

  auto known = build.folder_numbers.find(folder_path);
  std::uint32_t folder_number;
  if (known == build.folder_numbers.end()) {
    BuildState::Folder& folder = build.folders.emplace_back();
    folder.text.assign(folder_path);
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
    if (part.empty() || part.find('\0') != std::string_view::npos) return false;
    build.pieces.push_back(part);
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  if (build.pieces.size() > 255) return false;
  auto extension = build.extension_numbers.find(std::string(row.extension));
  if (extension == build.extension_numbers.end()) {
    if (extensions_.size() >= 0xFFFF) return false;
    extension = build.extension_numbers
                    .emplace(std::string(row.extension),
                             static_cast<std::uint16_t>(extensions_.size()))
                    .first;
    extensions_.emplace_back(row.extension);
  }
  const std::uint32_t root_number = intern_root(row.source_root);
  if (root_number >= kMixedRoot) return false;
  const auto root = static_cast<std::uint16_t>(root_number);

  const auto at = static_cast<std::uint32_t>(rows_.size());
  Row packed{};
  packed.id = static_cast<std::uint32_t>(row.id);
  packed.folder = folder_number;
  packed.pieces = static_cast<std::uint32_t>(leaf_pieces_.size());
  packed.piece_count = static_cast<std::uint8_t>(build.pieces.size());
  for (std::string_view part : build.pieces) {
    leaf_pieces_.push_back(
        intern_entry(build.piece_numbers, piece_texts_, piece_offsets_, part));
  }
  packed.modified = encode_time(row.modified, at, kModifiedField);
  packed.created = encode_time(row.created, at, kCreatedField);
  packed.indexed = encode_time(row.indexed, at, kIndexedField);
  packed.extension = extension->second;
  packed.root = root;
  packed.dead = false;
  rows_.push_back(packed);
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
    const std::size_t own_start =
        folder.anchor == kNone ? 0 : folders_[folder.anchor].lower_size;
    folder.own = intern_entry(own_numbers, own_texts_, own_offsets_,
                              std::string_view(source.lower).substr(own_start));
  }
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
    folder_rows_[counts[rows_[at].folder]++] = at;
  }
  const std::size_t piece_count = piece_offsets_.size() - 1;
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
  build_words();
}

void CompactIndex::build_words() {
  // Views into the piece and own-text arenas, which no longer change.
  const auto piece_count = static_cast<std::uint32_t>(piece_offsets_.size() - 1);
  const auto own_count = static_cast<std::uint32_t>(own_offsets_.size() - 1);
  std::unordered_map<std::string_view, std::uint32_t> numbers;
  std::vector<std::string_view> words;
  std::vector<std::uint32_t> entry_words;  // (word, entry) pairs, back to back
  auto read = [&](std::string_view text, std::uint32_t entry) {
    for_each_word(text, [&](std::string_view word) {
      const auto [found, added] =
          numbers.try_emplace(word, static_cast<std::uint32_t>(words.size()));
      if (added) words.push_back(word);
      if (entry_words.size() >= 2 && entry_words[entry_words.size() - 2] == found->second &&
          entry_words.back() == entry) {
        return;
      }
      entry_words.push_back(found->second);
      entry_words.push_back(entry);
    });
  };
  for (std::uint32_t p = 0; p < piece_count; ++p) read(piece(p), p);
  for (std::uint32_t o = 0; o < own_count; ++o) read(own_text(o), piece_count + o);
  numbers = {};

  // Words numbered by length, so the words of one length are a range.
  std::vector<std::uint32_t> order(words.size());
  std::iota(order.begin(), order.end(), 0);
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
    ++words_of_length_[word.size() + 1];
  }
  for (std::size_t i = 1; i < words_of_length_.size(); ++i) {
    words_of_length_[i] += words_of_length_[i - 1];
  }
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

void CompactIndex::remove(std::int64_t id) {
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
  add_tail(row);
}

std::size_t CompactIndex::packed_bytes() const {
  return rows_.capacity() * sizeof(Row) + leaf_pieces_.capacity() * 4 +
         piece_offsets_.capacity() * 4 + posting_offsets_.capacity() * 4 +
         postings_.capacity() * 4 + folders_.capacity() * sizeof(Folder) +
         folder_rows_.capacity() * 4 + own_offsets_.capacity() * 4 +
         word_offsets_.capacity() * 4 + words_of_length_.capacity() * 4 +
         word_entry_offsets_.capacity() * 4 + word_entries_.capacity() * 4 +
         tail_.capacity() * sizeof(TailRow) + time_overflow_.size() * 32 +
         tail_by_id_.size() * 32;
}

std::size_t CompactIndex::text_bytes() const {
  return piece_texts_.capacity() + folder_texts_.capacity() + own_texts_.capacity() +
         word_texts_.capacity() + tail_texts_.capacity();
}

// ---- reading rows ----

// The lower-cased path of the last row read whole: its folder's part stays for the next row
// of the same folder.
struct LoweredScratch {
  std::string path;
  std::uint32_t folder = CompactIndex::kNone;
  std::size_t folder_size = 0;  // the folder's lower-cased text and '/'
};

// A packed row as the rank functions read it. Its tokens are rebuilt into a scratch buffer;
// its path is its folder, '/' and the lower-cased name: the rank functions read only the path's
// parent, which is the folder exactly.
struct PackedRowView {
  const CompactIndex& index;
  std::uint32_t at;
  Database& db;
  std::string& scratch;
  std::string& path_scratch;
  LoweredScratch& lowered;

  const CompactIndex::Row& row() const { return index.rows_[at]; }
  std::int64_t id() const { return row().id; }
  std::optional<std::int64_t> modified() const {
    return index.decode_time(row().modified, at, kModifiedField);
  }
  std::optional<std::int64_t> created() const {
    return index.decode_time(row().created, at, kCreatedField);
  }
  std::int64_t indexed() const { return *index.decode_time(row().indexed, at, kIndexedField); }
  std::string_view extension() const { return index.extensions_[row().extension]; }
  std::string_view folder_filter_path() const {
    path_scratch.assign(index.folder_text(index.folders_[row().folder]));
    path_scratch.push_back('/');
    index.leaf_into(row(), path_scratch);
    return path_scratch;
  }
  std::string_view tokens() const {
    scratch.clear();
    index.leaf_into(row(), scratch);
    const std::size_t leaf_size = scratch.size();
    scratch.push_back(' ');
    scratch.append(index.folder_lower(index.folders_[row().folder]));
    scratch.push_back('/');
    scratch.append(scratch, 0, leaf_size);
    return scratch;
  }
  Status lowered_name_and_path(std::string& name, std::string& path) const {
    return read_lowered_name_and_path(db, id(), name, path);
  }
  // The lower-cased name and path that tokens() holds, without the tokens.
  void lowered_views(std::string_view& name, std::string_view& path) const {
    if (lowered.folder != row().folder) {
      lowered.path.assign(index.folder_lower(index.folders_[row().folder]));
      lowered.path.push_back('/');
      lowered.folder = row().folder;
      lowered.folder_size = lowered.path.size();
    }
    lowered.path.resize(lowered.folder_size);
    index.leaf_into(row(), lowered.path);
    path = lowered.path;
    name = path.substr(lowered.folder_size);
  }
};

struct TailRowView {
  const CompactIndex::TailRow& row;
  std::string_view texts;
  Database& db;
  std::int64_t id() const { return row.id; }
  std::optional<std::int64_t> modified() const { return row.modified; }
  std::optional<std::int64_t> created() const { return row.created; }
  std::int64_t indexed() const { return row.indexed; }
  std::string_view extension() const { return texts.substr(row.offset, row.extension_size); }
  std::string_view folder_filter_path() const {
    return texts.substr(row.offset + row.extension_size, row.path_size);
  }
  std::string_view tokens() const {
    return texts.substr(row.offset + row.extension_size + row.path_size, row.tokens_size);
  }
  Status lowered_name_and_path(std::string& name, std::string& path) const {
    return read_lowered_name_and_path(db, row.id, name, path);
  }
};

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

template <class Offer, class Stop>
Status CompactIndex::for_each_live(const std::optional<std::vector<std::uint32_t>>& candidates,
                                   Part part, const std::vector<std::string>& extensions,
                                   const std::optional<std::string>& folder, Database& db,
                                   std::string_view tail_needle, const Offer& offer,
                                   const Stop& stop_at) const {
  // The extension and folder tests of the rank functions, answered once per extension and
  // per folder; the rank functions still apply them.
  std::vector<char> extension_ok(extensions_.size());
  for (std::size_t i = 0; i < extensions_.size(); ++i) {
    extension_ok[i] = extension_matches(extensions_[i], extensions);
  }
  std::vector<signed char> folder_ok(folder ? folders_.size() : 0, -1);
  std::string scratch;
  std::string path_scratch;
  LoweredScratch lowered;
  auto visit = [&](std::uint32_t at) -> Status {
    const Row& row = rows_[at];
    if (row.dead || !extension_ok[row.extension]) return {};
    if (folder) {
      signed char& ok = folder_ok[row.folder];
      if (ok < 0) ok = folder_path_matches(folder_text(folders_[row.folder]), *folder) ? 1 : 0;
      if (ok == 0) return {};
    }
    return offer(PackedRowView{*this, at, db, scratch, path_scratch, lowered});
  };
  if (candidates) {
    for (std::size_t i = part.first; i < part.end && !stop_at(i); i += part.step) {
      Status offered = visit((*candidates)[i]);
      if (!offered) return offered;
    }
  } else {
    for (std::size_t at = part.first; at < part.end; at += part.step) {
      Status offered = visit(static_cast<std::uint32_t>(at));
      if (!offered) return offered;
    }
  }
  if (!part.with_tail) return {};
  if (!tail_needle.empty()) {
    // The tail's texts lie back to back, row after row: a hit inside a row's search text
    // offers that row, any other hit (in a path, across two rows) is passed over.
    const std::string_view texts(tail_texts_);
    std::size_t pos = 0;
    while (pos < texts.size()) {
      const void* found = memmem(texts.data() + pos, texts.size() - pos, tail_needle.data(),
                                 tail_needle.size());
      if (found == nullptr) break;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - texts.data());
      const auto holder = std::upper_bound(
          tail_.begin(), tail_.end(), at,
          [](std::size_t offset, const TailRow& row) { return offset < row.offset; });
      const TailRow& row = *(holder - 1);
      const std::size_t tokens_begin = row.offset + row.extension_size + row.path_size;
      const std::size_t row_end = tokens_begin + row.tokens_size;
      if (at < tokens_begin || at + tail_needle.size() > row_end) {
        pos = at + 1;
        continue;
      }
      if (!row.dead) {
        Status offered = offer(TailRowView{row, tail_texts_, db});
        if (!offered) return offered;
      }
      pos = row_end;
    }
    return {};
  }
  for (const TailRow& row : tail_) {
    if (row.dead) continue;
    Status offered = offer(TailRowView{row, tail_texts_, db});
    if (!offered) return offered;
  }
  return {};
}

namespace {

// Fewer candidates than this are ranked on one thread: a second one costs more to start than
// it saves.
std::atomic<std::size_t> rows_for_two_threads{16384};

}  // namespace

std::size_t set_rows_for_two_threads(std::size_t rows) { return rows_for_two_threads.exchange(rows); }

template <class RankPart>
Status CompactIndex::in_parts(std::size_t count, TopRows& top, const RankPart& rank_part) const {
  const Part whole{0, 1, count, true};
  if (count < rows_for_two_threads.load()) return rank_part(whole, top);
  TopRows second(top.limit());
  Status second_done;
  std::thread other;
  try {
    other = std::thread([&] { second_done = rank_part(Part{1, 2, count, false}, second); });
  } catch (const std::system_error&) {
    return rank_part(whole, top);  // no thread to be had: one part
  }
  Status first_done = rank_part(Part{0, 2, count, true}, top);
  other.join();
  if (!first_done) return first_done;
  if (!second_done) return second_done;
  for (const RankKey& key : std::move(second).sorted()) top.offer(key);
  return {};
}

CompactIndex::ByBestScore CompactIndex::by_best_score(const Candidates& found,
                                                      std::int64_t bonus, bool terms_first) {
  // Ordered by terms, then by terms in the name (a counting partition); within those, in the
  // order the lookup found them, which is mostly folder by folder as they were indexed, so
  // that each folder's text is read once.
  std::size_t most = 0;
  for (std::uint32_t count : found.terms_possible) most = std::max<std::size_t>(most, count);
  auto kind = [&](std::size_t i) {  // 0 for the most terms, all in the name
    return (most - found.terms_possible[i]) * (most + 1) +
           (found.terms_possible[i] - found.terms_in_name[i]);
  };
  std::vector<std::uint32_t> starts((most + 1) * (most + 1) + 1, 0);
  for (std::size_t i = 0; i < found.rows.size(); ++i) ++starts[kind(i) + 1];
  for (std::size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
  ByBestScore ordered;
  ordered.rows.resize(found.rows.size());
  ordered.best_scores.resize(found.rows.size());
  const std::size_t unlooked = found.terms_unlooked;
  for (std::size_t i = 0; i < found.rows.size(); ++i) {
    const std::uint32_t at = starts[kind(i)]++;
    ordered.rows[at] = found.rows[i];
    const std::size_t possible = found.terms_possible[i];
    const std::size_t in_name = found.terms_in_name[i];
    const ForgivingMatch best{possible + unlooked, 0,
                              best_term_points(true) * static_cast<std::int64_t>(in_name + unlooked) +
                                  best_term_points(false) *
                                      static_cast<std::int64_t>(possible - in_name)};
    ordered.best_scores[at] = terms_first ? forgiving_score(best, bonus) : best.points + bonus;
  }
  return ordered;
}

Status CompactIndex::rank(const SearchFilters& filters, Database& db, TopRows& top) const {
  const std::int64_t bonus = kept_row_bonus(filters);
  // Rows whose names may hold more of the words first: once the kept rows all score more than
  // the next candidate may, the rest cannot enter.
  std::optional<std::vector<std::uint32_t>> candidates;
  std::vector<std::int64_t> best_scores;
  if (std::optional<Candidates> found = strict_candidates(filters.terms)) {
    ByBestScore ordered = by_best_score(*found, bonus, /*terms_first=*/false);
    candidates = std::move(ordered.rows);
    best_scores = std::move(ordered.best_scores);
  }
  // A row must hold every word: of the tail, only rows holding the longest are looked at.
  std::string_view tail_needle;
  for (const std::string& term : filters.terms) {
    if (term.size() > tail_needle.size()) tail_needle = term;
  }
  return in_parts(candidates ? candidates->size() : rows_.size(), top,
                  [&](Part part, TopRows& part_top) {
                    return for_each_live(
                        candidates, part, filters.extensions, filters.folder, db, tail_needle,
                        [&](const auto& row) { return rank_row(filters, bonus, row, part_top); },
                        [&](std::size_t i) {
                          const RankKey* worst = part_top.worst_when_full();
                          return worst != nullptr && worst->score > best_scores[i];
                        });
                  });
}

Status CompactIndex::rank_forgiving(const ForgivingQuery& query, Database& db,
                                    TopRows& top) const {
  // Close matches rank by terms found first, then by term points: rows that may score more
  // go first, and once the kept rows all score more than the rest may, the rest cannot enter.
  std::optional<std::vector<std::uint32_t>> candidates;
  std::vector<std::int64_t> best_scores;
  if (std::optional<Candidates> found = forgiving_candidates(query)) {
    const std::int64_t bonus = (query.extensions.empty() ? 0 : kExtensionBonus) + kTimeBonus;
    ByBestScore ordered = by_best_score(*found, bonus, /*terms_first=*/true);
    candidates = std::move(ordered.rows);
    best_scores = std::move(ordered.best_scores);
  }
  // A path carries a date only where it holds the year, which (digits only) lies inside one
  // name piece or one folder's own text: the pieces and folders that hold it are found once.
  YearHolders year;
  if (query.date_in_name) {
    year.pieces.assign(piece_offsets_.size() - 1, 0);
    std::vector<char> owns(own_offsets_.size() - 1, 0);
    mark_holders(std::to_string(query.date_in_name->year), year.pieces, owns);
    year.folders.assign(folders_.size(), 0);
    for (std::uint32_t f = 0; f < folders_.size(); ++f) {  // anchors come first
      const Folder& folder = folders_[f];
      year.folders[f] = owns[folder.own] || (folder.anchor != kNone && year.folders[folder.anchor]);
    }
  }
  return in_parts(candidates ? candidates->size() : rows_.size(), top,
                  [&](Part part, TopRows& part_top) {
                    return rank_forgiving_part(query, candidates, best_scores, year, part, db,
                                               part_top);
                  });
}

Status CompactIndex::rank_forgiving_part(const ForgivingQuery& query,
                                         const std::optional<std::vector<std::uint32_t>>& candidates,
                                         const std::vector<std::int64_t>& best_scores,
                                         const YearHolders& year, Part part, Database& db,
                                         TopRows& top) const {
  auto cannot_enter = [&](std::size_t i) {
    const RankKey* worst = top.worst_when_full();
    return worst != nullptr && worst->score > best_scores[i];
  };
  // A date typed as words keeps a file outside its time window only when its path carries the
  // date. A date is a run of digits with at most one separator, never across a '/', so the
  // path carries it exactly when its folder or its name does: the folder is looked at once,
  // and the rank function still decides.
  std::vector<signed char> folder_dated(query.date_in_name ? folders_.size() : 0, -1);
  std::string leaf;
  auto dated = [&](const PackedRowView& row) {
    const DateInName& date = *query.date_in_name;
    const Row& packed = row.row();
    if (year.folders[packed.folder]) {
      signed char& folder = folder_dated[packed.folder];
      if (folder < 0) folder = date_found(folder_lower(folders_[packed.folder]), date) ? 1 : 0;
      if (folder == 1) return true;
    }
    bool holds_year = false;
    for (std::uint32_t i = 0; i < packed.piece_count && !holds_year; ++i) {
      holds_year = year.pieces[leaf_pieces_[packed.pieces + i]] != 0;
    }
    if (!holds_year) return false;
    leaf.clear();
    leaf_into(row.row(), leaf);
    return date_found(leaf, date);
  };
  TypoMemo memo;
  return for_each_live(
      candidates, part, query.extensions, query.folder, db, std::string_view(),
      [&](const auto& row) -> Status {
        if constexpr (std::is_same_v<std::decay_t<decltype(row)>, PackedRowView>) {
          if (query.date_in_name) {
            if (!time_in_window(file_time(row.modified(), row.created()), query.window) &&
                !dated(row)) {
              return {};
            }
          }
        }
        return rank_forgiving_row(query, row, top, &memo);
      },
      cannot_enter);
}

void CompactIndex::visit_folders(
    const std::optional<std::string>& parent,
    const std::function<void(std::string_view, std::string_view, std::int64_t)>& visit_folder,
    const std::function<void(std::string_view, std::string_view)>& visit_path) const {
  for (const Folder& folder : folders_) {
    if (folder.live == 0) continue;
    const std::string_view text = folder_text(folder);
    if (parent && !text.starts_with(*parent)) continue;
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
    visit_path(std::string_view(tail_texts_).substr(row.offset + row.extension_size, row.path_size),
               roots_[row.root]);
  }
}

}  // namespace corvina
