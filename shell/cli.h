#pragma once
// The command line: `corvina call COMMAND [ARGS_JSON]` and friends. Every subcommand reaches
// the core through the same dispatcher as the page.
#include <string>

#include "app/application.h"
#include "core/result.h"
#include "shell/window.h"

namespace corvina {

// Entry of the executable; answers the process exit status. With no subcommand it opens the
// window through `window` when a display is available, and serve mode otherwise. The window
// back end is handed in so that the core and its tests never link the window's toolkit.
int run(int argc, char** argv, WindowRunner window);

// Opens the application as start-up does: `data_dir_option` when not empty, else the
// per-user data folder.
Result<Application> open_cli_application(const std::string& data_dir_option);

}  // namespace corvina
