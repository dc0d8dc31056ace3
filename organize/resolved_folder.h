#pragma once
// Folders opened so that no symbolic link is followed at any component of their path. A move
// acts on the descriptors (renameat2, openat, unlinkat relative to them), so a folder swapped
// for a link after it was opened cannot redirect the move elsewhere.
#include <expected>
#include <filesystem>
#include <string>

namespace corvina {

// Owns one folder descriptor (O_PATH where the system has it).
class ResolvedFolder {
 public:
  ResolvedFolder() = default;
  explicit ResolvedFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ResolvedFolder(ResolvedFolder&& other) noexcept;
  ResolvedFolder& operator=(ResolvedFolder&& other) noexcept;
  ResolvedFolder(const ResolvedFolder&) = delete;
  ResolvedFolder& operator=(const ResolvedFolder&) = delete;
  ~ResolvedFolder();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// Why a folder could not be opened: the errno, and the component that is a link when that is
// the reason.
struct ResolveFailure {
  int error_number = 0;
  std::filesystem::path link;  // set when a component is a symbolic link
  std::string message() const;
};

// Opens the absolute `folder` without following a link at any component; with `create`,
// missing components are made on the way (each made inside the folder already opened, so a
// link put in place meanwhile is refused, never followed). "." and ".." components are
// refused as EINVAL.
std::expected<ResolvedFolder, ResolveFailure> resolve_folder(const std::filesystem::path& folder,
                                                             bool create);

}  // namespace corvina
