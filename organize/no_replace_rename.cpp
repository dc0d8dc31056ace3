#include "organize/no_replace_rename.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace corvina {

namespace {

std::error_code from_errno(int error_number) { return {error_number, std::generic_category()}; }

// The file system refused the atomic form itself (not the request).
bool unsupported(int error_number) {
  return error_number == EINVAL || error_number == ENOSYS || error_number == ENOTSUP ||
         error_number == EOPNOTSUPP;
}

int atomic_rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
#if defined(__linux__)
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
#elif defined(__APPLE__)
  return ::renameatx_np(from_dir, from, to_dir, to, RENAME_EXCL);
#else
  (void)from_dir;
  (void)from;
  (void)to_dir;
  (void)to;
  errno = ENOTSUP;
  return -1;
#endif
}

// A hard link cannot replace anything: it fails with EEXIST when the name is taken.
std::error_code link_then_unlink(int from_dir, const char* from, int to_dir, const char* to,
                                 bool& link_unsupported) {
  link_unsupported = false;
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) {
    const int error_number = errno;
    link_unsupported = error_number == EPERM || error_number == ENOTSUP ||
                       error_number == EOPNOTSUPP || error_number == EMLINK;
    return from_errno(error_number);
  }
  if (::unlinkat(from_dir, from, 0) != 0) {
    const int error_number = errno;
    ::unlinkat(to_dir, to, 0);  // our own second name of the same file; the file stays at `from`
    return from_errno(error_number);
  }
  return {};
}

}  // namespace

std::error_code rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (atomic_rename_no_replace(from_dir, from, to_dir, to) == 0) return {};
  const int error_number = errno;
  if (!unsupported(error_number)) return from_errno(error_number);

  bool link_unsupported = false;
  auto linked = link_then_unlink(from_dir, from, to_dir, to, link_unsupported);
  if (!linked || !link_unsupported) return linked;

  // Last resort for file systems without hard links: the narrowest check-then-rename.
  struct stat info {};
  if (::fstatat(to_dir, to, &info, AT_SYMLINK_NOFOLLOW) == 0) return from_errno(EEXIST);
  if (::renameat(from_dir, from, to_dir, to) != 0) return from_errno(errno);
  return {};
}

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  return rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

std::string os_error_text(int error_number) { return std::strerror(error_number); }

std::string os_error_text(const std::error_code& error) { return os_error_text(error.value()); }

}  // namespace corvina
