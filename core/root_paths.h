#pragma once
// Which added folder holds a path: the one answer for moves, reverts, the recovery of
// unfinished moves and the index's own bookkeeping when added folders nest.
#include <string>
#include <string_view>
#include <vector>

namespace corvina {

// The path starts at "/" and has no "." or ".." component.
bool is_plain_absolute(std::string_view path);

// True when `path` names a place strictly inside `folder`, comparing whole components; a
// path with a "." or ".." component is never inside anything.
bool lies_inside(std::string_view folder, std::string_view path);

// The added folder that holds `path`: the deepest one when they nest, none for a path with a
// "." or ".." component; empty when none does.
std::string holding_root(const std::vector<std::string>& roots, std::string_view path);

}  // namespace corvina
