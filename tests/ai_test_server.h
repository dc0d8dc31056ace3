#pragma once
// A real HTTP server on loopback for the AI tests: it answers canned replies per path (the
// Corvina AI service paths and the Responses endpoint alike) and records every request as
// it arrived, so the tests check what actually went over the wire.
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/ai_client.h"
#include "ai/http_client.h"

namespace corvina::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  std::optional<std::string> authorization;
  std::string content_type;
  std::string user_agent;
};

struct CannedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Waited before anything is answered.
  std::chrono::milliseconds delay{0};
  // When set, the status line and half of the body are sent at once, the rest only after
  // `delay`: the client sees a response whose body stalls.
  bool stall_body = false;
  std::map<std::string, std::string> headers;
};

class AiTestServer {
 public:
  explicit AiTestServer(const std::string& host = "127.0.0.1") : host_(host) {
    server_.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      handle(request, response);
    });
    port_ = server_.bind_to_any_port(host_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only takes effect once the accept loop runs.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~AiTestServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  AiTestServer(const AiTestServer&) = delete;
  AiTestServer& operator=(const AiTestServer&) = delete;

  void reply(const std::string& path, CannedReply canned) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(canned);
  }
  // Runs inside the server thread for each request, before the reply is sent.
  void on_request(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int port() const { return port_; }
  std::string base_url() const { return "http://" + host_ + ":" + std::to_string(port_); }

 private:
  void handle(const httplib::Request& request, httplib::Response& response) {
    CannedReply canned;
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      RecordedRequest recorded{request.method, request.path, request.body, std::nullopt,
                               request.get_header_value("Content-Type"),
                               request.get_header_value("User-Agent")};
      if (request.has_header("Authorization")) {
        recorded.authorization = request.get_header_value("Authorization");
      }
      requests_.push_back(std::move(recorded));
      auto found = replies_.find(request.path);
      if (found != replies_.end()) {
        canned = found->second;
      } else {
        canned.status = 404;
        canned.body = "no reply set for " + request.path;
        canned.content_type = "text/plain";
      }
      hook = hook_;
    }
    if (hook) hook();
    for (const auto& [name, value] : canned.headers) response.set_header(name, value);
    response.status = canned.status;
    if (!canned.stall_body) {
      if (canned.delay.count() > 0) std::this_thread::sleep_for(canned.delay);
      response.set_content(canned.body, canned.content_type.c_str());
      return;
    }
    const std::string body = canned.body;
    const auto delay = canned.delay;
    response.set_content_provider(
        body.size(), canned.content_type.c_str(),
        [body, delay](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset == 0) return sink.write(body.data(), body.size() / 2);
          std::this_thread::sleep_for(delay);
          return sink.write(body.data() + offset, body.size() - offset);
        });
  }

  std::string host_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, CannedReply> replies_;
  std::vector<RecordedRequest> requests_;
  std::function<void()> hook_;
};

// The shape the Responses API really answers: a reasoning item without `content` first,
// then the assistant message whose content holds one `output_text` part.
inline std::string responses_answer(const std::string& text) {
  nlohmann::json reasoning = {{"id", "rs_1"}, {"type", "reasoning"}, {"summary", nlohmann::json::array()}};
  nlohmann::json part = {{"type", "output_text"}, {"text", text}, {"annotations", nlohmann::json::array()}};
  nlohmann::json message = {{"id", "msg_1"},
                            {"type", "message"},
                            {"status", "completed"},
                            {"role", "assistant"},
                            {"content", nlohmann::json::array({part})}};
  nlohmann::json answer = {{"id", "resp_1"},
                           {"object", "response"},
                           {"status", "completed"},
                           {"output", nlohmann::json::array({reasoning, message})}};
  return answer.dump();
}

inline CannedReply json_reply(std::string body) {
  CannedReply canned;
  canned.body = std::move(body);
  return canned;
}

// The AI environment of one test: every variable the client reads (the proxy settings too)
// starts unset, the test sets what it needs, and everything (the request time-out and the
// build's service address too) is put back afterwards.
class ScopedAiEnvironment {
 public:
  ScopedAiEnvironment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~ScopedAiEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    set_request_timeout_for_testing(kDefaultRequestTimeout);
    set_default_api_base_url_for_testing(std::nullopt);
  }
  ScopedAiEnvironment(const ScopedAiEnvironment&) = delete;
  ScopedAiEnvironment& operator=(const ScopedAiEnvironment&) = delete;

  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  void unset(const char* name) { ::unsetenv(name); }

  // The Corvina AI route pointed at `server`.
  void use_product_service(const AiTestServer& server) {
    set("CORVINA_API_BASE_URL", server.base_url());
  }
  // The OpenAI route pointed at `server` as a local server's instructions would put it (the
  // API root with "/v1"), with `key`.
  void use_openai(const AiTestServer& server, const std::string& key) {
    set("CORVINA_API_BASE_URL", "");
    set("OPENAI_BASE_URL", server.base_url() + "/v1");
    set("OPENAI_API_KEY", key);
  }

 private:
  static constexpr const char* kNames[] = {"CORVINA_API_BASE_URL", "OPENAI_API_KEY",
                                           "OPENAI_MODEL",         "OPENAI_BASE_URL",
                                           "http_proxy",           "https_proxy",
                                           "all_proxy",            "ALL_PROXY",
                                           "no_proxy",             "NO_PROXY"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace corvina::testing
