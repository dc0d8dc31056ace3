#pragma once
// The search journey of the page, as one function for the callers that are not the page
// (`corvina find`): the AI reads the words when it is set up, its reading is folded into the
// request (the user's own choices win), the added folders are walked for files that could
// answer, and `find_files` answers with how well its files fit. Every step goes through the
// dispatcher, so each answers exactly as it does for the page.
#include <cstddef>
#include <string>
#include <string_view>

#include "ai/search_interpretation.h"
#include "core/result.h"
#include "core/json.h"
#include "query/search_request.h"

namespace corvina {

struct Application;

// How the words reached the search: read by AI, left to the local rules because AI could not
// help or is not set up, or there were no words to read.
enum class InterpretationOutcome { interpreted, unavailable, not_set_up, not_needed };

struct InterpretedRequest {
  SearchRequest request;
  InterpretationOutcome outcome = InterpretationOutcome::not_needed;
};

// What the user chose beside the words; a choice of their own wins over the AI's guess.
struct OwnChoices {
  bool file_types = false;
  bool time = false;
};

// Folds an AI reading of the words into the request the way the search form does: the
// user's own file types and time choice win over the model's; the model's keywords replace
// the words.
InterpretedRequest fold_interpretation(const SearchRequest& base, OwnChoices own,
                                       const SearchInterpretation& interpretation);

// The one-line note that says which rules read the words (empty when none were given).
std::string interpretation_note(InterpretationOutcome outcome);

// What the search says about its answer, in the page's words ("Found 3 likely matches.",
// "No file has all of these words. 3 close matches.", "No file matches these words. These
// are the newest files.", "No file name has these words. Found inside 14 documents.", or that
// nothing was found). `count` is the files found by name, `inside_count` the documents found by
// their text alone.
std::string find_outcome_sentence(std::string_view match, std::size_t count,
                                  std::size_t inside_count = 0);

struct FindJourney {
  InterpretedRequest interpreted;
  Json summary;  // scan_for_search's answer
  Json found;    // find_files' answer: {files, match}
};

// The whole journey for `base`; `use_ai` false reads the words with the local rules only.
// Fails with the message of the step that failed (the walk or the search); an AI failure is
// no failure: the local rules read the words and the outcome says so.
Result<FindJourney> run_find_journey(Application& app, const SearchRequest& base, OwnChoices own,
                                     bool use_ai);

}  // namespace corvina
