#pragma once
// Tidy-ups proposed from the index alone that a person can accept as shown: the command
// `local_cleanup_suggestions`, beside `cleanup_suggestions` (which keeps its own rules).
//
// - Older versions: files of ONE folder whose names differ only by version or copy marks
//   ("rev B", "v2", "final", "(1)") and that share an extension form a family; the card keeps
//   the newest where it is and stashes the older ones. Nothing is ever renamed to a shared
//   name, and numbers that tell documents apart ("Sheet 01", dates) are never dropped.
// - Stale files and large files are grouped per job folder (the top folder under a scan root;
//   files directly in a root make a group of the root); large files move into an "Archive"
//   folder beside each file.
// - Files under folders named like standards, templates, library, reference, archive or
//   superseded are never proposed: they are kept on purpose.
// - Every card lists only files that are on disk when it is made; a move card always names its
//   folder, and no card is a rename.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "organize/cleanup_suggestion.h"
#include "store/app_state.h"
#include "store/file_records.h"

namespace corvina {

inline constexpr std::size_t kOlderVersionsListed = 8;
inline constexpr std::size_t kStaleFilesPerJob = 8;
inline constexpr std::size_t kLargeFilesPerJob = 6;
inline constexpr const char* kArchiveFolderName = "Archive";

// The command: one pass over the index under the lock, then the listed files are checked on
// disk without it. `limit` as for `cleanup_suggestions` (absent 8, clamped to 1..30).
Result<std::vector<CleanupSuggestion>> local_cleanup_suggestions(AppState& state,
                                                                 std::optional<std::int64_t> limit);

// The cards for a candidate list as of `now`, before the check on disk.
std::vector<CleanupSuggestion> local_suggestions_for(const std::vector<FileRecord>& candidates,
                                                     std::int64_t limit, std::int64_t now);

// The name a file's versions share: the lower-cased stem without version and copy marks;
// empty when nothing that names a document is left.
std::string version_family_key(std::string_view name);

// True when a folder of `folder_path` (any of its components) is named like a place kept on
// purpose: standards, templates, library, reference, archive, superseded.
bool in_kept_folder(std::string_view folder_path);

// The job folder of a file: `source_root` joined with the first component of the path below
// it, or the root itself for a file directly in it; none when the path is not below the root.
std::optional<std::string> job_folder(std::string_view path, std::string_view source_root);

}  // namespace corvina
