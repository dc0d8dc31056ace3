#pragma once
// One organizer at a time per data folder, across processes: a window, serve mode and
// `corvina call` may share one data folder, and each execution, each revert and the
// settling of interrupted moves holds an advisory lock (flock) on a file there for its whole
// run. The lock is taken before the database lock, never while holding it.
//
// A journal row also names the process that wrote it (pid and start time), so that settling
// leaves alone the moves of a process that is still running.
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "core/result.h"

namespace corvina {

inline constexpr const char* kOrganizingLockFileName = "organizing.lock";
inline constexpr const char* kOrganizingBusyMessage =
    "Another Corvina window is organizing files; try again in a moment.";
inline constexpr std::chrono::milliseconds kOrganizingLockWait{15000};

// Owns the lock; released when destroyed (and by the system when the process ends).
class OrganizingLock {
 public:
  // Waits up to `wait` for the lock file in `data_dir`; fails with kOrganizingBusyMessage
  // after that, or with the step and the system's text when the file cannot be opened.
  static Result<OrganizingLock> acquire(const std::filesystem::path& data_dir,
                                        std::chrono::milliseconds wait = kOrganizingLockWait);
  OrganizingLock(OrganizingLock&& other) noexcept;
  OrganizingLock& operator=(OrganizingLock&&) = delete;
  OrganizingLock(const OrganizingLock&) = delete;
  OrganizingLock& operator=(const OrganizingLock&) = delete;
  ~OrganizingLock();

 private:
  explicit OrganizingLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A process as the journal records it: its id and when it started (clock ticks since boot on
// Linux), so that a reused id is not taken for the same process.
struct ProcessIdentity {
  std::int64_t pid = 0;
  std::int64_t started = 0;
};

ProcessIdentity this_process();
// True while that very process runs. A row without an owner (pid 0) has none running.
bool is_running(const ProcessIdentity& process);

}  // namespace corvina
