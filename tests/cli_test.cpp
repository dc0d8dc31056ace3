/*
 * Runs the corvina program as a separate process through run_corvina and checks its exit status,
 * standard output and standard error. Success exits 0 with the answer. A command failure exits 1
 * with a JSON string. A usage problem exits 2 with text on standard error. A damaged database at
 * start-up exits 101. The tests also check where the data folder lands, and that the database file
 * is created on first use or left byte for byte as it was.
 */
#include <gtest/gtest.h>

#include "test_support.h"

namespace corvina {
namespace {

using testing::run_corvina;
using testing::TempDir;

TEST(CommandLine, CallOnNewDataFolderAnswersAndCreatesTheDatabase) {
  TempDir dir;
  const auto data = (dir / "data").string();
  auto first = run_corvina({"call", "--data-dir", data, "list_scan_roots"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "[]\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "data/corvina.sqlite"));

  // Global options may come before `call`, and an explicit `{}` gives the same answer as no
  // arguments; this run reuses the database the first run created.
  auto second = run_corvina({"--data-dir", data, "call", "list_scan_roots", "{}"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "[]\n");
}

TEST(CommandLine, ExitStatusTellsSuccessFailureAndUsage) {
  TempDir dir;
  const auto data = (dir / "data").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
  };
  // All cases share one data folder, so the `-` case, which reads its JSON from standard input,
  // adds the temporary folder as a scan root, and the check after the loop finds it.
  const std::vector<Case> cases = {
      {"failure is a JSON string", {"call", "--data-dir", data, "add_scan_root", R"({"path": "/no/such/folder"})"},
       "", 1, "\"Could not read folder: No such file or directory\"\n"},
      {"unknown command", {"call", "--data-dir", data, "Nope"}, "", 1, "\"Command Nope not found\"\n"},
      {"arguments from standard input", {"call", "--data-dir", data, "add_scan_root", "-"},
       R"({"path": ")" + dir.path().string() + R"("})", 0, ""},
      {"not JSON", {"call", "--data-dir", data, "list_scan_roots", "{oops"}, "", 2, ""},
      {"not an object", {"call", "--data-dir", data, "list_scan_roots", "[]"}, "", 2, ""},
      {"no command", {"call", "--data-dir", data}, "", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_corvina(c.args, c.input);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    // An empty `out` means the output is not compared; status 2 cases must instead explain
    // themselves on standard error.
    if (!c.out.empty()) EXPECT_EQ(run.out, c.out);
    if (c.status == 2) EXPECT_FALSE(run.err.empty());
  }
  auto roots = run_corvina({"call", "--data-dir", data, "list_scan_roots"});
  // The temporary folder is compared in canonical form, so a path reached through a symbolic link
  // still matches the listed root.
  EXPECT_NE(roots.out.find(std::filesystem::canonical(dir.path()).string()), std::string::npos);
}

TEST(CommandLine, DefaultDataFolderFollowsXdgDataHome) {
  TempDir dir;
  // With no --data-dir, the third argument sets XDG_DATA_HOME for the child, quoted for a shell,
  // and the database must appear in the app's folder under it.
  auto run = run_corvina({"call", "dashboard_stats"}, "",
                         "XDG_DATA_HOME=" + testing::shell_quote(dir.path().string()));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "com.orrelin.corvina/corvina.sqlite"));
}

TEST(CommandLine, DamagedDatabaseStopsStartUpAndStaysAsItWas) {
  TempDir dir;
  testing::write_file(dir / "data/corvina.sqlite", "not a database, but someone's notes");
  auto run = run_corvina({"call", "--data-dir", (dir / "data").string(), "list_scan_roots"});
  // A start-up failure uses 101, apart from the command statuses 1 and 2, and the damaged file's
  // text must be unchanged afterwards.
  EXPECT_EQ(run.status, 101);
  EXPECT_NE(run.err.find("file is not a database"), std::string::npos) << run.err;
  EXPECT_EQ(testing::read_file(dir / "data/corvina.sqlite"), "not a database, but someone's notes");
}

}  // namespace
}  // namespace corvina
