#pragma once
// `corvina index`: brings the complete index up to date over every added folder, says what
// changed in one line, then reads the text inside the documents that are new or changed (unless
// --names-only or reading is off in Settings) and says how many were read in a second line.
#include <string>

namespace CLI {
class App;
}

namespace corvina {

// Adds the `index` subcommand; answers it (null-free) so the caller can test `parsed()`.
CLI::App* add_index_subcommand(CLI::App& app, std::string& data_dir_option, bool& names_only);

// Runs the complete index and prints its summary line; on a terminal, a progress line on
// standard error while it runs. Answers 0, or 1 with the message when it could not run.
int run_index(const std::string& data_dir_option, bool names_only);

}  // namespace corvina
