/*
 * Loops over ::write until every byte is out, retrying EINTR and moving past each partial write.
 */
#include "core/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace corvina {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

}  // namespace corvina
