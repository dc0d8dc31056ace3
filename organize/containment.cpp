/*
 * Checks a move by path text alone. The source must be plainly absolute and lie under an added
 * root. The target must be plainly absolute and lie either in the stash or in a root that also
 * holds the source.
 */
#include "organize/containment.h"

#include "core/text.h"

namespace corvina {

Status check_source_contained(const MoveBounds& bounds, const std::filesystem::path& source) {
  const std::string text = path_text(source);
  if (!is_plain_absolute(text)) {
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
  if (!is_plain_absolute(target)) {
    return fail("This target goes through \".\" or \"..\": " + shown_value(target));
  }
  // An empty stash path means no data folder is known. A stash target then passes only if it also
  // lies in a root that holds the source.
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
