#pragma once
// `open_file`: opens a file with the desktop's default application for its type. One place
// for the difference between systems: on macOS `open PATH`; on Linux the desktop portal's
// OpenURI interface on the session bus where it answers, else `gio open`, else `xdg-open`.
#include <chrono>
#include <string>

#include "app/child_process.h"
#include "core/failure.h"

namespace corvina {

// The code beside "This file is no longer there: PATH", so the page can offer to search again.
inline constexpr const char* kFileGoneCode = "file_gone";

// How long a helper (`gio open`, `xdg-open`) is given to say that it could not hand the file
// on. One that is still running then has handed it to an application.
inline constexpr std::chrono::milliseconds kHandOffWait{4000};

// Fails with "This file is no longer there: PATH" (code `file_gone`) when nothing is at the
// path (a dangling link included). Otherwise succeeds once the portal accepted the request or
// a helper handed the file on; a helper that ended with a failure fails with its reason in
// plain words (`hand_off_failure`); when no helper could be started at all, with the system's
// text.
Coded<void> open_file(const std::string& path);

// Hands the absolute `path` (a file or a folder) to the desktop's opener without the portal:
// `gio open`, or `xdg-open` where gio is missing, judged by how it ended.
Status open_with_desktop(const std::string& absolute);

// The failure of a helper that ended with a non-zero code, in plain words: "No application is
// set to open .xlsx files. …" when it says there is none for the type, else "The desktop could
// not open "NAME": REASON." with the helper's own last line of complaint, or its exit code when
// it gave none.
std::string hand_off_failure(const std::string& path, const HandOff& ended);

}  // namespace corvina
