#pragma once
// `reveal_file`: shows a file in the desktop's file manager. One place for the difference
// between systems: on macOS `open -R PATH`; on Linux the freedesktop file-manager interface on
// the session bus, or, where no bus or file manager answers it, the file's folder opened the
// way `open_file` opens things (`gio open`, else `xdg-open`).
#include <string>

#include "core/result.h"

namespace corvina {

// Succeeds once the file manager answered the call or the folder was handed on; whether the
// path exists is not checked. Fails when the helper that opens the folder ended with a failure
// (its reason in plain words, see `hand_off_failure`), or with the system's text when none
// could be started.
Status reveal_file(const std::string& path);

// "file://" followed by the absolute path with every byte outside the unreserved set and "/"
// percent-encoded.
std::string file_uri(const std::string& absolute_path);

}  // namespace corvina
