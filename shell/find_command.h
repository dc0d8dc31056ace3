#pragma once
// `corvina find`: the search journey of the page for people who live in a terminal. It goes
// through the same dispatcher as the page: scan_for_search, then search_files.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "search/search_request.h"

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
};

// The page's results per search, used unless --limit is given.
inline constexpr std::int64_t kFindDefaultLimit = 120;

// The request the words and options stand for, as the page builds it from its form: the
// words are the description. Fails with a message for a malformed date.
Result<SearchRequest> build_find_request(const FindOptions& options);

// Runs the search and prints it; answers the exit status.
int run_find(const FindOptions& options, const std::string& data_dir_option);

// Adds the `find` subcommand; it runs as soon as it is parsed and ends the process with its
// exit status.
void add_find_subcommand(CLI::App& app, std::string& data_dir_option);

}  // namespace corvina
