#pragma once
// What one search word earns by where a file holds it. The plain and the forgiving rank add
// these up, and the in-memory index prunes candidates by `best_term_points`: a row it skips
// could never have scored more than the rows it kept, so the three must read one table.
#include <cstdint>

namespace corvina {

inline constexpr std::int64_t kWholeNamePoints = 100;  // the word is the whole name
inline constexpr std::int64_t kInNamePoints = 40;      // the name holds it
inline constexpr std::int64_t kInPathPoints = 15;      // only a folder of the path holds it
// The forgiving reading tells a word of the name ("pile" in "PileCapacity_Check.xlsx", which
// earns `kInNamePoints`) from letters inside a longer word ("pile" in "Compiled.xlsx").
inline constexpr std::int64_t kInsideNameWordPoints = 25;
// The same for the folders: "wharf" in "P1432_HarbourWharfRepairs" earns `kInPathPoints`,
// "load" in "Downloads" less.
inline constexpr std::int64_t kInsidePathWordPoints = 10;

// The most a word can earn where it may be found: in the name, or only in the folders.
constexpr std::int64_t best_term_points(bool may_be_in_name) {
  return may_be_in_name ? kWholeNamePoints : kInPathPoints;
}

// A word of the name that the folders hold too earns both (query/filters.h); the whole name
// still earns the most, so `best_term_points` bounds every reading.
static_assert(kWholeNamePoints >= kInNamePoints + kInPathPoints,
              "no word earns more than the whole name");
static_assert(kWholeNamePoints >= kInNamePoints && kInNamePoints >= kInsideNameWordPoints &&
                  kInsideNameWordPoints >= kInPathPoints && kInPathPoints >= kInsidePathWordPoints,
              "a word in the name never earns less than the same word in a folder");

}  // namespace corvina
