// When the index database cannot be written: `corvina index` fails when nothing could be
// saved, and says the problem is in the data folder, not in the added folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "organize_test_support.h"

namespace corvina {
namespace {

namespace fs = std::filesystem;
using organize_test::TmpfsMount;
using testing::run_corvina;
using testing::TempDir;
using testing::write_file;

// A data folder on a small memory file system that fills up.
// Mounting needs root; without it the test says so and skips.
TEST(DatabaseFailures, AFullDataFolderFailsTheIndexNamingTheDataFolder) {
  TempDir dir;
  TmpfsMount small(dir / "small", "400k");
  if (!small.mounted()) GTEST_SKIP() << "needs root to mount a small file system: " << small.error();
  const fs::path data = dir / "small" / "data";
  const fs::path work = dir / "work";
  for (int i = 0; i < 4000; ++i) {
    write_file(work / ("a-rather-long-file-name-for-a-drawing-of-the-bridge-" + std::to_string(i) +
                       ".pdf"),
               "x");
  }
  ASSERT_EQ(run_corvina({"call", "--data-dir", data.string(), "add_scan_root",
                         Json{{"path", work.string()}}.dump()})
                .status,
            0);

  auto full = run_corvina({"index", "--data-dir", data.string()});
  EXPECT_NE(full.status, 0) << full.out << full.err;
  EXPECT_NE(full.err.find("database or disk is full"), std::string::npos) << full.err;
  EXPECT_NE(full.err.find("Corvina's data folder " + data.string()), std::string::npos) << full.err;
  EXPECT_NE(full.err.find("not in the folders you added"), std::string::npos) << full.err;
  EXPECT_EQ(full.out.find("files added"), std::string::npos) << full.out;
}

}  // namespace
}  // namespace corvina
