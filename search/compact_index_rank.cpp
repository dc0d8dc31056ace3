// The in-memory index's ranking: the candidates of the lookup, best possible score first,
// offered to the shared rank functions as row views, in one part or in two on two threads.
#include "search/compact_index.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <type_traits>

#include "core/file_times.h"
#include "query/forgiving_query.h"
#include "query/term_points.h"
#include "query/walk_rules.h"
#include "search/find_files.h"

namespace corvina {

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
    return index.decode_time(row().modified, at, CompactIndex::kModifiedField);
  }
  std::optional<std::int64_t> created() const {
    return index.decode_time(row().created, at, CompactIndex::kCreatedField);
  }
  std::int64_t indexed() const { return *index.decode_time(row().indexed, at, CompactIndex::kIndexedField); }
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
  // Where the case of the name splits its words.
  void name_breaks(NameBreaks& breaks) const { index.name_breaks_into(row(), breaks); }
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

}  // namespace corvina
