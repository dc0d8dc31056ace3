// The real thing, interrupted: `corvina call execute_cleanup_suggestion` and
// `revert_organization_action` killed with SIGKILL at random moments while they stash a few
// hundred files, on one volume and across volumes (a tmpfs mounted here), then audited against
// a manifest of every file's content. The number of kills is small by default so that CI stays
// fast; CORVINA_EXECUTE_KILLS and CORVINA_REVERT_KILLS raise it (bench/interruption_bench.py).
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "organize/execute.h"
#include "organize_test_support.h"

namespace corvina {
namespace {

using namespace organize_test;

int kills_from_environment(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

// A work tree of files with known contents: a few hundred small ones and some large enough
// that a copy across volumes takes a while.
struct Manifest {
  std::map<std::string, std::string> content;  // original path -> bytes
};

Manifest make_tree(const fs::path& root, int count, std::mt19937& random) {
  Manifest manifest;
  for (int i = 0; i < count; ++i) {
    const fs::path path = root / fmt::format("folder {}", i % 7) / fmt::format("file {}.dat", i);
    const std::size_t size = i % 25 == 0 ? (256u << 10) : 64 + random() % 4096;
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    write_file(path, bytes);
    manifest.content[path.string()] = std::move(bytes);
  }
  return manifest;
}

void write_stash_request(const Manifest& manifest, const fs::path& request) {
  Json files = Json::array();
  for (const auto& [path, bytes] : manifest.content) files.push_back(file_json(path, ""));
  write_file(request, dump_json(Json{{"suggestion", suggestion_json("stash", files, nullptr,
                                                                    nullptr, "Interrupted stash")},
                                     {"remark", nullptr}}));
}

std::vector<fs::path> files_under(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_directory()) found.push_back(it->path());
  }
  return found;
}

struct Figures {
  int kills = 0;
  int lost = 0;
  int replaced = 0;
  int unrecorded = 0;
  int unfinished_actions = 0;
  int partial_leftovers = 0;
  int partway = 0;                 // kills that left some files moved and some not
  std::vector<std::string> notes;  // what went wrong, for the failure message

  void add(const Figures& other) {
    kills += other.kills;
    lost += other.lost;
    replaced += other.replaced;
    unrecorded += other.unrecorded;
    unfinished_actions += other.unfinished_actions;
    partial_leftovers += other.partial_leftovers;
    partway += other.partway;
    for (const auto& note : other.notes) {
      if (notes.size() < 10) notes.push_back(note);
    }
  }
  std::string line(const std::string& label) const {
    return fmt::format(
        "{}: kills tried {}, files lost {}, replaced {}, unrecorded {}, actions a second revert "
        "could not finish {}, partial copies left {} ({} kills landed part-way through the files)",
        label, kills, lost, replaced, unrecorded, unfinished_actions, partial_leftovers, partway);
  }
};

// One stash of the whole tree into a fresh data folder, interrupted while executing or while
// reverting, then audited.
class KillRound {
 public:
  KillRound(const fs::path& scratch, const Manifest& manifest, const fs::path& work)
      : scratch_(scratch), manifest_(manifest), work_(work) {
    write_stash_request(manifest_, scratch_ / "stash.json");
  }

  struct Timings {
    std::chrono::milliseconds start_up, stash, revert;
  };
  // How long a process takes to start and an uninterrupted stash and revert take here, to
  // spread the kills over the moves themselves.
  Timings measure() {
    const fs::path data = fresh_data();
    auto start = Clock::now();
    (void)corvina_call("list_organization_actions", Json::object(), data);
    const auto start_up = since(start);
    start = Clock::now();
    const auto stash =
        timed_run({"call", "--data-dir", data.string(), "execute_cleanup_suggestion", "-"},
                  scratch_ / "stash.json");
    const auto stash_time = since(start);
    start = Clock::now();
    revert_all(data);
    const auto revert_time = since(start);
    EXPECT_TRUE(stash) << "the uninterrupted stash did not finish";
    auto history = corvina_call("list_organization_actions", Json::object(), data);
    EXPECT_TRUE(history && history->size() == 1 &&
                (*history)[0]["files"].size() == manifest_.content.size())
        << "the uninterrupted stash did not move every file";
    return {start_up, stash_time, revert_time};
  }

  Figures kill_execute(std::chrono::milliseconds delay) {
    const fs::path data = fresh_data();
    kill_after(
        spawn_corvina({"call", "--data-dir", data.string(), "execute_cleanup_suggestion", "-"},
                      scratch_ / "stash.json"),
        delay);
    Figures figures = audit(data);
    figures.kills = 1;
    finish_with_second_revert(data, figures);
    return figures;
  }

  Figures kill_revert(std::chrono::milliseconds delay) {
    const fs::path data = fresh_data();
    Figures figures;
    if (!timed_run({"call", "--data-dir", data.string(), "execute_cleanup_suggestion", "-"},
                   scratch_ / "stash.json")) {
      figures.notes.push_back("the stash before the killed revert did not finish");
      ++figures.unfinished_actions;
      return figures;
    }
    auto history = corvina_call("list_organization_actions", Json::object(), data);
    if (!history || history->empty()) {
      figures.notes.push_back("no action recorded for a finished stash");
      ++figures.unrecorded;
      return figures;
    }
    write_file(scratch_ / "revert.json", dump_json(Json{{"id", (*history)[0]["id"]}}));
    kill_after(
        spawn_corvina({"call", "--data-dir", data.string(), "revert_organization_action", "-"},
                      scratch_ / "revert.json"),
        delay);
    figures = audit(data);
    figures.kills = 1;
    finish_with_second_revert(data, figures);
    return figures;
  }

 private:
  // A data folder of its own for each round, with the work tree as its added folder.
  fs::path fresh_data() {
    const fs::path data = scratch_ / fmt::format("data-{}", round_++);
    auto added = corvina_call("add_scan_root", Json{{"path", work_.string()}}, data);
    EXPECT_TRUE(added) << added.error();
    return data;
  }

  static std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }

  static bool timed_run(const std::vector<std::string>& args, const fs::path& input) {
    return wait_bounded(spawn_corvina(args, input), std::chrono::minutes(2));
  }

  static void kill_after(pid_t pid, std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  // Reverts every action not yet reverted. Answers false with the message when one fails.
  bool revert_all(const fs::path& data, std::string* failure = nullptr) {
    auto history = corvina_call("list_organization_actions", Json::object(), data);
    if (!history) {
      if (failure) *failure = history.error();
      return false;
    }
    for (const auto& action : *history) {
      if (!action["reverted_at"].is_null()) continue;
      auto reverted = corvina_call("revert_organization_action", Json{{"id", action["id"]}}, data);
      if (!reverted) {
        if (failure) *failure = reverted.error();
        return false;
      }
    }
    return true;
  }

  // After the kill, as the next start sees it: every file of the manifest is at its original
  // path or at the new path its history row names, with its content; no partial copy is left.
  Figures audit(const fs::path& data) {
    Figures figures;
    // Any command starts the application, which settles what the killed process left.
    auto history = corvina_call("list_organization_actions", Json::object(), data);
    if (!history) {
      figures.notes.push_back("history unreadable after a kill: " + history.error());
      ++figures.unrecorded;
      return figures;
    }
    std::map<std::string, std::string> recorded;  // original -> new, actions not reverted
    for (const auto& action : *history) {
      if (!action["reverted_at"].is_null()) continue;
      for (const auto& file : action["files"]) {
        recorded[file["original_path"].get<std::string>()] = file["new_path"].get<std::string>();
      }
    }
    std::multimap<std::string, std::string> anywhere;  // content -> path, for lost vs. misplaced
    for (const fs::path& root : {work_, data / kStashFolderName}) {
      for (const fs::path& path : files_under(root)) {
        if (starts_with(path.filename().string(), kPartialCopyPrefix)) {
          ++figures.partial_leftovers;
          figures.notes.push_back("partial copy left: " + path.string());
          continue;
        }
        anywhere.emplace(read_file(path), path.string());
      }
    }
    std::size_t in_place = 0;
    for (const auto& [original, bytes] : manifest_.content) {
      const auto record = recorded.find(original);
      if (exists_at(original)) {
        ++in_place;
        if (read_file(original) != bytes) {
          ++figures.replaced;
          figures.notes.push_back("content changed at " + original);
        }
        if (record != recorded.end() && exists_at(record->second)) {
          ++figures.replaced;
          figures.notes.push_back("in both places: " + original);
        }
        continue;
      }
      if (record != recorded.end() && exists_at(record->second) &&
          read_file(record->second) == bytes) {
        continue;
      }
      if (anywhere.count(bytes) == 0) {
        ++figures.lost;
        figures.notes.push_back("lost: " + original);
      } else {
        ++figures.unrecorded;
        figures.notes.push_back("moved without a record: " + original);
      }
    }
    if (in_place > 0 && in_place < manifest_.content.size()) figures.partway = 1;
    return figures;
  }

  // A second revert must bring every file back to its original path with its content.
  void finish_with_second_revert(const fs::path& data, Figures& figures) {
    std::string failure;
    bool finished = revert_all(data, &failure);
    if (finished) {
      for (const auto& [original, bytes] : manifest_.content) {
        if (!exists_at(original) || read_file(original) != bytes) {
          finished = false;
          failure = "not back after the second revert: " + original;
          break;
        }
      }
    }
    if (!finished) {
      ++figures.unfinished_actions;
      figures.notes.push_back("second revert: " + failure);
      // Put the tree right so that the next round starts from the manifest.
      for (const auto& [original, bytes] : manifest_.content) {
        if (!exists_at(original)) write_file(original, bytes);
      }
    }
  }

  fs::path scratch_;
  const Manifest& manifest_;
  fs::path work_;
  int round_ = 0;
};

constexpr int kFiles = 200;

// Kills spread over executes and reverts of one tree, with the seed printed so that a failure
// can be replayed.
Figures run_kills(const fs::path& scratch, const fs::path& work, int execute_kills,
                  int revert_kills, const std::string& label) {
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  const Manifest manifest = make_tree(work, kFiles, random);
  KillRound round(scratch, manifest, work);
  const auto timings = round.measure();
  std::cout << fmt::format(
      "[{}] seed {}, process start {} ms, uninterrupted stash {} ms, revert {} ms\n", label, seed,
      timings.start_up.count(), timings.stash.count(), timings.revert.count());
  // A kill lands anywhere from late in the start-up to just after the action would end.
  auto delay_within = [&](std::chrono::milliseconds whole) {
    const long early = timings.start_up.count() * 3 / 4;
    const long span = std::max<long>(whole.count() - early, 1) + 10;
    return std::chrono::milliseconds(early + static_cast<long>(random() % span));
  };
  Figures total;
  for (int i = 0; i < execute_kills; ++i)
    total.add(round.kill_execute(delay_within(timings.stash)));
  for (int i = 0; i < revert_kills; ++i) total.add(round.kill_revert(delay_within(timings.revert)));
  std::cout << total.line(label) << "\n";
  return total;
}

void expect_all_zero(const Figures& figures) {
  EXPECT_EQ(figures.lost, 0);
  EXPECT_EQ(figures.replaced, 0);
  EXPECT_EQ(figures.unrecorded, 0);
  EXPECT_EQ(figures.unfinished_actions, 0);
  EXPECT_EQ(figures.partial_leftovers, 0);
  for (const auto& note : figures.notes) ADD_FAILURE() << note;
}

const int kExecuteKills = kills_from_environment("CORVINA_EXECUTE_KILLS", 8);
const int kRevertKills = kills_from_environment("CORVINA_REVERT_KILLS", 5);

// Both tests keep their files and data folders on tmpfs mounts of their own: a kill leaves the
// same traces on any file system, and without disk syncs the rounds stay fast.
TEST(Interruption, KilledStashesAndRevertsOnOneVolume) {
  TempDir dir;
  TmpfsMount volume(dir / "volume", "512m");
  if (!volume.mounted()) {
    std::cout << "[one volume] cannot mount a tmpfs (" << volume.error()
              << "); running on the temporary folder's file system instead\n";
  }
  const Figures figures =
      run_kills(dir / "volume", dir / "volume" / "work", kExecuteKills, kRevertKills, "one volume");
  EXPECT_EQ(figures.kills, kExecuteKills + kRevertKills);
  expect_all_zero(figures);
}

TEST(Interruption, KilledStashesAndRevertsAcrossVolumes) {
  TempDir dir;
  TmpfsMount files(dir / "files", "256m");
  TmpfsMount data(dir / "data", "512m");
  if (!files.mounted() || !data.mounted()) {
    GTEST_SKIP() << "NOT RUN: cannot mount two tmpfs volumes (" << files.error() << data.error()
                 << "); the cross-volume kills need root";
  }
  // The files live on one tmpfs; the stash is in the data folders on the other.
  const Figures figures = run_kills(dir / "data", dir / "files" / "work", kExecuteKills,
                                    kRevertKills, "across volumes");
  EXPECT_EQ(figures.kills, kExecuteKills + kRevertKills);
  expect_all_zero(figures);
}

}  // namespace
}  // namespace corvina
