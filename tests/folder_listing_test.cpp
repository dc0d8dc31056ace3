/*
 * Checks FolderListing against a fixture tree holding a hidden file, hidden and system-named
 * folders, folder and file links, and a pipe. Each test opens a listing, drains it with next()
 * until it returns null, then compares the names and kinds it saw. A listing opens from a path or
 * from a parent listing plus a child name. A failed open leaves is_open() false, sets error(), and
 * makes next() return null.
 */
#include "indexing/folder_listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "test_support.h"

namespace corvina {
namespace {

using testing::TempDir;
using testing::write_file;

using Seen = std::map<std::string, EntryKind>;

// Keys the map by name_bytes, so a repeated name would keep only its last kind. It also checks
// that name and name_bytes agree for these plain names and that the walk ended with error() at
// zero.
Seen list(FolderListing& folder) {
  Seen seen;
  while (const FolderEntry* entry = folder.next()) {
    EXPECT_EQ(std::string(entry->name), std::string(entry->name_bytes));
    seen[std::string(entry->name_bytes)] = entry->kind;
  }
  EXPECT_EQ(folder.error(), 0);
  return seen;
}

class FolderListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(base / "plan.pdf");
    write_file(base / ".hidden.txt");
    write_file(base / "Projects/inside.txt");
    write_file(base / ".git/config");
    write_file(base / "Library/cache.db");
    std::filesystem::create_directories(base / "library-notes");
    std::filesystem::create_directory_symlink(base / "Projects", base / "link-to-folder");
    std::filesystem::create_symlink(base / "plan.pdf", base / "link-to-file.pdf");
    // The pipe is an entry that is neither file nor folder; it is expected back as
    // EntryKind::other.
    ASSERT_EQ(mkfifo((base / "pipe").c_str(), 0600), 0);
  }
  TempDir dir;
  std::filesystem::path base = dir / "base";
};

TEST_F(FolderListingTest, EachRuleDropsWhatItShouldAndLinksAreNeverFollowed) {
  struct Case {
    const char* what;
    NameRule rule;
    Seen expected;
  };
  // Under every_entry, .hidden.txt, .git and Library vanish while library-notes stays, so a system
  // name must match whole, not as a prefix. Under folders_only, .hidden.txt comes back but .git
  // and Library still drop.
  const std::vector<Case> cases = {
      {"the walker's filter drops hidden and system names, files and folders alike",
       NameRule::every_entry,
       {{"plan.pdf", EntryKind::file},
        {"Projects", EntryKind::folder},
        {"library-notes", EntryKind::folder},
        {"link-to-folder", EntryKind::other},
        {"link-to-file.pdf", EntryKind::other},
        {"pipe", EntryKind::other}}},
      {"the base keeps its own files, hidden ones too, and drops only folders",
       NameRule::folders_only,
       {{"plan.pdf", EntryKind::file},
        {".hidden.txt", EntryKind::file},
        {"Projects", EntryKind::folder},
        {"library-notes", EntryKind::folder},
        {"link-to-folder", EntryKind::other},
        {"link-to-file.pdf", EntryKind::other},
        {"pipe", EntryKind::other}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With follow_link false, both links are listed as other rather than as the kind of their
    // targets.
    FolderListing folder(base.string(), /*follow_link=*/false, c.rule);
    ASSERT_TRUE(folder.is_open());
    EXPECT_EQ(list(folder), c.expected);
  }
}

TEST_F(FolderListingTest, ASubFolderOpensRelativeToItsParentButNotThroughALink) {
  FolderListing parent(base.string(), false, NameRule::every_entry);
  ASSERT_TRUE(parent.is_open());
  FolderListing child(parent, "Projects", NameRule::every_entry);
  ASSERT_TRUE(child.is_open());
  EXPECT_EQ(list(child), (Seen{{"inside.txt", EntryKind::file}}));

  FolderListing through_link(parent, "link-to-folder", NameRule::every_entry);
  EXPECT_FALSE(through_link.is_open());
  // Linux answers ENOTDIR for a link opened as a folder without following it.
  EXPECT_TRUE(through_link.error() == ENOTDIR || through_link.error() == ELOOP)
      << through_link.error();
  EXPECT_EQ(through_link.next(), nullptr);
}

TEST_F(FolderListingTest, ALinkChosenAsTheBaseIsFollowedOnlyWhenAsked) {
  const std::string link = (base / "link-to-folder").string();
  // follow_link governs the base path itself: the same link opens when true and fails to open when
  // false.
  FolderListing followed(link, /*follow_link=*/true, NameRule::folders_only);
  ASSERT_TRUE(followed.is_open());
  EXPECT_EQ(list(followed), (Seen{{"inside.txt", EntryKind::file}}));
  FolderListing not_followed(link, /*follow_link=*/false, NameRule::folders_only);
  EXPECT_FALSE(not_followed.is_open());
}

TEST_F(FolderListingTest, AFolderThatCannotBeOpenedSaysWhy) {
  struct Case {
    const char* what;
    std::string path;
    int error;
  };
  const std::vector<Case> cases = {
      {"missing", (base / "nothing").string(), ENOENT},
      {"a file", (base / "plan.pdf").string(), ENOTDIR},
      {"a NUL inside the path", base.string() + std::string("\0x", 2), EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FolderListing folder(c.path, true, NameRule::every_entry);
    EXPECT_FALSE(folder.is_open());
    EXPECT_EQ(folder.error(), c.error);
    EXPECT_EQ(folder.next(), nullptr);
  }
}

TEST(WalkerErrorLine, NamesThePathAsTextAndTheSystemError) {
  // The lone byte 0xE9 is not valid UTF-8, so it is shown as U+FFFD (bytes EF BF BD), followed by
  // the system message and its number.
  EXPECT_EQ(walker_error_line(std::string("/x/caf\xe9"), ENOENT),
            "IO error for operation on /x/caf\xef\xbf\xbd: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvina
