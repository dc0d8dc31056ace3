#pragma once
// The folders an organizing action makes for its moves (a move target such as "Archive", a
// stash subfolder) are recorded with the action, so that its revert can take away those it
// leaves empty. A folder that was there before the action and one that holds anything are
// never removed; nor is anything that is no longer that same folder (by device and inode: a
// link put in its place, another folder moved there), though a folder removed and made again
// may get the old inode number back, and then goes too if it is empty.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "store/database.h"

namespace corvina {

// The folders from `folder` upwards that do not exist yet, deepest first: those a move into
// `folder` is about to create.
std::vector<std::filesystem::path> missing_folders(const std::filesystem::path& folder);

// Records those of `made` that are folders now, with their identity, as created by the action.
// A folder another program made in the meantime may be recorded too; it is only ever removed
// when empty, so nothing of anyone's is lost. A failure to record loses only that tidy-up.
void record_created_folders(Database& db, std::int64_t action_id,
                            const std::vector<std::filesystem::path>& made);

// After the action's files are back: removes each recorded folder that is still the same folder
// (device and inode) and empty, deepest first. Folders that cannot be removed stay, silently.
void remove_emptied_folders(Database& db, std::int64_t action_id);

}  // namespace corvina
