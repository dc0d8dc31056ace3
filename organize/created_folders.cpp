/*
 * Tracks the folders an action creates so that its revert can remove them. Before a move,
 * missing_folders lists the folders that do not exist yet. After the move, record_created_folders
 * stores each one that is now a folder, with its device and inode. On revert,
 * remove_emptied_folders deletes those that still match that identity and are empty.
 */
#include "organize/created_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/text.h"
#include "store/organization_rows.h"

namespace corvina {

std::vector<std::filesystem::path> missing_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  std::filesystem::path at = folder;
  while (!at.empty() && !holds_nul(at.native())) {
    struct stat info {};
    // The walk ends at the first component that exists, or at one that lstat rejects for a reason
    // other than ENOENT, such as a permission error.
    if (::lstat(at.c_str(), &info) == 0 || errno != ENOENT) break;
    missing.push_back(at);
    auto parent = parent_of(at);
    if (!parent || *parent == at) break;
    at = *parent;
  }
  return missing;
}

void record_created_folders(Database& db, std::int64_t action_id,
                            const std::vector<std::filesystem::path>& made) {
  for (const auto& folder : made) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    (void)insert_created_folder(db, action_id, path_text(folder),
                                static_cast<std::int64_t>(info.st_dev),
                                static_cast<std::int64_t>(info.st_ino));
  }
}

void remove_emptied_folders(Database& db, std::int64_t action_id) {
  std::vector<std::string> removable;
  (void)for_each_created_folder(db, action_id, [&](const Statement& row) -> Status {
    const std::string path = row.column_text(0);
    struct stat info {};
    // lstat: a link put in the folder's place is not a folder, and is left alone.
    if (!holds_nul(path) && ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        static_cast<std::int64_t>(info.st_dev) == row.column_int(1) &&
        static_cast<std::int64_t>(info.st_ino) == row.column_int(2)) {
      removable.push_back(path);
    }
    return {};
  });
  // rmdir removes only an empty folder: anything put inside it since keeps it.
  for (const auto& path : removable) (void)::rmdir(path.c_str());
}

}  // namespace corvina
