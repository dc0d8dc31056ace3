#include "indexing/folder_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.h"
#include "indexing/index_writer.h"

namespace corvina {

bool is_dot_entry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

unsigned char entry_type(int dir_fd, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type;
  struct stat meta {};
  if (fstatat(dir_fd, entry.d_name, &meta, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(meta.st_mode)) return DT_DIR;
  if (S_ISREG(meta.st_mode)) return DT_REG;
  if (S_ISLNK(meta.st_mode)) return DT_LNK;
  return DT_FIFO;
}

OpenFolder::OpenFolder(int fd) : dir(fd >= 0 ? fdopendir(fd) : nullptr) {
  if (fd >= 0 && dir == nullptr) close(fd);
}

OpenFolder::~OpenFolder() {
  if (dir != nullptr) closedir(dir);
}

void append_component(std::string& path, std::string_view name) {
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
}

std::string walker_error_line(std::string_view path, int error_number) {
  return fmt::format("IO error for operation on {}: {}", utf8_lossy(path),
                     walker_error_text(error_number));
}

}  // namespace corvina
