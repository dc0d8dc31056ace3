#pragma once
// A plain-language description of a wanted file, interpreted by a language model into
// filename keywords, likely extensions and a named time window. The answer is handed back
// as received (extensions cleaned); folding it into a search is the caller's business.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/ai_client.h"
#include "core/failure.h"
#include "core/json.h"
#include "core/result.h"

namespace corvina {

struct SearchInterpretation {
  std::optional<std::string> keywords;
  std::vector<std::string> extensions;
  std::optional<std::string> rough_time;
};

// `keywords`, `extensions`, `rough_time` in that order; absent values as null.
Json to_json(const SearchInterpretation& interpretation);
// `extensions` is required; `keywords` and `rough_time` may be missing or null; other
// members are ignored; a repeated member is refused.
Result<SearchInterpretation> search_interpretation_from_json(const Json& value);

inline constexpr const char* kSearchInterpretPath = "/ai/search/interpret";
inline constexpr const char* kSearchInterpretationSchemaName = "search_interpretation";
extern const char* const kSearchInterpretationSystemPrompt;

// "Description: " + the trimmed description + two line breaks + the file-type hints. A
// description that already starts with its label ("Description: …", or the "Keywords: …" line
// of compose_search_description) is not labelled again.
std::string search_interpretation_user_prompt(std::string_view trimmed_description);
// The strict schema sent on the OpenAI route.
nlohmann::json search_interpretation_schema();

// Each extension trimmed, stripped of leading dots and lower-cased; empty ones dropped;
// order and repeats kept.
std::vector<std::string> clean_interpreted_extensions(const std::vector<std::string>& extensions);

// Interprets a description through whichever AI route is configured (`saved` reads the
// user's saved route; see choose_ai_route). A blank description answers the empty
// interpretation at once: no configuration is read and nothing is sent. Holds no lock and
// touches no stored data.
Coded<SearchInterpretation> ai_interpret_search(std::string_view description,
                                                const SavedAiRouteLoader& saved = {});

// The text a search form hands to `ai_interpret_search`: the line "Keywords: " + trimmed
// keywords and the line "Description: " + trimmed description, each only when not blank,
// joined by one newline; empty when both are blank (no interpretation is needed then).
std::string compose_search_description(std::string_view keywords, std::string_view description);

}  // namespace corvina
