#include "shell/serve.h"

#include <httplib.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <thread>

#include "app/child_process.h"
#include "app/commands.h"
#include "app/long_lived.h"
#include "core/json.h"
#include "core/text.h"
#include "core/write_all.h"
#include "shell/page_files.h"
#include "shell/serve_connections.h"

namespace corvina {
namespace {

constexpr std::size_t kMaxBodyBytes = 1 << 20;
// Threads that serve connections, started as they are needed. Idle connections give theirs
// up as soon as another connection waits, so slow or silent clients cannot hold them all.
constexpr std::size_t kConnectionWorkers = 64;

// The socket the server listens on, seen when its options are set, so that its queue of
// pending connections can be made longer than the library's five.
int listening_socket = -1;
constexpr int kPendingConnections = 128;

// Written by the SIGINT/SIGTERM handler, read by the thread that stops the server.
int stop_pipe[2] = {-1, -1};
constexpr const char* kTokenHeader = "X-Corvina-Token";
// Beside a 422 answer: the code of a failure the page tells apart (absent for the others).
constexpr const char* kErrorCodeHeader = "X-Corvina-Error";

Result<std::string> random_token() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("Could not read the system's random source: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0x0F];
  }
  return token;
}

// Compares without an early exit, so that the time taken tells nothing of the token.
bool same_token(const std::string& given, const std::string& expected) {
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char c = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference |= c ^ static_cast<unsigned char>(expected[i]);
  }
  return difference == 0;
}

void refuse(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
  // The request's body, if any, was not read: the connection cannot carry another request.
  GuardedServer::close_after_answer();
}

// A command's answer goes out as it is. The library compresses a body typed exactly
// "application/json" for a browser (Brotli at its best and slowest setting), which costs more
// than the bytes saved over loopback: ~60 ms for a search's 40 kB answer. The type with its
// charset says the same and is left alone; a serve test fails if that ever changes.
constexpr const char* kAnswerType = "application/json; charset=utf-8";

void send_answer(httplib::Response& res, std::string body) {
  res.set_content(std::move(body), kAnswerType);
}

bool carries_body(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

bool names_chunked(const std::string& value) {
  std::string lower = value;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "chunked";
}

// The checks every request passes before its body is read: who it is for, how its body is
// framed and encoded, and what may be asked where. Answers the refusal, or nothing.
std::optional<std::pair<int, const char*>> refusal_before_body(const httplib::Request& req,
                                                                const std::string& token,
                                                                int port) {
  // A field name is a token: white space before the colon makes the request invalid
  // (RFC 9112, 5.1), and the parser would otherwise read "Host : x" as a Host.
  for (const auto& [name, value] : req.headers) {
    if (name.find_first_of(" \t") != std::string::npos) {
      return {{400, "Bad request: white space in a header's name"}};
    }
  }
  // One Host, naming this port: a second one could be read differently by a proxy or a check.
  if (req.get_header_value_count("Host") > 1) return {{400, "Bad request: more than one Host"}};
  const std::string host = req.get_header_value("Host");
  const std::string suffix = ":" + std::to_string(port);
  if (host != "127.0.0.1" + suffix && host != "localhost" + suffix) return {{403, "Forbidden"}};

  // A body has one length, told one way.
  if (req.get_header_value_count("Content-Length") > 1 ||
      req.get_header_value_count("Transfer-Encoding") > 1 ||
      (req.has_header("Transfer-Encoding") && req.has_header("Content-Length"))) {
    return {{400, "Bad request: the body's length is told more than once"}};
  }
  // A length is digits and nothing else ("-5" would be read as a huge number).
  if (req.has_header("Content-Length")) {
    const std::string length = req.get_header_value("Content-Length");
    if (length.empty() || length.size() > 19 ||
        length.find_first_not_of("0123456789") != std::string::npos) {
      return {{400, "Bad request: the body's length is not a number"}};
    }
  }
  if (req.has_header("Transfer-Encoding") && !names_chunked(req.get_header_value("Transfer-Encoding"))) {
    return {{501, "Only chunked transfer coding is understood"}};
  }
  // A compressed body could unpack to any size; none is accepted.
  for (std::size_t i = 0; i < req.get_header_value_count("Content-Encoding"); ++i) {
    const std::string encoding = req.get_header_value("Content-Encoding", i);
    if (!encoding.empty() && encoding != "identity") {
      return {{415, "Compressed request bodies are not accepted"}};
    }
  }

  if (req.path.starts_with("/api/")) {
    if (req.method != "POST") return {{405, "Method not allowed"}};
    if (!same_token(req.get_header_value(kTokenHeader), token)) return {{403, "Forbidden"}};
    return std::nullopt;
  }
  if (req.method != "GET" && req.method != "HEAD") return {{405, "Method not allowed"}};
  if (carries_body(req)) return {{400, "Bad request: a page request has no body"}};
  return std::nullopt;
}

void install_routes(httplib::Server& server, Application& app, const std::string& token,
                    const int& port) {
  // Bodies told by their length are refused above this before they are read; chunked ones
  // are counted as they arrive (below).
  server.set_payload_max_length(kMaxBodyBytes);
  // Headers and body leave in separate writes; without this, Nagle's algorithm and the
  // peer's delayed acknowledgement add 40 ms to every answer.
  server.set_tcp_nodelay(true);
  // The library's default also sets SO_REUSEPORT, which would let a second server share a
  // port that is in use; a taken port must fail to bind so that we move to a free one.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listening_socket = sock;
  });

  server.set_pre_routing_handler([&token, &port](const httplib::Request& req,
                                                 httplib::Response& res) {
    if (auto refusal = refusal_before_body(req, token, port)) {
      if (refusal->first == 405) {
        res.set_header("Allow", req.path.starts_with("/api/") ? "POST" : "GET, HEAD");
      }
      refuse(res, refusal->first, refusal->second);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // The body is read here, not by the library, so that a chunked one is held to the limit
  // too; a POST without any length has an empty body.
  server.Post(R"(/api/(.*))", [&app](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& content) {
    std::string body;
    if (carries_body(req)) {
      bool too_large = false;
      const bool read = content([&](const char* data, std::size_t size) {
        if (body.size() + size > kMaxBodyBytes) {
          too_large = true;
          return false;
        }
        body.append(data, size);
        return true;
      });
      if (!read) {
        too_large = too_large || res.status == 413;
        refuse(res, too_large ? 413 : 400,
               too_large ? "Request body too large" : "Bad request: the body could not be read");
        return;
      }
    }
    const std::string name = req.matches[1];
    auto answer = answer_call(app, name, body.empty() ? std::string("{}") : body);
    if (answer) {
      res.status = 200;
      send_answer(res, std::move(*answer));
    } else {
      // The body stays the bare message; a failure's kind travels in a header beside it.
      res.status = 422;
      if (!answer.error().code.empty()) res.set_header(kErrorCodeHeader, answer.error().code);
      send_answer(res, dump_json(Json(answer.error().message())));
    }
  });

  server.Get(R"(.*)", [](const httplib::Request& req, httplib::Response& res) {
    // Browsers accept Brotli: the stored bytes go out as they are (the library would
    // otherwise compress the unpacked file again, at a cost of half a second for the script).
    const bool brotli = req.get_header_value("Accept-Encoding").find("br") != std::string::npos;
    auto page = brotli ? serve_compressed_page_file(req.path) : serve_page_file(req.path);
    if (!page) {
      refuse(res, 500, "The page could not be served");
      return;
    }
    res.status = 200;
    res.set_header("Content-Security-Policy", kPageContentSecurityPolicy);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-cache");
    res.set_header("Vary", "Accept-Encoding");
    if (!brotli) {
      res.set_content(std::move(page->body), page->content_type);
      return;
    }
    // Handed over with its length: the library then sends it as it is.
    res.set_header("Content-Encoding", "br");
    auto body = std::make_shared<std::string>(std::move(page->body));
    res.set_content_provider(body->size(), page->content_type,
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               sink.write(body->data() + offset, length);
                               return true;
                             });
  });
}

// The user's runtime folder when it is usable: absolute, a real folder owned by this user
// and closed to others, as the XDG base directory rules promise.
std::optional<std::filesystem::path> runtime_folder() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || value[0] != '/') return std::nullopt;
  struct stat info {};
  if (::lstat(value, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return std::nullopt;
  }
  return std::filesystem::path(value);
}

std::string html_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c; break;
    }
  }
  return out;
}

}  // namespace

OpenPage::~OpenPage() {
  std::error_code error;
  if (!file.empty()) std::filesystem::remove(file, error);
  if (!own_folder.empty()) std::filesystem::remove(own_folder, error);
}

Result<std::unique_ptr<OpenPage>> write_open_page(const std::string& url) {
  auto page = std::make_unique<OpenPage>();
  std::filesystem::path folder;
  if (auto runtime = runtime_folder()) {
    folder = *runtime;
  } else {
    // No runtime folder: a folder of our own, which mkdtemp creates for this user alone.
    std::error_code error;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    std::string pattern = ((error ? std::filesystem::path("/tmp") : temp) / "corvina-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return fail(std::string("Could not make a private folder for the browser's page: ") +
                  std::strerror(errno));
    }
    folder = pattern;
    page->own_folder = folder;
  }
  // mkstemps creates the file for this user alone (0600) before a byte of it is written.
  std::string name = (folder / "corvina-open-XXXXXX.html").string();
  const int fd = ::mkstemps(name.data(), 5);
  if (fd < 0) {
    return fail("Could not write the browser's page in " + path_text(folder) + ": " +
                std::strerror(errno));
  }
  page->file = name;
  const std::string shown = html_escaped(url);
  const std::string text =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url=" + shown + "\">\n"
      "<title>Corvina</title></head>\n"
      "<body><p>Opening <a href=\"" + shown + "\">Corvina</a>\u2026</p></body></html>\n";
  const bool written = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && write_all(fd, text);
  const int write_error = errno;
  ::close(fd);
  if (!written) {
    return fail("Could not write the browser's page " + path_text(page->file) + ": " +
                std::strerror(write_error));
  }
  return page;
}

std::vector<std::string> browser_command(const std::filesystem::path& open_page) {
  return {"xdg-open", path_text(open_page)};
}

int run_serve(Application& app, const ServeOptions& options) {
  auto token = random_token();
  if (!token) {
    std::cerr << "corvina: " << token.error() << "\n";
    return 1;
  }

  // SIGINT and SIGTERM only write a byte to a pipe (whichever thread they land on: libraries
  // start threads of their own before main); one thread waits on the pipe and stops the
  // server, which then lets its workers finish the requests they hold.
  if (pipe2(stop_pipe, O_CLOEXEC) != 0) {
    std::cerr << "corvina: could not prepare the stop signal: " << std::strerror(errno) << "\n";
    return 1;
  }
  struct sigaction on_stop {};
  on_stop.sa_handler = [](int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(stop_pipe[1], &byte, 1);
  };
  sigemptyset(&on_stop.sa_mask);
  sigaction(SIGINT, &on_stop, nullptr);
  sigaction(SIGTERM, &on_stop, nullptr);

  GuardedServer server(ConnectionLimits{}, kConnectionWorkers);
  int port = 0;
  install_routes(server, app, *token, port);
  if (options.port != 0 && server.bind_to_port("127.0.0.1", options.port)) {
    port = options.port;
  } else {
    port = server.bind_to_any_port("127.0.0.1");
  }
  if (port <= 0) {
    std::cerr << "corvina: could not listen on 127.0.0.1\n";
    return 1;
  }
  // The page issues its reads together and tests open dozens of connections at once: with a
  // queue of five, connections beyond it were dropped on a busy machine.
  if (listening_socket >= 0) listen(listening_socket, kPendingConnections);

  std::atomic<bool> listening_ended{false};
  std::thread waiter([&server, &listening_ended] {
    char byte = 0;
    while (read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    // A signal can come before the accept loop runs, and stopping a server that is not
    // running yet does nothing: wait until it is.
    while (!listening_ended) {
      if (server.is_running()) {
        server.stop();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  start_long_lived_services(app);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(port) + "/#token=" + *token;
  std::cout << "Corvina is running at " << url << std::endl;
  // The browser gets a private page that carries the address, never the address itself:
  // a program's arguments are readable by every user of the computer (ps).
  std::unique_ptr<OpenPage> open_page;
  if (options.open_browser) {
    auto written = write_open_page(url);
    if (!written) {
      std::cerr << "corvina: could not open a browser: " << written.error() << "\n";
    } else {
      open_page = std::move(*written);
      if (auto opened = start_detached(browser_command(open_page->file)); !opened) {
        std::cerr << "corvina: could not open a browser: " << opened.error() << "\n";
      }
    }
  }

  // Returns once stopped, after the workers have finished the requests they hold.
  server.listen_after_bind();
  listening_ended = true;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(stop_pipe[1], &byte, 1);
  waiter.join();
  stop_long_lived_services(app);
  return 0;
}

}  // namespace corvina
