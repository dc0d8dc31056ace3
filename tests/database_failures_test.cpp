// When the index database cannot be written or read: SQLite's raw texts become sentences that
// name the data folder and what to do (the raw text kept after "Details: "), a refused start
// says the stash is untouched, and `corvina index` fails when nothing could be saved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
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

// Overwrites every page of the database but the first (the header and the schema) with
// garbage, as a failing disk would.
void damage_database(const fs::path& database) {
  const auto size = fs::file_size(database);
  const int fd = ::open(database.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string garbage(4096, '\x5a');
  for (std::uintmax_t at = 4096; at < size; at += garbage.size()) {
    ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(garbage.size()));
  }
  ::close(fd);
}

TEST(DatabaseFailures, ADamagedIndexIsNamedWithItsFolderAndTheStashIsSaidUntouched) {
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path work = dir / "work";
  for (int i = 0; i < 300; ++i) write_file(work / ("plan-" + std::to_string(i) + ".pdf"), "x");
  ASSERT_EQ(run_corvina({"call", "--data-dir", data.string(), "add_scan_root",
                         Json{{"path", work.string()}}.dump()})
                .status,
            0);
  ASSERT_EQ(run_corvina({"call", "--data-dir", data.string(), "scan_for_search",
                         R"({"request": {}})"})
                .status,
            0);
  damage_database(data / "corvina.sqlite");

  auto run = run_corvina({"call", "--data-dir", data.string(), "search_files",
                          R"({"request": {"keywords": "plan"}})"});
  const std::string said = run.status == 101 ? run.err : run.out;
  ASSERT_NE(run.status, 0) << run.out << run.err;
  EXPECT_NE(said.find("is damaged"), std::string::npos) << said;
  EXPECT_NE(said.find(data.string()), std::string::npos) << said;
  EXPECT_NE(said.find("Details: database disk image is malformed"), std::string::npos) << said;
  EXPECT_EQ(said.find("malformed"), said.rfind("malformed"))
      << "the raw text comes once, as the detail: " << said;
  if (run.status == 101) {
    EXPECT_NE(said.find((data / "Corvina Stash").string()), std::string::npos) << said;
    EXPECT_NE(said.find("untouched"), std::string::npos) << said;
  }
}

TEST(DatabaseFailures, ARefusedStartNamesTheStashAndSaysItIsUntouched) {
  TempDir dir;
  write_file(dir / "data/corvina.sqlite", "not a database, but someone's notes");
  auto run = run_corvina({"call", "--data-dir", (dir / "data").string(), "list_scan_roots"});
  EXPECT_EQ(run.status, 101);
  EXPECT_NE(run.err.find("is damaged"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Details: file is not a database"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find((dir / "data" / "Corvina Stash").string() + " and the files in it are untouched"),
            std::string::npos)
      << run.err;
}

// A data folder on a small memory file system that fills up, then is made read-only.
// Mounting needs root; without it the test says so and skips.
TEST(DatabaseFailures, AFullOrReadOnlyDataFolderIsSaidInASentenceAndIndexFails) {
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
  EXPECT_NE(full.err.find("is full"), std::string::npos) << full.err;
  EXPECT_NE(full.err.find("Details: database or disk is full"), std::string::npos) << full.err;
  EXPECT_NE(full.err.find("data folder " + data.string()), std::string::npos) << full.err;
  EXPECT_EQ(full.out.find("files added"), std::string::npos) << full.out;

  // Read-only: the same folder, remounted.
  ASSERT_EQ(::mount(nullptr, (dir / "small").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  auto readonly = run_corvina({"call", "--data-dir", data.string(), "add_scan_root",
                               Json{{"path", (work / "..").string()}}.dump()});
  const std::string said = readonly.status == 101 ? readonly.err : readonly.out;
  EXPECT_NE(readonly.status, 0);
  EXPECT_NE(said.find("is read-only"), std::string::npos) << said;
  EXPECT_NE(said.find(data.string()), std::string::npos) << said;
  EXPECT_NE(said.find("Details: attempt to write a readonly database"), std::string::npos) << said;
}

}  // namespace
}  // namespace corvina
