#pragma once
// `corvina serve` started as a user would, for tests that speak to it over real HTTP: it
// reads the one line the server prints, and stops the server (SIGTERM) when destroyed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace corvina::testing {

class ServeProcess {
 public:
  explicit ServeProcess(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv{const_cast<char*>(CORVINA_EXECUTABLE)};
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(CORVINA_EXECUTABLE, argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    read_banner();
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;
  ~ServeProcess() {
    if (pid_ > 0 && !stopped_) stop();
    if (out_ >= 0) close(out_);
  }

  // Sends SIGTERM and answers the exit status (-1 when it did not exit normally).
  int stop(int signal_number = SIGTERM) {
    stopped_ = true;
    kill(pid_, signal_number);
    int status = 0;
    waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool started() const { return port_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& banner() const { return banner_; }

 private:
  void read_banner() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char c = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const ssize_t got = read(out_, &c, 1);
      if (got <= 0) break;
      if (c == '\n') break;
      banner_ += c;
    }
    static const std::regex kUrl(R"(http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{32}))");
    std::smatch match;
    if (std::regex_search(banner_, match, kUrl)) {
      port_ = std::stoi(match[1]);
      token_ = match[2];
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool stopped_ = false;
  int port_ = 0;
  std::string token_;
  std::string banner_;
};

}  // namespace corvina::testing
