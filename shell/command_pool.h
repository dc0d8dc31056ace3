#pragma once
// A small pool of joinable worker threads on which the window runs commands, so that its own
// thread never waits for one. Owned by the window; `shutdown` lets every accepted command run
// to its end (a move is never cut off) and joins the workers.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvina {

class CommandPool {
 public:
  explicit CommandPool(std::size_t workers);
  CommandPool(const CommandPool&) = delete;
  CommandPool& operator=(const CommandPool&) = delete;
  ~CommandPool();

  // False once shutting down: the job is not run.
  bool submit(std::function<void()> job);
  // Runs every job already accepted, then joins the workers. Safe to call more than once.
  void shutdown();

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::vector<std::thread> workers_;
};

}  // namespace corvina
