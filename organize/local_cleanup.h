#pragma once
// Tidy-ups proposed from the index alone that a person can accept as shown: the command
// `local_cleanup_suggestions`, beside `cleanup_suggestions` (which keeps its own rules). The one
// engine for the local rules; revision labels and their order come from query/revisions.h.
//
// - Older versions: files of ONE folder whose names differ only by revision, state or copy
//   marks ("rev B", "v2", "P01", "final", "(1)") and that share an extension form a family.
//   The file kept is the newest by revision label first and by modification time second (a
//   copy is never the newer revision); the card says why, and moves the others into a
//   "Superseded" folder beside them, inside the job where colleagues still find them. When
//   neither rule tells which file is the newest there is no card.
// - Older files: only inside a job folder (below the added folder, the outermost folder whose
//   name holds a job number or that directly holds discipline folders such as Drawings or
//   Calcs), never deliverables (FINAL, issued, "for construction", IFC, transmittals); they go
//   to the stash.
// - Large files: only when unchanged for 90 days; each goes into an "Archive" folder beside it.
// - Files under folders named like standards, templates, library, reference, archive or
//   superseded are never proposed: they are kept on purpose.
// - Every card lists only files that are on disk when it is made; a move card always names its
//   folder, and no card is a rename.
#include <cstdint>
#include <optional>
#include <set>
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
inline constexpr std::int64_t kLargeFileQuietSeconds = 90 * 86'400;
inline constexpr const char* kArchiveFolderName = "Archive";
inline constexpr const char* kSupersededFolderName = "Superseded";

// The command: one pass over the index under the lock, then the listed files are checked on
// disk without it. `limit` as for `cleanup_suggestions` (absent 8, clamped to 1..30).
Result<std::vector<CleanupSuggestion>> local_cleanup_suggestions(AppState& state,
                                                                 std::optional<std::int64_t> limit);

// True when a folder of `folder_path` (any of its components) is named like a place kept on
// purpose: standards, templates, library, reference, archive, superseded.
bool in_kept_folder(std::string_view folder_path);

// A folder name that holds a job number: "Job 101 Bridge", "2022-117 Drainage",
// "P1432_HarbourWharfRepairs", "Project 7"; a year alone ("2024") is none.
bool names_job(std::string_view folder_name);
// "Drawings", "03_Calcs", "Reports", "Correspondence" …
bool is_discipline_folder(std::string_view folder_name);
// A name that says it was handed over: FINAL, issued, "for construction", IFC, transmittal.
bool names_deliverable(std::string_view name);

// The job folder of a file: the outermost folder strictly below `source_root` on its path that
// names a job or is one of `discipline_parents` (folders seen directly holding a discipline
// folder); none when there is no such folder, so the added folder itself is never a job.
std::optional<std::string> job_folder(std::string_view path, std::string_view source_root,
                                      const std::set<std::string>& discipline_parents);

}  // namespace corvina
