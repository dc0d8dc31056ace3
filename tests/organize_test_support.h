#pragma once
// Small fixtures shared by the organize tests: a temporary folder per test, an application
// with its own data folder, files on disk and the records that name them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store/app_state.h"
#include "app/commands.h"
#include "core/json.h"
#include "core/text.h"
#include "organize/safe_move.h"
#include "store/file_records.h"
#include "test_support.h"

namespace corvina::organize_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A fresh folder under `base` (another file system than the usual temporary folder, for
// example), removed with everything in it at the end of the scope.
class FolderUnder {
 public:
  explicit FolderUnder(const fs::path& base) {
    std::string pattern = (base / "corvina-organize-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~FolderUnder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  FolderUnder(const FolderUnder&) = delete;
  FolderUnder& operator=(const FolderUnder&) = delete;
  bool ok() const { return !path_.empty(); }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& child) const { return path_ / child; }

 private:
  fs::path path_;
};

// True when anything is at the path, a dangling link included.
inline bool exists_at(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The record the page would send back for a file on disk.
inline Json file_json(const fs::path& path, const std::string& source_root = "") {
  Json out = Json::object();
  out["id"] = 1;
  out["path"] = path.string();
  out["name"] = path.filename().string();
  out["extension"] = stored_extension(path.filename().string());
  out["size_bytes"] = 0;
  out["created_at"] = nullptr;
  out["modified_at"] = nullptr;
  out["indexed_at"] = 0;
  out["source_root"] = source_root;
  return out;
}

inline Json suggestion_json(const std::string& action, const Json& files,
                            const Json& name = nullptr, const Json& folder = nullptr,
                            const std::string& title = "Tidy up") {
  Json out = Json::object();
  out["id"] = "test";
  out["kind"] = "Test";
  out["action"] = action;
  out["title"] = title;
  out["reason"] = "Because";
  out["suggested_name"] = name;
  out["suggested_folder"] = folder;
  out["warning"] = nullptr;
  out["files"] = files;
  return out;
}

// Calls a command through the dispatcher; answers the decoded result or the failure text.
inline Result<Json> call_json(Application& app, std::string_view name, const Json& args) {
  auto answer = dispatch(app, name, dump_json(args));
  if (!answer) return fail(answer.error());
  return parse_json(*answer);
}

// Adds `folder` as a scan root: files are moved only inside added folders.
inline void add_root(Application& app, const fs::path& folder) {
  fs::create_directories(folder);
  auto added = call_json(app, "add_scan_root", Json{{"path", folder.string()}});
  ASSERT_TRUE(added) << added.error();
}

inline Status index_file(Application& app, const fs::path& path, const std::string& root) {
  auto guard = app.state->lock();
  if (!guard) return fail(guard.error());
  return upsert_file_record(guard->db(), path, root);
}

// The source_root of an indexed path, or none when the path is not in the index.
inline std::optional<std::string> indexed_root(Application& app, const std::string& path) {
  auto guard = app.state->lock();
  auto query = guard->db().prepare("SELECT source_root FROM files WHERE path = ?1");
  query->bind(1, std::string_view(path));
  auto row = query->step();
  if (!row || !*row) return std::nullopt;
  return query->column_text(0);
}

// Installs move hooks for one scope and removes them again.
class ScopedMoveHooks {
 public:
  explicit ScopedMoveHooks(MoveTestHooks hooks) { set_move_test_hooks(std::move(hooks)); }
  ~ScopedMoveHooks() { set_move_test_hooks({}); }
  ScopedMoveHooks(const ScopedMoveHooks&) = delete;
  ScopedMoveHooks& operator=(const ScopedMoveHooks&) = delete;
};

// Runs `corvina call --data-dir DIR COMMAND ARGS` and decodes its answer: the JSON result,
// or the failure message.
inline Result<Json> corvina_call(const std::string& command, const Json& args,
                                 const fs::path& data_dir) {
  auto run =
      testing::run_corvina({"call", "--data-dir", data_dir.string(), command, dump_json(args)});
  auto value = parse_json(run.out);
  if (run.status != 0) {
    if (value && value->is_string()) return fail(value->get<std::string>());
    return fail("status " + std::to_string(run.status) + ": " + run.out + run.err);
  }
  if (!value) return fail("unreadable answer: " + run.out);
  return *value;
}

using Clock = std::chrono::steady_clock;

// Runs `corvina ARGS` with `input` on standard input and its output thrown away. Answers the
// process id; the caller waits for it or kills it.
inline pid_t spawn_corvina(const std::vector<std::string>& args, const fs::path& input) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int in = ::open(input.c_str(), O_RDONLY);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(in, 0);
  ::dup2(null, 1);
  ::dup2(null, 2);
  std::vector<char*> argv;
  std::string program = CORVINA_EXECUTABLE;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

// Waits for the process for at most `limit`; kills it when it runs longer. Answers whether it
// finished by itself.
inline bool wait_bounded(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

// A tmpfs mounted for one scope. Mounting needs root; without it the test says so and skips.
class TmpfsMount {
 public:
  TmpfsMount(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace corvina::organize_test
