#pragma once
// "Everything under a folder" as ranges of path text in byte order, so an ordered index on the
// path reads exactly those rows. A child's path is the folder, one separator, then more: '/'
// is followed by '0' and '\' by ']' in byte order, so [folder + "/", folder + "0") holds
// every path below the folder written with '/', and [folder + "\", folder + "]") every path
// written with '\'.
#include <array>
#include <string>
#include <string_view>

namespace corvina {

struct KeyRange {
  std::string lower;  // inclusive
  std::string upper;  // exclusive
};

// The paths below `folder` whose next character is '/'. `folder` is taken as given, except
// that a trailing '/' is not doubled.
inline KeyRange slash_children_range(std::string_view folder) {
  std::string lower(folder);
  if (lower.empty() || lower.back() != '/') lower += '/';
  std::string upper = lower;
  upper.back() = '0';
  return {std::move(lower), std::move(upper)};
}

// Both ranges: children written with '/', then with '\'. `folder` carries no trailing
// separator.
inline std::array<KeyRange, 2> children_ranges(std::string_view folder) {
  const std::string base(folder);
  return {KeyRange{base + "/", base + "0"}, KeyRange{base + "\\", base + "]"}};
}

}  // namespace corvina
