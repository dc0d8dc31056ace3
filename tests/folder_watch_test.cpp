#include "indexing/folder_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "app/long_lived.h"
#include "indexing/full_index.h"
#include "indexing/scan_roots.h"
#include "indexing/watch_kernel.h"
#include "test_support.h"

namespace corvina {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using FileMap = std::map<std::string, std::int64_t>;  // path → size

// Waits for `condition` with a deadline far beyond any normal delay: no timing is asserted.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// Every regular file under `root` (the trees here hold only names the rules take).
FileMap listing(const fs::path& root) {
  FileMap files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      files[entry.path().string()] = static_cast<std::int64_t>(entry.file_size());
    }
  }
  return files;
}

// Whether this kernel lets this process watch with fanotify; the reason when not.
std::optional<std::string> fanotify_refused() {
  auto kernel = WatchKernel::open(WatchBackend::fanotify);
  if (kernel) return std::nullopt;
  return kernel.error();
}

class FolderWatchServices : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir / "office";
    outside = dir / "elsewhere";
    fs::create_directories(root);
    fs::create_directories(outside);
    root = fs::canonical(root);
    outside = fs::canonical(outside);
    write_file(root / "top.txt", "top");
    write_file(root / "Projects/bridge/plan.pdf", "plan");
    write_file(root / "Projects/bridge/calcs/beam.xlsx", "beam");
    write_file(root / "Projects/road/survey.csv", "survey");
    write_file(root / "Admin/invoices/2024/jan.pdf", "jan");
    ASSERT_TRUE(add_scan_root(*app.state, root.string()));
    ASSERT_TRUE(run_full_index(*app.state));
  }

  void start(FolderWatchOptions options = {}) {
    options.backend = backend;
    options.batch_interval = std::chrono::milliseconds(50);
    auto started = FolderWatcher::start(*app.state, std::move(options));
    ASSERT_TRUE(started) << started.error();
    watcher = std::move(*started);
    ASSERT_TRUE(eventually([&] {
      const FolderWatchStatus status = watcher->status();
      return status.watching && status.batches >= 1;  // the root's catch-up is written
    }));
  }

  FileMap indexed() {
    auto guard = app.state->lock();
    auto rows = guard->db().prepare("SELECT path, size_bytes FROM files");
    FileMap files;
    while (*rows->step()) files[rows->column_text(0)] = rows->column_int(1);
    return files;
  }

  // The index follows the tree: it ends up equal to a listing of it.
  void expect_follows(const std::string& scenario) {
    EXPECT_TRUE(eventually([&] { return indexed() == listing(root); }))
        << scenario << ": the index never matched the tree";
  }

  TempDir dir;
  Application app = testing::open_test_app(dir);
  fs::path root, outside;
  std::unique_ptr<FolderWatcher> watcher;
  WatchBackend backend = WatchBackend::automatic;
};

// Each behaviour through each kernel interface: everything after an event's decoding is
// shared, so the same scenarios show that both decode alike.
class FolderWatch : public FolderWatchServices, public ::testing::WithParamInterface<WatchBackend> {
 protected:
  void SetUp() override {
    backend = GetParam();
    if (backend == WatchBackend::fanotify) {
      if (auto refused = fanotify_refused()) GTEST_SKIP() << "fanotify is not available: " << *refused;
    }
    FolderWatchServices::SetUp();
  }
  // Starts a watcher with `options` as given (no wait), through this test's backend.
  void start_only(FolderWatchOptions options) {
    options.backend = backend;
    auto started = FolderWatcher::start(*app.state, std::move(options));
    ASSERT_TRUE(started) << started.error();
    watcher = std::move(*started);
  }
};

INSTANTIATE_TEST_SUITE_P(Kernels, FolderWatch,
                         ::testing::Values(WatchBackend::inotify, WatchBackend::fanotify),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

TEST_P(FolderWatch, EachKindOfChangeReachesTheIndex) {
  start();
  EXPECT_EQ(watcher->status().backend, backend);
  EXPECT_EQ(watcher->status().watched_folders, 8u);  // every folder, the root included
  EXPECT_EQ(watcher->status().scheduled_folders, 0u);
  const struct {
    const char* scenario;
    std::function<void()> change;
  } steps[] = {
      {"file created", [&] { write_file(root / "Projects/road/new.dwg", "new"); }},
      {"file rewritten", [&] { write_file(root / "Projects/road/survey.csv", "survey, longer"); }},
      {"file deleted", [&] { fs::remove(root / "top.txt"); }},
      {"file renamed", [&] { fs::rename(root / "Projects/bridge/plan.pdf", root / "Projects/bridge/plan rev B.pdf"); }},
      {"file moved between folders", [&] { fs::rename(root / "Projects/road/new.dwg", root / "Admin/new.dwg"); }},
      {"folder created then filled", [&] {
         fs::create_directory(root / "Projects/tunnel");
         for (int i = 0; i < 20; ++i) write_file(root / "Projects/tunnel" / ("ring" + std::to_string(i) + ".txt"), "r");
         write_file(root / "Projects/tunnel/portal/north.pdf", "n");
       }},
      {"folder renamed", [&] { fs::rename(root / "Projects/bridge", root / "Projects/bridge-2024"); }},
      {"folder moved out", [&] { fs::rename(root / "Admin/invoices", outside / "invoices"); }},
      {"folder moved in", [&] { fs::rename(outside / "invoices", root / "Projects/invoices"); }},
      {"folder deleted", [&] { fs::remove_all(root / "Projects/road"); }},
  };
  for (const auto& step : steps) {
    step.change();
    expect_follows(step.scenario);
  }
  // Files under a folder created after the start are watched too: a later change there is seen.
  write_file(root / "Projects/tunnel/portal/south.pdf", "s");
  expect_follows("file in a folder made while watching");
  // So are files under a folder that was moved in.
  fs::remove(root / "Projects/invoices/2024/jan.pdf");
  expect_follows("file removed in a folder moved in");
}

TEST_P(FolderWatch, AttributeChangesRewriteTheRow) {
  start();
  const fs::path file = root / "Projects/road/survey.csv";
  const struct timespec past[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), past, 0), 0);
  EXPECT_TRUE(eventually([&] {
    auto guard = app.state->lock();
    auto row = guard->db().prepare("SELECT modified_at FROM files WHERE path = ?1");
    row->bind(1, std::string_view(file.string()));
    return *row->step() && row->column_optional_int(0) == 1'500'000'000;
  }));
  // A folder's attributes (its permissions may have changed what can be read below it) read
  // everything below it again: rows dropped behind the watcher's back come back. fanotify
  // reports this of the folder itself, inotify of its parent's entry.
  {
    auto guard = app.state->lock();
    ASSERT_TRUE(guard->db().execute("DELETE FROM files WHERE path LIKE '%/calcs/beam.xlsx'"));
  }
  ASSERT_NE(indexed(), listing(root));
  ASSERT_EQ(chmod((root / "Projects/bridge").c_str(), 0750), 0);
  expect_follows("a folder's permissions changed");
}

TEST_P(FolderWatch, ARenameIsKeptWithBothNames) {
  start();
  fs::rename(root / "top.txt", root / "top renamed.txt");
  write_file(root / "other.txt");
  fs::rename(root / "Projects/road", root / "Projects/highway");
  expect_follows("renames");
  const auto renames = watcher->renames_after(0);
  ASSERT_EQ(renames.size(), 2u);
  EXPECT_EQ(renames[0].from, (root / "top.txt").string());
  EXPECT_EQ(renames[0].to, (root / "top renamed.txt").string());
  EXPECT_EQ(renames[1].to, (root / "Projects/highway").string());
  EXPECT_TRUE(watcher->renames_after(renames[0].seq).size() == 1);
}

// A lost event queue re-reads every root: the index is mended even where no event told of
// the change (rows written behind the watcher's back stand for events the kernel dropped).
TEST_P(FolderWatch, AnOverflowRereadsEveryRoot) {
  start();
  {
    auto guard = app.state->lock();
    ASSERT_TRUE(guard->db().execute("DELETE FROM files WHERE path LIKE '%/beam.xlsx'"));
    ASSERT_TRUE(guard->db().execute(
        "UPDATE files SET size_bytes = 999 WHERE path LIKE '%/survey.csv'"));
  }
  ASSERT_NE(indexed(), listing(root));
  watcher->simulate_overflow();
  expect_follows("after an overflow");
  EXPECT_TRUE(watcher->status().watching);
  // Watching goes on after it.
  write_file(root / "Admin/after.txt");
  expect_follows("a file after the overflow");
}

// With room for two watches, the rest of the folders are checked by their times.
TEST_P(FolderWatch, FoldersPastTheBudgetAreCheckedOnASchedule) {
  FolderWatchOptions options;
  options.watch_budget = 2;
  options.schedule_interval = std::chrono::milliseconds(100);
  start(std::move(options));
  EXPECT_EQ(watcher->status().watched_folders, 2u);
  EXPECT_EQ(watcher->status().scheduled_folders, 6u);

  write_file(root / "Admin/invoices/2024/feb.pdf", "feb");  // in a scheduled folder
  expect_follows("file created in a scheduled folder");
  write_file(root / "Admin/invoices/2025/jan.pdf", "jan");  // a new folder in a scheduled one
  expect_follows("folder created in a scheduled folder");
  fs::remove(root / "Projects/bridge/calcs/beam.xlsx");
  expect_follows("file deleted in a scheduled folder");
  fs::remove_all(root / "Admin/invoices/2024");
  expect_follows("scheduled folder deleted");
  EXPECT_EQ(watcher->status().watched_folders + watcher->status().scheduled_folders, 8u);
}

TEST_P(FolderWatch, WatchingWaitsUntilItMayApplyAndFollowsAddedAndRemovedRoots) {
  std::atomic<bool> ready = false;
  FolderWatchOptions options;
  options.may_apply = [&] { return ready.load(); };
  options.root_check = std::chrono::milliseconds(50);
  start_only(std::move(options));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(watcher->status().watching);
  EXPECT_EQ(watcher->status().watched_folders, 0u);
  ready = true;
  ASSERT_TRUE(eventually([&] { return watcher->status().watched_folders == 8u; }));

  write_file(outside / "a/b.txt");
  auto added = add_scan_root(*app.state, outside.string());
  ASSERT_TRUE(added);
  // The added root is brought in by the watcher's own catch-up and watched from then on.
  ASSERT_TRUE(eventually([&] { return watcher->status().watched_folders == 10u; }));
  EXPECT_TRUE(eventually([&] { return indexed().contains((outside / "a/b.txt").string()); }));
  for (const ScanRoot& scan_root : *added) {
    if (scan_root.path == outside.string()) {
      ASSERT_TRUE(remove_scan_root(*app.state, scan_root.id));
    }
  }
  EXPECT_TRUE(eventually([&] { return watcher->status().watched_folders == 8u; }));
  watcher->stop();
  EXPECT_FALSE(watcher->status().watching);
}

// The index is "current" (a search may skip its walk) only while nothing seen waits to be
// written: held back, the change shows as pending; let go, it is written and current again.
TEST_P(FolderWatch, CurrentOnlyWhileEverythingSeenIsWritten) {
  std::atomic<bool> may = true;
  FolderWatchOptions options;
  options.may_apply = [&] { return may.load(); };
  start(std::move(options));
  ASSERT_TRUE(eventually([&] { return watcher->status().current; }));
  may = false;
  write_file(root / "Projects/road/late.dwg", "late");
  // From the moment the write returns, the event is the kernel's or the watcher's: never current.
  EXPECT_FALSE(watcher->status().current);
  ASSERT_TRUE(eventually([&] { return watcher->status().pending_folders > 0; }));
  EXPECT_FALSE(watcher->status().current);
  may = true;
  expect_follows("a change held back, then written");
  EXPECT_TRUE(eventually([&] { return watcher->status().current; }));
}

// A root on a network share is never watched; it is checked on its schedule as the complete
// index checks it, and whatever changed there reaches the index.
TEST_P(FolderWatch, ANetworkRootIsCheckedOnAScheduleNotWatched) {
  FolderWatchOptions options;
  const std::string share = root.string();
  options.is_network = [share](const std::string& path) { return path == share; };
  options.network_interval = std::chrono::milliseconds(100);
  start_only(std::move(options));
  ASSERT_TRUE(eventually([&] { return watcher->status().network_checked_at.has_value(); }));
  const FolderWatchStatus status = watcher->status();
  EXPECT_EQ(status.watched_folders, 0u);
  EXPECT_EQ(status.network_roots, 1u);
  EXPECT_FALSE(status.current) << "a network folder may be behind: searches still walk";
  write_file(root / "Projects/road/from another machine.pdf", "n");
  expect_follows("file created on the share");
  fs::remove_all(root / "Admin/invoices");
  expect_follows("folder deleted on the share");
  fs::rename(root / "Projects/bridge", root / "Projects/bridge-2024");
  expect_follows("folder renamed on the share");
}

// Past the budget the watches go to the folders modified most recently: with no schedule due
// for an hour, a change in the recently active folders still arrives (only a watch brings it).
TEST_P(FolderWatch, PastTheBudgetTheMostRecentlyActiveFoldersAreWatched) {
  const struct timespec old_times[2] = {{1'400'000'000, 0}, {1'400'000'000, 0}};
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory()) ASSERT_EQ(utimensat(AT_FDCWD, entry.path().c_str(), old_times, 0), 0);
  }
  const struct timespec recent[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  for (const char* active : {"Admin/invoices/2024", "Projects/bridge/calcs"}) {
    ASSERT_EQ(utimensat(AT_FDCWD, (root / active).c_str(), recent, 0), 0);
  }
  FolderWatchOptions options;
  options.watch_budget = 3;  // the root and two more
  options.schedule_interval = std::chrono::hours(1);
  start(std::move(options));
  EXPECT_EQ(watcher->status().watched_folders, 3u);
  EXPECT_EQ(watcher->status().scheduled_folders, 5u);
  write_file(root / "Admin/invoices/2024/feb.pdf", "feb");
  write_file(root / "Projects/bridge/calcs/deck.xlsx", "deck");
  expect_follows("files saved in the two most recently active folders");
}

// Storms and moves that test how the watcher pairs and drops its watches: after each, the
// index equals a walk of the tree.
TEST_P(FolderWatch, StormsLinksAndMovedSubtreesLeaveTheIndexEqualToTheTree) {
  start();
  // A storm of renames: every file renamed twice, some back and forth between folders.
  for (int i = 0; i < 300; ++i) write_file(root / "Projects/road" / ("r" + std::to_string(i) + ".txt"), "r");
  expect_follows("300 files created");
  for (int i = 0; i < 300; ++i) {
    const fs::path from = root / "Projects/road" / ("r" + std::to_string(i) + ".txt");
    const fs::path to = (i % 2 == 0 ? root / "Admin" : root / "Projects/road") / ("s" + std::to_string(i) + ".txt");
    fs::rename(from, to);
    fs::rename(to, to.parent_path() / ("t" + std::to_string(i) + ".txt"));
  }
  expect_follows("a storm of renames");
  // A folder replaced by a link to a folder outside: the link is not followed.
  write_file(outside / "linked/elsewhere.pdf", "e");
  fs::remove_all(root / "Projects/bridge");
  fs::create_directory_symlink(outside / "linked", root / "Projects/bridge");
  expect_follows("a folder replaced by a link");
  write_file(outside / "linked/later.pdf", "l");
  expect_follows("a file saved behind the link");
  // A whole subtree moved out, changed outside, and moved back in under another name.
  for (int i = 0; i < 50; ++i) write_file(root / "Admin/archive/deep" / std::to_string(i % 5) / ("a" + std::to_string(i) + ".txt"), "a");
  expect_follows("a subtree made");
  fs::rename(root / "Admin/archive", outside / "archive");
  expect_follows("the subtree moved out");
  write_file(outside / "archive/deep/0/added outside.txt", "o");
  fs::remove(outside / "archive/deep/1/a1.txt");
  fs::rename(outside / "archive", root / "Projects/archive 2024");
  expect_follows("the subtree moved back in");
  write_file(root / "Projects/archive 2024/deep/2/after.txt", "x");
  expect_follows("a file saved in the subtree moved in");
}

// A queue that overflows for real, when this test may shrink the kernel's queue (as root):
// the size is read when an instance is made, so it is restored right after the start.
TEST_P(FolderWatch, ARealOverflowIsMended) {
  const char* knob = backend == WatchBackend::fanotify ? "/proc/sys/fs/fanotify/max_queued_events"
                                                       : "/proc/sys/fs/inotify/max_queued_events";
  std::string before;
  {
    std::ifstream in(knob);
    if (!(in >> before) || geteuid() != 0) GTEST_SKIP() << "needs root to shrink " << knob;
  }
  auto set_queue = [&](const std::string& size) {
    std::ofstream out(knob);
    out << size;
    return static_cast<bool>(out.flush());
  };
  if (!set_queue("32")) GTEST_SKIP() << "cannot write " << knob;
  FolderWatchOptions options;
  options.batch_interval = std::chrono::milliseconds(50);
  options.backend = backend;
  auto started = FolderWatcher::start(*app.state, std::move(options));
  ASSERT_TRUE(set_queue(before)) << "restore " << knob << " to " << before << " by hand";
  ASSERT_TRUE(started) << started.error();
  watcher = std::move(*started);
  ASSERT_TRUE(eventually([&] { return watcher->status().current; }));
  for (int i = 0; i < 2000; ++i) write_file(root / "Projects/road" / ("burst " + std::to_string(i) + ".txt"), "b");
  for (int i = 0; i < 2000; i += 2) fs::remove(root / "Projects/road" / ("burst " + std::to_string(i) + ".txt"));
  expect_follows("a burst past a queue of 32 events");
  EXPECT_GE(watcher->status().overflows, 1u);
  write_file(root / "Admin/after.txt");
  expect_follows("a file after the overflow");
}

// fanotify where this kernel allows it, else inotify; a backend asked for by name is used or
// refused, never swapped.
TEST(FolderWatchBackend, FanotifyWhereTheKernelAllowsItElseInotify) {
  const bool fanotify = !fanotify_refused().has_value();
  const struct {
    WatchBackend asked;
    std::optional<WatchBackend> expected;  // none: refused
  } cases[] = {
      {WatchBackend::automatic, fanotify ? WatchBackend::fanotify : WatchBackend::inotify},
      {WatchBackend::inotify, WatchBackend::inotify},
      {WatchBackend::fanotify, fanotify ? std::optional(WatchBackend::fanotify) : std::nullopt},
  };
  for (const auto& c : cases) {
    auto kernel = WatchKernel::open(c.asked);
    ASSERT_EQ(kernel.has_value(), c.expected.has_value()) << backend_name(c.asked);
    if (kernel) {
      EXPECT_EQ((*kernel)->backend(), *c.expected) << backend_name(c.asked);
      EXPECT_GT((*kernel)->default_budget(), 0u) << backend_name(c.asked);
    } else {
      EXPECT_NE(kernel.error().find("fanotify"), std::string::npos) << kernel.error();
    }
  }
  // The budget is half of the chosen interface's own limit.
  const char* limit = fanotify ? "/proc/sys/fs/fanotify/max_user_marks"
                               : "/proc/sys/fs/inotify/max_user_watches";
  std::ifstream in(limit);
  std::size_t most = 0;
  if (in >> most) {
    EXPECT_EQ((*WatchKernel::open(WatchBackend::automatic))->default_budget(), most / 2);
  }
}

// Through the long-lived services, as the page asks: the shown rows' files deleted and
// renamed are answered as such, and an unmoved log answers nothing.
TEST_F(FolderWatchServices, IndexChangesTellsWhatBecameOfTheShownFiles) {
  start_long_lived_services(app);
  ASSERT_TRUE(eventually([&] { return background_index_status(app).watching; }));
  // The page's question before a search: every root followed, nothing waiting.
  EXPECT_TRUE(eventually([&] { return testing::call(app, "index_status", "{}").value["current"] == true; }));
  const std::string plan = (root / "Projects/bridge/plan.pdf").string();
  const std::string survey = (root / "Projects/road/survey.csv").string();
  const std::string top = (root / "top.txt").string();
  const std::string shown = Json{{"since", nullptr}, {"paths", {plan, survey, top}}}.dump();
  auto before = testing::call(app, "index_changes", shown);
  ASSERT_TRUE(before.ok) << before.value;
  EXPECT_EQ(before.value["removed_paths"], Json::array());
  EXPECT_EQ(before.value["renamed"], Json::array());

  fs::remove(survey);
  fs::rename(root / "Projects/bridge", root / "Projects/bridge-2024");
  expect_follows("a delete and a folder rename");
  const Json asked{{"since", before.value["cursor"]}, {"paths", {plan, survey, top}}};
  auto after = testing::call(app, "index_changes", asked.dump());
  ASSERT_TRUE(after.ok) << after.value;
  EXPECT_EQ(after.value["removed_paths"], Json::array({survey}));
  EXPECT_EQ(after.value["renamed"],
            Json::array({Json{{"from", plan}, {"to", (root / "Projects/bridge-2024/plan.pdf").string()}}}));
  const Json again{{"since", after.value["cursor"]}, {"paths", {plan, survey, top}}};
  EXPECT_EQ(testing::call(app, "index_changes", again.dump()).value["removed_paths"], Json::array())
      << "nothing moved since the last answer";
  stop_long_lived_services(app);
}

}  // namespace
}  // namespace corvina
