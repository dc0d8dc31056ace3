#include "reader/sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvina::reader {
namespace {

constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

// Calls of a process that reads files, computes and allocates, with threads (GLib may start
// one) and no side effects outside itself.
constexpr int kAllowed[] = {
    SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(lseek), SCMP_SYS(close),
    SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(stat), SCMP_SYS(lstat),
    SCMP_SYS(getdents64), SCMP_SYS(readlink), SCMP_SYS(readlinkat), SCMP_SYS(access),
    SCMP_SYS(faccessat), SCMP_SYS(faccessat2), SCMP_SYS(getcwd), SCMP_SYS(fcntl),
    SCMP_SYS(fadvise64),
    SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect), SCMP_SYS(brk),
    SCMP_SYS(madvise),
    SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(get_robust_list), SCMP_SYS(rseq),
    SCMP_SYS(set_tid_address), SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity),
    SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep), SCMP_SYS(eventfd2), SCMP_SYS(poll),
    SCMP_SYS(ppoll),
    SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigaction),
    SCMP_SYS(rt_sigprocmask), SCMP_SYS(sigaltstack), SCMP_SYS(tgkill), SCMP_SYS(gettid),
    SCMP_SYS(getpid), SCMP_SYS(getuid), SCMP_SYS(geteuid), SCMP_SYS(getgid), SCMP_SYS(getegid),
    SCMP_SYS(getrandom), SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres),
    SCMP_SYS(gettimeofday), SCMP_SYS(time), SCMP_SYS(uname), SCMP_SYS(sysinfo),
    SCMP_SYS(getrlimit), SCMP_SYS(getrusage),
};

std::string step_failed(const char* step, int error) {
  return std::string("could not ") + step + ": " + std::strerror(error);
}

std::expected<void, std::string> install_filter() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (filter == nullptr) return std::unexpected(std::string("could not start the seccomp filter"));
  int rc = 0;
  for (int call : kAllowed) {
    if (call < 0) continue;  // not a call on this architecture
    rc |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
  }
  // Files open for reading only: no write access, no creating or truncating.
  constexpr scmp_datum_t kWriteFlags = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND;
  rc |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1,
                         SCMP_A2(SCMP_CMP_MASKED_EQ, kWriteFlags, O_RDONLY));
  rc |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(open), 1,
                         SCMP_A1(SCMP_CMP_MASKED_EQ, kWriteFlags, O_RDONLY));
  // Writes to the pipe to the core only.
  rc |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(write), 1, SCMP_A0(SCMP_CMP_EQ, 1));
  rc |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(writev), 1, SCMP_A0(SCMP_CMP_EQ, 1));
  // Threads, and nothing else clone can make (no new process, no new namespace). clone3 takes
  // its flags in memory a filter cannot see: it answers "not implemented", and the C library
  // falls back to clone.
  rc |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                         SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
  rc |= seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  if (rc != 0) {
    seccomp_release(filter);
    return std::unexpected(std::string("could not build the seccomp filter"));
  }
  rc = seccomp_load(filter);
  seccomp_release(filter);
  if (rc != 0) return std::unexpected(step_failed("load the seccomp filter", -rc));
  return {};
}

}  // namespace

std::expected<void, std::string> enter_sandbox(bool lowest_priority) {
  const rlimit address_space{kAddressSpaceBytes, kAddressSpaceBytes};
  if (setrlimit(RLIMIT_AS, &address_space) != 0) return std::unexpected(step_failed("limit memory", errno));
  const rlimit cpu{kCpuSeconds, kCpuSeconds};
  if (setrlimit(RLIMIT_CPU, &cpu) != 0) return std::unexpected(step_failed("limit CPU time", errno));
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  if (!lowest_priority) return install_filter();
  // Lowest priority for CPU and disk: reading documents waits for everything else.
  errno = 0;
  if (setpriority(PRIO_PROCESS, 0, 19) != 0 && errno != 0) {
    return std::unexpected(step_failed("lower the CPU priority", errno));
  }
  if (syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift) != 0) {
    return std::unexpected(step_failed("lower the I/O priority", errno));
  }
  return install_filter();
}

}  // namespace corvina::reader
