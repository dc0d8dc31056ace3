#include "core/root_paths.h"

#include "core/text.h"

namespace corvina {

namespace {

// Components of an absolute path; empty pieces (repeated or trailing separators) dropped.
// `plain` is false when a "." or ".." component is there.
std::vector<std::string_view> components(std::string_view path, bool& plain) {
  std::vector<std::string_view> parts;
  plain = starts_with(path, "/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    if (piece == "." || piece == "..") plain = false;
    if (!piece.empty()) parts.push_back(piece);
    start = end + 1;
  }
  return parts;
}

}  // namespace

bool is_plain_absolute(std::string_view path) {
  bool plain = true;
  components(path, plain);
  return plain;
}

bool lies_inside(std::string_view folder, std::string_view path) {
  bool folder_plain = true;
  bool path_plain = true;
  const auto folder_parts = components(folder, folder_plain);
  const auto path_parts = components(path, path_plain);
  if (!folder_plain || !path_plain || path_parts.size() <= folder_parts.size()) return false;
  for (std::size_t i = 0; i < folder_parts.size(); ++i) {
    if (folder_parts[i] != path_parts[i]) return false;
  }
  return true;
}

std::string holding_root(const std::vector<std::string>& roots, std::string_view path) {
  const std::string* best = nullptr;
  for (const auto& root : roots) {
    // "/" holds everything and trims to nothing, so the first holder wins on its own.
    if (lies_inside(root, path) &&
        (best == nullptr ||
         trim_trailing_separators(root).size() > trim_trailing_separators(*best).size())) {
      best = &root;
    }
  }
  return best != nullptr ? *best : std::string();
}

}  // namespace corvina
