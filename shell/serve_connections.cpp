#include "shell/serve_connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace corvina {

namespace {

using Clock = std::chrono::steady_clock;

// Polled in slices this long, so that a waiting connection notices pressure and a stop.
constexpr std::chrono::milliseconds kSlice{50};
constexpr std::chrono::seconds kWriteTime{5};
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::chrono::seconds kDrainTime{1};
constexpr std::size_t kMaxDrainBytes = 8 * 1024 * 1024;

thread_local bool closing_after_answer = false;

void address_of(int sock, bool remote, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int got = remote ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length)
                         : ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  if (got != 0) return;
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size());
    port = ntohs(in->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text.data(), text.size());
    port = ntohs(in->sin6_port);
  }
  ip = text.data();
}

// One connection's bytes. The buffer outlives each request, so the bytes of a pipelined
// request that came with the one before it are there for the next read.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, const ConnectionLimits& limits, std::function<bool()> pressure,
                   std::function<bool()> stopping)
      : sock_(sock),
        limits_(limits),
        pressure_(std::move(pressure)),
        stopping_(std::move(stopping)) {}

  // Waits for the first byte of the next request. False when the connection should close:
  // the peer closed it, it stayed idle too long, other connections need the worker, or the
  // server stops.
  bool wait_for_request() {
    const auto started = Clock::now();
    for (;;) {
      if (stopping_()) return false;
      if (offset_ < buffer_.size()) break;
      const auto idle = Clock::now() - started;
      if (idle >= limits_.idle_time) return false;
      if (idle >= limits_.idle_grace && pressure_()) return false;
      const auto wait = std::min<Clock::duration>(kSlice, limits_.idle_time - idle);
      const int ready = poll_for(POLLIN, wait);
      if (ready < 0) return false;
      if (ready > 0 && fill() <= 0) return false;
    }
    request_started_ = Clock::now();
    head_bytes_ = 0;
    head_overflow_ = HeadOverflow::none;
    first_line_ended_ = false;
    body_bytes_ = 0;
    in_head_ = true;
    tail_ = 0;
    return true;
  }

  // After a refusal the client may still be sending the body: closing with unread bytes
  // would reset the connection and could destroy the answer before the client reads it.
  // Reads and drops what comes for a short while, until the client has closed its side.
  void drain_before_close() {
    ::shutdown(sock_, SHUT_WR);
    const auto started = Clock::now();
    std::size_t dropped = 0;
    std::array<char, kReadChunk> sink{};
    while (Clock::now() - started < kDrainTime && dropped < kMaxDrainBytes) {
      const int ready = poll_for(POLLIN, kSlice);
      if (ready < 0) return;
      if (ready == 0) continue;
      const ssize_t got = ::recv(sock_, sink.data(), sink.size(), 0);
      if (got <= 0) return;
      dropped += static_cast<std::size_t>(got);
    }
  }

  bool is_readable() const override { return offset_ < buffer_.size() || poll_for(POLLIN, kSlice) > 0; }
  bool is_writable() const override { return poll_for(POLLOUT, kWriteTime) > 0; }

  ssize_t read(char* out, std::size_t size) override {
    if (size == 0) return 0;
    while (offset_ == buffer_.size()) {
      const auto elapsed = Clock::now() - request_started_;
      if (elapsed >= limits_.request_time) return -1;
      if (elapsed >= limits_.slow_request_time && pressure_()) return -1;
      const auto wait = std::min<Clock::duration>(kSlice, limits_.request_time - elapsed);
      const int ready = poll_for(POLLIN, wait);
      if (ready < 0) return -1;
      if (ready == 0) continue;
      const ssize_t got = fill();
      if (got <= 0) return got;
    }
    std::size_t count = std::min(size, buffer_.size() - offset_);
    if (!account(buffer_.data() + offset_, count)) return -1;
    std::memcpy(out, buffer_.data() + offset_, count);
    offset_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* data, std::size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      const ssize_t sent = ::send(sock_, data, size, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      return sent;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(sock_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(sock_, false, ip, port);
  }
  socket_t socket() const override { return sock_; }

  enum class HeadOverflow { none, request_line, headers };
  HeadOverflow head_overflow() const { return head_overflow_; }

  // Answers a request whose head was too long to be read, without the parser, and closes.
  void answer_overflow() {
    const bool uri = head_overflow_ == HeadOverflow::request_line;
    const std::string text = uri ? "URI too long" : "Request header fields too large";
    const std::string answer =
        std::string(uri ? "HTTP/1.1 414 URI Too Long\r\n"
                        : "HTTP/1.1 431 Request Header Fields Too Large\r\n") +
        "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
        std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    std::size_t sent = 0;
    while (sent < answer.size()) {
      const ssize_t wrote = write(answer.data() + sent, answer.size() - sent);
      if (wrote <= 0) return;
      sent += static_cast<std::size_t>(wrote);
    }
  }

 private:
  int poll_for(short events, Clock::duration wait) const {
    pollfd entry{sock_, events, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    for (;;) {
      const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(ms, 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0 && (entry.revents & (POLLERR | POLLNVAL))) return -1;
      return ready;
    }
  }

  // Reads what the socket has into the buffer. Answers recv's result.
  ssize_t fill() {
    if (offset_ == buffer_.size()) {
      buffer_.clear();
      offset_ = 0;
    }
    const std::size_t before = buffer_.size();
    buffer_.resize(before + kReadChunk);
    ssize_t got = -1;
    do {
      got = ::recv(sock_, buffer_.data() + before, kReadChunk, 0);
    } while (got < 0 && errno == EINTR);
    buffer_.resize(before + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    return got;
  }

  // Counts bytes handed to the parser against the head and body allowances. The head ends
  // at its first empty line; a head over its allowance is noted, by the part it was in.
  bool account(const char* data, std::size_t count) {
    std::size_t i = 0;
    for (; in_head_ && i < count; ++i) {
      tail_ = (tail_ << 8) | static_cast<unsigned char>(data[i]);
      if (++head_bytes_ > limits_.max_head_bytes) {
        head_overflow_ = first_line_ended_ ? HeadOverflow::headers : HeadOverflow::request_line;
        return false;
      }
      if ((tail_ & 0xFFFFu) == 0x0D0Au) first_line_ended_ = true;
      if ((tail_ & 0xFFFFFFFFu) == 0x0D0A0D0Au) in_head_ = false;
    }
    body_bytes_ += count - i;
    return body_bytes_ <= limits_.max_body_bytes;
  }

  int sock_;
  const ConnectionLimits& limits_;
  std::function<bool()> pressure_;
  std::function<bool()> stopping_;
  std::string buffer_;
  std::size_t offset_ = 0;
  Clock::time_point request_started_ = Clock::now();
  std::size_t head_bytes_ = 0;
  std::size_t body_bytes_ = 0;
  bool in_head_ = true;
  std::uint32_t tail_ = 0;
  HeadOverflow head_overflow_ = HeadOverflow::none;
  bool first_line_ended_ = false;
};

}  // namespace

ConnectionPool::ConnectionPool(std::size_t max_workers) : max_workers_(max_workers) {}

ConnectionPool::~ConnectionPool() { shutdown(); }

void ConnectionPool::enqueue(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.push_back(std::move(job));
  if (idle_ + starting_ < jobs_.size() && workers_.size() < max_workers_) {
    ++starting_;
    workers_.emplace_back([this] { work(); });
  }
  wake_.notify_one();
}

bool ConnectionPool::pressure() {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.size() > idle_ + starting_;
}

void ConnectionPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  --starting_;
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (jobs_.empty()) return;  // stopping, and nothing left to run
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

void ConnectionPool::shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    workers.swap(workers_);
  }
  wake_.notify_all();
  for (auto& worker : workers) worker.join();
}

GuardedServer::GuardedServer(ConnectionLimits limits, std::size_t max_workers)
    : limits_(limits), max_workers_(max_workers) {
  new_task_queue = [this] {
    pool_ = new ConnectionPool(max_workers_);
    return pool_;
  };
  set_keep_alive_max_count(limits_.max_requests_per_connection);
  set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(limits_.idle_time).count());
  // Answers that refuse a request close the connection: what follows it in the socket may be
  // the rest of a body that was never read.
  set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    const bool keeps = (res.status >= 200 && res.status < 400) || res.status == 422;
    if (keeps && !closing_after_answer) return;
    closing_after_answer = true;
    res.headers.erase("Keep-Alive");
    if (res.get_header_value("Connection") != "close") res.set_header("Connection", "close");
  });
}

void GuardedServer::close_after_answer() { closing_after_answer = true; }

bool GuardedServer::process_and_close_socket(socket_t sock) {
  ConnectionPool* pool = pool_;
  ConnectionStream stream(
      sock, limits_, [pool] { return pool != nullptr && pool->pressure(); },
      [this] { return svr_sock_ == INVALID_SOCKET; });
  for (std::size_t served = 0; served < limits_.max_requests_per_connection; ++served) {
    if (!stream.wait_for_request()) break;
    closing_after_answer = false;
    bool connection_closed = false;
    const bool last = served + 1 == limits_.max_requests_per_connection;
    const bool answered = process_request(stream, last, connection_closed, nullptr);
    if (!answered && stream.head_overflow() != ConnectionStream::HeadOverflow::none) {
      // The parser gave up on a head over the allowance without a word: say why.
      stream.answer_overflow();
      closing_after_answer = true;
      break;
    }
    if (!answered || connection_closed || closing_after_answer) break;
  }
  if (closing_after_answer && !(pool != nullptr && pool->pressure())) stream.drain_before_close();
  closing_after_answer = false;
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return true;
}

}  // namespace corvina
