// The organizing lock across processes, and how a journal row's owner is recognised.
#include "organize/organizing_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace corvina {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

// The pipe lets the child report whether it took the lock before the parent tries. pause() then
// keeps the child, and so the lock, alive until it is killed.
TEST(OrganizingLock, OneHolderAtATimeAcrossProcessesUntilItEnds) {
  TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto held = OrganizingLock::acquire(dir.path(), 1s);
    const char byte = held ? 1 : 0;
    (void)::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  // The blocking read holds the parent back until the child has tried the lock, so the refusal
  // below is not a race.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1) << "the other process could not take the lock";

  // While the child holds the lock, a 200 ms attempt fails with the busy message.
  auto refused = OrganizingLock::acquire(dir.path(), 200ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kOrganizingBusyMessage);

  // The system releases the lock of a process that ends, however it ends.
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  auto taken = OrganizingLock::acquire(dir.path(), 2s);
  ASSERT_TRUE(taken) << taken.error();

  // Two threads of one process take turns as well.
  auto second = OrganizingLock::acquire(dir.path(), 100ms);
  // While `taken` is still in scope, a further attempt from this same process is refused within
  // 100 ms too.
  EXPECT_FALSE(second);
  ::close(ready[0]);
  ::close(ready[1]);
}

// The lock's folder and its parent do not exist, so the failure message names the folder it could
// not use.
TEST(OrganizingLock, AFolderThatCannotHoldTheLockFileIsNamed) {
  TempDir dir;
  auto refused = OrganizingLock::acquire(dir / "missing" / "deeper", 100ms);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Could not open the organizing lock " +
                                          (dir / "missing" / "deeper").string()))
      << refused.error();
}

// An identity is running only if both the pid and the start time match. An empty identity, a
// reaped child's pid, and this pid with start time + 1 all count as not running.
TEST(ProcessIdentity, RecognisesOnlyTheSameRunningProcess) {
  const ProcessIdentity self = this_process();
  EXPECT_EQ(self.pid, ::getpid());
  EXPECT_TRUE(is_running(self));

  const pid_t child = ::fork();
  // The child exits at once and is reaped, so its pid no longer names a running process.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  struct Case {
    const char* name;
    ProcessIdentity process;
  };
  const std::vector<Case> gone = {
      {"no owner recorded", {0, 0}},
      {"an ended process", {child, self.started}},
      {"this id with another start time (a reused id)", {self.pid, self.started + 1}},
  };
  for (const auto& c : gone) EXPECT_FALSE(is_running(c.process)) << c.name;
}

}  // namespace
}  // namespace corvina
