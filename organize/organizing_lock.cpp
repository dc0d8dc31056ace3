#include "organize/organizing_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/text.h"
#include "organize/no_replace_rename.h"

namespace corvina {

namespace {

constexpr std::chrono::milliseconds kRetryEvery{10};

// Field 22 of /proc/PID/stat: the start time in clock ticks since boot; -1 when the process
// is gone or has ended and waits to be reaped (state Z or X, field 3). The command name
// (field 2) may hold spaces and parentheses, so fields are counted after its last ')'.
std::int64_t start_time_of(std::int64_t pid) {
#if defined(__linux__)
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  const std::size_t end_of_name = line.rfind(')');
  if (end_of_name == std::string::npos) return -1;
  std::istringstream fields(line.substr(end_of_name + 1));
  std::string field;
  for (int number = 3; number <= 22; ++number) {
    if (!(fields >> field)) return -1;
    if (number == 3 && (field == "Z" || field == "X")) return -1;
  }
  try {
    return std::stoll(field);
  } catch (...) {
    return -1;
  }
#else
  (void)pid;
  return 0;
#endif
}

}  // namespace

Result<OrganizingLock> OrganizingLock::acquire(const std::filesystem::path& data_dir,
                                               std::chrono::milliseconds wait) {
  const std::filesystem::path path = data_dir / kOrganizingLockFileName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return fail("Could not open the organizing lock " + shown_value(path_text(path)) + ": " +
                os_error_text(errno));
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return OrganizingLock(fd);
    const int error_number = errno;
    if (error_number != EWOULDBLOCK && error_number != EINTR) {
      ::close(fd);
      return fail("Could not take the organizing lock " + shown_value(path_text(path)) + ": " +
                  os_error_text(error_number));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return fail(kOrganizingBusyMessage);
    }
    std::this_thread::sleep_for(kRetryEvery);
  }
}

OrganizingLock::OrganizingLock(OrganizingLock&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

OrganizingLock::~OrganizingLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

ProcessIdentity this_process() {
  const std::int64_t pid = ::getpid();
  return {pid, start_time_of(pid)};
}

bool is_running(const ProcessIdentity& process) {
  if (process.pid <= 0) return false;
  if (::kill(static_cast<pid_t>(process.pid), 0) != 0 && errno != EPERM) return false;
  // The id may have been given to another process since: compare when it started.
  const std::int64_t started = start_time_of(process.pid);
  return started < 0 ? false : started == process.started;
}

}  // namespace corvina
