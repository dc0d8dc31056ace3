#pragma once
// `open_file`: opens a file with the desktop's default application for its type. One place
// for the difference between systems: on macOS `open PATH`; on Linux the desktop portal's
// OpenURI interface on the session bus where it answers, else `gio open`, else `xdg-open`.
#include <string>

#include "core/failure.h"

namespace corvina {

// The code beside "This file is no longer there: PATH", so the page can offer to search again.
inline constexpr const char* kFileGoneCode = "file_gone";

// Fails with "This file is no longer there: PATH" (code `file_gone`) when nothing is at the
// path (a dangling link included); otherwise succeeds as soon as the portal accepted the
// request or a helper started, and fails only when nothing could be started, with the
// system's text.
Coded<void> open_file(const std::string& path);

}  // namespace corvina
