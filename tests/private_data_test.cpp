// The data folder is private to its user whatever the umask: the folder and the stash 0700,
// the database, its journal and the organizing lock 0600; a folder an earlier version left
// open is closed at start-up, and that is said once.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/application.h"
#include "organize/execute.h"
#include "organize/organizing_lock.h"
#include "organize_test_support.h"
#include "store/app_state.h"

namespace corvina {
namespace {

namespace fs = std::filesystem;
using organize_test::add_root;
using organize_test::call_json;
using organize_test::file_json;
using organize_test::suggestion_json;
using testing::TempDir;
using testing::write_file;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 01000;  // nothing there: no mode matches
  return info.st_mode & 07777;
}

// Sets the umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(PrivateDataFolder, EverythingIsCreatedPrivateEvenUnderUmaskZero) {
  TempDir dir;
  ScopedUmask open_to_all(0);
  const fs::path data = dir / "data";
  auto app = open_application(data);
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "corvina.sqlite"), 0600u);

  // The journal SQLite writes beside the database during a change.
  {
    auto guard = app->state->lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(guard->db().begin());
    ASSERT_TRUE(guard->db().execute("INSERT INTO scan_roots (path, added_at) VALUES ('/x', 1)"));
    EXPECT_EQ(mode_of(data / "corvina.sqlite-journal"), 0600u);
    ASSERT_TRUE(guard->db().commit());
  }

  {
    auto lock = OrganizingLock::acquire(data);
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(mode_of(data / kOrganizingLockFileName), 0600u);
  }

  // The stash, made by the first stash.
  const fs::path work = dir / "work";
  add_root(*app, work);
  write_file(work / "old.txt", "old");
  auto stashed = call_json(*app, "execute_cleanup_suggestion",
                           Json{{"suggestion", suggestion_json("stash", Json::array({file_json(work / "old.txt")}))},
                                {"remark", nullptr}});
  ASSERT_TRUE(stashed) << stashed.error();
  EXPECT_EQ(mode_of(data / kStashFolderName), 0700u);
}

TEST(PrivateDataFolder, AnOpenDataFolderIsClosedAtStartUpAndSaidOnce) {
  TempDir dir;
  const fs::path data = dir / "data";
  {
    auto app = open_application(data);
    ASSERT_TRUE(app) << app.error();
  }
  // As an earlier version left it.
  fs::create_directories(data / kStashFolderName);
  write_file(data / kOrganizingLockFileName, "");
  ::chmod(data.c_str(), 0755);
  ::chmod((data / kStashFolderName).c_str(), 0755);
  ::chmod((data / "corvina.sqlite").c_str(), 0644);
  ::chmod((data / kOrganizingLockFileName).c_str(), 0666);

  ::testing::internal::CaptureStderr();
  auto app = open_application(data);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / kStashFolderName), 0700u);
  EXPECT_EQ(mode_of(data / "corvina.sqlite"), 0600u);
  EXPECT_EQ(mode_of(data / kOrganizingLockFileName), 0600u);
  EXPECT_NE(said.find("private"), std::string::npos) << said;
  EXPECT_NE(said.find((data / "corvina.sqlite").string()), std::string::npos) << said;
  EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;

  // Once closed, nothing more is said.
  ::testing::internal::CaptureStderr();
  auto again = open_application(data);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(again) << again.error();
}

// Another user of the computer reads nothing of the index. Needs root to make that user.
TEST(PrivateDataFolder, AnotherUserCannotReadTheIndex) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a second user";
  const char* user = "corvina-probe";
  if (::getpwnam(user) == nullptr &&
      std::system("useradd --no-create-home --shell /usr/sbin/nologin corvina-probe") != 0) {
    GTEST_SKIP() << "useradd failed";
  }
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path data = dir / "data";
  {
    ScopedUmask usual(022);
    auto app = open_application(data);
    ASSERT_TRUE(app) << app.error();
  }
  const std::string command = "runuser -u corvina-probe -- sh -c 'cat \"" +
                              (data / "corvina.sqlite").string() +
                              "\" >/dev/null 2>&1 || ls \"" + data.string() +
                              "\" >/dev/null 2>&1'";
  const int status = std::system(command.c_str());
  EXPECT_NE(status, 0) << "the second user could read the data folder";
}

}  // namespace
}  // namespace corvina
