/*
 * Finds the companion window program and replaces this process with it, passing the automation
 * flag and the data folder as options; it returns, with a startup exit status, only when the
 * program is missing or cannot be started.
 */
#include "shell/window_launcher.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "core/companion_files.h"

namespace corvina {
namespace {

// Exit status shared by both failure paths of launch_window.
constexpr int kExitStartup = 101;
constexpr const char* kWindowProgram = "corvina-window";

}  // namespace

std::optional<std::filesystem::path> window_program() {
  return companion_file(kWindowProgram, CompanionKind::program);
}

int launch_window(const WindowOptions& options) {
  const auto program = window_program();
  if (!program) {
    std::cerr << "corvina: could not open the window: " << kWindowProgram
              << " is not installed beside corvina\n";
    return kExitStartup;
  }
  // The first argument is the program's full path, which execv also uses as the file to run.
  std::vector<std::string> args{program->string()};
  if (options.allow_automation) args.emplace_back("--automation");
  if (!options.data_dir_option.empty()) {
    args.emplace_back("--data-dir");
    args.push_back(options.data_dir_option);
  }
  std::vector<char*> argv;
  // These pointers stay valid only while args is left unchanged.
  for (auto& arg : args) argv.push_back(arg.data());
  // execv needs the argument array to end with a null pointer.
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  // Reached only when execv fails, with errno set.
  std::cerr << "corvina: could not open the window: " << *program << ": " << std::strerror(errno)
            << "\n";
  return kExitStartup;
}

}  // namespace corvina
