// The fast reads of the index against plain references written from the rules alone: every
// shape of search, the folder listing and the clean-up proposals, on a generated index full of
// ties (equal scores, equal and missing times), Unicode and backslash paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>
#include <set>

#include <fmt/format.h>

#include "core/text.h"
#include "app/long_lived.h"
#include "organize/heuristic_suggestions.h"
#include "search/compact_index.h"
#include "search/find_files.h"
#include "search/folder_browser.h"
#include "search/memory_index.h"
#include "search/search.h"
#include "test_support.h"

namespace corvina {
namespace {

using testing::TempDir;

// Seconds in one day. Ages are picked in whole days and shifted by whole hours, so the generated
// times fall on a few shared values.
constexpr std::int64_t kDay = 86400;

// ---- the references ----

std::vector<FileRecord> reference_search_with(Database& db, const SearchFilters& filters,
                                              std::size_t limit) {
  // The fallback below treats the first rows of this list as the newest, so the reference relies
  // on the order that load_candidate_files returns.
  const std::vector<FileRecord> candidates = *load_candidate_files(db);
  std::vector<FileRecord> kept;
  for (const FileRecord& file : candidates) {
    // A row is kept only when all four filters hold, and the terms count only through
    // keyword_matches.
    if (extension_matches(file.extension, filters.extensions) &&
        folder_matches(file, filters.folder) && time_matches(file, filters.window) &&
        keyword_matches(file, filters.terms)) {
      kept.push_back(file);
    }
  }
  // An empty match turns into a fallback rather than an empty answer. For limit 3, fetch is 15;
  // for limit 500, 2500 is clamped to 1000. For limit 0, fetch is 1 but nothing is added.
  if (kept.empty()) {
    // The newest limit*5 rows (1..1000), filtered without the terms, cut to the limit.
    const std::size_t fetch = std::clamp<std::size_t>(limit * 5, 1, 1000);
    std::vector<FileRecord> recent;
    for (std::size_t i = 0; i < candidates.size() && i < fetch; ++i) {
      const FileRecord& file = candidates[i];
      // The size check comes first. Once limit rows are held, the rest of the first fetch rows are
      // passed over, and rows beyond fetch are never looked at even when fewer than limit were
      // kept.
      if (recent.size() < limit && folder_matches(file, filters.folder) &&
          extension_matches(file.extension, filters.extensions) &&
          time_matches(file, filters.window)) {
        recent.push_back(file);
      }
    }
    return recent;
  }
  // A stable sort keeps the candidate order among rows with equal score and equal modified time.
  // The generated index is full of such ties, so comparing exact paths also checks how the fast
  // read breaks them. A missing time counts as 0 and sorts after any set time.
  std::stable_sort(kept.begin(), kept.end(), [&](const FileRecord& a, const FileRecord& b) {
    // Both scores are computed again on every comparison. That is slow, but it keeps the reference
    // a direct reading of the rules.
    const auto score_a =
        score_file(a, filters.terms, filters.extensions, filters.window, filters.folders_agree);
    const auto score_b =
        score_file(b, filters.terms, filters.extensions, filters.window, filters.folders_agree);
    if (score_a != score_b) return score_a > score_b;
    return a.modified_at.value_or(0) > b.modified_at.value_or(0);
  });
  // The cut is applied only after sorting, so the best limit rows survive rather than the first
  // limit found.
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

// Filters are derived at the caller's fixed now, and the limit is clamped as the real request
// clamps it, so both sides see the same window and size.
std::vector<FileRecord> reference_search(Database& db, const SearchRequest& request,
                                         std::int64_t now) {
  return reference_search_with(db, derive_search_filters_at(request, now),
                               static_cast<std::size_t>(clamp_search_limit(request.limit)));
}

// find_files from the rules alone: the plain search when some file passes its four filters;
// else every candidate the forgiving reading keeps, stably sorted by its score and then the
// modified time; else the plain search's fallback.
struct ReferenceFind {
  // The files in answer order, at most the clamped limit.
  std::vector<FileRecord> files;
  // Which of the three answers produced the files: all, close or none.
  FindMatch match;
};

ReferenceFind reference_find(Database& db, const SearchRequest& request, std::int64_t now) {
  const SearchFilters given = derive_search_filters_at(request, now);
  // The forgiving reading is compiled from the request and the given filters at the same now.
  const ForgivingQuery query = compile_forgiving_query(request, given, now);
  // The plain test and both fallbacks use the filters as with_typed_window returns them from the
  // given filters and the compiled query, not the given filters themselves.
  const SearchFilters filters = with_typed_window(given, query);
  const auto limit = static_cast<std::size_t>(clamp_search_limit(request.limit));
  const std::vector<FileRecord> candidates = *load_candidate_files(db);
  // This is the same four-filter test that reference_search_with applies. When it holds, that
  // search's own fallback branch can never be taken.
  const bool plain = std::any_of(candidates.begin(), candidates.end(), [&](const FileRecord& file) {
    return extension_matches(file.extension, filters.extensions) &&
           folder_matches(file, filters.folder) && time_matches(file, filters.window) &&
           keyword_matches(file, filters.terms);
  });
  if (plain) return {reference_search_with(db, filters, limit), FindMatch::all};
  // A query that is not searchable skips the forgiving pass and goes straight to the fallback
  // answered as none.
  if (query.searchable) {
    std::vector<std::pair<std::int64_t, FileRecord>> kept;
    for (const FileRecord& file : candidates) {
      // Matching works on lowered text. find_name_breaks receives both the original and the
      // lowered form.
      const std::string name = to_lower(file.name);
      const std::string path = to_lower(file.path);
      // The forgiving query's own extensions, folder and time must hold before any term matching
      // is tried.
      if (!extension_matches(file.extension, query.extensions) ||
          !folder_matches(file, query.folder) ||
          !forgiving_time_matches(query, file_time(file), path)) {
        continue;
      }
      NameBreaks breaks;
      find_name_breaks(file.name, name, breaks);
      NameBreaks folder_breaks;
      // The folder part of the path is its length minus the last component. For
      // "/srv/Office/Plan/a.pdf" (22 characters) that is 22 - 5 = 17, which is
      // "/srv/Office/Plan/". The lowered path is cut by the lowered name's length.
      const std::size_t folders = file.path.size() - last_component(file.path).size();
      find_name_breaks(std::string_view(file.path).substr(0, folders),
                       std::string_view(path).substr(0, path.size() - name.size()), folder_breaks);
      const auto match = match_forgiving_terms(query, name, breaks, path, folder_breaks);
      // A file whose terms do not match under the forgiving rules is left out entirely.
      if (!match) continue;
      // Every kept file already passed the query's extension filter, so naming any extension gives
      // each one the same kExtensionBonus. kTimeBonus is added only when the file's time lies in
      // the query's window.
      const std::int64_t bonus = (query.extensions.empty() ? 0 : kExtensionBonus) +
                                 (time_in_window(file_time(file), query.window) ? kTimeBonus : 0);
      kept.emplace_back(forgiving_score(*match, bonus), file);
    }
    if (!kept.empty()) {
      // Sorted as the plain search sorts: score first, then the modified time with a missing time
      // read as 0, and a stable order for the rest.
      std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second.modified_at.value_or(0) > b.second.modified_at.value_or(0);
      });
      std::vector<FileRecord> files;
      for (std::size_t i = 0; i < kept.size() && i < limit; ++i) files.push_back(kept[i].second);
      // The answer holds only rows found by the forgiving pass, never the plain fallback.
      return {files, FindMatch::close};
    }
  }
  // Neither pass found anything, so the plain search's fallback answers, marked none.
  return {reference_search_with(db, filters, limit), FindMatch::none};
}

std::vector<FolderOption> reference_children(Database& db,
                                             const std::optional<std::string>& parent_path) {
  const auto parent = normalize_optional_folder(parent_path);
  FolderMap children;
  // With a parent, the disk's child folders of that parent seed the map. Without one, the disk
  // children of every scan root do.
  if (parent) {
    add_disk_child_folders(*parent, children);
  } else {
    auto roots = db.prepare("SELECT path FROM scan_roots");
    while (*roots->step()) add_disk_child_folders(roots->column_text(0), children);
  }
  // Every file row counts toward the child folder it lies under.
  auto rows = db.prepare("SELECT path, source_root FROM files");
  while (*rows->step()) {
    const std::string path = rows->column_text(0);
    const std::string source_root = rows->column_text(1);
    // A path with no parent falls back to its source root as its folder.
    const auto parent_of_path = parent_of(std::filesystem::path(path));
    std::string folder(trim_trailing_separators(parent_of_path ? path_text(*parent_of_path)
                                                               : source_root));
    // Without a parent, each file is measured against its own source root. Trailing separators are
    // trimmed on both sides, so "/srv/Office/" and "/srv/Office" give the same base.
    const std::string base(trim_trailing_separators(parent ? *parent : source_root));
    // Files directly in the base belong to no child folder.
    if (folder == base || folder.empty()) continue;
    // The base must end at a separator in the folder. For base "/srv/Off" and folder
    // "/srv/Office/X", the character after the base is 'i', so the row is skipped.
    if (!(folder.size() > base.size() && folder.starts_with(base) &&
          (folder[base.size()] == '/' || folder[base.size()] == '\\'))) {
      continue;
    }
    std::string rest = folder.substr(base.size());
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.erase(0, 1);
    if (rest.empty()) continue;
    // When the rest has no further separator, find_first_of returns npos and the whole rest is the
    // first component.
    const std::string first = rest.substr(0, rest.find_first_of("/\\"));
    // The child joins with a backslash when the base holds one. For example, base "C:\Shares" and
    // folder "C:\Shares\Plan Général\Photos" give "C:\Shares\Plan Général".
    const std::string child =
        base + (base.find('\\') != std::string::npos ? "\\" : "/") + first;
    // file_count counts every file at any depth below the child. A child first added from the disk
    // has its count raised from whatever add_disk_child_folders stored.
    auto found = children.find(child);
    if (found != children.end()) {
      ++found->second.file_count;
    } else {
      children.emplace(child, FolderOption{child, folder_display_name(std::string_view(child)), 1});
    }
  }
  std::vector<FolderOption> answer;
  // The answer follows FolderMap's own iteration order. The test compares ordered lists, so the
  // fast listing must produce the same order.
  for (auto& [path, option] : children) answer.push_back(option);
  return answer;
}

// ---- the generated index ----

struct GeneratedIndex {
  // dir is declared before app, so it is built first and exists when open_test_app uses it.
  TempDir dir;
  Application app = testing::open_test_app(dir);
  // Cut to a whole hour, so 7250 becomes 7200 and the generated hour offsets line up with it.
  std::int64_t now = now_unix() / 3600 * 3600;

  void add(const std::string& path, std::optional<std::int64_t> modified,
           std::optional<std::int64_t> created, std::int64_t indexed, std::int64_t size,
           const std::string& root) {
    auto guard = app.state->lock();
    // Only '/' splits the name. A backslash path such as "C:\Shares\loose plan.pdf" keeps the
    // whole path as its name.
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto insert = guard->db().prepare(
        "INSERT INTO files (path, name, extension, size_bytes, created_at, modified_at, "
        "indexed_at, source_root, search_tokens) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    const std::string extension = stored_extension(name);
    // Tokens come from the name and path as stored, as the indexer would write them.
    const std::string tokens = search_tokens(name, path);
    insert->bind(1, std::string_view(path))
        .bind(2, std::string_view(name))
        .bind(3, std::string_view(extension))
        .bind(4, size)
        .bind(5, created)
        .bind(6, modified)
        .bind(7, indexed)
        .bind(8, std::string_view(root))
        .bind(9, std::string_view(tokens));
    // A failing ASSERT here returns only from add; fill carries on.
    ASSERT_TRUE(insert->run());
  }

  // About 2,400 rows from a few words: most share scores and times with many others.
  void fill() {
    // A fixed seed gives the same rows on every run.
    std::mt19937 random(20240611);
    const std::vector<std::string> roots = {"/srv/Office", "/home/anna", "C:\\Shares"};
    const std::vector<std::string> jobs = {"2021-004 Bridge Deck", "2022-117 Drainage",
                                           "Σχέδιο Γέφυρας", "Straße Entwurf", "Plan Général",
                                           "İzmir Köprü"};
    // "" puts files directly in the job folder, above the rows of its sub-folders.
    const std::vector<std::string> subs = {"Drawings", "03 Design/Models", "Reports",
                                           "Superseded/Rev 2", "Photos", ""};
    const std::vector<std::string> stems = {"Drainage Report", "drainage report (copy)",
                                            "Bridge Plan rev2", "bridge plan", "Plan",
                                            "ΣΧΈΔΙΟ γέφυρας", "Résumé", "floorplans",
                                            "IMG_0042", "~$Drainage Report", "notes",
                                            "minutes 2022-06", "site visit 202206"};
    const std::vector<std::string> extensions = {".pdf", ".PDF", ".dwg", ".DWG", ".docx",
                                                 ".jpg", "", ".tar.gz", ".xlsx"};
    const std::vector<std::int64_t> ages = {0, 0, 1, 1, 3, 8, 29, 100, 200, 400, 900};
    {
      // The roots are inserted and a transaction is begun under one lock. The guard is dropped at
      // the block's end while the transaction stays open, and add takes the lock again for each
      // row.
      auto guard = app.state->lock();
      for (const std::string& root : roots) {
        auto insert = guard->db().prepare("INSERT INTO scan_roots (path, added_at) VALUES (?1, 1)");
        insert->bind(1, std::string_view(root));
        ASSERT_TRUE(insert->run());
      }
      ASSERT_TRUE(guard->db().begin());
    }
    std::set<std::string> taken;
    // There are 2400 draws, but duplicate paths are skipped, so fewer rows are stored.
    for (int i = 0; i < 2400; ++i) {
      const auto pick = [&](const auto& list) { return list[random() % list.size()]; };
      // Roots rotate by index, so each root gets about a third of the draws.
      const std::string root = roots[i % 3];
      // Only a root starting with 'C' uses backslashes.
      const char separator = root.front() == 'C' ? '\\' : '/';
      const std::string sub = pick(subs);
      std::string path = root + separator + pick(jobs) + (sub.empty() ? "" : separator + sub);
      // A multi-part sub such as "03 Design/Models" is rewritten to backslashes under the
      // backslash root.
      if (separator == '\\') std::replace(path.begin(), path.end(), '/', '\\');
      path += separator;
      path += pick(stems) + pick(extensions);
      // A skipped duplicate draws no times, which shifts the random sequence for the rows after
      // it.
      if (!taken.insert(path).second) continue;
      // Few distinct times, whole hours: many equal keys. Some rows have no time at all.
      const std::int64_t age = pick(ages) * kDay + static_cast<std::int64_t>(random() % 3) * 3600;
      // Shape 0 leaves both times missing, shape 1 leaves only the modified time missing, and
      // shapes 2 to 9 set both.
      const int shape = static_cast<int>(random() % 10);
      const std::optional<std::int64_t> modified =
          shape < 2 ? std::nullopt : std::optional<std::int64_t>(now - age - 7200);
      const std::optional<std::int64_t> created =
          shape == 0 ? std::nullopt : std::optional<std::int64_t>(now - age - 2 * kDay);
      // About one row in fifty is given 104,857,600 or 104,857,601 bytes. All the others are 1000,
      // so sizes tie as well.
      const std::int64_t size = random() % 50 == 0 ? 104'857'600 + (random() % 2) : 1000;
      // indexed_at alternates between now and a minute earlier.
      add(path, modified, created, now - 60 * (i % 2), size, root);
    }
    // A path without any '/', and names that are not text.
    add("C:\\Shares\\loose plan.pdf", now - 3600, std::nullopt, now, 5, "C:\\Shares");
    add("/srv/Office/Nasty/\xEF\xBF\xBD plan.pdf", now - 3600, std::nullopt, now, 5,
        "/srv/Office");
    auto guard = app.state->lock();
    // The commit closes the transaction begun above, so all rows land at once.
    ASSERT_TRUE(guard->db().commit());
  }
};

std::vector<std::string> paths_of(const std::vector<FileRecord>& files) {
  std::vector<std::string> paths;
  for (const FileRecord& file : files) paths.push_back(file.path);
  return paths;
}

const std::vector<std::string>& search_shapes() {
  // Each text is parsed into a SearchRequest. Together they cover no filter, repeated words, a
  // word no file holds (with and without other filters), mixed-case and multi-part extensions,
  // trailing-separator and backslash folders, rough times, an empty date range, Unicode, a
  // backslash in the words, and limits from 1 to 500.
  static const std::vector<std::string> shapes = {
      "{}",
      R"({"keywords": "drainage"})",
      R"({"keywords": "drainage report", "limit": 120})",
      R"({"keywords": "plan plan", "limit": 7})",
      R"({"keywords": "qwxzv"})",
      R"({"keywords": "qwxzv", "extensions": ["dwg"], "limit": 3})",
      R"({"extensions": ["dwg"], "limit": 120})",
      R"({"extensions": [".PDF", "tar.gz"]})",
      R"({"folder_path": "/srv/Office/2022-117 Drainage/"})",
      R"({"folder_path": "C:\\Shares\\Plan Général"})",
      R"({"folder_path": "/srv/Office/Nasty"})",
      R"({"rough_time": "last week", "limit": 500})",
      R"({"rough_time": "today"})",
      R"({"date_from": 0, "date_to": 1})",
      R"({"keywords": "bridge", "extensions": ["pdf"]})",
      R"({"keywords": "σχέδιο", "folder_path": "/home/anna"})",
      R"({"keywords": "straße", "rough_time": "last month", "limit": 1})",
      R"({"keywords": "plan", "description": "a report from yesterday"})",
      R"({"keywords": "résumé İzmir"})",
      R"({"keywords": "\\drainage"})",
      R"({"keywords": "loose"})",
  };
  return shapes;
}

TEST(Differential, EverySearchShapeAnswersAsTheReference) {
  GeneratedIndex index;
  index.fill();
  for (const std::string& text : search_shapes()) {
    SCOPED_TRACE(text);
    const SearchRequest request = *search_request_from_json(Json::parse(text));
    // The lock is held across both reads, so they see the same rows.
    auto guard = index.app.state->lock();
    const auto fast = search_index(guard->db(), request, index.now);
    ASSERT_TRUE(fast) << fast.error();
    const auto expected = reference_search(guard->db(), request, index.now);
    // Paths are compared first. The field check below runs up to the shorter length, so a length
    // mismatch still reports differing records.
    EXPECT_EQ(paths_of(*fast), paths_of(expected));
    // Whole records, not only the paths.
    for (std::size_t i = 0; i < std::min(fast->size(), expected.size()); ++i) {
      EXPECT_EQ(to_json((*fast)[i]), to_json(expected[i]));
    }
  }
}

// Searches whose words no file holds as typed, one or more forgiving rules each, beside some
// that the plain search answers and some that nothing answers.
const std::vector<std::string>& find_shapes() {
  static const std::vector<std::string> shapes = {
      R"({"keywords": "drainage report"})",
      R"({"keywords": "drainge reports"})",
      R"({"description": "the drainage report about the bridge"})",
      R"({"keywords": "job 117 photos"})",
      R"({"keywords": "project 4 plans", "limit": 7})",
      R"({"keywords": "rev 2 plan qwxzv"})",
      R"({"keywords": "strase entwurf"})",
      R"({"keywords": "σχέδια γέφυρες"})",
      R"({"keywords": "résume"})",
      R"({"keywords": "img 42 qwxzv"})",
      R"({"keywords": "bridge plans this week"})",
      R"({"keywords": "drainage reports last monday", "limit": 500})",
      R"({"keywords": "notes in may"})",
      R"({"keywords": "drainage report from last week"})",
      R"({"description": "site minutes last month's", "rough_time": ""})",
      R"({"description": "drawings from yesterday"})",
      R"({"keywords": "drainage spreadsheet"})",
      R"({"keywords": "bridge email", "extensions": ["pdf"]})",
      R"({"keywords": "photos", "folder_path": "/srv/Office"})",
      R"({"keywords": "floorplan qwxzv", "folder_path": "C:\\Shares", "limit": 3})",
      R"({"keywords": "plan qwxzv this year", "rough_time": "last week"})",
      R"({"keywords": "qwxzv flurble"})",
      R"({"keywords": "the of about"})",
      // Few places for many close matches: rows that hold fewer words are passed over once
      // the kept ones hold more.
      R"({"keywords": "drainge reprot bridge", "limit": 4})",
      R"({"keywords": "bridge reprots qwxzv photos", "limit": 2})",
      R"({"keywords": "job 117 drainge plans", "limit": 3})",
      // Words only folders hold: each scores the same few points, so the kept rows tie with
      // the rest and the dates decide; a name that holds a word may score more.
      R"({"keywords": "superseded qwxzv", "folder_path": "/srv/Office", "limit": 3})",
      R"({"keywords": "models deck qwxzv", "folder_path": "/home/anna", "limit": 2})",
      R"({"keywords": "superseded drainge", "limit": 4})",
      // A date as words: in the folder's name, in the file's name, or in neither.
      R"({"keywords": "drainage minutes june 2022", "limit": 5})",
      R"({"keywords": "site visit drainge 2022", "limit": 6})",
      R"({"keywords": "bridge deck plns 2021", "limit": 4})",
      R"({"keywords": "notes from march 2019"})",
  };
  return shapes;
}

TEST(Differential, FindFilesAnswersAsTheReference) {
  GeneratedIndex index;
  index.fill();
  // Collects the reference's answer kind for each shape.
  std::set<std::string> matches;
  for (const std::string& text : find_shapes()) {
    SCOPED_TRACE(text);
    const SearchRequest request = *search_request_from_json(Json::parse(text));
    auto guard = index.app.state->lock();
    // Both sides get the same fixed now, so time words resolve alike.
    const auto fast = find_in_index(guard->db(), request, index.now);
    ASSERT_TRUE(fast) << fast.error();
    const auto expected = reference_find(guard->db(), request, index.now);
    EXPECT_EQ(match_text(fast->match), match_text(expected.match));
    EXPECT_EQ(paths_of(fast->files), paths_of(expected.files));
    matches.insert(std::string(match_text(expected.match)));
  }
  // The shapes reach every answer.
  EXPECT_EQ(matches, (std::set<std::string>{"all", "close", "none"}));
}

TEST(Differential, FolderListingAnswersAsTheReference) {
  GeneratedIndex index;
  index.fill();
  // A folder that exists only on disk, listed when the last parent is the temporary disk folder.
  std::filesystem::create_directories(index.dir / "disk/Drawings");
  // The parents are: none, a root with and without a trailing separator, a job folder, the
  // backslash root, a parent holding no root, a prefix that stops inside a folder name, blank
  // text, and the disk-only folder.
  const std::vector<std::optional<std::string>> parents = {
      std::nullopt, "/srv/Office", "/srv/Office/", "/srv/Office/2022-117 Drainage",
      "C:\\Shares", "/home", "/srv/Off", "  ", (index.dir / "disk").string()};
  for (const auto& parent : parents) {
    SCOPED_TRACE(parent.value_or("(none)"));
    auto guard = index.app.state->lock();
    const auto fast = folder_children(guard->db(), parent);
    ASSERT_TRUE(fast) << fast.error();
    const auto expected = reference_children(guard->db(), parent);
    std::vector<std::string> fast_json, expected_json;
    for (const auto& option : *fast) fast_json.push_back(to_json(option).dump());
    for (const auto& option : expected) expected_json.push_back(to_json(option).dump());
    // Whole options are compared as JSON in order, counts and display names included.
    EXPECT_EQ(fast_json, expected_json);
  }
}

TEST(Differential, CleanupSuggestionsAnswerAsTheReference) {
  GeneratedIndex index;
  index.fill();
  for (const std::optional<std::int64_t> limit :
       {std::optional<std::int64_t>(), std::optional<std::int64_t>(1),
        std::optional<std::int64_t>(30)}) {
    SCOPED_TRACE(limit.value_or(-1));
    // The fast call is given the state itself and runs before this test takes the lock.
    const auto fast = cleanup_suggestions(*index.app.state, limit);
    ASSERT_TRUE(fast) << fast.error();
    auto guard = index.app.state->lock();
    // The reference uses now_unix() at its own call, not index.now.
    const auto expected = suggestions_for_candidates(
        *load_candidate_files(guard->db()), effective_suggestion_limit(limit), now_unix());
    // A non-empty reference keeps the comparison from passing on two empty lists.
    ASSERT_FALSE(expected.empty());
    std::vector<std::string> fast_json, expected_json;
    for (const auto& suggestion : *fast) fast_json.push_back(to_json(suggestion).dump());
    for (const auto& suggestion : expected) expected_json.push_back(to_json(suggestion).dump());
    EXPECT_EQ(fast_json, expected_json);
  }
}

// Every shape through the in-memory index: answered from memory (not handed back to the
// database) and the same as the reference. Answers false when memory did not answer.
void expect_memory_answers_as_reference(GeneratedIndex& index) {
  // The parents are: none, a slash root, the backslash root, and a folder given with a trailing
  // separator.
  for (const std::optional<std::string> parent :
       {std::optional<std::string>(), std::optional<std::string>("/srv/Office"),
        std::optional<std::string>("C:\\Shares"), std::optional<std::string>("/srv/Office/Nasty/")}) {
    SCOPED_TRACE(parent.value_or("(none)"));
    auto guard = index.app.state->lock();
    // An empty optional means memory declined and left the question to the database. That counts
    // as a failure here.
    auto answer = index.app.memory_index->folder_children(guard->db(), parent);
    ASSERT_TRUE(answer.has_value()) << "memory did not answer";
    ASSERT_TRUE(*answer) << answer->error();
    std::vector<std::string> memory_json, expected_json;
    // Memory answers through an optional wrapped around a result, hence the double dereference.
    for (const auto& option : **answer) memory_json.push_back(to_json(option).dump());
    for (const auto& option : reference_children(guard->db(), parent)) {
      expected_json.push_back(to_json(option).dump());
    }
    EXPECT_EQ(memory_json, expected_json);
  }
  for (const std::string& text : search_shapes()) {
    SCOPED_TRACE(text);
    const SearchRequest request = *search_request_from_json(Json::parse(text));
    auto guard = index.app.state->lock();
    auto answer = index.app.memory_index->search(guard->db(), request, index.now);
    ASSERT_TRUE(answer.has_value()) << "memory did not answer";
    ASSERT_TRUE(*answer) << answer->error();
    const auto expected = reference_search(guard->db(), request, index.now);
    EXPECT_EQ(paths_of(**answer), paths_of(expected));
  }
  for (const std::string& text : find_shapes()) {
    SCOPED_TRACE(text);
    const SearchRequest request = *search_request_from_json(Json::parse(text));
    auto guard = index.app.state->lock();
    auto answer = index.app.memory_index->find(guard->db(), request, index.now);
    ASSERT_TRUE(answer.has_value()) << "memory did not answer";
    ASSERT_TRUE(*answer) << answer->error();
    const auto expected = reference_find(guard->db(), request, index.now);
    EXPECT_EQ(match_text((*answer)->match), match_text(expected.match));
    EXPECT_EQ(paths_of((*answer)->files), paths_of(expected.files));
  }
}

bool memory_ready(GeneratedIndex& index) {
  // Up to 500 tries, 20 ms apart: about ten seconds before giving up.
  for (int attempt = 0; attempt < 500; ++attempt) {
    {
      auto guard = index.app.state->lock();
      // The snapshot counts as ready only for the database's current index version.
      const auto version = index_version(guard->db());
      if (version && index.app.memory_index->ready_for(*version)) return true;
      // A stale snapshot asks for its rebuild when it is consulted.
      index.app.memory_index->search(guard->db(), SearchRequest{}, index.now);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(Differential, InMemoryIndexAnswersAsTheReferenceAndFollowsOutsideWrites) {
  GeneratedIndex index;
  index.fill();
  // Starting the services is what gives the app its memory_index.
  start_long_lived_services(index.app);
  ASSERT_TRUE(index.app.memory_index);
  ASSERT_TRUE(memory_ready(index));
  // Near all of the generated rows must be held; duplicates keep the count below 2400.
  EXPECT_GT(index.app.memory_index->rows(), 2000u);
  expect_memory_answers_as_reference(index);
  {
    // Ranked in two parts on two threads, as a large index is.
    SCOPED_TRACE("two threads");
    // A threshold of 1 makes every index count as large. The returned previous value is put back
    // afterwards.
    const std::size_t before = set_rows_for_two_threads(1);
    expect_memory_answers_as_reference(index);
    set_rows_for_two_threads(before);
  }

  // Another program writes the same database: a new best match, a removed row, a changed time.
  {
    // A second connection to the same database file stands in for another program's writes.
    auto other = Database::open(index.app.data_dir / "corvina.sqlite");
    ASSERT_TRUE(other);
    const std::string path = "/srv/Office/New/drainage.pdf";
    auto insert = other->prepare(
        "INSERT INTO files (path, name, extension, size_bytes, created_at, modified_at, "
        "indexed_at, source_root, search_tokens) VALUES (?1, 'drainage.pdf', 'pdf', 1, NULL, "
        "?2, ?2, '/srv/Office', ?3)");
    const std::string tokens = search_tokens("drainage.pdf", path);
    insert->bind(1, std::string_view(path))
        .bind(2, index.now)
        .bind(3, std::string_view(tokens));
    ASSERT_TRUE(insert->run());
    // The row with the lowest id is removed.
    ASSERT_TRUE(other->execute("DELETE FROM files WHERE id = (SELECT MIN(id) FROM files)"));
    // Every fifth id gets a new time, about 480 of the roughly 2400 rows.
    ASSERT_TRUE(other->execute(
        "UPDATE files SET modified_at = modified_at + 7 WHERE id % 5 = 0"));
  }
  {
    // The snapshot is patched from the change log at once: the new row is the best match.
    auto guard = index.app.state->lock();
    const SearchRequest request = *search_request_from_json(Json::parse(R"({"keywords": "drainage"})"));
    auto answer = index.app.memory_index->search(guard->db(), request, index.now);
    ASSERT_TRUE(answer.has_value()) << "memory did not answer";
    ASSERT_TRUE(*answer) << answer->error();
    ASSERT_FALSE((*answer)->empty());
    EXPECT_EQ((*answer)->front().path, "/srv/Office/New/drainage.pdf");
  }
  // The rows changed by the other connection are kept whole, apart from the packed snapshot.
  EXPECT_GT(index.app.memory_index->tail_rows(), 400u);  // the changed rows, held whole
  expect_memory_answers_as_reference(index);

  // A write through the process's own connection is patched in as well.
  {
    auto guard = index.app.state->lock();
    // Removes every row whose name starts with "drainage", including the one added above.
    ASSERT_TRUE(guard->db().execute("DELETE FROM files WHERE name LIKE 'drainage%'"));
    ASSERT_TRUE(guard->db().execute(
        "UPDATE files SET path = path || '.moved', search_tokens = search_tokens || '.moved' "
        "WHERE id % 7 = 0"));
  }
  expect_memory_answers_as_reference(index);

  // The log pruned past what the snapshot holds: the database answers until it is rebuilt.
  const std::size_t patched_tail = index.app.memory_index->tail_rows();
  {
    auto guard = index.app.state->lock();
    // These two updates touch about two thirds of the rows and log a change for each.
    ASSERT_TRUE(guard->db().execute("UPDATE files SET indexed_at = indexed_at + 1 WHERE id % 3 = 0"));
    ASSERT_TRUE(guard->db().execute("UPDATE files SET indexed_at = indexed_at + 1 WHERE id % 3 = 1"));
    // Pruning keeps only the last eleven or so log entries, fewer than the snapshot needs to catch
    // up.
    ASSERT_TRUE(guard->db().execute(
        "DELETE FROM file_changes WHERE seq < (SELECT MAX(seq) FROM file_changes) - 10"));
    // A snapshot that cannot be patched declines to answer.
    EXPECT_FALSE(index.app.memory_index->search(guard->db(), SearchRequest{}, index.now).has_value());
  }
  ASSERT_TRUE(memory_ready(index));
  // A fresh rebuild packs the changed rows in, so fewer are held apart than before.
  EXPECT_LT(index.app.memory_index->tail_rows(), patched_tail);  // rebuilt packed
  expect_memory_answers_as_reference(index);

  // The command goes through memory once it is ready and answers the same as the database.
  const auto through_command = testing::call(index.app, "search_files", R"({"request": {"keywords": "plan"}})");
  ASSERT_TRUE(through_command.ok) << through_command.value.dump();
  // After stopping, memory_index is gone and the same command is answered by the database alone.
  stop_long_lived_services(index.app);
  EXPECT_FALSE(index.app.memory_index);
  const auto without_memory = testing::call(index.app, "search_files", R"({"request": {"keywords": "plan"}})");
  EXPECT_EQ(through_command.value, without_memory.value);
}

}  // namespace
}  // namespace corvina
