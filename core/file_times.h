#pragma once
// The two times a file is known by, one rule each, for every listing, filter and suggestion
// of the core. (The index's SQL orders by the same rule, named `kOrderTimeSql` in store/.)
#include <cstdint>
#include <optional>

namespace corvina {

// The file's own time: its modification time, else its creation time; none with neither.
// Time windows test it and clean-up ages files by it.
constexpr std::optional<std::int64_t> file_time(std::optional<std::int64_t> modified,
                                                std::optional<std::int64_t> created) {
  return modified ? modified : created;
}

// The time listings order a file by, newest first: its file time, else when it was indexed,
// so that every row has one.
constexpr std::int64_t order_time(std::optional<std::int64_t> modified,
                                  std::optional<std::int64_t> created, std::int64_t indexed) {
  return file_time(modified, created).value_or(indexed);
}

}  // namespace corvina
