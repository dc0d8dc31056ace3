#pragma once
// `reveal_file`: shows a file in the desktop's file manager. One place for the difference
// between systems: on macOS `open -R PATH`; on Linux the freedesktop file-manager interface on
// the session bus, or, where no bus or file manager offers it, the file's folder opened with
// `xdg-open`.
#include <string>

#include "core/result.h"

namespace corvina {

// Succeeds as soon as the file manager was asked or the helper started; whether the path
// exists is not checked. Fails only when nothing could be started, with the system's text.
Status reveal_file(const std::string& path);

// "file://" followed by the absolute path with every byte outside the unreserved set and "/"
// percent-encoded.
std::string file_uri(const std::string& absolute_path);

}  // namespace corvina
