/*
 * Checks, over one table of cases, that file_time takes the modification time when there is one
 * and otherwise the creation time, and that order_time falls back further to the indexed time
 * passed in, 500 here.
 */
#include "core/file_times.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvina {
namespace {

TEST(FileTimes, ModifiedElseCreatedElseIndexed) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> modified;
    std::optional<std::int64_t> created;
    std::optional<std::int64_t> file_time;
    std::int64_t order_time;  // indexed at 500
  };
  const std::vector<Case> cases = {
      {"both: the modification time, even when older", 100, 300, 100, 100},
      {"no modification time: the creation time", std::nullopt, 300, 300, 300},
      {"neither: no file time, listed by when it was indexed", std::nullopt, std::nullopt,
       std::nullopt, 500},
      {"a modification time of 0 is a time", 0, 300, 0, 0},
  };
  // The case with 0 shows that a modification time being present decides the choice, not its being
  // nonzero.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(file_time(c.modified, c.created), c.file_time);
    EXPECT_EQ(order_time(c.modified, c.created, 500), c.order_time);
  }
}

}  // namespace
}  // namespace corvina
