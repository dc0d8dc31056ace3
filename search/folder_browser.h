#pragma once
// The folder browser: the folders directly below a folder (or below every scan root), from
// the disk and from the indexed paths, each with the number of indexed files inside it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/app_state.h"
#include "core/json.h"
#include "core/result.h"
#include "query/walk_rules.h"
#include "store/database.h"

namespace corvina {

struct FolderOption {
  std::string path;
  std::string name;
  std::int64_t file_count = 0;
};

Json to_json(const FolderOption& option);

// Child folders by path text, in byte order of the path.
using FolderMap = std::map<std::string, FolderOption, std::less<>>;

// Adds the folder's sub-folders found on disk (count 0, entries already present left
// unchanged). A folder that cannot be listed adds nothing and reports nothing.
void add_disk_child_folders(std::string_view folder, FolderMap& children);

// With the lock held: the children of `parent_path` (or of every scan root when none).
Result<std::vector<FolderOption>> folder_children(Database& db,
                                                  const std::optional<std::string>& parent_path);

// The same from rows held elsewhere (the in-memory index): `for_each_row` calls the path
// visitor with each indexed (path, source root), or the folder visitor with a folder (the
// parent of a path, as the listing takes it), a source root and how many indexed files of that
// root lie directly in it. With the lock held.
using IndexRowVisitor = std::function<void(std::string_view path, std::string_view source_root)>;
using IndexFolderVisitor = std::function<void(std::string_view folder,
                                              std::string_view source_root, std::int64_t count)>;
Result<std::vector<FolderOption>> folder_children_from(
    Database& db, const std::optional<std::string>& parent_path,
    const std::function<void(const IndexRowVisitor&, const IndexFolderVisitor&)>& for_each_row);

// The command's operation: takes the lock for the whole call, disk listing included.
Result<std::vector<FolderOption>> list_folder_children(
    AppState& state, const std::optional<std::string>& parent_path);

}  // namespace corvina
