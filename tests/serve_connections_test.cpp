// Serve mode against clients that misbehave, over raw sockets: bodies framed or encoded to slip
// past the size limit, a second Host, pipelined requests, and connections that stay silent
// or trickle their bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "serve_process.h"
#include "test_support.h"

namespace corvina {
namespace {

using Clock = std::chrono::steady_clock;
using testing::ServeProcess;
using testing::TempDir;

// Members are built in declaration order, so dir exists before process uses its data path; port 0
// lets the server pick a free port, which it reports in the banner that ServeProcess reads.
struct Server {
  TempDir dir;
  ServeProcess process{{"serve", "--port", "0", "--data-dir", (dir / "data").string()}};
  // The Host value the tests treat as the good one: the loopback address plus the port the banner
  // reported.
  std::string host() const { return "127.0.0.1:" + std::to_string(process.port()); }
};

// One client socket that writes what a test says, byte for byte.
class Raw {
 public:
  // A failed connect is recorded in connected_ rather than thrown, so each test checks connected()
  // before relying on the socket.
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  // The moved-from object is left with fd -1 so only one destructor closes the socket;
  // std::vector<Raw> moves its elements when it grows, as emplace_back does in the tests below.
  Raw(Raw&& other) noexcept : fd_(other.fd_), connected_(other.connected_) { other.fd_ = -1; }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

  // False once the server has closed or reset the connection.
  bool send(const std::string& bytes) {
    // Loops because one send may write only part of the bytes. MSG_NOSIGNAL makes a write to a
    // connection the server has closed fail with an error instead of raising SIGPIPE, which would
    // end the whole test process.
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads until `enough` holds for what came, the server closes, or `wait` passes.
  std::string read_until(const std::function<bool(const std::string&)>& enough,
                         std::chrono::milliseconds wait = std::chrono::seconds(15)) {
    const auto deadline = Clock::now() + wait;
    // received_ keeps growing across calls, so enough sees every byte read on this socket so far;
    // a later has_responses(6) also counts the five responses an earlier call already read.
    while (!enough(received_) && !closed_ && Clock::now() < deadline) {
      pollfd entry{fd_, POLLIN, 0};
      // Polling in 50 ms steps means the deadline and the predicate are rechecked even while no
      // bytes arrive; a timeout or a poll error just goes round again.
      if (::poll(&entry, 1, 50) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // recv answers 0 on an orderly close and less than 0 on an error such as a reset; both set
      // closed_, which then stays true for every later call.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return received_;
  }

  // True when the server closed the connection within `wait`; whatever it sent is kept.
  bool closed_within(std::chrono::milliseconds wait) {
    // A predicate that never holds makes read_until run until the close or the deadline, so any
    // bytes sent before the close land in received_.
    read_until([](const std::string&) { return false; }, wait);
    return closed_;
  }
  // True when the connection is still open and nothing came: nothing waits to be read.
  bool still_open_and_quiet() {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
  }

  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

// One parsed response: the status from the status line, the head without its blank line, and
// exactly Content-Length bytes of body.
struct Response {
  int status = 0;
  std::string head;
  std::string body;
};

// Splits whole responses (each with a Content-Length) off the front of `bytes`.
std::vector<Response> parse_responses(const std::string& bytes) {
  std::vector<Response> responses;
  std::size_t at = 0;
  for (;;) {
    const std::size_t head_end = bytes.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    Response response;
    response.head = bytes.substr(at, head_end - at);
    // A head shorter than "HTTP/1.1 NNN" cannot hold a status code, so parsing stops there.
    if (response.head.size() < 12) break;
    // The three digits at offsets 9 to 11 of "HTTP/1.1 200 OK" give 200.
    response.status = std::stoi(response.head.substr(9, 3));
    std::size_t length = 0;
    // Only this exact spelling and case is found; a response without it is taken to have an empty
    // body.
    const std::size_t field = response.head.find("Content-Length: ");
    // stoul stops at the first non-digit, so the "\r\n" and the headers after the number are
    // ignored.
    if (field != std::string::npos) length = std::stoul(response.head.substr(field + 16));
    // A response whose body has not fully arrived is left for a later call; e.g. with head_end 100
    // and length 2 it needs at least 106 bytes, and read_until reparses from the start each time.
    if (bytes.size() < head_end + 4 + length) break;
    response.body = bytes.substr(head_end + 4, length);
    responses.push_back(response);
    at = head_end + 4 + length;
  }
  return responses;
}

// Parses the whole buffer again on each poll, which is what lets it count responses that arrived
// over several reads.
std::function<bool(const std::string&)> has_responses(std::size_t count) {
  return [count](const std::string& bytes) { return parse_responses(bytes).size() >= count; };
}

// Builds a head with the good Host, the token and a JSON type, but no framing header, so each
// caller picks Content-Length or Transfer-Encoding; every extra header must end in "\r\n", and the
// final "\r\n" closes the head.
std::string post_head(const Server& server, const std::string& command,
                      const std::string& extra_headers) {
  return "POST /api/" + command + " HTTP/1.1\r\nHost: " + server.host() +
         "\r\nX-Corvina-Token: " + server.process.token() +
         "\r\nContent-Type: application/json\r\n" + extra_headers + "\r\n";
}

// E.g. a body of "{}" adds "Content-Length: 2\r\n" to the head and then the two bytes.
std::string post(const Server& server, const std::string& command, const std::string& body) {
  return post_head(server, command, "Content-Length: " + std::to_string(body.size()) + "\r\n") +
         body;
}

// Each piece is preceded by its size in hex and followed by CRLF; chunked("{}", 1) gives
// "1\r\n{\r\n1\r\n}\r\n0\r\n\r\n". The last piece may be shorter, and an empty body yields only
// the zero chunk.
std::string chunked(const std::string& body, std::size_t chunk) {
  std::string framed;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::string piece = body.substr(at, chunk);
    char size[32];
    // A 64 KiB piece writes its size as "10000".
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    framed += size + piece + "\r\n";
  }
  return framed + "0\r\n\r\n";
}

// gzip of "{}" (RFC 1952, written out so the test needs no compressor).
const std::string kGzipOfEmptyObject("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\xae\x05\x00"
                                     "\x43\xbf\xa6\xa3\x02\x00\x00\x00",
                                     22);

TEST(ServeConnections, HoldsEveryBodyToTheLimitWhateverItsFramingOrEncoding) {
  Server server;
  ASSERT_TRUE(server.process.started()) << server.process.banner();
  // 3 MiB of spaces; sent chunked in 64 KiB pieces it becomes 48 chunks, and no header announces
  // the total, so the server can only refuse it by counting as it reads.
  const std::string large(3 * 1024 * 1024, ' ');
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // expected answer body, when it matters
  };
  // The expected answers: 413 for a body too large however it is framed, 415 for any content
  // coding besides identity even when named second, 400 for two length headers or a body on a page
  // request, 501 for a transfer coding other than chunked, 405 for POST to the page.
  const std::vector<Case> cases = {
      {"small chunked body",
       post_head(server, "list_scan_roots", "Transfer-Encoding: chunked\r\n") + chunked("{}", 1),
       200, "[]"},
      {"3 MB chunked body",
       post_head(server, "list_scan_roots", "Transfer-Encoding: chunked\r\n") +
           chunked(large, 64 * 1024),
       413, ""},
      {"2 MiB told by its length", post(server, "list_scan_roots", std::string(2 << 20, ' ')), 413,
       ""},
      {"gzip body",
       post_head(server, "list_scan_roots",
                 "Content-Encoding: gzip\r\nContent-Length: 22\r\n") +
           kGzipOfEmptyObject,
       415, ""},
      {"deflate named in a second Content-Encoding",
       post_head(server, "list_scan_roots",
                 "Content-Encoding: identity\r\nContent-Encoding: deflate\r\nContent-Length: 2\r\n") +
           "{}",
       415, ""},
      {"length told twice",
       post_head(server, "list_scan_roots",
                 "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n") +
           chunked("{}", 2),
       400, ""},
      {"two Content-Length", post_head(server, "list_scan_roots", "Content-Length: 2\r\nContent-Length: 2\r\n") + "{}", 400, ""},
      {"unknown transfer coding",
       post_head(server, "list_scan_roots", "Transfer-Encoding: gzip, chunked\r\n") +
           chunked("{}", 2),
       501, ""},
      {"page request with a chunked body",
       "GET / HTTP/1.1\r\nHost: " + server.host() + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked(large, 64 * 1024),
       400, ""},
      {"POST to the page",
       "POST / HTTP/1.1\r\nHost: " + server.host() + "\r\nContent-Length: 2\r\n\r\n{}", 405, ""},
  };
  // Each case uses a fresh connection, because every refused one is expected to be closed.
  for (const auto& c : cases) {
    Raw raw(server.process.port());
    ASSERT_TRUE(raw.connected()) << c.name;
    // The server may answer and close before the whole body is sent.
    std::thread sender([&raw, &c] { raw.send(c.request); });
    const auto responses = parse_responses(raw.read_until(has_responses(1)));
    sender.join();
    ASSERT_FALSE(responses.empty()) << c.name << ": " << raw.received().substr(0, 200);
    EXPECT_EQ(responses[0].status, c.status) << c.name;
    // Cases with an empty expected body skip this check.
    if (!c.body.empty()) EXPECT_EQ(responses[0].body, c.body) << c.name;
    // A refused request's body may still be in the socket: the connection is closed after it.
    if (c.status != 200) {
      EXPECT_NE(responses[0].head.find("Connection: close"), std::string::npos) << c.name;
      EXPECT_TRUE(raw.closed_within(std::chrono::seconds(10))) << c.name;
    }
  }
}

TEST(ServeConnections, RefusesASecondHostHeader) {
  Server server;
  ASSERT_TRUE(server.process.started()) << server.process.banner();
  const std::string good = "Host: " + server.host() + "\r\n";
  // The same port reached through another spelling of this server's address, so even two
  // acceptable values in one request are refused.
  const std::string other = "Host: localhost:" + std::to_string(server.process.port()) + "\r\n";
  struct Case {
    const char* name;
    std::string hosts;
    int status;
  };
  // Only a lone Host passes; a second one gives 400 whatever its order, its value or the letter
  // case of its name.
  const std::vector<Case> cases = {
      {"one good Host", good, 200},
      {"good then foreign", good + "Host: evil.example\r\n", 400},
      {"foreign then good", "Host: evil.example\r\n" + good, 400},
      {"the same good Host twice", good + good, 400},
      {"two good spellings", good + other, 400},
      {"second Host in other case", good + "host: evil.example\r\n", 400},
  };
  for (const auto& c : cases) {
    Raw raw(server.process.port());
    // The request carries no Content-Type, and the single good Host case still expects 200.
    ASSERT_TRUE(raw.send("POST /api/list_scan_roots HTTP/1.1\r\n" + c.hosts +
                         "X-Corvina-Token: " + server.process.token() +
                         "\r\nContent-Length: 2\r\n\r\n{}"))
        << c.name;
    const auto responses = parse_responses(raw.read_until(has_responses(1)));
    // Exactly one response is expected, so a refusal must not be followed by anything else on the
    // connection.
    ASSERT_EQ(responses.size(), 1u) << c.name << ": " << raw.received();
    EXPECT_EQ(responses[0].status, c.status) << c.name;
  }
}

TEST(ServeConnections, AnswersPipelinedRequestsInOrder) {
  Server server;
  ASSERT_TRUE(server.process.started()) << server.process.banner();
  Raw raw(server.process.port());
  // All five requests go in one write: an unknown command, a command with an empty body, a page
  // request and a body that is not an object are mixed between two good calls.
  ASSERT_TRUE(raw.send(post(server, "list_scan_roots", "{}") + post(server, "Nope", "{}") +
                       post(server, "dashboard_stats", "") +
                       "GET /index.html HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n" +
                       post(server, "list_scan_roots", "[1]")));
  // The answers must come back in the order the requests were sent, checked position by position
  // below.
  const auto responses = parse_responses(raw.read_until(has_responses(5)));
  ASSERT_EQ(responses.size(), 5u) << raw.received().substr(0, 400);
  EXPECT_EQ(responses[0].status, 200);
  EXPECT_EQ(responses[0].body, "[]");
  EXPECT_EQ(responses[1].status, 422);
  // An error body is the message encoded as a JSON string, quotes included.
  EXPECT_EQ(responses[1].body, Json("Command Nope not found").dump());
  EXPECT_EQ(responses[2].status, 200);
  EXPECT_TRUE(Json::parse(responses[2].body).contains("file_count")) << responses[2].body;
  EXPECT_EQ(responses[3].status, 200);
  EXPECT_NE(responses[3].body.find("<title>Corvina</title>"), std::string::npos);
  EXPECT_EQ(responses[4].status, 422);
  // The connection stays usable after them.
  ASSERT_TRUE(raw.send(post(server, "list_scan_roots", "{}")));
  // read_until keeps the earlier bytes, so six parsed responses means exactly one new answer
  // arrived.
  EXPECT_EQ(parse_responses(raw.read_until(has_responses(6))).size(), 6u);
}

TEST(ServeConnections, ClosesAfterARefusalInsteadOfReadingItsBodyAsTheNextRequest) {
  Server server;
  ASSERT_TRUE(server.process.started()) << server.process.banner();
  // A request refused before its body is read, whose body is itself a well-formed request:
  // answering it would run a command the token check never saw.
  const std::string smuggled = "POST /api/add_scan_root HTTP/1.1\r\nHost: " + server.host() +
                               "\r\nX-Corvina-Token: " + server.process.token() +
                               "\r\nContent-Length: " +
                               std::to_string(std::string(R"({"path": "/"})").size()) +
                               "\r\n\r\n" + R"({"path": "/"})";
  // The outer request carries no token, so it is refused with 403; its body is a whole
  // add_scan_root request that does carry one, and a good list_scan_roots follows.
  Raw raw(server.process.port());
  ASSERT_TRUE(raw.send("POST /api/list_scan_roots HTTP/1.1\r\nHost: " + server.host() +
                       "\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" +
                       smuggled + post(server, "list_scan_roots", "{}")));
  // The server must close the connection instead of reading on into the body.
  EXPECT_TRUE(raw.closed_within(std::chrono::seconds(10)));
  const auto responses = parse_responses(raw.received());
  // One response only: neither the inner request nor the one after it was answered.
  ASSERT_EQ(responses.size(), 1u) << raw.received();
  EXPECT_EQ(responses[0].status, 403);

  // A fresh connection shows the inner add_scan_root never ran, since the list of roots is still
  // empty.
  httplib::Client http("127.0.0.1", server.process.port());
  auto roots = http.Post("/api/list_scan_roots", {{"X-Corvina-Token", server.process.token()}},
                         "{}", "application/json");
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->body, "[]");
}

TEST(ServeConnections, SilentAndTricklingClientsDoNotHoldUpARealRequest) {
  Server server;
  ASSERT_TRUE(server.process.started()) << server.process.banner();
  const int port = server.process.port();
  // More silent connections than the server has workers, and a few that send one byte of
  // their head at a time.
  std::vector<Raw> silent;
  // Each Raw connects as it is built; these hundred connections never send a byte.
  for (int i = 0; i < 100; ++i) silent.emplace_back(port);
  std::vector<Raw> trickling;
  const std::string head = post(server, "list_scan_roots", "{}");
  for (int i = 0; i < 10; ++i) {
    trickling.emplace_back(port);
    // Each trickling connection starts its head with the first byte, so the server has a request
    // under way on each.
    trickling.back().send(head.substr(0, 1));
  }
  // Atomic because the trickler thread reads it while the test thread sets it.
  std::atomic<bool> trickle{true};
  std::thread trickler([&] {
    // Each pass sends the next byte to all ten connections and then sleeps 400 ms, so a whole head
    // would take 400 ms times its length; sends on connections the server has closed fail quietly.
    for (std::size_t at = 1; at < head.size() && trickle; ++at) {
      for (auto& raw : trickling) raw.send(head.substr(at, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
  });

  // Only the real request is timed, after every held connection is already open.
  const auto started = Clock::now();
  httplib::Client http("127.0.0.1", port);
  // A read timeout well above the 3500 ms bound, so a slow answer is reported by the timing check
  // rather than as a client error.
  http.set_read_timeout(30, 0);
  auto roots = http.Post("/api/list_scan_roots", {{"X-Corvina-Token", server.process.token()}},
                         "{}", "application/json");
  const auto waited = Clock::now() - started;
  ASSERT_TRUE(roots) << httplib::to_string(roots.error());
  EXPECT_EQ(roots->status, 200);
  // Answered long before any of the held connections would have timed out (5 s).
  EXPECT_LT(waited, std::chrono::milliseconds(3500))
      << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";

  // Every held connection is closed by the server without having been answered.
  for (auto& raw : silent) EXPECT_TRUE(raw.closed_within(std::chrono::seconds(10)));
  for (auto& raw : trickling) {
    EXPECT_TRUE(raw.closed_within(std::chrono::seconds(10)));
    // A trickling connection may get an error answer before it is closed, but never a 200.
    EXPECT_TRUE(parse_responses(raw.received()).empty() ||
                parse_responses(raw.received())[0].status != 200)
        << raw.received();
  }
  // The trickler is stopped only after the checks; it stops at its next pass once the flag is
  // false.
  trickle = false;
  trickler.join();
}

TEST(ServeConnections, CutsASingleSlowRequestAfterItsTime) {
  Server server;
  ASSERT_TRUE(server.process.started()) << server.process.banner();
  // Without other traffic there is no pressure: only the request's own time limit applies.
  const std::string request = post(server, "list_scan_roots", "{}");
  Raw raw(server.process.port());
  const auto started = Clock::now();
  bool open = true;
  std::size_t sent = 0;
  // Each step sends one byte and then waits up to 300 ms for a close, so a step lasts at least 300
  // ms while the connection stays open; the loop ends at the first failed send or close.
  for (; sent < request.size() && open; ++sent) {
    open = raw.send(request.substr(sent, 1)) && !raw.closed_within(std::chrono::milliseconds(300));
  }
  const auto lasted = Clock::now() - started;
  // Fewer bytes sent than the request holds shows the server cut it before it was complete.
  EXPECT_LT(sent, request.size()) << "the whole trickled request was accepted";
  // The bounds keep the cut near a five-second limit while allowing for the 300 ms steps.
  EXPECT_GE(lasted, std::chrono::milliseconds(4500));
  EXPECT_LT(lasted, std::chrono::seconds(9));
  const auto responses = parse_responses(raw.received());
  EXPECT_TRUE(responses.empty() || responses[0].status != 200) << raw.received();
}

}  // namespace
}  // namespace corvina

namespace corvina {
namespace {

// A negative length, a very long address and white space before a header's colon each get
// their answer at once, never a wait or a silent close.
TEST(ServeConnections, AnswersMalformedLengthsLongAddressesAndSpacedHeaderNames) {
  Server server;
  ASSERT_TRUE(server.process.started()) << server.process.banner();
  // Opens a connection, sends the request and expects a single response within 2 s, far below
  // read_until's 15 s default, so a server that waits for more bytes fails here; it answers 0 when
  // nothing parsed.
  const auto status_of = [&](const std::string& request, const char* name) {
    Raw raw(server.process.port());
    EXPECT_TRUE(raw.connected()) << name;
    raw.send(request);
    const auto started = Clock::now();
    const auto responses = parse_responses(raw.read_until(has_responses(1)));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2)) << name;
    EXPECT_EQ(responses.size(), 1u) << name << ": " << raw.received().substr(0, 200);
    return responses.empty() ? 0 : responses[0].status;
  };

  // A minus sign in the length is refused rather than read as a number.
  EXPECT_EQ(status_of(post_head(server, "list_scan_roots", "Content-Length: -5\r\n") + "{}",
                      "negative length"),
            400);
  // Trailing letters after the digits are refused too, not cut off at the first non-digit.
  EXPECT_EQ(status_of(post_head(server, "list_scan_roots", "Content-Length: 2x\r\n") + "{}",
                      "length with letters"),
            400);
  // Paths of 20 KiB, 100 KiB and 300 KiB each get 414 promptly, even though the largest takes long
  // to send.
  for (const std::size_t size : {std::size_t{20} * 1024, std::size_t{100} * 1024,
                                 std::size_t{300} * 1024}) {
    const std::string request = "GET /" + std::string(size, 'a') + " HTTP/1.1\r\nHost: " +
                                server.host() + "\r\n\r\n";
    EXPECT_EQ(status_of(request, "long address"), 414) << size;
  }
  // A space between the name Host and its colon, otherwise a complete request with the token.
  const std::string spaced = "POST /api/list_scan_roots HTTP/1.1\r\nHost : " + server.host() +
                             "\r\nX-Corvina-Token: " + server.process.token() +
                             "\r\nContent-Length: 2\r\n\r\n{}";
  EXPECT_EQ(status_of(spaced, "Host with a space before its colon"), 400);
  // A tab before the colon in a header other than Host is refused as well.
  const std::string spaced_other = post_head(server, "list_scan_roots",
                                             "Content-Length: 2\r\nX-Other\t: 1\r\n") + "{}";
  EXPECT_EQ(status_of(spaced_other, "another header with a tab before its colon"), 400);
  // A good request still gets through.
  EXPECT_EQ(status_of(post(server, "list_scan_roots", "{}"), "good"), 200);
}

}  // namespace
}  // namespace corvina
