#pragma once
// Opening the window from `corvina`: the window lives in its own program, corvina-window, so
// that `corvina call`, `corvina find` and serve mode never load GTK and WebKit (they would
// add a hundred libraries and tens of megabytes to every command-line call).
#include <filesystem>
#include <optional>

#include "shell/window.h"

namespace corvina {

// Where corvina-window is, beside this program (the build tree) or in
// ../lib/corvina/ (an installed tree); none when neither exists.
std::optional<std::filesystem::path> window_program();

// Replaces this process with corvina-window and the options; answers the exit status only
// when that could not be done, after one line on standard error.
int launch_window(const WindowOptions& options);

}  // namespace corvina
