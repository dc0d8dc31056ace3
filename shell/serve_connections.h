#pragma once
// How serve mode reads its connections, so that no client can hold the server up: a request's
// head and body must arrive within a few seconds of its first byte, a connection waits a
// few seconds at most for its next request and gives its worker up at once when other
// connections are waiting for one, pipelined requests are read from one buffer and answered
// in order, and a connection whose answer refused its request is closed after that answer
// (its body may still be in the socket, unread).
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvina {

struct ConnectionLimits {
  // From a request's first byte to the end of its body.
  std::chrono::milliseconds request_time{5000};
  // The wait for a connection's next request (its first one included).
  std::chrono::milliseconds idle_time{5000};
  // Under pressure (connections waiting for a worker): an idle connection yields after this,
  // and a request still arriving after `slow_request_time` is cut.
  std::chrono::milliseconds idle_grace{100};
  std::chrono::milliseconds slow_request_time{1000};
  std::size_t max_head_bytes = 64 * 1024;
  // Raw bytes after the head, chunk framing included; the payload limit is the route's.
  std::size_t max_body_bytes = 4 * 1024 * 1024;
  std::size_t max_requests_per_connection = 100;
};

// Runs connections on up to `max_workers` threads, started as they are needed; beyond that
// they wait in order. `pressure` is true while a connection waits for a worker.
class ConnectionPool final : public httplib::TaskQueue {
 public:
  explicit ConnectionPool(std::size_t max_workers);
  ~ConnectionPool() override;
  void enqueue(std::function<void()> job) override;
  // Runs every job already queued, then joins the workers.
  void shutdown() override;
  bool pressure();

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  std::size_t idle_ = 0;                    // guarded by mutex_
  std::size_t starting_ = 0;                // guarded by mutex_: started, not yet waiting
  bool stopping_ = false;                   // guarded by mutex_
  std::vector<std::thread> workers_;        // guarded by mutex_
  std::size_t max_workers_;
};

// An httplib server whose connections are served under `ConnectionLimits`.
class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits, std::size_t max_workers);

  // Set by a handler (on the worker thread that serves the request) when the connection must
  // be closed after the answer being written.
  static void close_after_answer();

 private:
  bool process_and_close_socket(socket_t sock) override;
  ConnectionLimits limits_;
  ConnectionPool* pool_ = nullptr;  // owned by the listening loop while it runs
  std::size_t max_workers_;
};

}  // namespace corvina
