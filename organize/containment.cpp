#include "organize/containment.h"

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

bool goes_up(std::string_view path) {
  bool plain = true;
  components(path, plain);
  return !plain;
}

}  // namespace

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

Status check_source_contained(const MoveBounds& bounds, const std::filesystem::path& source) {
  const std::string text = path_text(source);
  if (goes_up(text)) {
    return fail("This path goes through \".\" or \"..\": " + shown_value(text));
  }
  if (holding_root(bounds, text).empty()) {
    return fail("This file is not inside any added folder, so it is not moved: " +
                shown_value(text));
  }
  return {};
}

Status check_move_contained(const MoveBounds& bounds, const std::filesystem::path& source,
                            const std::filesystem::path& destination) {
  if (auto checked = check_source_contained(bounds, source); !checked) return checked;
  const std::string source_text = path_text(source);
  const std::string target = path_text(destination);
  if (goes_up(target)) {
    return fail("This target goes through \".\" or \"..\": " + shown_value(target));
  }
  if (!bounds.stash.empty() && lies_inside(path_text(bounds.stash), target)) return {};
  // The file may go anywhere inside an added folder that holds it (nested added folders
  // each count), and nowhere else.
  for (const auto& root : bounds.roots) {
    if (lies_inside(root, source_text) && lies_inside(root, target)) return {};
  }
  return fail("This target is outside the added folder that holds the file: " +
              shown_value(target));
}

}  // namespace corvina
