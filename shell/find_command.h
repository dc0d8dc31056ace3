#pragma once
// `corvina find`: the search journey of the page for people who live in a terminal. It goes
// through the same dispatcher as the page: scan_for_search, then search_files.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/search_interpretation.h"
#include "core/result.h"
#include "query/search_request.h"

namespace CLI {
class App;
}

namespace corvina {

struct FindOptions {
  std::vector<std::string> words;
  std::vector<std::string> in_folders;
  std::vector<std::string> types;
  std::string when;
  std::string from;  // YYYY-MM-DD, local time
  std::string to;    // YYYY-MM-DD, local time, the whole day included
  std::string folder;
  std::optional<std::int64_t> limit;
  bool json = false;
  bool no_ai = false;  // local search rules only; no AI request
};

// The page's results per search, used unless --limit is given.
inline constexpr std::int64_t kFindDefaultLimit = 120;

// The request the words and options stand for, as the page builds it from its form: the
// words are the description. Fails with a message for a malformed date.
Result<SearchRequest> build_find_request(const FindOptions& options);

// How the words reached the search: read by AI, left to the local rules because AI could not
// help or is not set up, or there were no words to read.
enum class InterpretationOutcome { interpreted, unavailable, not_set_up, not_needed };

struct InterpretedRequest {
  SearchRequest request;
  InterpretationOutcome outcome = InterpretationOutcome::not_needed;
};

// Folds an AI reading of the words into the request the way the search form does: the
// user's own file types and time choice win over the model's; the model's keywords replace
// the words.
InterpretedRequest fold_interpretation(const SearchRequest& base, const FindOptions& options,
                                       const SearchInterpretation& interpretation);

// The one-line note that says which rules read the words (empty when none were given).
std::string interpretation_note(InterpretationOutcome outcome);

// Runs the search and prints it; answers the exit status.
int run_find(const FindOptions& options, const std::string& data_dir_option);

// Adds the `find` subcommand and answers it; once it is parsed, run it with `run_find` and
// these options.
struct FindSubcommand {
  CLI::App* command = nullptr;
  std::shared_ptr<FindOptions> options;
};
FindSubcommand add_find_subcommand(CLI::App& app, std::string& data_dir_option);

}  // namespace corvina
