#pragma once
// Starting helper programs (the file manager, the browser) without waiting for them: an
// argument vector, never a shell; standard streams on /dev/null; reaped in the background so
// that no zombie stays.
#include <string>
#include <vector>

#include "core/result.h"

namespace corvina {

// Succeeds as soon as the child has started; fails only when it could not be started, with
// the system's text (for example "No such file or directory" when the program is missing).
Status start_detached(const std::vector<std::string>& argv);

// A path as it is handed to a helper program: absolute (so no helper can take it for an
// option) and normalized; as given when the working folder cannot be read.
std::string absolute_path_text(const std::string& path);

}  // namespace corvina
