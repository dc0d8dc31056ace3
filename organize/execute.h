#pragma once
// Carrying out one accepted clean-up suggestion: move, rename or stash each listed file,
// record every move in the history and keep the index on the files' new paths.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/app_state.h"
#include "core/result.h"
#include "organize/cleanup_suggestion.h"
#include "organize/organization_history.h"
#include "store/file_records.h"

namespace corvina {

inline constexpr const char* kStashFolderName = "Corvina Stash";
// How often a move looks for a new free name when other programs keep taking the one it chose.
inline constexpr int kMaxClaimAttempts = 16;

// Executes the suggestion under the database lock, held for the whole run. `data_dir` is the
// application data folder (empty when it could not be resolved); the stash lives inside it.
// Every listed path must be absolute and name a file or a link, or nothing is done. Each
// file's history row is committed before the file is touched (see move_journal.h).
Result<OrganizationAction> execute_cleanup_suggestion(AppState& state,
                                                      const std::filesystem::path& data_dir,
                                                      const CleanupSuggestion& suggestion,
                                                      const std::optional<std::string>& remark);

// The path a file should go to for the canonical `action`, before any numbering. Creates
// nothing: the move creates the missing folders once the file's record is committed.
Result<std::filesystem::path> wanted_destination(const std::filesystem::path& data_dir,
                                                 std::string_view action,
                                                 const CleanupSuggestion& suggestion,
                                                 const FileRecord& file,
                                                 const std::string& file_name);

// Replaces each of " * / : < > ? \ | with "-", then trims white space at both ends.
std::string clean_file_name(std::string_view text);

}  // namespace corvina
