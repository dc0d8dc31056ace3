#pragma once
// Starting helper programs (the file manager, the browser, the desktop's opener): an argument
// vector, never a shell; reaped in the background so that no zombie stays.
#include <chrono>
#include <string>
#include <vector>

#include "core/result.h"

namespace corvina {

// Succeeds as soon as the child has started; fails only when it could not be started, with
// the system's text (for example "No such file or directory" when the program is missing).
Status start_detached(const std::vector<std::string>& argv);

// How a helper that hands something on to the desktop ended within the wait.
struct HandOff {
  // False when the helper was still running when the wait ended: it found something to
  // hand the request to (an opener that runs the application in its own process stays until
  // that application quits), so the hand-off counts as made.
  bool finished = false;
  int exit_code = 0;  // the exit status, or 128 + the signal that ended it
  // What the helper wrote to its standard error (the first few kilobytes).
  std::string error_output;
};

// Starts the helper like `start_detached`, but with its standard error kept (in an unnamed
// file, so that an application it starts can write there for as long as it likes without
// ever blocking or breaking on a closed pipe), and waits up to `wait` for it to end. Fails
// only when it could not be started, with the system's text.
Result<HandOff> start_and_watch(const std::vector<std::string>& argv,
                                std::chrono::milliseconds wait);

// A path as it is handed to a helper program: absolute (so no helper can take it for an
// option) and normalized; as given when the working folder cannot be read.
std::string absolute_path_text(const std::string& path);

}  // namespace corvina
