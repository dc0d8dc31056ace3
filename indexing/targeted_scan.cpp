/*
 * Fills the index while a search runs by walking each scan root under the database lock and
 * handing every regular file it meets to one shared CandidateExaminer. For each root,
 * scan_one_root first narrows the base to the search's folder when that folder lies inside the
 * root. It then examines the base's own files and walks the base's child folders one at a time in
 * priority order. Every step shares the same summary and checked counter, so the limits apply
 * across all roots. A true answer from any level means the limits were hit, and it unwinds the
 * whole scan at once.
 */
#include "indexing/targeted_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/text.h"
#include "indexing/folder_listing.h"
#include "query/walk_rules.h"

namespace corvina {

namespace {

// Lower-case names compared exactly against a child folder's lower-cased last component; a smaller
// number is walked earlier.
constexpr std::array<std::pair<std::string_view, int>, 6> kFolderPriorities = {{
    {"downloads", 0}, {"desktop", 1}, {"documents", 2},
    {"pictures", 3},  {"movies", 4},  {"music", 5},
}};
constexpr int kOtherFolderPriority = 20;

// Depth-first walk of one child folder's tree: each folder's entry before its contents,
// entries in the order the file system lists them, links never followed, and the walker's
// entry filter pruning rejected folders. Holds one open folder per level of depth.
class TreeWalk {
 public:
  TreeWalk(CandidateExaminer& examiner, std::string_view root_text, ScanSummary& summary,
           std::uint64_t& checked)
      : examiner_(examiner), root_text_(root_text), summary_(summary), checked_(checked) {}

  // Answers true when the scan must end.
  bool walk(const std::string& top) {
    // path_ is one buffer for the whole walk: each entry's name is appended and cut off again, so
    // no per-entry path is allocated.
    path_ = top;
    // The name rule is tested on the raw bytes before the UTF-8 check, so a folder the rules prune
    // anyway adds no error line.
    if (!should_enter_raw_name(file_name_bytes(std::filesystem::path(top)))) return false;
    if (!is_valid_utf8(top)) {
      summary_.errors.push_back(not_text_line(top));
      return false;
    }
    struct stat meta {};
    // AT_SYMLINK_NOFOLLOW makes a link to a folder look like a link, so the test below rejects it
    // and links are never walked.
    if (fstatat(AT_FDCWD, top.c_str(), &meta, AT_SYMLINK_NOFOLLOW) != 0) {
      report(errno);
      return false;
    }
    if (!S_ISDIR(meta.st_mode)) return false;
    FolderListing folder(top, /*follow_link=*/false, NameRule::every_entry);
    return walk_folder(folder);
  }

 private:
  void report(int error_number) { summary_.errors.push_back(walker_error_line(path_, error_number)); }

  // Walks the open folder whose path is `path_`.
  bool walk_folder(FolderListing& folder) {
    if (!folder.is_open()) {
      report(folder.error());
      return false;
    }
    // The length of the folder's own path, restored after every entry, so the next name is
    // appended to the folder and not to its previous sibling.
    const std::size_t folder_length = path_.size();
    while (const FolderEntry* entry = folder.next()) {
      append_component(path_, entry->name_bytes);
      bool stop = false;
      if (entry->kind == EntryKind::unreadable) {
        report(entry->error);
      } else if (entry->kind == EntryKind::folder && !is_valid_utf8(entry->name_bytes)) {
        summary_.errors.push_back(not_text_line(path_));  // nothing below it is visited
      } else if (entry->kind == EntryKind::folder) {
        // The child is opened from its parent's listing by entry name. Recursion depth equals
        // folder depth, with one open listing per level.
        FolderListing child(folder, entry->name, NameRule::every_entry);
        stop = walk_folder(child);
      } else if (entry->kind == EntryKind::file) {
        // The parent's path is the prefix of path_ before the appended name, so no copy is made.
        const std::string_view parent(path_.data(), folder_length);
        stop = examiner_.examine(folder.fd(), entry->name, path_, parent, root_text_, summary_,
                                 checked_);
      }
      // Restored before the stop test, so path_ is consistent even when the walk ends here.
      path_.resize(folder_length);
      if (stop) return true;
    }
    // A listing that failed partway is reported once, after the entries it did yield.
    if (folder.error() != 0) report(folder.error());
    return false;
  }

  CandidateExaminer& examiner_;
  std::string_view root_text_;
  ScanSummary& summary_;
  std::uint64_t& checked_;
  std::string path_;
};

bool path_can_be_inspected(const std::string& path) {
  // A path with an embedded NUL would be cut short by c_str() and could name another file, so it
  // is rejected first.
  if (holds_nul(path)) return false;
  struct stat meta {};
  // Unlike the tree walk, stat follows links, so a root that is itself a link to a folder still
  // counts as present.
  return stat(path.c_str(), &meta) == 0;
}

// The base's own regular files, not recursively; unreadable things are passed over.
bool scan_top_level_files(const std::string& base, CandidateExaminer& examiner,
                          std::string_view root_text, ScanSummary& summary,
                          std::uint64_t& checked) {
  // follow_link is true here so that a base reached through a link is still listed; listing errors
  // add no line.
  FolderListing folder(base, /*follow_link=*/true, NameRule::folders_only);
  std::string path = base;
  const std::size_t base_length = path.size();
  while (const FolderEntry* entry = folder.next()) {
    if (entry->kind != EntryKind::file) continue;
    append_component(path, entry->name_bytes);
    const bool stop = examiner.examine(folder.fd(), entry->name, path, std::string_view(base),
                                       root_text, summary, checked);
    path.resize(base_length);
    if (stop) return true;
  }
  return false;
}

// Checked between child folders, so the scan ends before opening another tree once a limit is
// reached; examine itself also stops at the limits.
bool limits_reached(const ScanSummary& summary, std::uint64_t checked) {
  return summary.scanned_files >= kMaxIndexedFiles || checked >= kMaxCheckedFiles;
}

// Answers true when the scan must end.
bool scan_one_root(const ScanRoot& root, const ScanFilter& filter, CandidateExaminer& examiner,
                   ScanSummary& summary, std::uint64_t& checked) {
  if (!path_can_be_inspected(root.path)) {
    summary.errors.push_back("Folder no longer exists: " + root.path);
    return false;
  }
  std::string base = root.path;
  // For example, root /home/u with the search folder /home/u/Documents makes that folder the base,
  // while root.path is still what rows and messages record as the root.
  if (filter.within_folder && folder_path_matches(*filter.within_folder, root.path) &&
      path_can_be_inspected(*filter.within_folder)) {
    base = *filter.within_folder;
  }
  if (scan_top_level_files(base, examiner, root.path, summary, checked)) return true;

  TreeWalk walk(examiner, root.path, summary, checked);
  for (const std::filesystem::path& child : prioritized_child_dirs(base)) {
    if (walk.walk(child.native())) return true;
    if (limits_reached(summary, checked)) return true;
  }
  return false;
}

}  // namespace

// Worked example: "Downloads" lowers to "downloads" and gets 0; "Projects" matches nothing and
// gets 20.
int child_dir_priority(const std::filesystem::path& folder) {
  const std::string name = file_name_bytes(folder);
  if (name.empty() || !is_valid_utf8(name)) return kOtherFolderPriority;
  const std::string lowered = to_lower(name);
  for (const auto& [known, priority] : kFolderPriorities) {
    if (lowered == known) return priority;
  }
  return kOtherFolderPriority;
}

std::vector<std::filesystem::path> prioritized_child_dirs(const std::filesystem::path& base) {
  struct Child {
    int priority;
    std::string display_name;
    std::filesystem::path path;
  };
  std::vector<Child> children;
  FolderListing folder(base.native(), /*follow_link=*/true, NameRule::folders_only);
  while (const FolderEntry* entry = folder.next()) {
    if (entry->kind != EntryKind::folder) continue;
    std::filesystem::path path = base / entry->name;
    children.push_back(Child{child_dir_priority(path), folder_display_name(path), path});
  }
  // The sort is stable, so children with equal priority and equal display name keep the order the
  // file system listed them.
  std::stable_sort(children.begin(), children.end(), [](const Child& a, const Child& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.display_name < b.display_name;
  });
  std::vector<std::filesystem::path> ordered;
  ordered.reserve(children.size());
  for (Child& child : children) ordered.push_back(std::move(child.path));
  return ordered;
}

ScanSummary scan_roots_with_filter(Database& db, const std::vector<ScanRoot>& roots,
                                   const ScanFilter& filter) {
  ScanSummary summary;
  std::uint64_t checked = 0;
  // One examiner for all roots, so writes are grouped across roots instead of being committed per
  // folder.
  CandidateExaminer examiner(db, filter);
  for (const ScanRoot& root : roots) {
    if (scan_one_root(root, filter, examiner, summary, checked)) break;
  }
  // Reached even after a limit breaks the loop, so writes still pending are committed and a failed
  // commit is reported.
  examiner.finish(summary);
  return summary;
}

Result<ScanSummary> scan_for_search(AppState& state, const SearchRequest& request) {
  // list_scan_roots takes and releases the lock itself, so it runs before the lock is taken here.
  auto roots = list_scan_roots(state);
  if (!roots) return fail(roots.error());
  auto guard = state.lock();
  if (!guard) return fail(guard.error());
  return scan_roots_with_filter(guard->db(), *roots, scan_filter_from_request(request));
}

}  // namespace corvina
