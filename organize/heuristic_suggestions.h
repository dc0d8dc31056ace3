#pragma once
// Tidy-up proposals made from the index alone: revision groups (names that look like versions
// or copies of one document), stale files and large files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/app_state.h"
#include "core/result.h"
#include "organize/cleanup_suggestion.h"
#include "store/file_records.h"

namespace corvina {

inline constexpr std::int64_t kDefaultSuggestionLimit = 8;
inline constexpr std::int64_t kMaxSuggestionLimit = 30;
inline constexpr std::int64_t kLargeFileBytes = 104'857'600;  // 100 MiB
inline constexpr std::size_t kLargeFilesListed = 6;
inline constexpr std::int64_t kStaleAgeSeconds = 15'552'000;  // 180 days
inline constexpr std::size_t kStaleFilesListed = 8;
inline constexpr std::size_t kGroupKeyWords = 5;
inline constexpr std::size_t kShortestGroupKey = 4;  // bytes
inline constexpr std::size_t kSmallestRevisionGroup = 2;
inline constexpr std::size_t kFilesPerRevisionGroup = 6;

// The texts the local rules share with these proposals.
inline constexpr const char* kStashWarning =
    "Corvina will move these files to a recoverable stash folder, not permanently delete them.";
inline constexpr const char* kStaleFilesReason =
    "These files have not been modified in about 6 months or more. They may be candidates for "
    "archive review.";
inline constexpr const char* kLargeFilesReason =
    "Large files can be useful to archive or move intentionally once you confirm they are no "
    "longer active.";

// Absent: 8; otherwise clamped to 1..30.
std::int64_t effective_suggestion_limit(std::optional<std::int64_t> limit);

// The command: reads every indexed file under the lock and answers the proposals.
Result<std::vector<CleanupSuggestion>> cleanup_suggestions(AppState& state,
                                                           std::optional<std::int64_t> limit);

// The proposals for a candidate list (most recently changed first), as of `now`.
std::vector<CleanupSuggestion> suggestions_for_candidates(const std::vector<FileRecord>& candidates,
                                                          std::int64_t limit, std::int64_t now);

// Up to five lower-cased words of the file stem, version and copy markers and bare numbers
// dropped, joined by single spaces.
std::string revision_group_key(std::string_view name);

// One suggestion per group of two or more files sharing a key of at least four bytes, largest
// groups first, at most `limit`.
std::vector<CleanupSuggestion> revision_group_suggestions(const std::vector<FileRecord>& candidates,
                                                          std::int64_t limit);
// At most one suggestion each.
std::vector<CleanupSuggestion> stale_file_suggestions(const std::vector<FileRecord>& candidates,
                                                      std::int64_t now);
std::vector<CleanupSuggestion> large_file_suggestions(const std::vector<FileRecord>& candidates);

// The folder that directly contains every listed file (compared as text), or none.
std::optional<std::string> common_parent_folder(const std::vector<FileRecord>& files);

// Words split at white space, each with its first character upper-cased, joined by spaces.
std::string title_case_words(std::string_view text);

}  // namespace corvina
