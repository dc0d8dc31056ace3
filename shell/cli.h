#pragma once
// The command line: `corvina call COMMAND [ARGS_JSON]` and friends. Every subcommand reaches
// the core through the same dispatcher as the page.

namespace corvina {

// Entry of the executable; answers the process exit status. With no subcommand it opens the
// window (the corvina-window program) when a display is available, and serve mode otherwise.
int run(int argc, char** argv);

}  // namespace corvina
