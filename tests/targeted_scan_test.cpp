/*
 * Tests the targeted scan that walks registered scan roots before a search and writes matching
 * files into the index. The fixture opens a test application inside a temporary folder. Its
 * helpers create canonical root folders, register them, run scan_for_search with a JSON request
 * and read back indexed paths in insertion order. The tests cover child-folder priority, visiting
 * order, missing and unreadable folders, folder filters, overlapping roots, the indexed-file
 * limit, stable ids across scans and names that are not valid UTF-8. Database reads take the
 * application lock inside inner blocks that close before the next call into the application.
 */
#include "indexing/targeted_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "store/file_records.h"
#include "test_support.h"

namespace corvina {
namespace {

using testing::TempDir;
using testing::write_file;

class TargetedScan : public ::testing::Test {
 protected:
  // Returns the canonical form because every expected path and source_root below is built from it,
  // so a temporary folder reached through a symlink still compares equal.
  std::filesystem::path make_root(const std::string& name) {
    const auto path = dir / name;
    std::filesystem::create_directories(path);
    return std::filesystem::canonical(path);
  }
  void add_root(const std::filesystem::path& path) {
    // ASSERT_TRUE in a void helper returns only from the helper, not from the calling test.
    auto added = add_scan_root(*app.state, path.string());
    ASSERT_TRUE(added) << added.error();
  }
  // The default "{}" is a request with no filters, so every walked file is a match.
  ScanSummary scan(const std::string& request_json = "{}") {
    auto request = search_request_from_json(Json::parse(request_json));
    EXPECT_TRUE(request);
    auto summary = scan_for_search(*app.state, *request);
    EXPECT_TRUE(summary) << summary.error();
    return *summary;
  }
  // Indexed paths (relative to `base`) in the order they were first written.
  std::vector<std::string> indexed_in_order(const std::filesystem::path& base) {
    auto guard = app.state->lock();
    // Ids grow with each insert, so ordering by id gives the write order that visiting-order tests
    // check.
    auto rows = guard->db().prepare("SELECT path FROM files ORDER BY id");
    std::vector<std::string> paths;
    while (*rows->step()) {
      // Stored paths are absolute. For example root/Downloads/three.txt becomes
      // "Downloads/three.txt".
      paths.push_back(std::filesystem::path(rows->column_text(0)).lexically_relative(base).string());
    }
    return paths;
  }

  // Declared before app, so the folder exists before the application opens in it and is destroyed
  // after it.
  TempDir dir;
  Application app = testing::open_test_app(dir);
};

TEST_F(TargetedScan, NoRootsScansNothing) {
  const ScanSummary summary = scan();
  EXPECT_EQ(summary.scanned_files, 0u);
  EXPECT_EQ(summary.skipped_files, 0u);
  EXPECT_TRUE(summary.errors.empty());
}

TEST_F(TargetedScan, ChildFoldersByPriorityThenByteOrder) {
  const auto root = make_root("home");
  // Hidden folders, node_modules and the Documents symlink made below are expected to be left out
  // of the result.
  for (const char* name : {"Projects", "Downloads", "archive", "Desktop", "Music", ".hidden",
                           "node_modules", "Zeta"}) {
    std::filesystem::create_directories(root / name);
  }
  std::filesystem::create_directory_symlink(root / "Projects", root / "Documents");
  const auto children = prioritized_child_dirs(root);
  std::vector<std::string> names;
  for (const auto& child : children) names.push_back(child.filename().string());
  // Downloads, Desktop and Music lead by priority. The rest follow in byte order, which puts upper
  // case before the lower-case "archive".
  EXPECT_EQ(names, (std::vector<std::string>{"Downloads", "Desktop", "Music", "Projects", "Zeta",
                                             "archive"}));
  // A folder that does not exist yields an empty list rather than an error.
  EXPECT_TRUE(prioritized_child_dirs(dir / "missing").empty());
  // Matching ignores case: "DOWNLOADS" still gets the top priority 0.
  EXPECT_EQ(child_dir_priority("/x/DOWNLOADS"), 0);
  EXPECT_EQ(child_dir_priority("/x/Movies"), 4);
  // A name with no known priority, including the bare root, gets the default 20.
  EXPECT_EQ(child_dir_priority("/"), 20);
  // The invalid trailing byte keeps the name from matching Music, so it falls to the default.
  EXPECT_EQ(child_dir_priority(std::string("/x/Music\xff")), 20);
}

TEST_F(TargetedScan, VisitingOrderLinksAndHiddenEntries) {
  const auto root = make_root("home");
  write_file(root / "Projects/a/deep/one.txt");
  write_file(root / "Projects/b/two.txt");
  write_file(root / "Downloads/three.txt");
  write_file(root / "top.txt");
  write_file(root / ".hidden-top.txt");         // base files are not filtered by name
  write_file(root / "Projects/.hidden.txt");    // never seen inside a child
  write_file(root / "Projects/a/Library/x.txt");  // never entered
  write_file(root / "outside/target.txt");
  std::filesystem::create_directory_symlink(root / "outside", root / "Projects/link-to-folder");
  std::filesystem::create_symlink(root / "top.txt", root / "Projects/link-to-file.txt");
  std::filesystem::create_symlink(root / "top.txt", root / "base-link.txt");
  add_root(root);

  const ScanSummary summary = scan();
  EXPECT_TRUE(summary.errors.empty());
  EXPECT_EQ(summary.skipped_files, 0u);
  const auto order = indexed_in_order(root);
  // Six files are indexed. The hidden file inside Projects, everything under Library and all three
  // file symlinks are not. "outside" is reached as its own child folder, not through
  // link-to-folder.
  ASSERT_EQ(order.size(), 6u);
  // Base files first (in listing order), then Downloads, Projects and outside.
  std::vector<std::string> base_files(order.begin(), order.begin() + 2);
  // The listing order of the base folder is not fixed, so only the set is compared.
  std::sort(base_files.begin(), base_files.end());
  EXPECT_EQ(base_files, (std::vector<std::string>{".hidden-top.txt", "top.txt"}));
  EXPECT_EQ(order[2], "Downloads/three.txt");
  EXPECT_EQ(order[5], "outside/target.txt") << "byte order: upper case first";
  // a and b inside Projects may come in either order, so they are sorted before comparing.
  std::vector<std::string> project_files(order.begin() + 3, order.begin() + 5);
  std::sort(project_files.begin(), project_files.end());
  EXPECT_EQ(project_files, (std::vector<std::string>{"Projects/a/deep/one.txt",
                                                     "Projects/b/two.txt"}));
  // The symlinks count as neither scanned nor skipped: 6 scanned, 0 skipped.
  EXPECT_EQ(summary.scanned_files, 6u);
}

TEST_F(TargetedScan, MissingRootIsOneLineAndOthersAreScanned) {
  const auto kept = make_root("kept");
  const auto gone = make_root("gone");
  write_file(kept / "a.txt");
  add_root(kept);
  add_root(gone);
  // The root is removed after it is registered, so the scan meets a listed root that is gone.
  std::filesystem::remove(gone);
  const ScanSummary summary = scan();
  EXPECT_EQ(summary.errors, std::vector<std::string>{"Folder no longer exists: " + gone.string()});
  EXPECT_EQ(summary.scanned_files, 1u);
}

TEST_F(TargetedScan, FolderFilterNarrowsItsRootAndSkipsOthers) {
  const auto a = make_root("a");
  const auto b = make_root("b");
  write_file(a / "top.txt");
  write_file(a / "Jobs/j1.txt");
  write_file(a / "Jobs/sub/j2.txt");
  write_file(a / "Other/o.txt");
  write_file(b / "b1.txt");
  write_file(b / "x/b2.txt");
  add_root(a);
  add_root(b);

  // The trailing slash is part of the request. Only Jobs/j1 and Jobs/sub/j2 under root a count as
  // scanned, and a's other files are not counted as skipped.
  const ScanSummary narrowed = scan(fmt::format(R"({{"folder_path": "{}/Jobs/"}})", a.string()));
  EXPECT_EQ(narrowed.scanned_files, 2u);
  EXPECT_EQ(narrowed.skipped_files, 2u) << "root b walked in full, every file skipped";
  {
    auto guard = app.state->lock();
    // Rows written through the narrowed folder still record root a as their source.
    const auto files = *load_candidate_files(guard->db());
    for (const FileRecord& file : files) {
      EXPECT_EQ(file.source_root, a.string()) << "the root, not the narrowed base";
    }
  }

  const ScanSummary nowhere = scan(R"({"folder_path": "/no/such/folder"})");
  EXPECT_EQ(nowhere.scanned_files, 0u);
  // A folder under no root narrows nothing: all 6 files of both roots (4 in a, 2 in b) are walked
  // and skipped.
  EXPECT_EQ(nowhere.skipped_files, 6u);
}

TEST_F(TargetedScan, FileUnderTwoRootsKeepsTheRootVisitedLast) {
  const auto outer = make_root("outer");
  write_file(outer / "inner/file.txt");
  add_root(outer);
  add_root(outer / "inner");
  {
    // The inner root is the newer one: listed first, visited first.
    auto guard = app.state->lock();
    ASSERT_TRUE(guard->db().execute(
        "UPDATE scan_roots SET added_at = CASE WHEN path LIKE '%inner' THEN 200 ELSE 100 END"));
  }
  // The file lies under both roots, so it is scanned twice (2), yet one row remains.
  ASSERT_EQ(scan().scanned_files, 2u);
  auto guard = app.state->lock();
  const auto files = *load_candidate_files(guard->db());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].source_root, outer.string());
}

TEST_F(TargetedScan, UnreadableFolderIsOneLineAndTheWalkGoesOn) {
  const auto root = make_root("r");
  write_file(root / "Projects/locked/secret.txt");
  write_file(root / "Projects/open.txt");
  // Mode 0 makes the folder unreadable for any account but the super-user.
  ASSERT_EQ(chmod((root / "Projects/locked").c_str(), 0), 0);
  const std::vector<std::string> expected_errors = {
      "IO error for operation on " + (root / "Projects/locked").string() +
      ": Permission denied (os error 13)"};

  // As an ordinary account the scan reports the one folder and still indexes Projects/open.txt.
  if (geteuid() != 0) {
    add_root(root);
    const ScanSummary summary = scan();
    EXPECT_EQ(summary.errors, expected_errors);
    EXPECT_EQ(summary.scanned_files, 1u);
    return;
  }
  // Permissions do not bind the super-user (as in CI): scan as an ordinary account instead,
  // through the executable, with the fixture opened up for it except the locked folder.
  if (std::system("command -v setpriv >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "setpriv is needed to drop privileges";
  }
  const auto data = dir / "data-nobody";
  std::filesystem::create_directories(data);
  // The data folder is handed to the account 65534 so the dropped-privilege run can write its
  // index there.
  ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0);
  // The temporary folder, root and Projects get 0755 so account 65534 can walk them. The locked
  // folder keeps mode 0.
  for (const auto& folder : {dir.path(), root, root / "Projects"}) {
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  }
  // Common command prefix: run the executable as account 65534 with no extra groups, using the
  // data folder above.
  const std::string corvina = std::string("setpriv --reuid=65534 --regid=65534 --clear-groups ") +
                              testing::shell_quote(CORVINA_EXECUTABLE) + " call --data-dir " +
                              testing::shell_quote(data.string()) + " ";
  testing::TempDir io;
  const auto out = (io / "out").string();
  // Registers the root through the executable. Its output is discarded and only the exit status is
  // checked.
  ASSERT_EQ(std::system((corvina + "add_scan_root " +
                         testing::shell_quote(Json{{"path", root.string()}}.dump()) + " >/dev/null")
                            .c_str()),
            0);
  // The scan summary is written as JSON to out and read back below.
  ASSERT_EQ(std::system((corvina + "scan_for_search '{\"request\":{}}' >" + out).c_str()), 0);
  const Json summary = Json::parse(testing::read_file(out));
  EXPECT_EQ(summary["errors"], Json(expected_errors));
  EXPECT_EQ(summary["scanned_files"], 1);
}

// Creates `count` empty files in `folder`.
void make_files(const std::filesystem::path& folder, int count, const char* prefix) {
  std::filesystem::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    // Names are zero-padded to five digits, such as "a00000.txt", so byte order equals numeric
    // order.
    const int fd = open((folder / fmt::format("{}{:05}.txt", prefix, i)).c_str(),
                        O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
}

TEST_F(TargetedScan, IndexedLimitAtTheEndOfAChildWalkAddsNoLine) {
  const auto root = make_root("r");
  // Folder a holds exactly the limit, so the limit is reached just as its walk ends. b's file is
  // then neither indexed nor skipped, and no line is added.
  make_files(root / "a", static_cast<int>(kMaxIndexedFiles), "a");
  make_files(root / "b", 1, "b");
  add_root(root);
  const ScanSummary summary = scan();
  EXPECT_EQ(summary.scanned_files, kMaxIndexedFiles);
  EXPECT_EQ(summary.skipped_files, 0u);
  EXPECT_TRUE(summary.errors.empty());
  auto guard = app.state->lock();
  EXPECT_EQ(load_candidate_files(guard->db())->size(), kMaxIndexedFiles)
      << "a scan ended by a limit keeps what it wrote";
}

TEST_F(TargetedScan, IndexedLimitInsideAWalkAddsTheLineOnce) {
  const auto root = make_root("r");
  // Two files past the limit force a stop inside a's walk. The message appears once and the count
  // stays at the limit.
  make_files(root / "a", static_cast<int>(kMaxIndexedFiles) + 2, "a");
  make_files(root / "b", 1, "b");
  add_root(root);
  const ScanSummary summary = scan();
  EXPECT_EQ(summary.scanned_files, kMaxIndexedFiles);
  EXPECT_EQ(summary.errors,
            std::vector<std::string>{"Stopped after indexing 8000 matching files. Choose a smaller "
                                     "folder or search with the current results."});
  auto guard = app.state->lock();
  EXPECT_EQ(load_candidate_files(guard->db())->size(), kMaxIndexedFiles);
}

TEST_F(TargetedScan, SecondScanKeepsIds) {
  const auto root = make_root("r");
  write_file(root / "Docs/plan.pdf");
  write_file(root / "Docs/notes.txt");
  add_root(root);
  // The keyword "plan" matches plan.pdf only, so notes.txt counts as skipped.
  auto first = testing::call(app, "scan_for_search", R"({"request": {"keywords": "plan"}})");
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(dump_json(first.value), R"({"scanned_files":1,"skipped_files":1,"errors":[]})");
  std::int64_t id = 0;
  {
    auto guard = app.state->lock();
    id = load_candidate_files(guard->db())->at(0).id;
  }
  // An empty request on the second scan indexes both files. plan.pdf must keep the id stored by
  // the first scan.
  ASSERT_TRUE(testing::call(app, "scan_for_search", R"({"request": {}})").ok);
  auto guard = app.state->lock();
  const auto files = *load_candidate_files(guard->db());
  ASSERT_EQ(files.size(), 2u);
  for (const FileRecord& file : files) {
    if (file.name == "plan.pdf") EXPECT_EQ(file.id, id);
  }
}

}  // namespace
}  // namespace corvina

namespace corvina {
namespace {

// Two folders whose names differ only in a byte that is not valid UTF-8 and the U+FFFD that
// would replace it. The index holds paths as text, so only the folder whose name is text is
// indexed; the other is named among the scan's errors, and acting on the indexed row touches
// the right file and never the other one.
TEST_F(TargetedScan, APathThatIsNotTextIsNeverIndexedNorActedOn) {
  const auto root = make_root("office");
  add_root(root);
  // The literal is split so "F" is not read as part of the \xff hex escape. The same applies to
  // the literals on the next lines.
  const auto bad = root / "Bad\xff" "Folder";
  const auto text = root / "Bad\xEF\xBF\xBD" "Folder";
  write_file(bad / "report.pdf", "from the \\xff folder");
  write_file(text / "report.pdf", "from the U+FFFD folder");
  // A valid folder holding a file whose own name is invalid, to show the check applies to file
  // names too.
  write_file(root / "Plain" / "bad\xfe" "name.pdf", "bad name");

  const ScanSummary summary = scan();
  EXPECT_EQ(summary.scanned_files, 1u);
  // The messages show each invalid byte as U+FFFD, so the reported folder reads like the valid one
  // even though it is the other folder.
  EXPECT_EQ(summary.errors,
            (std::vector<std::string>{
                "Not indexed: " + root.string() +
                    "/Bad\xEF\xBF\xBD" "Folder has a name that is not valid text (UTF-8).",
                "Not indexed: " + root.string() +
                    "/Plain/bad\xEF\xBF\xBD" "name.pdf has a name that is not valid text (UTF-8)."}));
  FileRecord row;
  {
    auto guard = app.state->lock();
    // Reads every column straight from the files table rather than through load_candidate_files.
    auto rows = guard->db().prepare(std::string("SELECT ") + kFileColumns + " FROM files");
    auto records = collect_rows(*rows);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    row = (*records)[0];
  }
  EXPECT_EQ(row.path, (text / "report.pdf").string());

  // A move suggestion into a "Moved" folder, built around the one indexed row.
  Json suggestion = Json::parse(
      R"({"id":"s","kind":"k","action":"move","title":"t","reason":"r","suggested_name":null,
          "suggested_folder":"Moved","warning":null,"files":[]})");
  suggestion["files"].push_back(to_json(row));
  const auto answer = testing::call(app, "execute_cleanup_suggestion",
                                    dump_json(Json{{"suggestion", suggestion}}));
  ASSERT_TRUE(answer.ok) << answer.value;
  // The file in the valid folder moved into Moved, and the file in the invalid folder stayed where
  // it was.
  EXPECT_EQ(testing::read_file(text / "Moved" / "report.pdf"), "from the U+FFFD folder");
  EXPECT_EQ(testing::read_file(bad / "report.pdf"), "from the \\xff folder");
}

}  // namespace
}  // namespace corvina
