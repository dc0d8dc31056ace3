#pragma once
// The walker's primitives, shared by the targeted scan and the complete index so that both
// see a folder the same way: entries by their own type (links never followed), the folder
// handle, and the walker's error line.
#include <dirent.h>

#include <string>
#include <string_view>

namespace corvina {

// "." and "..".
bool is_dot_entry(const char* name);

// The entry's own type (links not followed): from the listing when it tells, else read.
// Answers DT_UNKNOWN with errno set when the type cannot be read; any type other than a
// folder, a regular file or a link answers DT_FIFO (never handed over).
unsigned char entry_type(int dir_fd, const dirent& entry);

// A folder handle closed when it goes out of scope. Takes ownership of `fd`.
struct OpenFolder {
  DIR* dir = nullptr;
  explicit OpenFolder(int fd);
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder();
};

// Appends "/name" to a folder path (no doubled separator after "/").
void append_component(std::string& path, std::string_view name);

// The line a walk reports for a failed operation on `path` (raw bytes):
// "IO error for operation on PATH: TEXT (os error N)".
std::string walker_error_line(std::string_view path, int error_number);

}  // namespace corvina
