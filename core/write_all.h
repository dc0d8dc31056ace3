#pragma once
// Writing a whole text to an open file descriptor, for the few private files Corvina writes
// itself (settings, the browser's page in serve mode).
#include <string_view>

namespace corvina {

// Writes all of `text` to `fd`, retrying short and interrupted writes; false (errno set) on
// failure.
bool write_all(int fd, std::string_view text);

}  // namespace corvina
