#include "organize/safe_move.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>
#include <vector>

#include "core/text.h"
#include "organize/no_replace_rename.h"
#include "organize/resolved_folder.h"

namespace corvina {

namespace {

MoveTestHooks& hooks() {
  static MoveTestHooks installed;
  return installed;
}

bool something_at(const std::filesystem::path& path) {
  if (holds_nul(path.native())) return false;  // names nothing; the move refuses it
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::unexpected<MoveFailure> move_failed(std::string message) {
  return std::unexpected(MoveFailure{false, std::move(message)});
}

std::unexpected<MoveFailure> move_failed_errno(int error_number) {
  return move_failed(os_error_text(error_number));
}

// Closes a descriptor once; the copy closes it earlier by hand to see the close's error.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and answers the close's errno (0 on success).
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::string random_suffix() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format("{:016x}", generator());
}

std::filesystem::path fresh_partial_name(const std::filesystem::path& destination) {
  return destination.parent_path() / (std::string(kPartialCopyPrefix) + random_suffix());
}

int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

// Writes the source's content, permission bits and times into `out`, flushes it, and checks
// that its size matches the source. Answers 0 or the failing errno; `mismatch` says why a
// successful-looking copy is refused.
int copy_content(int in, int out, const struct stat& source_info, std::string& mismatch) {
  std::vector<char> buffer(1 << 20);
  off_t copied = 0;
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    if (int error = write_all(out, buffer.data(), static_cast<std::size_t>(got))) return error;
    copied += got;
  }
  if (::fchmod(out, source_info.st_mode & 07777) != 0) return errno;
#if defined(__APPLE__)
  const struct timespec times[2] = {source_info.st_atimespec, source_info.st_mtimespec};
#else
  const struct timespec times[2] = {source_info.st_atim, source_info.st_mtim};
#endif
  if (::futimens(out, times) != 0) return errno;
  if (::fsync(out) != 0) return errno;

  struct stat source_now {};
  struct stat copy_info {};
  if (::fstat(in, &source_now) != 0) return errno;
  if (::fstat(out, &copy_info) != 0) return errno;
  if (copy_info.st_size != copied || copy_info.st_size != source_now.st_size) {
    mismatch = fmt::format("The copy has {} bytes but the source has {} bytes.",
                           static_cast<long long>(copy_info.st_size),
                           static_cast<long long>(source_now.st_size));
  }
  return 0;
}

// One end of a move: its folder opened without following a link anywhere on its path, and
// the plain name inside it. Every later step acts relative to the opened folder.
struct Place {
  ResolvedFolder folder;
  std::string name;
  std::filesystem::path path;  // as given: for the hooks and the partial copy's record
};

std::expected<Place, MoveFailure> place_of(const std::filesystem::path& path, bool create) {
  const auto parent = parent_of(path);
  const std::string name = file_name_bytes(path);
  if (!parent || name.empty() || name == "." || name == "..") {
    return move_failed_errno(EINVAL);
  }
  auto folder = resolve_folder(*parent, create);
  if (!folder) return move_failed(folder.error().message());
  return Place{std::move(*folder), name, path};
}

bool same_times(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// True while the file read for the copy is still, by its size, modification and change
// times, the one that was opened, and its name still leads to it.
bool unchanged_since_opened(int in, const struct stat& opened, const Place& from) {
  struct stat now {};
  struct stat named {};
  if (::fstat(in, &now) != 0) return false;
  if (::fstatat(from.folder.fd(), from.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  return now.st_size == opened.st_size && same_times(now.st_mtim, opened.st_mtim) &&
         same_times(now.st_ctim, opened.st_ctim) && named.st_ino == opened.st_ino &&
         named.st_dev == opened.st_dev;
}

constexpr const char* kChangedWhileCopied =
    "The file changed while it was being copied, so it was left where it was.";

void sync_folder(const ResolvedFolder& folder) {
  const int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::error_code claim_final_name(const Place& from, const std::string& from_name, const Place& to) {
  if (hooks().before_final_rename) hooks().before_final_rename(to.path);
  return rename_no_replace_at(from.folder.fd(), from_name.c_str(), to.folder.fd(), to.name.c_str());
}

// Claims the final name with the finished partial copy, then removes the source. The source
// is removed only after its copy holds the final name and is on disk, and only while it is
// still the file that was copied (`in` and `opened`; none for a link).
std::expected<void, MoveFailure> claim_then_remove_source(const Place& from, const Place& to,
                                                          const std::string& partial, int in,
                                                          const struct stat* opened) {
  if (auto error = claim_final_name(to, partial, to)) {
    ::unlinkat(to.folder.fd(), partial.c_str(), 0);
    return std::unexpected(MoveFailure{error == std::errc::file_exists, os_error_text(error)});
  }
  sync_folder(to.folder);

  // Someone wrote to the file while it was copied: the copy may be torn. Withdraw it.
  if (opened != nullptr && !unchanged_since_opened(in, *opened, from)) {
    ::unlinkat(to.folder.fd(), to.name.c_str(), 0);
    return move_failed(kChangedWhileCopied);
  }
  if (::unlinkat(from.folder.fd(), from.name.c_str(), 0) != 0) {
    const int error = errno;
    // The source is still there: withdraw our copy so the file exists once, where it was.
    // A source that vanished meanwhile leaves our copy as the only one, so it stays.
    struct stat info {};
    if (::fstatat(from.folder.fd(), from.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      ::unlinkat(to.folder.fd(), to.name.c_str(), 0);
    }
    return move_failed_errno(error);
  }
  return {};
}

// A symbolic link across volumes: the link itself is recreated, its target never read.
std::expected<void, MoveFailure> relink_then_remove(const Place& from, const struct stat& source_info,
                                                    const Place& to, const std::string& partial) {
  std::string target(static_cast<std::size_t>(source_info.st_size) + 1, '\0');
  const ssize_t length =
      ::readlinkat(from.folder.fd(), from.name.c_str(), target.data(), target.size());
  if (length < 0) return move_failed_errno(errno);
  if (static_cast<std::size_t>(length) >= target.size()) {
    return move_failed("The link changed while it was being moved.");
  }
  target.resize(static_cast<std::size_t>(length));
  if (::symlinkat(target.c_str(), to.folder.fd(), partial.c_str()) != 0) {
    return move_failed_errno(errno);
  }
#if defined(__APPLE__)
  const struct timespec times[2] = {source_info.st_atimespec, source_info.st_mtimespec};
#else
  const struct timespec times[2] = {source_info.st_atim, source_info.st_mtim};
#endif
  ::utimensat(to.folder.fd(), partial.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return claim_then_remove_source(from, to, partial, -1, nullptr);
}

// The move across volumes.
std::expected<void, MoveFailure> copy_then_remove(const Place& from, const struct stat& source_info,
                                                  const Place& to, const std::string& partial) {
  if (S_ISLNK(source_info.st_mode)) return relink_then_remove(from, source_info, to, partial);
  // Opened without following a link and without waiting: a pipe or device put in the file's
  // place after the check is refused below, never read.
  FileDescriptor in(::openat(from.folder.fd(), from.name.c_str(),
                             O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (in.get() < 0) return move_failed_errno(errno);
  struct stat opened_info {};
  if (::fstat(in.get(), &opened_info) != 0) return move_failed_errno(errno);
  if (!S_ISREG(opened_info.st_mode) || opened_info.st_ino != source_info.st_ino ||
      opened_info.st_dev != source_info.st_dev) {
    return move_failed("The file changed into something else while it was being moved.");
  }

  const int created = ::openat(to.folder.fd(), partial.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (created < 0) return move_failed_errno(errno);
  FileDescriptor out(created);
  auto discard = [&](std::string message) {
    ::unlinkat(to.folder.fd(), partial.c_str(), 0);
    return move_failed(std::move(message));
  };

  std::string mismatch;
  if (int error = copy_content(in.get(), out.get(), opened_info, mismatch)) {
    return discard(os_error_text(error));
  }
  if (int error = out.close()) return discard(os_error_text(error));
  if (!mismatch.empty()) return discard(mismatch);
  if (hooks().after_copy) {
    const auto partial_path =
        parent_of(to.path).value_or(std::filesystem::path()) / partial;
    if (auto error = hooks().after_copy(partial_path)) return discard(os_error_text(error));
  }
  if (!unchanged_since_opened(in.get(), opened_info, from)) return discard(kChangedWhileCopied);
  return claim_then_remove_source(from, to, partial, in.get(), &opened_info);
}

}  // namespace

std::error_code create_folders(const std::filesystem::path& folder) {
  if (holds_nul(folder.native())) return std::make_error_code(std::errc::invalid_argument);
  if (folder.empty() || ::mkdir(folder.c_str(), 0777) == 0) return {};
  int error_number = errno;
  if (error_number == ENOENT) {
    auto parent = parent_of(folder);
    if (parent && !parent->empty() && *parent != folder) {
      if (auto error = create_folders(*parent)) return error;
      if (::mkdir(folder.c_str(), 0777) == 0) return {};
      error_number = errno;
    }
  }
  if (error_number == EEXIST) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  }
  return {error_number, std::generic_category()};
}

void set_move_test_hooks(MoveTestHooks installed) { hooks() = std::move(installed); }

Result<std::filesystem::path> unique_destination(const std::filesystem::path& wanted) {
  if (!something_at(wanted)) return wanted;

  const std::string name = file_name_bytes(wanted);
  std::string stem = name.empty() ? std::string() : stem_of_name(name);
  if (stem.empty() || !is_valid_utf8(stem)) stem = "file";
  std::optional<std::string> extension =
      is_valid_utf8(name) ? extension_of_name(name) : std::nullopt;
  const std::filesystem::path folder = parent_of(wanted).value_or(std::filesystem::path());

  for (int number = 1; number <= kMaxNumberedNames; ++number) {
    std::string candidate_name = fmt::format("{} ({})", stem, number);
    if (extension) candidate_name += "." + *extension;
    std::filesystem::path candidate = folder / candidate_name;
    if (!something_at(candidate)) return candidate;
  }
  return fail(fmt::format("Could not find a free name for {}: all {} numbered names are taken.",
                          path_text(wanted), kMaxNumberedNames));
}

std::expected<void, MoveFailure> move_file_safely(const std::filesystem::path& source,
                                                  const std::filesystem::path& destination,
                                                  const std::filesystem::path& partial) {
  if (holds_nul(source.native()) || holds_nul(destination.native()) ||
      holds_nul(partial.native())) {
    return move_failed(os_error_text(std::make_error_code(std::errc::invalid_argument)));
  }
  auto from = place_of(source, false);
  if (!from) return std::unexpected(from.error());
  // Only a file or a link is ever moved; a folder, pipe, socket or device is refused by what
  // it is, before anything opens it.
  struct stat source_info {};
  if (::fstatat(from->folder.fd(), from->name.c_str(), &source_info, AT_SYMLINK_NOFOLLOW) != 0) {
    return move_failed_errno(errno);
  }
  if (S_ISDIR(source_info.st_mode)) return move_failed_errno(EISDIR);
  if (!S_ISREG(source_info.st_mode) && !S_ISLNK(source_info.st_mode)) {
    return move_failed("Only files and links can be moved.");
  }
  auto to = place_of(destination, true);
  if (!to) return std::unexpected(to.error());
  // The partial copy is written beside the destination, under the name recorded for it.
  std::string partial_name;
  if (partial.empty()) {
    partial_name = file_name_bytes(fresh_partial_name(destination));
  } else if (parent_of(partial) == parent_of(destination)) {
    partial_name = file_name_bytes(partial);
  } else {
    return move_failed_errno(EINVAL);
  }

  const std::error_code renamed = claim_final_name(*from, from->name, *to);
  if (!renamed) return {};
  if (renamed == std::errc::file_exists) {
    return std::unexpected(MoveFailure{true, os_error_text(renamed)});
  }
  // Any other refusal (another volume above all) falls back to copying; the copy's error is
  // the one reported.
  return copy_then_remove(*from, source_info, *to, partial_name);
}

}  // namespace corvina
