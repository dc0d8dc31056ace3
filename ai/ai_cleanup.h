#pragma once
// Clean-up proposals made by a language model: the most recently changed indexed files are
// described to it, and its answer is validated and mapped onto clean-up suggestions. Only
// indices of described files are honoured; nothing is stored.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/ai_client.h"
#include "store/app_state.h"
#include "core/failure.h"
#include "core/json.h"
#include "core/result.h"
#include "organize/cleanup_suggestion.h"
#include "store/file_records.h"

namespace corvina {

inline constexpr std::int64_t kDefaultAiSuggestionLimit = 8;
inline constexpr std::int64_t kMaxAiSuggestionLimit = 12;
inline constexpr std::size_t kMaxDescribedFiles = 80;
inline constexpr std::int64_t kMaxFilesPerAiSuggestion = 8;
inline constexpr const char* kCleanupSuggestionsPath = "/ai/organization/suggestions";
inline constexpr const char* kCleanupSuggestionsSchemaName = "cleanup_suggestions";
extern const char* const kCleanupSystemPrompt;

// One described file, as the model sees it.
struct BackendCandidateFile {
  std::int64_t index = 0;
  std::string name;
  std::string extension;
  std::int64_t size_bytes = 0;
  std::optional<std::int64_t> modified_at;
  std::string folder;
};

// `index`, `name`, `extension`, `size_bytes`, `modified_at`, `folder` in that order.
Json to_json(const BackendCandidateFile& file);
// The description of `record` at position `index`; `folder` is the parent of its path (empty
// when the path has none).
BackendCandidateFile describe_candidate(const FileRecord& record, std::int64_t index);

// One suggestion as the model proposes it: the texts every suggestion carries, and indices
// into the described candidates instead of files.
struct AiSuggestion {
  SuggestionTexts texts;
  std::vector<std::uint64_t> file_indices;
};

struct AiSuggestionSet {
  std::vector<AiSuggestion> suggestions;
};

// Missing required members, wrong types and negative indices are refused; other members are
// ignored.
Result<AiSuggestion> ai_suggestion_from_json(const Json& value);
Result<AiSuggestionSet> ai_suggestion_set_from_json(const Json& value);

// 8 when not given, else clamped to 1..12.
std::int64_t effective_ai_suggestion_limit(std::optional<std::int64_t> limit);

// The schema sent on the OpenAI route, `maxItems` the effective limit.
nlohmann::json cleanup_suggestions_schema(std::int64_t limit);
// The user prompt: the instruction with the limit, then "Files:" and the file list written
// pretty (two spaces) with members in alphabetical order.
std::string cleanup_user_prompt(std::int64_t limit, const std::vector<BackendCandidateFile>& files);

// The suggestion numbered `number` in the model's answer, with its files taken from the
// described candidates (indices beyond them are skipped, repeats kept); none when no file is
// left. Its id is "ai-<number>", its kind "AI: <kind>", its action normalised.
std::optional<CleanupSuggestion> ai_suggestion_to_cleanup(std::size_t number,
                                                          const AiSuggestion& suggestion,
                                                          const std::vector<FileRecord>& described);

// Maps a whole answer in order, stopping once `limit` suggestions are made.
std::vector<CleanupSuggestion> map_ai_suggestions(const AiSuggestionSet& answer,
                                                  const std::vector<FileRecord>& described,
                                                  std::int64_t limit);

// Reads the newest 80 indexed files under the database lock, releases the lock, then asks
// the configured AI route and maps its answer. An empty index answers no suggestions
// without a request; when AI is not set up at all the command fails at once (code
// kAiNotSetUpCode), before the index is read, so the page can offer the local rules instead.
// With `paths` (the files a person has just found), those of them that are indexed are
// described instead, in their order, without repeats and at most 80.
// `saved` reads the user's saved route (see choose_ai_route).
Coded<std::vector<CleanupSuggestion>> ai_cleanup_suggestions(
    AppState& state, std::optional<std::int64_t> limit,
    const std::optional<std::vector<std::string>>& paths = std::nullopt,
    const SavedAiRouteLoader& saved = {});

}  // namespace corvina
