#pragma once
// Helpers shared by the tests: temporary folders, an application on a fresh data folder, and
// running the built executable as a user would.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/commands.h"
#include "core/json.h"

namespace corvina::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvina-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // Tests may leave unreadable folders behind; make them removable first.
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_directory(error) && !it->is_symlink(error)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, error);
      }
    }
    std::filesystem::remove_all(path_, error);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& content = "x") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// An application on a new data folder inside `dir`.
inline Application open_test_app(const TempDir& dir, const std::string& name = "data") {
  auto app = open_application(dir.path() / name);
  if (!app) std::abort();
  return std::move(*app);
}

// Runs a command through the dispatcher and parses the answer: the JSON result, or the
// failure message as a JSON string.
struct Answer {
  bool ok = false;
  Json value;
};

inline Answer call(Application& app, const std::string& command, const std::string& args = "{}") {
  auto answer = dispatch(app, command, args);
  if (!answer) return {false, Json(answer.error())};
  return {true, Json::parse(*answer)};
}

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs the built `corvina` executable with `args`, feeding `input` on standard input.
inline Run run_corvina(const std::vector<std::string>& args, const std::string& input = "",
                       const std::string& environment = "") {
  TempDir io;
  write_file(io / "in", input);
  std::string command = environment + " " + shell_quote(CORVINA_EXECUTABLE);
  for (const auto& arg : args) command += " " + shell_quote(arg);
  command += " <" + shell_quote((io / "in").string()) + " >" + shell_quote((io / "out").string()) +
             " 2>" + shell_quote((io / "err").string());
  const int raw = std::system(command.c_str());
  Run run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = read_file(io / "out");
  run.err = read_file(io / "err");
  return run;
}

}  // namespace corvina::testing
