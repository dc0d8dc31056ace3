#include "organize/resolved_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.h"
#include "organize/no_replace_rename.h"

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace corvina {

namespace {

#if defined(__linux__)
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Opens one component `name` inside `parent` as a folder, never through a link. Answers the
// descriptor or the errno (ELOOP for a link).
int open_component(int parent, const char* name) {
#if defined(__linux__) && defined(SYS_openat2)
  static bool openat2_missing = false;
  if (!openat2_missing) {
    open_how how{};
    how.flags = kFolderFlags;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, parent, name, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS) return -1;
    openat2_missing = true;
  }
#endif
  const int fd = ::openat(parent, name, kFolderFlags | O_NOFOLLOW);
  if (fd < 0 && errno == ENOTDIR) {
    // O_NOFOLLOW on a link with O_DIRECTORY answers ENOTDIR on some systems: tell a link apart.
    struct stat info {};
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
      errno = ELOOP;
    } else {
      errno = ENOTDIR;
    }
  }
  return fd;
}

}  // namespace

ResolvedFolder::ResolvedFolder(ResolvedFolder&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

ResolvedFolder& ResolvedFolder::operator=(ResolvedFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

ResolvedFolder::~ResolvedFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ResolveFailure::message() const {
  if (!link.empty()) {
    return "a folder on the way is a symbolic link: " + shown_value(path_text(link));
  }
  return os_error_text(error_number);
}

std::expected<ResolvedFolder, ResolveFailure> resolve_folder(const std::filesystem::path& folder,
                                                             bool create) {
  if (!folder.is_absolute() || holds_nul(folder.native())) {
    return std::unexpected(ResolveFailure{EINVAL, {}});
  }
  ResolvedFolder current(::open("/", kFolderFlags), "/");
  if (current.fd() < 0) return std::unexpected(ResolveFailure{errno, {}});
  std::filesystem::path walked = "/";
  for (const auto& piece : folder.relative_path()) {
    const std::string& name = piece.native();
    if (name.empty()) continue;  // a trailing separator
    if (name == "." || name == "..") return std::unexpected(ResolveFailure{EINVAL, {}});
    walked /= piece;
    int fd = open_component(current.fd(), name.c_str());
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(current.fd(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(ResolveFailure{errno, {}});
      }
      fd = open_component(current.fd(), name.c_str());
    }
    if (fd < 0) {
      const int error_number = errno;
      if (error_number == ELOOP || error_number == EXDEV) {
        // EXDEV: openat2 refused to leave the folder, which only a link can make it do.
        return std::unexpected(ResolveFailure{ELOOP, walked});
      }
      // Something that is not a folder holds the name a folder should be made under.
      if (error_number == ENOTDIR && create) return std::unexpected(ResolveFailure{EEXIST, {}});
      return std::unexpected(ResolveFailure{error_number, {}});
    }
    current = ResolvedFolder(fd, walked);
  }
  return current;
}

}  // namespace corvina
