/*
 * Tests the full index run, the background indexer and the command-line `index` command against a
 * real temporary tree of files. The expected contents come from an oracle walk written with plain
 * POSIX calls (opendir, lstat, stat). The oracle applies the folder and name rules on its own, and
 * tests compare the `files` rows under a root with its result. The FullIndex fixture opens a test
 * application in a temporary folder and wraps adding roots, running an index, reading rows and
 * counting SQL results. `settle` backdates folder times so a later run can treat folders as
 * unchanged. FullIndexControl hooks (after_folder, stop, queued_writes) let tests act between
 * folders of a run.
 */
#include "indexing/full_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/long_lived.h"
#include "core/text.h"
#include "indexing/background_index.h"
#include "indexing/scan_roots.h"
#include "search/memory_index.h"
#include "store/file_records.h"
#include "test_support.h"

namespace corvina {
namespace {

using testing::TempDir;
using testing::write_file;

// What the index should say about one file: its size and modification second.
struct Expected {
  // Bytes as stat reports them, compared with the `size_bytes` column.
  std::int64_t size = 0;
  // Whole seconds of st_mtim. indexed_under puts -1 here when `modified_at` is null, which no stat
  // second in these tests equals, so a row without a time never matches.
  std::int64_t modified = 0;
  // The defaulted equality lets EXPECT_EQ compare whole FileMaps, key by key and value by value.
  bool operator==(const Expected&) const = default;
};
using FileMap = std::map<std::string, Expected>;

// Lowers ASCII letters byte by byte. The unsigned char cast keeps bytes above 127 from reaching
// tolower as negative values; such bytes are left as they are, so matching ignores case only for
// ASCII.
std::string ascii_lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The folder rules, written out plainly: hidden names and the system and package folders are
// never entered.
bool oracle_enters(const std::string& name) {
  // Compared with the lowered name, so "Library", "Windows" or "NODE_MODULES" match as well.
  static const std::vector<std::string> never = {
      "target",  "appdata",       "windows",       "library",           "node_modules",
      "$recycle.bin", "program files", "program files (x86)", "system volume information"};
  const std::string lowered = ascii_lowered(name);
  // Callers have already dropped "." and "..", so this catches only hidden names such as ".git" or
  // ".notes.txt".
  if (lowered.starts_with(".")) return false;
  return std::find(never.begin(), never.end(), lowered) == never.end();
}

// Office lock files start with "~$"; the endings are partial downloads and scratch files. Matching
// on the lowered name makes "setup.TMP" count too.
bool oracle_temporary(const std::string& name) {
  const std::string lowered = ascii_lowered(name);
  if (lowered.starts_with("~$")) return true;
  for (const char* ending : {".tmp", ".temp", ".crdownload", ".part", ".download"}) {
    if (lowered.ends_with(ending)) return true;
  }
  return false;
}

// Uses stat rather than lstat, but callers only get here after lstat reported a regular file. If
// stat fails, ASSERT_EQ records the failure and returns from this function only.
void oracle_add(const std::string& path, FileMap& files) {
  struct stat meta {};
  ASSERT_EQ(stat(path.c_str(), &meta), 0) << path;
  files[path] = Expected{meta.st_size, meta.st_mtim.tv_sec};
}

// Below the root: every entry by the walker's filter, links never followed, unreadable
// folders passed over.
void oracle_walk(const std::string& folder, FileMap& files) {
  // A folder that cannot be opened, such as the mode 0 "locked" one, adds nothing, matching the
  // walker passing it over.
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // The name rules are applied before lstat. A name that is not valid UTF-8, hidden or an
    // excluded folder name is dropped, whether it is a file or a folder.
    if (name == "." || name == ".." || !is_valid_utf8(name) || !oracle_enters(name)) continue;
    const std::string path = folder + "/" + name;
    struct stat meta {};
    // lstat reports a symbolic link as a link, neither S_ISDIR nor S_ISREG, so links to folders
    // and to files are both left out.
    if (lstat(path.c_str(), &meta) != 0) continue;
    if (S_ISDIR(meta.st_mode)) oracle_walk(path, files);
    // The temporary-name rule is tested only for regular files. A folder named "x.tmp" is still
    // entered.
    if (S_ISREG(meta.st_mode) && !oracle_temporary(name)) oracle_add(path, files);
  }
  closedir(dir);
}

// The root's own files are all taken (hidden ones too); its folders by the folder rules.
FileMap oracle(const std::string& root) {
  // An unopenable root gives an empty map, which is what the index should hold for a root it
  // cannot read.
  FileMap files;
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) return files;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // Unlike oracle_walk, oracle_enters is not applied here, so the root's hidden files are kept.
    if (name == "." || name == ".." || !is_valid_utf8(name)) continue;  // never indexed
    const std::string path = root + "/" + name;
    struct stat meta {};
    if (lstat(path.c_str(), &meta) != 0) continue;
    // The root's subfolders follow the same folder rules as any deeper folder.
    if (S_ISDIR(meta.st_mode) && oracle_enters(name)) oracle_walk(path, files);
    if (S_ISREG(meta.st_mode) && !oracle_temporary(name)) oracle_add(path, files);
  }
  closedir(dir);
  return files;
}

// Sets every folder's modification time well into the past, as on a tree nobody touched
// lately (a folder changed within the last moments is read again on the next run).
void settle(const std::filesystem::path& root) {
  // Access and modification times both set to the same fixed second, far before any run of the
  // test.
  const struct timespec past[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  // The recursive iterator does not yield its starting folder, so the root is done separately
  // first.
  ASSERT_EQ(utimensat(AT_FDCWD, root.c_str(), past, AT_SYMLINK_NOFOLLOW), 0);
  // skip_permission_denied makes the iterator step over the mode 0 folder instead of throwing.
  // That folder is still listed as an entry of its parent; only its contents are not visited.
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    // Symbolic links to folders are skipped, so the folder outside the root keeps its own times;
    // the iterator does not follow them either.
    if (it->is_directory() && !it->is_symlink()) {
      utimensat(AT_FDCWD, it->path().c_str(), past, AT_SYMLINK_NOFOLLOW);
    }
  }
}

class FullIndex : public ::testing::Test {
 protected:
  // The canonical path, so the root's string is the same one the index stores and the oracle
  // builds paths from.
  std::filesystem::path make_root(const std::string& name) {
    const auto path = dir / name;
    std::filesystem::create_directories(path);
    return std::filesystem::canonical(path);
  }
  // add_scan_root returns the whole list of roots; the one whose path equals `path` gives the id.
  // If none matches, a failure is recorded and 0 returned.
  std::int64_t add_root(const std::filesystem::path& path) {
    auto added = add_scan_root(*app.state, path.string());
    EXPECT_TRUE(added) << added.error();
    for (const ScanRoot& root : *added) {
      if (root.path == path.string()) return root.id;
    }
    ADD_FAILURE() << "root not listed";
    return 0;
  }
  // On an error the failure is recorded and an empty summary is returned, so every count in it
  // reads as zero.
  FullIndexSummary index(FullIndexControl* control = nullptr) {
    auto summary = run_full_index(*app.state, control);
    EXPECT_TRUE(summary) << summary.error();
    return summary ? *summary : FullIndexSummary{};
  }
  // The rows whose path lies under `folder`.
  FileMap indexed_under(const std::filesystem::path& folder) {
    // The application's lock is held for the whole read, so no run writes between rows.
    auto guard = app.state->lock();
    auto rows = guard->db().prepare("SELECT path, size_bytes, modified_at FROM files");
    FileMap files;
    while (*rows->step()) {
      const std::string path = rows->column_text(0);
      // The trailing "/" keeps a sibling such as "root2" out of "root" and leaves out a row for
      // the folder's own path.
      if (path.starts_with(folder.string() + "/")) {
        files[path] = Expected{rows->column_int(1), rows->column_optional_int(2).value_or(-1)};
      }
    }
    return files;
  }
  // The query must give at least one row; the first column of the first row is returned as an
  // integer, which also serves for reading a single id.
  std::int64_t count(const std::string& sql) {
    auto guard = app.state->lock();
    auto statement = guard->db().prepare(sql);
    EXPECT_TRUE(statement) << statement.error();
    EXPECT_TRUE(*statement->step());
    return statement->column_int(0);
  }

  // Declared before `app`, so the folder exists before the application opens its data in it and is
  // removed only after the application is destroyed.
  TempDir dir;
  Application app = testing::open_test_app(dir);
};

// A tree with every kind of thing the rules decide about.
void make_tree(const std::filesystem::path& root, const std::filesystem::path& outside) {
  write_file(root / "top.txt", "top");
  write_file(root / ".hidden-top.txt");                 // the root's own files: all taken
  write_file(root / "video.mp4.part");                   // partial: never
  write_file(root / "Projects/bridge/plan.pdf", "plan v1");
  write_file(root / "Projects/bridge/~$plan.docx");      // temporary: never
  write_file(root / "Projects/bridge/setup.TMP");
  write_file(root / "Projects/.notes.txt");              // hidden below the root: never
  write_file(root / "Projects/.git/config");             // hidden folder: never entered
  write_file(root / "Projects/Library/cache.db");        // system folder: never entered
  write_file(root / "node_modules/pkg/index.js");
  // Ten nested levels under "deep"; the test checks that the file at the bottom is indexed.
  write_file(root / "Projects/deep/1/2/3/4/5/6/7/8/9/10/bottom.txt", "bottom");
  // A 0xff byte can never appear in valid UTF-8, so this name is skipped by the walker and the
  // oracle alike.
  write_file(root / std::string("Projects/odd-\xff-name.txt"));  // not valid UTF-8
  // 300 files in one folder, so a single folder holds many rows; file007 is removed later.
  for (int i = 0; i < 300; ++i) write_file(root / fmt::format("Downloads/file{:03}.csv", i));
  write_file(root / "Projects/locked/secret.txt");
  // Mode 0 lets the folder be listed but not opened, so its file is never reached.
  ASSERT_EQ(chmod((root / "Projects/locked").c_str(), 0), 0);
  write_file(outside / "elsewhere.txt");
  // A link to a folder outside the root. Following it would bring in elsewhere.txt under the root.
  std::filesystem::create_directory_symlink(outside, root / "Projects/link-to-folder");
  // A link to a file that is itself indexed; the link's own path must not appear.
  std::filesystem::create_symlink(root / "top.txt", root / "Projects/link-to-file.txt");
}

TEST_F(FullIndex, HoldsExactlyTheWalkRulesFilesThroughEveryChange) {
  const auto root = make_root("root");
  const auto outside = make_root("outside");
  make_tree(root, outside);
  add_root(root);
  // A row outside every root stays whatever happens.
  ASSERT_TRUE(upsert_file_record(app.state->lock()->db(), outside / "elsewhere.txt", "/other"));
  // Run after every file is written, so each folder's time is old by the first run.
  settle(root);

  const FullIndexSummary first = index();
  const FileMap expected_first = oracle(root.string());
  EXPECT_EQ(indexed_under(root), expected_first);
  // Into an empty table every file is new, so the count added equals the oracle's size.
  EXPECT_EQ(first.added_files, expected_first.size());
  EXPECT_TRUE(expected_first.contains((root / ".hidden-top.txt").string()));
  EXPECT_TRUE(expected_first.contains((root / "Projects/deep/1/2/3/4/5/6/7/8/9/10/bottom.txt").string()));
  EXPECT_FALSE(indexed_under(root).contains((root / "Projects/link-to-file.txt").string()));
  // More than ten folders read: root, Projects, bridge, Downloads, "deep" and its ten levels
  // already make more than ten.
  EXPECT_GT(first.folders_read, 10u);

  const FullIndexSummary second = index();
  // Nothing changed since the first run and the folder times are still the settled ones, so each
  // folder is found unchanged.
  EXPECT_EQ(second.folders_read, 0u) << "an unchanged tree reads no folder file by file";
  // Every folder the first run read is now skipped, one for one.
  EXPECT_EQ(second.folders_unchanged, first.folders_read);
  EXPECT_EQ(second.added_files + second.updated_files + second.removed_files, 0u);
  EXPECT_EQ(indexed_under(root), expected_first);

  // Added, changed (saved the way office programs save: a new file renamed over the old),
  // removed, a folder renamed, a folder removed, a partial download finished.
  write_file(root / "Projects/deep/1/2/3/new.txt", "new");
  write_file(root / "Projects/bridge/plan.pdf.saving", "plan v2, longer");
  // The rename keeps the path but changes size and time, so it counts as one update, not a removal
  // and an addition.
  std::filesystem::rename(root / "Projects/bridge/plan.pdf.saving", root / "Projects/bridge/plan.pdf");
  std::filesystem::remove(root / "Downloads/file007.csv");
  // bottom.txt's old path disappears with this rename, and the remove_all below deletes it from
  // its new place too, so it counts once as removed and never as added.
  std::filesystem::rename(root / "Projects/deep/1/2", root / "Projects/deep/1/two");
  // Its contents were never indexed, so removing them changes no count.
  std::filesystem::remove_all(root / "node_modules");
  std::filesystem::remove_all(root / "Projects/deep/1/two/3/4/5/6/7");
  // Dropping the ".part" ending makes the same file pass the temporary-name rule, so it is added
  // now.
  std::filesystem::rename(root / "video.mp4.part", root / "video.mp4");

  const FullIndexSummary third = index();
  const FileMap expected_third = oracle(root.string());
  EXPECT_EQ(indexed_under(root), expected_third);
  EXPECT_EQ(third.added_files, 2u);    // new.txt under the new folder name, video.mp4
  EXPECT_EQ(third.updated_files, 1u);  // plan.pdf
  EXPECT_EQ(third.removed_files, 2u);  // file007.csv, bottom.txt under the old folder name
  // These changes were not followed by settle, so the changed folders have recent times and are
  // read; the rest are not.
  EXPECT_GT(third.folders_unchanged, 0u) << "only the changed folders are read";
  // Exact match on the path, so only the row written before the first run is counted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE path = '" + (outside / "elsewhere.txt").string() + "'"), 1);
  // No folder record may be left with a path in the old "deep/1/2" tree.
  EXPECT_EQ(count("SELECT COUNT(*) FROM index_folders WHERE path LIKE '%/deep/1/2%'"), 0)
      << "records of the renamed folder go";
}

// New files are written with the change log's triggers off and logged by the writer; every
// other write is noted by the triggers, which are on again once a run lets go of the lock.
TEST_F(FullIndex, EveryRowItWritesIsInTheChangeLog) {
  const auto root = make_root("root");
  // 40 subfolders with one file each, plus one file in the root: 41 rows.
  for (int i = 0; i < 40; ++i) write_file(root / fmt::format("Jobs/J{:03}/calc.xlsx", i), "v1");
  write_file(root / "notes.txt", "notes");
  add_root(root);
  settle(root);
  index();
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 41);
  // After the first run every row has at least one entry in the change log, whichever way it was
  // written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE id NOT IN (SELECT file_id FROM file_changes)"),
            0);
  // The log's highest sequence after the first run; later checks count only entries above it.
  const std::int64_t after_first = count("SELECT MAX(seq) FROM file_changes");
  // count returns the first column, here the row's id.
  const std::int64_t changed = count("SELECT id FROM files WHERE path LIKE '%/J001/calc.xlsx'");
  // The id is read before the file goes, since the row will not exist afterwards.
  const std::int64_t removed = count("SELECT id FROM files WHERE path LIKE '%/notes.txt'");

  write_file(root / "Jobs/J001/calc.xlsx", "v2, longer");
  std::filesystem::remove(root / "notes.txt");
  write_file(root / "Jobs/J002/new.dwg", "new");
  settle(root);
  const FullIndexSummary second = index();
  // One change, one removal, one addition: three in all.
  EXPECT_EQ(second.added_files + second.updated_files + second.removed_files, 3u);
  const std::int64_t added = count("SELECT id FROM files WHERE path LIKE '%/J002/new.dwg'");
  // Each of the three ids has exactly one new log entry, including the removed file whose row is
  // gone.
  for (const std::int64_t id : {changed, removed, added}) {
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM file_changes WHERE seq > {} AND file_id = {}",
                                after_first, id)),
              1)
        << "file id " << id;
  }

  // The shared connection notes a write of its own again.
  const std::int64_t before = count("SELECT MAX(seq) FROM file_changes");
  // A direct write on the shared connection after the run has let go of the lock; the triggers
  // must note it.
  ASSERT_TRUE(app.state->lock()->db().execute(
      fmt::format("UPDATE files SET size_bytes = 99 WHERE id = {}", changed)));
  // count reads only the first new entry, which must be for the updated row.
  EXPECT_EQ(count(fmt::format("SELECT file_id FROM file_changes WHERE seq > {}", before)),
            changed);
}

// A row under a folder the index has no folder record for must still go once that folder is gone.
TEST_F(FullIndex, RowsOfVanishedFoldersGoEvenWhenNeverRecorded) {
  const auto root = make_root("root");
  write_file(root / "Projects/kept.txt");
  write_file(root / "Projects/old/gone.txt");
  add_root(root);
  {
    // The targeted scan indexed it before the folder went away.
    auto guard = app.state->lock();
    // Written straight into `files`, so there is a row but no `index_folders` entry for "old".
    ASSERT_TRUE(upsert_file_record(guard->db(), root / "Projects/old/gone.txt", root.string()));
  }
  std::filesystem::remove_all(root / "Projects/old");
  index();
  // The oracle no longer lists gone.txt, so equality means the row was removed.
  EXPECT_EQ(indexed_under(root), oracle(root.string()));
}

// The inner root lies inside a hidden folder, which the outer root's walk never enters.
TEST_F(FullIndex, NestedRootKeepsItsRowsInAFolderTheOuterRootNeverEnters) {
  const auto outer = make_root("outer");
  write_file(outer / ".work/inner/a.txt");
  write_file(outer / "b.txt");
  // Canonical so the path matches the strings the index and the oracle use.
  const auto inner = std::filesystem::canonical(outer / ".work/inner");
  add_root(outer);
  add_root(inner);
  index();
  // A second run checks that the outer root's pass over its stored rows does not take away the
  // inner root's rows.
  index();
  FileMap expected = oracle(outer.string());
  const FileMap inner_files = oracle(inner.string());
  // insert keeps keys already present; the two maps share none, as the outer oracle never enters
  // ".work".
  expected.insert(inner_files.begin(), inner_files.end());
  EXPECT_EQ(indexed_under(outer), expected);
}

TEST_F(FullIndex, MissingRootIsOneLineAndOthersAreIndexed) {
  const auto kept = make_root("kept");
  const auto gone = make_root("gone");
  write_file(kept / "a.txt");
  add_root(kept);
  add_root(gone);
  // remove deletes only an empty folder, and "gone" has nothing in it.
  std::filesystem::remove(gone);
  const FullIndexSummary summary = index();
  // Exactly one error, worded with the missing root's path.
  EXPECT_EQ(summary.errors, std::vector<std::string>{"Folder no longer exists: " + gone.string()});
  EXPECT_EQ(indexed_under(kept), oracle(kept.string()));
  // With a count of one the words are singular: "file", "folder", "error".
  EXPECT_EQ(full_index_summary_line(summary),
            "Index updated: 1 file added, 0 updated, 0 removed; 1 folder read, 0 skipped as "
            "unchanged; 1 error.");
}

// Enough files that the run writes several times before it ends.
void make_big_tree(const std::filesystem::path& root) {
  // Four folders of 2500 empty files each: 10000 files.
  for (const char* folder : {"a", "b", "c", "d"}) {
    std::filesystem::create_directories(root / folder);
    for (int i = 0; i < 2500; ++i) {
      // open and close create each empty file directly, without writing any content.
      const int fd = open((root / folder / fmt::format("f{:04}.txt", i)).c_str(),
                          O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      close(fd);
    }
  }
}

TEST_F(FullIndex, RemovingTheRootDuringARunLeavesNoneOfItsRows) {
  const auto root = make_root("root");
  make_big_tree(root);
  const auto other = make_root("other");
  write_file(other / "x.txt");
  const std::int64_t id = add_root(root);
  add_root(other);

  FullIndexControl control;
  control.queued_writes = 1000;  // written while the walk goes on
  std::uint64_t written_before_removal = 0;
  bool removed = false;
  // Called after each folder with the running totals of the run so far.
  control.after_folder = [&](const FullIndexSummary& so_far) {
    // Acts once, and only after more than one file has been counted for the run.
    if (removed || so_far.added_files <= 1) return;  // once rows of the root are in
    written_before_removal = so_far.added_files;
    removed = true;
    // The root is removed from inside the callback, on the thread running the index, while the run
    // still has rows of it queued or written.
    auto roots = remove_scan_root(*app.state, id);
    EXPECT_TRUE(roots) << roots.error();
  };
  index(&control);
  ASSERT_TRUE(removed);
  EXPECT_GT(written_before_removal, 0u);
  // No row of the removed root is left, including those counted before the removal.
  EXPECT_TRUE(indexed_under(root).empty());
  // The removed root's folder records go as well.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM index_folders WHERE root_id = {}", id)), 0);
  EXPECT_EQ(indexed_under(other), oracle(other.string())) << "the other root is still indexed";
}

TEST_F(FullIndex, CommandsAreAnsweredDuringARun) {
  const auto root = make_root("root");
  make_big_tree(root);
  add_root(root);

  std::mutex mutex;
  std::condition_variable changed;
  bool paused = false, answered = false;
  FullIndexControl control;
  // The first call blocks the run for up to 20 seconds until the main thread sets `answered`;
  // every later call returns at once.
  control.after_folder = [&](const FullIndexSummary&) {
    std::unique_lock lock(mutex);
    if (paused) return;
    paused = true;
    changed.notify_all();
    // wait_for gives up the mutex while it waits, so the main thread can set `answered`.
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return answered; });
  };
  // The run gets its own thread so this thread can send commands while it is paused.
  std::thread run([&] { index(&control); });
  {
    std::unique_lock lock(mutex);
    // Waits until the run has reached its first pause.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return paused; }));
  }
  // The run is held between two of its pieces of work: the lock is free for commands.
  const auto stats = testing::call(app, "dashboard_stats");
  const auto found = testing::call(app, "search_files", R"({"request": {"keywords": "f0001"}})");
  {
    std::lock_guard lock(mutex);
    answered = true;
  }
  changed.notify_all();
  run.join();
  EXPECT_TRUE(stats.ok) << stats.value;
  EXPECT_TRUE(found.ok) << found.value;
  // Once released, the run finishes all 10000 files.
  EXPECT_EQ(indexed_under(root).size(), 10000u);
}

TEST_F(FullIndex, StopEndsARunCleanlyAndTheNextRunCompletesIt) {
  const auto root = make_root("root");
  make_big_tree(root);
  add_root(root);
  FullIndexControl control;
  control.queued_writes = 1000;  // written while the walk goes on
  control.after_folder = [&](const FullIndexSummary& so_far) {
    // Set from within the callback once any file has been counted, so the run ends at its next
    // check.
    if (so_far.added_files > 0) control.stop = true;
  };
  const FullIndexSummary stopped = index(&control);
  EXPECT_TRUE(stopped.stopped);
  EXPECT_LT(indexed_under(root).size(), 10000u);
  // `files` was empty before, so its row count must equal exactly the additions the run reported.
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), static_cast<std::int64_t>(stopped.added_files))
      << "what was counted was committed, and nothing more";
  // A run without a control picks up what the stopped one left.
  index();
  EXPECT_EQ(indexed_under(root), oracle(root.string()));
}

// How many secondary indexes `files` has at each folder of a run, and at its end.
struct IndexCounts {
  // Starts at the full count so any lower number seen brings it down.
  int fewest_during = kFileIndexCount;
  int most_during = 0;
};

TEST_F(FullIndex, AFirstLoadBuildsTheTimeIndexesAtItsEndAndARunMendsMissingOnes) {
  const auto root = make_root("root");
  // 60 files across the folders a, b, c and c/d.
  for (const char* folder : {"a", "b", "c/d"}) {
    for (int i = 0; i < 20; ++i) write_file(root / folder / fmt::format("f{:02}.txt", i));
  }
  add_root(root);
  auto counted_run = [&] {
    IndexCounts counts;
    FullIndexControl control;
    // Counts the indexes on `files` under the lock after each folder of the run.
    control.after_folder = [&](const FullIndexSummary&) {
      auto guard = app.state->lock();
      const int present = *count_file_indexes(guard->db());
      counts.fewest_during = std::min(counts.fewest_during, present);
      counts.most_during = std::max(counts.most_during, present);
    };
    index(&control);
    return counts;
  };
  auto present = [&] { return *count_file_indexes(app.state->lock()->db()); };

  // Into an empty table: the time indexes are left out while rows go in, and built at the end.
  const IndexCounts first = counted_run();
  // At no folder of the first load were all the indexes present.
  EXPECT_LT(first.most_during, kFileIndexCount);
  EXPECT_EQ(present(), kFileIndexCount);
  EXPECT_EQ(indexed_under(root), oracle(root.string()));

  // A run cut short by a crash left them out: the next run builds them before it writes.
  ASSERT_TRUE(drop_file_indexes(app.state->lock()->db()));
  write_file(root / "a/new.txt");
  const IndexCounts mended = counted_run();
  // The fewest seen is the full count, so every index was present at every folder.
  EXPECT_EQ(mended.fewest_during, kFileIndexCount);
  EXPECT_EQ(present(), kFileIndexCount);
  EXPECT_EQ(indexed_under(root), oracle(root.string()));

  // A stopped first load builds them too.
  ASSERT_TRUE(app.state->lock()->db().execute("DELETE FROM files; DELETE FROM index_folders"));
  FullIndexControl stopping;
  stopping.after_folder = [&](const FullIndexSummary& so_far) {
    // Stops once more than one folder has been read.
    if (so_far.folders_read > 1) stopping.stop = true;
  };
  EXPECT_TRUE(index(&stopping).stopped);
  EXPECT_EQ(present(), kFileIndexCount);
}

TEST_F(FullIndex, BackgroundRunsAtStartAndAfterAFolderIsAdded) {
  const auto first = make_root("first");
  write_file(first / "Projects/a.txt");
  add_root(first);
  BackgroundIndexer indexer(*app.state, {std::chrono::minutes(30), std::chrono::milliseconds(20)});
  indexer.start();
  // The run made at start must finish within 20 seconds.
  ASSERT_TRUE(indexer.wait_for_runs(1, std::chrono::seconds(20)));
  EXPECT_EQ(indexed_under(first), oracle(first.string()));

  const auto second = make_root("second");
  write_file(second / "Projects/b.txt");
  // Adding a root through the command must bring a second run within 20 seconds.
  ASSERT_TRUE(testing::call(app, "add_scan_root", Json{{"path", second.string()}}.dump()).ok);
  ASSERT_TRUE(indexer.wait_for_runs(2, std::chrono::seconds(20)));
  EXPECT_EQ(indexed_under(second), oracle(second.string()));
  indexer.stop();
  const auto result = indexer.last_result();
  // last_result holds a result only after a run; the result itself must be a success.
  ASSERT_TRUE(result && *result) << (result ? result->error() : "no run");
}

TEST_F(FullIndex, TheStatusFollowsEachRunAndMeasuresARepeatedOneAgainstTheLast) {
  const auto root = make_root("root");
  write_file(root / "notes.txt");
  for (const char* folder : {"a", "b", "c"}) {
    for (int i = 0; i < 5; ++i) write_file(root / folder / fmt::format("f{}.txt", i));
  }
  add_root(root);

  // Statuses seen after each folder, one run at a time.
  auto observe_one_run = [&](std::vector<IndexStatus>& seen) -> IndexStatus {
    // Guards `seen`, as the callback may run on the indexer's own thread.
    std::mutex seen_mutex;
    BackgroundIndexer indexer(
        *app.state, {std::chrono::minutes(30), std::chrono::milliseconds(20)},
        [&](const IndexStatus& status) {
          std::lock_guard lock(seen_mutex);
          seen.push_back(status);
        });
    EXPECT_FALSE(indexer.status().running);
    EXPECT_FALSE(indexer.status().finished_at.has_value());
    // The run must finish between this moment and the check below.
    const std::int64_t before = now_unix();
    indexer.start();
    EXPECT_TRUE(indexer.wait_for_runs(1, std::chrono::seconds(20)));
    const IndexStatus done = indexer.status();
    indexer.stop();
    EXPECT_FALSE(done.running);
    EXPECT_FALSE(done.root.has_value());
    EXPECT_FALSE(done.progress.has_value());
    EXPECT_GE(done.finished_at.value_or(0), before);
    EXPECT_LE(done.finished_at.value_or(0), now_unix());
    return done;
  };

  std::vector<IndexStatus> first_seen;
  const IndexStatus first = observe_one_run(first_seen);
  // notes.txt plus five files in each of a, b and c: 16.
  EXPECT_EQ(first.files_seen, 16u);
  // The root and its three folders.
  EXPECT_EQ(first.folders_seen, 4u);
  // One status per folder read.
  ASSERT_EQ(first_seen.size(), 4u);
  for (std::size_t i = 0; i < first_seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(first_seen[i].running);
    EXPECT_EQ(first_seen[i].root, root.string());
    // folders_seen rises by one per callback: 1, 2, 3, 4.
    EXPECT_EQ(first_seen[i].folders_seen, i + 1);
    if (i > 0) EXPECT_GE(first_seen[i].files_seen, first_seen[i - 1].files_seen);
    // The first run has no earlier folder count to divide by.
    EXPECT_FALSE(first_seen[i].progress.has_value()) << "nothing recorded yet to measure against";
  }

  // The second run knows the root's four folders: the share walked grows to the whole.
  std::vector<IndexStatus> second_seen;
  observe_one_run(second_seen);
  ASSERT_EQ(second_seen.size(), 4u);
  for (std::size_t i = 0; i < second_seen.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(second_seen[i].progress.has_value());
    // Folders so far over the four recorded: 0.25, 0.5, 0.75, 1.0.
    EXPECT_DOUBLE_EQ(*second_seen[i].progress, static_cast<double>(i + 1) / 4.0);
  }
}

TEST_F(FullIndex, TheIndexStatusCommandAnswersIdleWithoutABackgroundIndexAndTheRunsWithOne) {
  const auto root = make_root("root");
  for (int i = 0; i < 3; ++i) write_file(root / fmt::format("Job {}/plan.pdf", i));
  add_root(root);
  // Without a background indexer every count is zero and every time null.
  auto idle = testing::call(app, "index_status");
  ASSERT_TRUE(idle.ok) << idle.value;
  EXPECT_EQ(idle.value, Json::parse(R"({"running": false, "files_seen": 0, "folders_seen": 0,
                                        "root": null, "finished_at": null, "progress": null,
                                        "watching": false, "watched_folders": 0,
                                        "scheduled_folders": 0, "pending_folders": 0,
                                        "network_folders": 0, "network_checked_at": null,
                                        "current": false, "documents_enabled": true,
                                        "reading_documents": false, "documents_read": 0,
                                        "documents_waiting": 0, "documents_unreadable": 0})"));

  start_long_lived_services(app);
  Json status;
  // Polls up to 400 times at 50 ms, about 20 seconds, until the run has finished and watching has
  // begun.
  for (int i = 0; i < 400; ++i) {
    status = testing::call(app, "index_status").value;
    if (!status["finished_at"].is_null() && status["watching"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop_long_lived_services(app);
  ASSERT_FALSE(status["finished_at"].is_null()) << status;
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["files_seen"], 3);
  // The root and its three "Job" folders.
  EXPECT_EQ(status["folders_seen"], 4);
  // Once the first run has ended the folders are watched, every one within the budget.
  EXPECT_EQ(status["watching"], true) << status;
  EXPECT_EQ(status["watched_folders"], 4);
  EXPECT_EQ(status["scheduled_folders"], 0);
}

// The nice value of each of this process's threads.
std::vector<int> thread_nice_values() {
  std::vector<int> values;
  // Each thread of the process has its own entry under /proc/self/task.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // After the command name: state is field 3, nice field 19.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    // `i` is the field number; only field 19, the nice value, is kept.
    for (int i = 3; i <= 19 && fields >> field; ++i) {
      if (i == 19) values.push_back(std::stoi(field));
    }
  }
  return values;
}

TEST_F(FullIndex, DeferredServicesWaitForTheirStartAndRunAtALowerPriority) {
  const auto root = make_root("root");
  for (int i = 0; i < 3; ++i) write_file(root / fmt::format("Job {}/plan.pdf", i));
  add_root(root);
  // On Linux a thread's id passed to getpriority gives that thread's own nice value.
  const int own_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  // Ten steps back, as far as the scale goes (a test run already niced stops at 19).
  const int standing_back = std::min(own_nice + 10, 19);

  // Prepares the services, whose threads exist but must not start work yet.
  prepare_deferred_long_lived_services(app);
  ASSERT_TRUE(app.memory_index);
  // The in-memory index's builder thread is there, standing back; nothing has run yet.
  auto nice_values = thread_nice_values();
  // At least one thread, the builder, already runs at the lowered priority.
  EXPECT_NE(std::find(nice_values.begin(), nice_values.end(), standing_back), nice_values.end());
  // Long enough for work to show if anything had started.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(app.memory_index->rows(), 0u);
  EXPECT_EQ(background_index_status(app).finished_at, std::nullopt);
  EXPECT_FALSE(background_index_status(app).running);

  start_deferred_long_lived_services(app);
  start_deferred_long_lived_services(app);  // a second start changes nothing
  IndexStatus status;
  // Polls up to 20 seconds for the first run to finish.
  for (int i = 0; i < 400 && !status.finished_at; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = background_index_status(app);
  }
  EXPECT_TRUE(status.finished_at.has_value());
  EXPECT_EQ(status.files_seen, 3u);
  // Both the builder and the indexing thread stand back; this thread does not.
  nice_values = thread_nice_values();
  // At least two threads at the lowered value: the builder and the indexing thread.
  EXPECT_GE(std::count(nice_values.begin(), nice_values.end(), standing_back), 2);
  // The test's own thread keeps the priority it had.
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), own_nice);
  stop_long_lived_services(app);
}

TEST_F(FullIndex, LongLivedServicesStartAndStopWithTheApplication) {
  const auto root = make_root("root");
  make_big_tree(root);
  add_root(root);
  start_long_lived_services(app);
  stop_long_lived_services(app);  // at once, most likely mid-run
  auto guard = app.state->lock();
  ASSERT_TRUE(guard);
  // The database must still pass its integrity check after a run stopped part way.
  auto check = guard->db().prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && *check->step());
  EXPECT_EQ(check->column_text(0), "ok");
}

TEST(FullIndexCli, PrintsOneSummaryLineAndReportsUnreadableFolders) {
  TempDir dir;
  // Canonical so the root path matches the one the program prints.
  const auto root = std::filesystem::canonical(dir.path()) / "root";
  write_file(root / "Projects/open.txt");
  write_file(root / "Projects/locked/secret.txt");
  write_file(root / "top.txt");
  ASSERT_EQ(chmod((root / "Projects/locked").c_str(), 0), 0);
  const auto data = dir / "data";
  std::filesystem::create_directories(data);

  // Permissions do not bind the super-user (as in CI): run as an ordinary account then.
  std::string prefix;
  if (geteuid() == 0) {
    // Without setpriv there is no way to run as another account, so the test is skipped.
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setpriv";
    // Runs the program as user and group 65534 with no extra groups, for whom mode 0 does deny
    // access.
    prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    // That account must be able to write the data folder.
    ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0);
    // Opened to 0755 so that account can reach the root and Projects.
    for (const auto& folder : {dir.path(), root, root / "Projects"}) {
      ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    }
  }
  const std::string corvina = prefix + testing::shell_quote(CORVINA_EXECUTABLE);
  const std::string data_option = " --data-dir " + testing::shell_quote(data.string());
  // Adds the root through the `call` command; its output is thrown away.
  ASSERT_EQ(std::system((corvina + " call" + data_option + " add_scan_root " +
                         testing::shell_quote(Json{{"path", root.string()}}.dump()) + " >/dev/null")
                            .c_str()),
            0);
  TempDir io;
  const std::string redirect = " >" + testing::shell_quote((io / "out").string()) + " 2>" +
                               testing::shell_quote((io / "err").string());
  // Standard output and error go to files, so neither is a terminal.
  const int status = std::system((corvina + " index" + data_option + redirect).c_str());
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Two files (open.txt, top.txt) and two folders (root, Projects); the locked folder gives the
  // one error.
  EXPECT_EQ(testing::read_file(io / "out"),
            "Index updated: 2 files added, 0 updated, 0 removed; 2 folders read, 0 skipped as "
            "unchanged; 1 error.\nRead inside 2 documents; 0 could not be read.\n");
  EXPECT_EQ(testing::read_file(io / "err"),
            "IO error for operation on " + (root / "Projects/locked").string() +
                ": Permission denied (os error 13)\n")
      << "errors on standard error; no progress line when it is not a terminal";

  // Names only: the one summary line, and nothing read inside (nothing waits anyway).
  const int again = std::system((corvina + " index --names-only" + data_option + redirect).c_str());
  EXPECT_EQ(WEXITSTATUS(again), 0);
  const std::string names_only = testing::read_file(io / "out");
  EXPECT_TRUE(names_only.starts_with("Index updated: 0 files added, 0 updated, 0 removed;"))
      << names_only;
  EXPECT_EQ(std::count(names_only.begin(), names_only.end(), '\n'), 1) << names_only;
}

TEST(FullIndexCli, CannotRunIsExitOneWithTheMessage) {
  TempDir dir;
  write_file(dir / "not-a-folder");
  const testing::Run run =
      testing::run_corvina({"index", "--data-dir", (dir / "not-a-folder").string()});
  EXPECT_EQ(run.status, 1);
  // Nothing on standard output; the message goes to standard error only.
  EXPECT_TRUE(run.out.empty());
  EXPECT_TRUE(run.err.starts_with("corvina index: could not start: ")) << run.err;
}

}  // namespace
}  // namespace corvina
