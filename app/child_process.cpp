#include "app/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

extern char** environ;

namespace corvina {

namespace {

// How much of a helper's standard error is kept: its message is one or two lines.
constexpr std::size_t kKeptErrorOutput = 4096;

// Starts `argv` with standard input and output on /dev/null and standard error on
// `error_fd` (or /dev/null when negative). Answers the child's pid.
Result<pid_t> spawn(const std::vector<std::string>& argv, int error_fd) {
  if (argv.empty()) return fail(std::strerror(EINVAL));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const int fd : {0, 1, 2}) {
    if (fd == 2 && error_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, error_fd, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // The child starts in a session of its own so that a signal meant for us (Ctrl+C in the
  // terminal that started Corvina) does not reach the file manager.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);

  pid_t pid = 0;
  const int error = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return fail(std::strerror(error));
  return pid;
}

// The wait status of `pid` once it ends; retried across interruptions.
int wait_for_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string read_start(std::FILE* file) {
  std::string text(kKeptErrorOutput, '\0');
  const ssize_t got = pread(fileno(file), text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

}  // namespace

Status start_detached(const std::vector<std::string>& argv) {
  auto pid = spawn(argv, -1);
  if (!pid) return fail(pid.error());
  std::thread([pid = *pid] { (void)wait_for_exit(pid); }).detach();
  return {};
}

Result<HandOff> start_and_watch(const std::vector<std::string>& argv,
                                std::chrono::milliseconds wait) {
  // An unnamed file, gone from the disk already; the child writes through its own copy of
  // the descriptor.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> errors(std::tmpfile(), &std::fclose);
  auto pid = spawn(argv, errors ? fileno(errors.get()) : -1);
  if (!pid) return fail(pid.error());

  // The reaper owns the wait; this call only waits for its answer for a while.
  auto ended = std::make_shared<std::promise<int>>();
  std::future<int> status = ended->get_future();
  std::thread([pid = *pid, ended] { ended->set_value(wait_for_exit(pid)); }).detach();

  HandOff outcome;
  if (status.wait_for(wait) != std::future_status::ready) return outcome;
  const int code = status.get();
  outcome.finished = true;
  outcome.exit_code = WIFEXITED(code) ? WEXITSTATUS(code) : 128 + WTERMSIG(code);
  if (errors) outcome.error_output = read_start(errors.get());
  return outcome;
}

std::string absolute_path_text(const std::string& path) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

}  // namespace corvina
