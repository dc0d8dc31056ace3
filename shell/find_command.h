#pragma once
// `corvina find`: the search journey of the page for people who live in a terminal, through
// the one journey function: the AI's reading, the walk, then find_files, whose answer it
// prints in the page's order and says how well it fits.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/find_journey.h"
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

// What the user chose beside the words, which the AI's reading never replaces.
OwnChoices own_choices(const FindOptions& options);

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
