#pragma once
// Where a clean-up may move a file: only a file inside one of the user's added folders, and
// only to a place inside that same folder or into the stash. The suggestion may come from an
// AI answer, so its paths are outside input: they are checked by their text here, before
// anything is recorded, and the move itself then refuses links at every component.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/root_paths.h"

namespace corvina {

struct MoveBounds {
  std::vector<std::string> roots;  // the added folders, as stored (canonical)
  std::filesystem::path stash;     // the stash folder of the data folder
};

inline std::string holding_root(const MoveBounds& bounds, std::string_view path) {
  return holding_root(bounds.roots, path);
}

// Refuses a move from `source` to `destination` unless the source lies in an added folder and
// the destination lies in that same folder or in the stash. Messages name the refused path.
Status check_move_contained(const MoveBounds& bounds, const std::filesystem::path& source,
                            const std::filesystem::path& destination);

// The first check alone: the source lies in an added folder.
Status check_source_contained(const MoveBounds& bounds, const std::filesystem::path& source);

}  // namespace corvina
