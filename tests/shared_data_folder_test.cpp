// Several real Corvina processes on one data folder: two stashes of the same files at once,
// then two reverts at once, with a third process starting up (and settling interrupted
// moves) in the middle; and commands answered beside a running `corvina index`. Rounds are
// fixed in number and bounded in time; the seed is printed and read back from
// CORVINA_OVERLAP_SEED so that a failing round can be replayed, and CORVINA_OVERLAP_ROUNDS
// raises the number of rounds.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "organize/execute.h"
#include "organize/organizing_lock.h"
#include "organize_test_support.h"

namespace corvina {
namespace {

using namespace organize_test;

int from_environment(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

// `corvina ARGS` with `input` on standard input and its answer kept in `output`.
class Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& input, fs::path output)
      : output_(std::move(output)) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    const int in = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
    const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<std::string> copies = args;
    std::string program = CORVINA_EXECUTABLE;
    std::vector<char*> argv{program.data()};
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  // Waits at most `limit`; a process still running then is killed and counts as hung.
  bool finish(std::chrono::milliseconds limit) {
    finished_ = wait_bounded(pid_, limit);
    answer_ = testing::read_file(output_);
    return finished_;
  }
  const std::string& answer() const { return answer_; }

 private:
  pid_t pid_ = -1;
  fs::path output_;
  bool finished_ = false;
  std::string answer_;
};

struct OverlapFigures {
  int rounds = 0;
  int not_back = 0;        // files not at their original path with their content
  int left_in_stash = 0;   // files still in the stash after both reverts
  int locked = 0;          // answers that mention a locked database
  int busy = 0;            // answers that gave up waiting for the organizing lock
  int hung = 0;            // processes that did not end in time
  std::vector<std::string> notes;
  void note(std::string text) {
    if (notes.size() < 12) notes.push_back(std::move(text));
  }
};

bool mentions_lock(const std::string& answer) {
  return answer.find("locked") != std::string::npos;
}

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_directory()) found.push_back(it->path());
  }
  return found;
}

// Each round: a fresh data folder on `data_volume` with `work` as its added folder; two
// processes stash the same files at once while a third starts up; then each action found is
// reverted by two processes at once. Audited against the files' contents.
OverlapFigures run_overlap_rounds(const fs::path& data_volume, const fs::path& work, int rounds,
                                  unsigned seed) {
  std::mt19937 random(seed);
  constexpr int kFiles = 50;
  std::map<fs::path, std::string> content;
  Json files = Json::array();
  for (int i = 0; i < kFiles; ++i) {
    const fs::path path = work / fmt::format("job {}", i % 5) / fmt::format("sheet {}.pdf", i);
    std::string bytes(i % 10 == 0 ? (128u << 10) : 200 + random() % 3000, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    write_file(path, bytes);
    content[path] = std::move(bytes);
    files.push_back(file_json(path));
  }
  const fs::path request = data_volume / "stash.json";
  write_file(request, dump_json(Json{{"suggestion", suggestion_json("stash", files, nullptr, nullptr,
                                                                    "Overlapping stash")},
                                     {"remark", nullptr}}));
  const auto limit = std::chrono::seconds(60);
  OverlapFigures figures;
  for (int round = 0; round < rounds; ++round) {
    ++figures.rounds;
    const fs::path data = data_volume / fmt::format("data-{}", round);
    const fs::path out = data_volume / fmt::format("out-{}", round);
    fs::create_directories(out);
    auto added = corvina_call("add_scan_root", Json{{"path", work.string()}}, data);
    if (!added) figures.note("add_scan_root: " + added.error());
    const auto call = [&](const std::string& command, const fs::path& input) {
      return std::vector<std::string>{"call", "--data-dir", data.string(), command,
                                      input.empty() ? "{}" : "-"};
    };
    const auto account = [&](Child& child, const std::string& label) {
      if (!child.finish(limit)) {
        ++figures.hung;
        figures.note(fmt::format("round {} {}: did not end", round, label));
      }
      if (mentions_lock(child.answer())) {
        ++figures.locked;
        figures.note(fmt::format("round {} {}: {}", round, label, child.answer()));
      }
      if (child.answer().find(kOrganizingBusyMessage) != std::string::npos) ++figures.busy;
    };

    // Two stashes of the same files, the second started a moment after the first, and a
    // third process starting up in between.
    Child first(call("execute_cleanup_suggestion", request), request, out / "stash-1");
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
    Child starting(call("list_organization_actions", {}), {}, out / "start");
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 10));
    Child second(call("execute_cleanup_suggestion", request), request, out / "stash-2");
    account(first, "first stash");
    account(starting, "start-up");
    account(second, "second stash");

    // Every recorded action reverted by two processes at once.
    auto history = corvina_call("list_organization_actions", Json::object(), data);
    if (!history) {
      figures.note(fmt::format("round {} history: {}", round, history.error()));
    } else {
      for (const auto& action : *history) {
        const fs::path args = out / fmt::format("revert-{}.json", action["id"].get<int>());
        write_file(args, dump_json(Json{{"id", action["id"]}}));
        Child one(call("revert_organization_action", args), args, out / "revert-a");
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 15));
        Child other(call("revert_organization_action", args), args, out / "revert-b");
        account(one, "revert");
        account(other, "second revert");
      }
    }

    for (const auto& [path, bytes] : content) {
      if (!exists_at(path) || read_file(path) != bytes) {
        ++figures.not_back;
        figures.note(fmt::format("round {}: not back: {}", round, path.string()));
        write_file(path, bytes);  // the next round starts from the whole tree
      }
    }
    const auto stashed = files_in(data / kStashFolderName);
    figures.left_in_stash += static_cast<int>(stashed.size());
    for (const auto& path : stashed) {
      figures.note(fmt::format("round {}: left in the stash: {}", round, path.string()));
    }
  }
  return figures;
}

void expect_clean(const OverlapFigures& figures, const std::string& label) {
  std::cout << fmt::format(
      "[{}] rounds {}, files not back {}, files left in the stash {}, 'locked' messages {}, "
      "gave up waiting {}, hung processes {}\n",
      label, figures.rounds, figures.not_back, figures.left_in_stash, figures.locked,
      figures.busy, figures.hung);
  EXPECT_EQ(figures.not_back, 0);
  EXPECT_EQ(figures.left_in_stash, 0);
  EXPECT_EQ(figures.locked, 0);
  EXPECT_EQ(figures.busy, 0);
  EXPECT_EQ(figures.hung, 0);
  for (const auto& note : figures.notes) ADD_FAILURE() << note;
}

unsigned seed_for(const char* label) {
  const int given = from_environment("CORVINA_OVERLAP_SEED", 0);
  const unsigned seed = given != 0 ? static_cast<unsigned>(given) : std::random_device{}();
  std::cout << "[" << label << "] seed " << seed << " (CORVINA_OVERLAP_SEED=" << seed
            << " replays it)\n";
  return seed;
}

const int kRounds = from_environment("CORVINA_OVERLAP_ROUNDS", 6);

TEST(SharedDataFolder, OverlappingStashesAndRevertsAcrossVolumes) {
  TempDir dir;
  TmpfsMount files(dir / "files", "64m");
  TmpfsMount data(dir / "data", "256m");
  if (!files.mounted() || !data.mounted()) {
    GTEST_SKIP() << "NOT RUN: cannot mount two tmpfs volumes (" << files.error() << data.error()
                 << "); the cross-volume rounds need root";
  }
  const unsigned seed = seed_for("across volumes");
  expect_clean(run_overlap_rounds(dir / "data", dir / "files" / "work", kRounds, seed),
               "across volumes");
}

TEST(SharedDataFolder, OverlappingStashesAndRevertsOnOneVolume) {
  TempDir dir;
  const unsigned seed = seed_for("one volume");
  expect_clean(run_overlap_rounds(dir.path(), dir / "work", kRounds, seed), "one volume");
}

// Commands from other processes while `corvina index` runs again and again on the same data
// folder: none of them reports a locked database.
TEST(SharedDataFolder, NoLockedDatabaseBesideTheCompleteIndex) {
  TempDir dir;
  const fs::path data = dir / "data";
  std::mt19937 random(seed_for("beside the index"));
  for (int folder = 0; folder < 40; ++folder) {
    for (int file = 0; file < 60; ++file) {
      write_file(dir / "tree" / fmt::format("f{}", folder) / fmt::format("d{}.dwg", file),
                 std::string(16 + random() % 64, 'x'));
    }
  }
  ASSERT_TRUE(corvina_call("add_scan_root", Json{{"path", (dir / "tree").string()}}, data));

  std::atomic<bool> indexing{true};
  std::atomic<int> index_runs{0};
  std::atomic<int> index_failures{0};
  std::thread indexer([&] {
    while (indexing) {
      auto run = testing::run_corvina({"index", "--data-dir", data.string()});
      ++index_runs;
      if (run.status != 0 || mentions_lock(run.out + run.err)) ++index_failures;
      // New files each run, so that every run writes.
      write_file(dir / "tree" / "f0" / fmt::format("new {}.dwg", index_runs.load()), "n");
    }
  });

  int locked = 0;
  int failed = 0;
  std::vector<std::string> notes;
  const fs::path extra = dir / "extra";
  fs::create_directories(extra);
  for (int i = 0; i < 40; ++i) {
    for (const auto& [command, args] :
         std::vector<std::pair<std::string, Json>>{{"add_scan_root", {{"path", extra.string()}}},
                                                   {"dashboard_stats", Json::object()},
                                                   {"list_scan_roots", Json::object()}}) {
      auto answer = corvina_call(command, args, data);
      const std::string text = answer ? answer->dump() : answer.error();
      if (mentions_lock(text)) {
        ++locked;
        if (notes.size() < 5) notes.push_back(command + ": " + text);
      } else if (!answer) {
        ++failed;
        if (notes.size() < 5) notes.push_back(command + ": " + text);
      }
    }
    auto roots = corvina_call("list_scan_roots", Json::object(), data);
    if (roots) {
      for (const auto& root : *roots) {
        if (root["path"] == extra.string()) {
          auto removed = corvina_call("remove_scan_root", Json{{"id", root["id"]}}, data);
          const std::string text = removed ? removed->dump() : removed.error();
          if (mentions_lock(text)) ++locked;
          if (!removed && notes.size() < 5) notes.push_back("remove_scan_root: " + text);
        }
      }
    }
  }
  indexing = false;
  indexer.join();
  std::cout << fmt::format("[beside the index] index runs {}, commands with 'locked' {}, other "
                           "failures {}, index runs that failed {}\n",
                           index_runs.load(), locked, failed, index_failures.load());
  EXPECT_GT(index_runs.load(), 1);
  EXPECT_EQ(locked, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(index_failures.load(), 0);
  for (const auto& note : notes) ADD_FAILURE() << note;
}

}  // namespace
}  // namespace corvina
