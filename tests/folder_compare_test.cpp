/*
 * Tests compare_folder, which sets one folder's listing (files with statx metadata, listed
 * sub-folders, files that could not be examined) against its indexed rows and recorded sub-folder
 * paths. It returns rows to insert or rewrite, row paths to delete, gone sub-folders by text and
 * by raw path, and the listed sub-folders still to be read. A table of cases drives the main test;
 * further tests cover a folder path that is not valid UTF-8 and the key range slash_children_range
 * gives for a folder's descendants.
 */
#include "indexing/folder_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/key_range.h"

namespace corvina {
namespace {

// A file as listed: name, size and modification second; a creation second when the file
// system reports one.
struct Disk {
  std::string name;
  std::uint64_t size = 1;
  std::int64_t modified = 100;
  std::optional<std::int64_t> created;
};

// A row as the index holds it, by name inside the folder.
struct Row {
  std::string name;
  std::int64_t size = 1;
  std::optional<std::int64_t> modified = 100;
  std::optional<std::int64_t> created;
};

// Builds the statx the way the file system would report it; STATX_BTIME is set in the mask only
// when a creation second is given, so an absent one stays unknown.
ListedFile listed(const Disk& disk) {
  struct statx meta {};
  meta.stx_mask = STATX_SIZE | STATX_MTIME | (disk.created ? STATX_BTIME : 0);
  meta.stx_size = disk.size;
  meta.stx_mtime.tv_sec = disk.modified;
  // Fractional nanoseconds must be dropped: the default disk second 100 still has to equal the
  // row's 100.
  meta.stx_mtime.tv_nsec = 999'999'999;  // the index keeps whole seconds
  if (disk.created) meta.stx_btime.tv_sec = *disk.created;
  return ListedFile::from(disk.name, meta);
}

std::vector<std::string> sorted(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  return values;
}

struct Case {
  const char* what;
  std::vector<Disk> files;
  std::vector<std::string> folders;  // listed sub-folder names
  std::vector<std::string> kept;     // files that could not be examined
  std::vector<Row> rows;
  std::vector<std::string> row_folders;        // sub-folders holding rows
  std::vector<std::string> recorded_children;  // recorded sub-folder names
  // Expected: "+name" a new row, "~name" a changed row, in listing order.
  std::vector<std::string> upserts;
  std::vector<std::string> deletes;            // names
  std::vector<std::string> gone_folders_text;  // names
  std::vector<std::string> gone_folders_raw;   // names
};

TEST(CompareFolder, WritesRemovesAndForgetsExactlyWhatChanged) {
  // Fields follow Case order: what, files, folders, kept, rows, row_folders, recorded_children,
  // upserts, deletes, gone_folders_text, gone_folders_raw. For btime.pdf, disk creation 50 against
  // an unknown row creation counts as a change.
  const std::vector<Case> cases = {
      {"empty folder, empty index", {}, {}, {}, {}, {}, {}, {}, {}, {}, {}},
      {"new files are added", {{"a.pdf"}, {"b.pdf"}}, {}, {}, {}, {}, {}, {"+a.pdf", "+b.pdf"},
       {}, {}, {}},
      {"an unchanged file is left alone", {{"a.pdf"}}, {}, {}, {{"a.pdf"}}, {}, {}, {}, {}, {},
       {}},
      {"size, modification and creation changes are written",
       {{"size.pdf", 2}, {"mtime.pdf", 1, 200}, {"btime.pdf", 1, 100, 50}, {"same.pdf"}},
       {},
       {},
       {{"size.pdf"}, {"mtime.pdf"}, {"btime.pdf"}, {"same.pdf"}},
       {},
       {},
       {"~size.pdf", "~mtime.pdf", "~btime.pdf"},
       {},
       {},
       {}},
      {"a row that lost its modification time is written again", {{"a.pdf"}}, {}, {},
       {{"a.pdf", 1, std::nullopt}}, {}, {}, {"~a.pdf"}, {}, {}, {}},
      {"new and changed files keep their own kind whatever the order",
       {{"changed.pdf", 9}, {"new.pdf"}, {"changed2.pdf", 9}},
       {},
       {},
       {{"changed.pdf"}, {"changed2.pdf"}},
       {},
       {},
       {"~changed.pdf", "+new.pdf", "~changed2.pdf"},
       {},
       {},
       {}},
      {"a row without its file goes", {{"kept.pdf"}}, {}, {}, {{"kept.pdf"}, {"gone.pdf"}}, {},
       {}, {}, {"gone.pdf"}, {}, {}},
      {"a file that could not be examined keeps its row", {}, {}, {"locked.pdf"},
       {{"locked.pdf"}, {"gone.pdf"}}, {}, {}, {}, {"gone.pdf"}, {}, {}},
      {"a listed sub-folder keeps its rows and records", {}, {"Sub"}, {}, {}, {"Sub"}, {"Sub"},
       {}, {}, {}, {}},
      {"a sub-folder gone from disk loses rows and records", {}, {"Kept"}, {}, {},
       {"Kept", "Gone"}, {"Kept", "Gone"}, {}, {}, {"Gone"}, {"Gone"}},
      {"a recorded sub-folder without rows still loses its rows' range", {}, {}, {}, {}, {},
       {"Empty"}, {}, {}, {"Empty"}, {"Empty"}},
      {"rows of a never recorded sub-folder go", {}, {}, {}, {}, {"Old"}, {}, {}, {}, {"Old"},
       {}},
      {"a file and a folder of one name are told apart", {{"x"}}, {}, {}, {}, {"x"}, {}, {"+x"},
       {}, {"x"}, {}},
  };
  const std::string folder = "/r/Projects";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Listing listing;
    for (const Disk& disk : c.files) listing.files.push_back(listed(disk));
    listing.folders = c.folders;
    listing.kept.insert(c.kept.begin(), c.kept.end());
    FolderRows rows;
    for (const Row& row : c.rows) {
      // Row paths are the folder plus name; IndexedFile takes path, size, creation, then
      // modification.
      rows.files.emplace(row.name, IndexedFile{folder + "/" + row.name, row.size, row.created,
                                               row.modified});
    }
    rows.folders.insert(c.row_folders.begin(), c.row_folders.end());
    std::vector<std::string> recorded;
    for (const std::string& name : c.recorded_children) recorded.push_back(folder + "/" + name);

    const FolderChanges changes = compare_folder(folder, listing, rows, recorded);

    std::vector<std::string> upserts;
    for (const FolderChanges::Upsert& upsert : changes.upserts) {
      // upsert.file indexes listing.files, so the name is read back from the listing.
      upserts.push_back((upsert.is_new ? "+" : "~") + listing.files[upsert.file].name);
    }
    EXPECT_EQ(upserts, c.upserts);
    const auto paths = [&](const std::vector<std::string>& names) {
      std::vector<std::string> out;
      for (const std::string& name : names) out.push_back(folder + "/" + name);
      return sorted(out);
    };
    // Deletes and gone folders are compared sorted because their order is not fixed; upserts above
    // are checked in listing order.
    EXPECT_EQ(sorted(changes.deletes), paths(c.deletes));
    EXPECT_EQ(sorted(changes.gone_folders_text), paths(c.gone_folders_text));
    EXPECT_EQ(sorted(changes.gone_folders_raw), paths(c.gone_folders_raw));
    // Compared unsorted: the unread folders come out as full paths in listing order.
    EXPECT_EQ(changes.unread_folders, paths(c.folders)) << "every listed sub-folder is recorded";
  }
}

// Rows hold paths as text, records and listings as raw bytes: a folder whose own path is not
// text still matches its rows by their text names.
TEST(CompareFolder, RowsAreMatchedByTextNamesUnderARawFolderPath) {
  // The last byte is not valid UTF-8; text_folder is the same path with that byte replaced by the
  // replacement character.
  const std::string raw_folder = std::string("/r/caf\xe9");
  const std::string text_folder = "/r/caf\xef\xbf\xbd";
  Listing listing;
  listing.files.push_back(listed({"plan.pdf"}));
  listing.folders = {"Sub"};
  FolderRows rows;
  // The row's size, modification second and unknown creation match the listed file, so no upsert
  // or delete may result.
  rows.files.emplace("plan.pdf", IndexedFile{text_folder + "/plan.pdf", 1, std::nullopt, 100});
  rows.folders = {"Sub", "Gone"};
  const FolderChanges changes =
      compare_folder(raw_folder, listing, rows, {raw_folder + "/Sub", raw_folder + "/Old"});
  EXPECT_TRUE(changes.upserts.empty());
  EXPECT_TRUE(changes.deletes.empty());
  EXPECT_EQ(changes.unread_folders, std::vector<std::string>{raw_folder + "/Sub"});
  // Recorded "Old" is not listed, so it is gone by its raw path.
  EXPECT_EQ(changes.gone_folders_raw, std::vector<std::string>{raw_folder + "/Old"});
  // The text list takes both the row folder "Gone" and the recorded "Old", each under the text
  // form of the folder path.
  EXPECT_EQ(sorted(changes.gone_folders_text),
            (std::vector<std::string>{text_folder + "/Gone", text_folder + "/Old"}));
}

// The walk reads and removes a folder's rows by this range.
TEST(SlashChildrenRange, HoldsExactlyAFoldersDescendants) {
  // A path is a descendant when lower <= path < upper, as the loop below checks.
  const KeyRange range = slash_children_range("/r/a");
  const std::string& lower = range.lower;
  const std::string& upper = range.upper;
  EXPECT_EQ(slash_children_range("/r/a/").lower, lower) << "a trailing separator is not doubled";
  struct Path {
    const char* path;
    bool inside;
  };
  // Space, '-' and '.' sort just below '/', and '0' just above it, so a range drawn from the bare
  // prefix "/r/a" would catch these siblings; the folder itself must also fall outside.
  for (const Path& p : std::vector<Path>{{"/r/a/x", true},
                                          {"/r/a/b/c", true},
                                          {"/r/a", false},
                                          {"/r/a b/x", false},
                                          {"/r/a-b/x", false},
                                          {"/r/a.b/x", false},
                                          {"/r/ab/x", false},
                                          {"/r/a0", false}}) {
    SCOPED_TRACE(p.path);
    const std::string path = p.path;
    EXPECT_EQ(path >= lower && path < upper, p.inside);
  }
}

}  // namespace
}  // namespace corvina
