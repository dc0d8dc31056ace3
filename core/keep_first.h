#pragma once
// A bounded, sorted selection: the first `capacity` items of a stream by a total order, kept
// in that order as they come, without holding the whole stream.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace corvina {

// Inserts `item` where `before` places it among `kept` (already in that order) and drops the
// last when more than `capacity` are kept. An item that comes after every kept one of a full
// selection is not inserted at all.
template <class T, class Before>
void keep_first(std::vector<T>& kept, std::size_t capacity, const T& item, Before before) {
  if (kept.size() == capacity && (capacity == 0 || !before(item, kept.back()))) return;
  kept.insert(std::upper_bound(kept.begin(), kept.end(), item, before), item);
  if (kept.size() > capacity) kept.pop_back();
}

}  // namespace corvina
