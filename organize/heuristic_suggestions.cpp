/*
 * Builds tidy-up proposals from indexed files. suggestions_for_candidates works on a list already
 * in memory. cleanup_suggestions instead streams every cleanup row under the state lock through
 * stream_suggestions, which keeps only small RowKey summaries and reads the few listed files back
 * by id at the end. Both paths produce revision-group cards first, then at most one stale-file
 * card and one large-file card, and cut the total to the limit. When revision cards alone fill the
 * limit, no stale or large card is built.
 */
#include "organize/heuristic_suggestions.h"

#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include "core/file_times.h"
#include "core/keep_first.h"
#include "core/text.h"
#include "query/revisions.h"
#include "store/file_scans.h"

namespace corvina {

namespace {

// Answers the parent folder as text, or nothing when parent_of finds no parent (for a bare name,
// for instance).
std::optional<std::string> parent_text(std::string_view path) {
  auto parent = parent_of(std::filesystem::path(std::string(path)));
  if (!parent) return std::nullopt;
  return path_text(*parent);
}

// A missing modification time counts as 0, so such files sort as the oldest.
std::int64_t modified_or_zero(const FileRecord& file) { return file.modified_at.value_or(0); }

// Callers pass a non-empty list, newest first. The suggested name is the first file's name, and a
// folder is suggested only when every file shares one parent.
CleanupSuggestion revision_suggestion(const std::string& key, std::vector<FileRecord> files) {
  CleanupSuggestion suggestion;
  suggestion.id = "revision-" + key;
  suggestion.kind = "Similar files";
  suggestion.action = "move";
  suggestion.title = "Review related files for \"" + title_case_words(key) + "\"";
  suggestion.reason =
      "These names look like revisions, copies, or alternate versions of the same file.";
  suggestion.files = std::move(files);
  suggestion.suggested_name = suggestion.files.front().name;
  suggestion.suggested_folder = common_parent_folder(suggestion.files);
  return suggestion;
}

CleanupSuggestion stale_suggestion(std::vector<FileRecord> files) {
  CleanupSuggestion suggestion;
  suggestion.id = "stale-files";
  suggestion.kind = "Stale files";
  suggestion.action = "stash";
  suggestion.title = "Review older files";
  suggestion.reason = kStaleFilesReason;
  // Read before `files` is moved on the next lines. The folder is the first listed file's parent,
  // which is not checked as common to all of them.
  suggestion.suggested_folder = parent_text(files.front().path);
  suggestion.warning = kStashWarning;
  suggestion.files = std::move(files);
  return suggestion;
}

CleanupSuggestion large_suggestion(std::vector<FileRecord> files) {
  CleanupSuggestion suggestion;
  suggestion.id = "large-files";
  suggestion.kind = "Large files";
  suggestion.action = "move";
  suggestion.title = "Review large files";
  suggestion.reason = kLargeFilesReason;
  suggestion.files = std::move(files);
  // Uses suggestion.files because `files` has already been moved from.
  suggestion.suggested_folder = common_parent_folder(suggestion.files);
  return suggestion;
}

// One row of the streaming pass: what the orderings need, and the id to read it in full.
struct RowKey {
  std::int64_t id = 0;
  std::int64_t order_time = 0;  // `order_time` of the row
  std::int64_t modified = 0;    // modified_at, absent as 0
  // Bytes, compared against kLargeFileBytes.
  std::int64_t size = 0;
};

// The candidate listing's order: the order time newest first, then the id.
bool listed_before(const RowKey& a, const RowKey& b) {
  // Equal times fall back to the smaller id, so the order is total and the streamed result does
  // not depend on the order in which rows arrive.
  if (a.order_time != b.order_time) return a.order_time > b.order_time;
  return a.id < b.id;
}

// Newest modification first. A row without a modification time has 0, so it sorts after every
// dated row.
bool newer_first(const RowKey& a, const RowKey& b) {
  if (a.modified != b.modified) return a.modified > b.modified;
  return listed_before(a, b);
}
// Oldest first, so rows without a modification time (0) lead the stale listing.
bool older_first(const RowKey& a, const RowKey& b) {
  if (a.modified != b.modified) return a.modified < b.modified;
  return listed_before(a, b);
}
bool larger_first(const RowKey& a, const RowKey& b) {
  if (a.size != b.size) return a.size > b.size;
  return listed_before(a, b);
}

struct StreamGroup {
  // Counts every row with the key, including those beyond the six kept. Only this count decides
  // whether the group reaches kSmallestRevisionGroup.
  std::size_t count = 0;
  std::vector<RowKey> newest;  // at most six, newest first
};

// The listed rows read in full, in the given order; a row deleted meanwhile is left out.
Result<std::vector<FileRecord>> read_rows(Database& db, const std::vector<RowKey>& rows) {
  // The answer can be shorter than `rows`, and even empty, when rows were deleted after the pass.
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const RowKey& row : rows) ids.push_back(row.id);
  return load_files_by_id(db, ids);
}

// The proposals of `suggestions_for_candidates`, from one pass over the rows in any order:
// only the keys of each row are held (a group keeps its count and its six newest), and the
// few listed files are read in full at the end. The lock is held by the caller.
Result<std::vector<CleanupSuggestion>> stream_suggestions(Database& db, std::int64_t limit,
                                                          std::int64_t now) {
  // For example, now = 20,000,000 gives a cut-off of 4,448,000. Files changed before that moment
  // are stale.
  const std::int64_t cut_off = now - kStaleAgeSeconds;
  std::unordered_map<std::string, StreamGroup> groups;
  std::vector<RowKey> stale;
  std::vector<RowKey> large;
  // The callback returns an empty Status to go on. A failed pass ends the command with its error.
  Status passed = for_each_cleanup_row(db, [&](const Statement& rows) -> Status {
    const auto modified = rows.column_optional_int(kCleanupRowModified);
    const auto created = rows.column_optional_int(kCleanupRowCreated);
    RowKey row;
    row.id = rows.column_int(kCleanupRowId);
    row.order_time = order_time(modified, created, rows.column_int(kCleanupRowIndexed));
    row.modified = modified.value_or(0);
    row.size = rows.column_int(kCleanupRowSize);
    std::string key = revision_group_key(rows.column_view(kCleanupRowName));
    // Keys shorter than four bytes are not grouped. For example, "ab c" is exactly four bytes and
    // is kept, while "abc" is dropped.
    if (key.size() >= kShortestGroupKey) {
      StreamGroup& group = groups[std::move(key)];
      ++group.count;
      // The listing stays bounded at kFilesPerRevisionGroup entries while `count` keeps growing.
      keep_first(group.newest, kFilesPerRevisionGroup, row, newer_first);
    }
    // With neither a modification nor a creation time, the time is 0, which lies below any
    // positive cut-off, so the row counts as stale.
    if (file_time(modified, created).value_or(0) < cut_off) {
      keep_first(stale, kStaleFilesListed, row, older_first);
    }
    // A row can land in both the stale and the large listing.
    if (row.size >= kLargeFileBytes) keep_first(large, kLargeFilesListed, row, larger_first);
    return {};
  });
  if (!passed) return fail(passed.error());

  // Pointers into the map stay valid because the map is not changed after the pass.
  std::vector<std::pair<const std::string, StreamGroup>*> visited;
  for (auto& group : groups) {
    if (group.second.count >= kSmallestRevisionGroup) visited.push_back(&group);
  }
  // The key sort comes first so that the stable size sort below leaves equal listings in key byte
  // order, independent of hash-map iteration order. Listing size is capped at six, so groups of 6
  // and 9 rows tie.
  std::sort(visited.begin(), visited.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  std::stable_sort(visited.begin(), visited.end(), [](const auto* a, const auto* b) {
    return a->second.newest.size() > b->second.newest.size();
  });
  // A negative limit keeps nothing.
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
  // Trimming before any read means only the groups that will be shown cost a query.
  if (visited.size() > keep) visited.resize(keep);

  std::vector<CleanupSuggestion> result;
  for (const auto* group : visited) {
    auto files = read_rows(db, group->second.newest);
    if (!files) return fail(files.error());
    // A group whose rows were all deleted meanwhile yields no card. Fewer revision cards than
    // `keep` can then result even though more groups existed.
    if (!files->empty()) result.push_back(revision_suggestion(group->first, std::move(*files)));
  }
  // Once the revision cards fill the limit, the stale and large rows are never read.
  if (result.size() >= keep) return result;
  auto stale_files = read_rows(db, stale);
  if (!stale_files) return fail(stale_files.error());
  if (!stale_files->empty()) result.push_back(stale_suggestion(std::move(*stale_files)));
  auto large_files = read_rows(db, large);
  if (!large_files) return fail(large_files.error());
  if (!large_files->empty()) result.push_back(large_suggestion(std::move(*large_files)));
  // For example, with keep 8, seven revision cards plus a stale card and a large card make 9, and
  // the large card is dropped.
  if (result.size() > keep) result.resize(keep);
  return result;
}

}  // namespace

std::int64_t effective_suggestion_limit(std::optional<std::int64_t> limit) {
  if (!limit) return kDefaultSuggestionLimit;
  // For example, 0 becomes 1 and 50 becomes 30.
  return std::clamp<std::int64_t>(*limit, 1, kMaxSuggestionLimit);
}

std::string revision_group_key(std::string_view name) {
  std::string stem = stem_of_name(name);
  // When stem_of_name gives nothing, the whole name is keyed instead.
  if (stem.empty()) stem = std::string(name);
  const std::string lower = to_lower(stem);

  std::string key;
  std::size_t words = 0;
  std::string piece;
  // Adds the gathered word unless five words are already kept or dropped_from_group_key rejects
  // it. The piece is cleared in every case.
  auto finish_piece = [&] {
    if (words < kGroupKeyWords && !dropped_from_group_key(piece)) {
      if (!key.empty()) key += ' ';
      key += piece;
      ++words;
    }
    piece.clear();
  };
  std::size_t pos = 0;
  // Stops reading once five words are kept. The rest of the name does not affect the key.
  while (pos < lower.size() && words < kGroupKeyWords) {
    const std::size_t start = pos;
    // Advances pos past one code point, so a multi-byte letter is copied whole by the append
    // below.
    const char32_t code_point = next_code_point(lower, pos);
    if (is_alphanumeric(code_point)) {
      piece.append(lower, start, pos - start);
    } else {
      finish_piece();
    }
  }
  // Flushes the final word, which has no separator after it.
  finish_piece();
  return key;
}

std::vector<CleanupSuggestion> revision_group_suggestions(const std::vector<FileRecord>& candidates,
                                                          std::int64_t limit) {
  // Groups hold candidate positions; records are copied only for the files a suggestion lists.
  // Grouping uses a hash map; the groups that can make a suggestion are then visited in the
  // byte order of their keys.
  std::unordered_map<std::string, std::vector<std::size_t>> groups;
  groups.reserve(candidates.size());
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    std::string key = revision_group_key(candidates[index].name);
    // Same four-byte minimum as the streamed pass, so both paths group alike.
    if (key.size() < kShortestGroupKey) continue;
    groups[std::move(key)].push_back(index);
  }
  std::vector<std::pair<const std::string, std::vector<std::size_t>>*> visited;
  for (auto& group : groups) {
    if (group.second.size() >= kSmallestRevisionGroup) visited.push_back(&group);
  }
  std::sort(visited.begin(), visited.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });

  // Largest listings first (at most six files each), equal ones in key order; only the groups
  // that survive the limit are turned into suggestions.
  auto listed = [](const auto* group) {
    // Groups are ranked by how many files they show, not by size. A group of 9 ranks like one of
    // 6.
    return std::min(group->second.size(), kFilesPerRevisionGroup);
  };
  std::stable_sort(visited.begin(), visited.end(),
                   [&](const auto* a, const auto* b) { return listed(a) > listed(b); });
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
  if (visited.size() > keep) visited.resize(keep);

  std::vector<CleanupSuggestion> suggestions;
  for (auto* group : visited) {
    const std::string& key = group->first;
    std::vector<std::size_t>& members = group->second;
    // Newest modification first. The stable sort keeps candidate order for equal times, and the
    // candidate list comes most recently changed first.
    std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
      return modified_or_zero(candidates[a]) > modified_or_zero(candidates[b]);
    });
    if (members.size() > kFilesPerRevisionGroup) members.resize(kFilesPerRevisionGroup);

    std::vector<FileRecord> files;
    for (std::size_t index : members) files.push_back(candidates[index]);
    suggestions.push_back(revision_suggestion(key, std::move(files)));
  }
  return suggestions;
}

std::vector<CleanupSuggestion> stale_file_suggestions(const std::vector<FileRecord>& candidates,
                                                      std::int64_t now) {
  const std::int64_t cut_off = now - kStaleAgeSeconds;
  std::vector<const FileRecord*> stale;
  for (const auto& file : candidates) {
    // Files with no time count as changed at 0, so they are stale.
    const std::int64_t changed = file_time(file.modified_at, file.created_at).value_or(0);
    if (changed < cut_off) stale.push_back(&file);
  }
  // Oldest first. Ties keep candidate order.
  std::stable_sort(stale.begin(), stale.end(), [](const FileRecord* a, const FileRecord* b) {
    return modified_or_zero(*a) < modified_or_zero(*b);
  });
  if (stale.size() > kStaleFilesListed) stale.resize(kStaleFilesListed);
  // No card at all when nothing is stale, rather than an empty one.
  if (stale.empty()) return {};
  std::vector<FileRecord> files;
  for (const FileRecord* file : stale) files.push_back(*file);
  return {stale_suggestion(std::move(files))};
}

std::vector<CleanupSuggestion> large_file_suggestions(const std::vector<FileRecord>& candidates) {
  std::vector<const FileRecord*> large;
  for (const auto& file : candidates) {
    if (file.size_bytes >= kLargeFileBytes) large.push_back(&file);
  }
  std::stable_sort(large.begin(), large.end(), [](const FileRecord* a, const FileRecord* b) {
    // Largest first. Equal sizes keep candidate order.
    return a->size_bytes > b->size_bytes;
  });
  if (large.size() > kLargeFilesListed) large.resize(kLargeFilesListed);
  if (large.empty()) return {};
  std::vector<FileRecord> files;
  for (const FileRecord* file : large) files.push_back(*file);
  return {large_suggestion(std::move(files))};
}

// Parents are compared as exact text. For example, "/a/b/x" and "/a/b/y" give "/a/b", while
// "/a/b/x" and "/a/c/y" give none. A file without a parent also gives none.
std::optional<std::string> common_parent_folder(const std::vector<FileRecord>& files) {
  if (files.empty()) return std::nullopt;
  auto first = parent_text(files.front().path);
  if (!first) return std::nullopt;
  for (std::size_t index = 1; index < files.size(); ++index) {
    auto parent = parent_text(files[index].path);
    if (!parent || *parent != *first) return std::nullopt;
  }
  return first;
}

// Only the first code point of each word changes: "quarterly budget" becomes "Quarterly Budget".
// The rest of each word is copied as it stands.
std::string title_case_words(std::string_view text) {
  std::string out;
  for (const auto& word : split_whitespace(text)) {
    if (!out.empty()) out += ' ';
    std::size_t pos = 0;
    // Moves pos to the end of the word's first code point, which may span several bytes.
    next_code_point(word, pos);
    out += to_upper(std::string_view(word).substr(0, pos));
    out.append(word, pos);
  }
  return out;
}

std::vector<CleanupSuggestion> suggestions_for_candidates(const std::vector<FileRecord>& candidates,
                                                          std::int64_t limit, std::int64_t now) {
  std::vector<CleanupSuggestion> result = revision_group_suggestions(candidates, limit);
  // Revision cards already respect the limit. When they fill it, the stale and large scans are
  // skipped.
  if (static_cast<std::int64_t>(result.size()) >= limit) return result;
  for (auto& suggestion : stale_file_suggestions(candidates, now))
    result.push_back(std::move(suggestion));
  for (auto& suggestion : large_file_suggestions(candidates))
    result.push_back(std::move(suggestion));
  // A negative limit keeps nothing, matching the other trims.
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
  if (result.size() > keep) result.resize(keep);
  return result;
}

Result<std::vector<CleanupSuggestion>> cleanup_suggestions(AppState& state,
                                                           std::optional<std::int64_t> limit) {
  // The limit is resolved before the lock is taken.
  const std::int64_t effective = effective_suggestion_limit(limit);
  auto guard = state.lock();
  if (!guard) return fail(guard.error());
  // The lock stays held for the whole streamed pass and the reads that follow it.
  return stream_suggestions(guard->db(), effective, now_unix());
}

}  // namespace corvina
