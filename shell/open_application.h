#pragma once
// Opening the application from a front door's --data-dir option. Kept apart from the command
// line so that the window program, which opens the application the same way, does not bring
// in the command line's other front doors (serve mode and its HTTP library among them).
#include <string>

#include "app/application.h"
#include "core/result.h"

namespace corvina {

// Opens the application as start-up does: `data_dir_option` when not empty, else the
// per-user data folder.
Result<Application> open_cli_application(const std::string& data_dir_option);

}  // namespace corvina
