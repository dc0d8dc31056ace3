/*
 * Decides, for one folder, which index rows to write or remove by matching a listing of the disk
 * against the rows the index holds, keyed by text name. compare_files consumes each matched row
 * from the rows' file map, so whatever remains had no listed file. compare_folder then checks
 * sub-folders twice: by raw name against the recorded children, and by text name against folders
 * holding rows, since lossy conversion can make the two differ. FileStamp keeps just the statx
 * fields this comparison and the upsert read.
 */
#include "indexing/folder_compare.h"

#include "core/key_range.h"
#include "core/text.h"
#include "indexing/folder_listing.h"
#include "store/file_records.h"

namespace corvina {

FileStamp FileStamp::from(const struct statx& meta) {
  return FileStamp{meta.stx_mask, meta.stx_size, meta.stx_mtime, meta.stx_btime};
}

ListedFile ListedFile::from(std::string_view name, const struct statx& meta) {
  return ListedFile{std::string(name), utf8_lossy(name), FileStamp::from(meta)};
}

struct statx FileStamp::metadata() const {
  struct statx meta {};
  meta.stx_mask = mask;
  meta.stx_size = size;
  meta.stx_mtime = modified;
  meta.stx_btime = created;
  return meta;
}

std::string child_path(std::string_view folder, std::string_view name) {
  std::string path(folder);
  append_component(path, name);
  return path;
}

namespace {

// The stamp is rebuilt as a statx so the listed times go through statx_modified_at and
// statx_created_at before being compared with the row's stored values.
bool differs(const IndexedFile& row, const ListedFile& file) {
  const struct statx meta = file.metadata();
  return row.size_bytes != static_cast<std::int64_t>(file.stamp.size) ||
         row.modified_at != statx_modified_at(meta) || row.created_at != statx_created_at(meta);
}

// Files: written when new or changed; rows without a file go unless the file was kept.
void compare_files(const Listing& listing, FolderRows& rows, FolderChanges& changes) {
  for (std::size_t i = 0; i < listing.files.size(); ++i) {
    const ListedFile& file = listing.files[i];
    const auto found = rows.files.find(file.text_name);
    if (found == rows.files.end()) {
      changes.upserts.push_back({i, true});
      continue;
    }
    if (differs(found->second, file)) changes.upserts.push_back({i, false});
    // Erasing the matched row leaves only rows with no listed file for the loop below; rows is
    // taken by value, so the caller's map is untouched.
    rows.files.erase(found);
  }
  // A name in kept was present but could not be examined, so its row stays rather than being
  // deleted as missing.
  for (auto& [name, row] : rows.files) {
    if (!listing.kept.contains(name)) changes.deletes.push_back(std::move(row.path));
  }
}

}  // namespace

FolderChanges compare_folder(std::string_view path, const Listing& listing, FolderRows rows,
                             const std::vector<std::string>& recorded_children) {
  FolderChanges changes;
  compare_files(listing, rows, changes);

  std::unordered_set<std::string> listed_text;
  for (const std::string& name : listing.folders) {
    listed_text.insert(utf8_lossy(name));
    // Every listed sub-folder is queued in unread_folders, whether or not it was recorded before.
    changes.unread_folders.push_back(child_path(path, name));
  }
  const std::unordered_set<std::string> listed_raw(listing.folders.begin(),
                                                   listing.folders.end());
  // Each recorded child path is taken to start with this lower bound, so cutting its length leaves
  // the raw name that is compared with the listing.
  const std::string raw_prefix = slash_children_range(path).lower;
  for (const std::string& child : recorded_children) {
    const std::string name = child.substr(raw_prefix.size());
    if (listed_raw.contains(name)) continue;
    changes.gone_folders_raw.push_back(child);
    // The gone child's text name is added here so the text check below also removes any rows under
    // it.
    rows.folders.insert(utf8_lossy(name));
  }
  const std::string text_prefix = slash_children_range(utf8_lossy(path)).lower;
  for (const std::string& name : rows.folders) {
    if (!listed_text.contains(name)) changes.gone_folders_text.push_back(text_prefix + name);
  }
  return changes;
}

}  // namespace corvina
