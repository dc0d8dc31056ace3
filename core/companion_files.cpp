/*
 * Looks for a helper file first beside the running executable, found through /proc/self/exe, then
 * under ../lib/corvina or a subfolder of it; a program needs execute permission, a module only
 * needs to exist.
 */
#include "core/companion_files.h"

#include <unistd.h>

#include <system_error>

namespace corvina {

std::optional<std::filesystem::path> companion_file(std::string_view name, CompanionKind kind,
                                                    std::string_view installed_in) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  const auto folder = self.parent_path();
  auto installed = folder / ".." / "lib" / "corvina";
  if (!installed_in.empty()) installed /= installed_in;
  // For an executable at /usr/bin/x, the second candidate normalizes to /usr/lib/corvina/name.
  for (const auto& candidate : {folder / name, installed / name}) {
    const bool there = kind == CompanionKind::program ? access(candidate.c_str(), X_OK) == 0
                                                      : std::filesystem::exists(candidate, error);
    if (there) return candidate.lexically_normal();
  }
  return std::nullopt;
}

}  // namespace corvina
