/*
 * Tests rename_no_replace, which renames a file only when the target name is free. A taken name
 * gives file_exists and leaves both files as they were; a free name moves the content; a missing
 * source gives no_such_file_or_directory with its system text; a target on another file system
 * gives cross_device_link and copies nothing.
 */
#include "organize/no_replace_rename.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "organize_test_support.h"

namespace corvina {
namespace {

using namespace organize_test;

TEST(RenameNoReplace, RenamesRefusesTakenNamesAndReportsOtherVolumes) {
  TempDir disk;
  write_file(disk / "a.txt", "a");
  write_file(disk / "b.txt", "b");

  EXPECT_EQ(rename_no_replace(disk / "a.txt", disk / "b.txt"), std::errc::file_exists);
  EXPECT_EQ(read_file(disk / "a.txt"), "a");
  EXPECT_EQ(read_file(disk / "b.txt"), "b");

  EXPECT_FALSE(rename_no_replace(disk / "a.txt", disk / "c.txt"));
  EXPECT_FALSE(exists_at(disk / "a.txt"));
  EXPECT_EQ(read_file(disk / "c.txt"), "a");

  const auto missing = rename_no_replace(disk / "nothing.txt", disk / "d.txt");
  EXPECT_EQ(missing, std::errc::no_such_file_or_directory);
  EXPECT_EQ(os_error_text(missing), "No such file or directory");

  // The test skips the cross-volume case when a folder under /dev/shm cannot be made or shares a
  // device number with the temporary folder.
  FolderUnder memory("/dev/shm");
  struct stat disk_info {};
  struct stat memory_info {};
  if (!memory.ok() || ::stat(disk.path().c_str(), &disk_info) != 0 ||
      ::stat(memory.path().c_str(), &memory_info) != 0 || disk_info.st_dev == memory_info.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm for the cross-volume case";
  }
  EXPECT_EQ(rename_no_replace(disk / "c.txt", memory / "c.txt"), std::errc::cross_device_link);
  EXPECT_EQ(read_file(disk / "c.txt"), "a");
  EXPECT_FALSE(exists_at(memory / "c.txt"));
}

}  // namespace
}  // namespace corvina
