#pragma once
// The command line: `corvina call COMMAND [ARGS_JSON]` and friends. Every subcommand reaches
// the core through the same dispatcher as the page.
#include <string>

#include "app/application.h"
#include "core/result.h"

namespace corvina {

// Entry of the executable; answers the process exit status. With no subcommand it opens the
// window (the corvina-window program) when a display is available, and serve mode otherwise.
int run(int argc, char** argv);

// Opens the application as start-up does: `data_dir_option` when not empty, else the
// per-user data folder.
Result<Application> open_cli_application(const std::string& data_dir_option);

}  // namespace corvina
