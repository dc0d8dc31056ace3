// Serve mode over real HTTP: the token, the Host check, the refused shapes of request, the
// round trip and concurrency, and where the socket is bound.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include "ai_test_server.h"
#include "serve_process.h"
#include "test_support.h"

namespace corvina {
namespace {

using testing::ServeProcess;
using testing::TempDir;

// The same per-test server as in the connection tests, plus an HTTP client and the token header.
struct Server {
  TempDir dir;
  ServeProcess process{{"serve", "--port", "0", "--data-dir", (dir / "data").string()}};

  // Returned by value, so each caller, and each thread in the concurrency test, gets a client of
  // its own; 30 s is far above any answer these tests expect.
  httplib::Client client() const {
    httplib::Client http("127.0.0.1", process.port());
    http.set_read_timeout(30, 0);
    return http;
  }
  // The header every API call must carry; the token is the one read from the banner.
  httplib::Headers auth() const { return {{"X-Corvina-Token", process.token()}}; }
};

// Both servers run at once: each start makes its own token, and two live servers on port 0 cannot
// share a port.
TEST(ServeMode, PrintsTheAddressWithAFreshTokenEachStart) {
  Server first;
  Server second;
  ASSERT_TRUE(first.process.started()) << first.process.banner();
  ASSERT_TRUE(second.process.started()) << second.process.banner();
  EXPECT_NE(first.process.token(), second.process.token());
  EXPECT_NE(first.process.port(), second.process.port());
}

TEST(ServeMode, RefusesRequestsWithoutTheRightTokenOrHost) {
  Server server;
  ASSERT_TRUE(server.process.started()) << server.process.banner();
  // The body asks to add the test's own folder, so any refused call that ran would leave a root
  // behind.
  const std::string folder = server.dir.path().string();
  const std::string body = R"({"path": ")" + folder + R"("})";
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  // A missing, wrong or shortened token gives 403, and so does a foreign Host, with or without
  // this server's port.
  const std::vector<Case> cases = {
      {"no token", {}, 403},
      {"wrong token", {{"X-Corvina-Token", std::string(32, '0')}}, 403},
      {"token cut short", {{"X-Corvina-Token", server.process.token().substr(0, 31)}}, 403},
      {"foreign Host", {{"X-Corvina-Token", server.process.token()}, {"Host", "evil.example"}}, 403},
      {"foreign Host with our port",
       {{"X-Corvina-Token", server.process.token()},
        {"Host", "evil.example:" + std::to_string(server.process.port())}},
       403},
  };
  auto http = server.client();
  for (const auto& c : cases) {
    auto res = http.Post("/api/add_scan_root", c.headers, body, "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
  }
  // Nothing of the refused calls ran.
  auto roots = http.Post("/api/list_scan_roots", server.auth(), "{}", "application/json");
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->status, 200);
  EXPECT_EQ(roots->body, "[]");
}

TEST(ServeMode, RefusesOtherMethodsLargeBodiesAndSendsNoCorsHeader) {
  Server server;
  ASSERT_TRUE(server.process.started()) << server.process.banner();
  auto http = server.client();

  // The API answers only POST; GET gets 405.
  auto get = http.Get("/api/list_scan_roots", server.auth());
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);

  // A 1200 KiB body announced by its Content-Length gets 413.
  const std::string big(1200 * 1024, ' ');
  auto large = http.Post("/api/list_scan_roots", server.auth(), big, "application/json");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 413);

  // A preflight as a browser on another origin would send it; it must not succeed, and no
  // Access-Control header may appear in its answer or in a normal POST's.
  httplib::Headers preflight = {{"Origin", "https://evil.example"},
                                {"Access-Control-Request-Method", "POST"},
                                {"Access-Control-Request-Headers", "x-corvina-token"}};
  auto options = http.Options("/api/list_scan_roots", preflight);
  ASSERT_TRUE(options);
  EXPECT_NE(options->status, 200);
  for (const auto& [name, value] : options->headers) {
    EXPECT_FALSE(name.starts_with("Access-Control")) << name << ": " << value;
  }
  auto post = http.Post("/api/list_scan_roots", server.auth(), "{}", "application/json");
  ASSERT_TRUE(post);
  for (const auto& [name, value] : post->headers) {
    EXPECT_FALSE(name.starts_with("Access-Control")) << name << ": " << value;
  }
}

TEST(ServeMode, AnswersCommandsWithTheirJsonOrTheExactMessage) {
  Server server;
  ASSERT_TRUE(server.process.started()) << server.process.banner();
  auto http = server.client();
  const std::string folder = server.dir.path().string();

  // add_scan_root answers with the list of roots after the addition, here one entry holding the
  // folder's path.
  auto added = http.Post("/api/add_scan_root", server.auth(), R"({"path": ")" + folder + R"("})",
                         "application/json");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 200);
  const Json roots = Json::parse(added->body);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0]["path"], folder);
  EXPECT_EQ(added->get_header_value("Content-Type"), "application/json; charset=utf-8");
  // Asked as a browser asks, the answer still comes as it is: compressing it costs more
  // than loopback saves.
  httplib::Headers browser = server.auth();
  browser.emplace("Accept-Encoding", "gzip, deflate, br");
  // With decompression off the client keeps the body as it came, so a compressed answer would show
  // a Content-Encoding header and fail Json::parse.
  http.set_decompress(false);
  auto plain = http.Post("/api/list_scan_roots", browser, "{}", "application/json");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  EXPECT_EQ(Json::parse(plain->body), roots);
  auto refused = http.Post("/api/no_such_command", browser, "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 422);
  EXPECT_FALSE(refused->has_header("Content-Encoding"));
  // An error body is a JSON string, not an object.
  EXPECT_TRUE(Json::parse(refused->body).is_string()) << refused->body;
  // Decompression is turned back on for the calls that follow.
  http.set_decompress(true);

  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::string message;
  };
  // Each message must match exactly, and the body is that message encoded as a JSON string.
  const std::vector<Case> failures = {
      {"unknown command", "/api/Nope", "{}", "Command Nope not found"},
      {"wrong argument type", "/api/remove_scan_root", R"({"id": "1"})",
       "invalid args `id` for command `remove_scan_root`: invalid type: string \"1\", expected i64"},
      {"not an object", "/api/list_scan_roots", "[1]",
       "invalid args for command `list_scan_roots`: invalid type: sequence, expected a map of arguments"},
  };
  for (const auto& c : failures) {
    auto res = http.Post(c.path, server.auth(), c.body, "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 422) << c.name;
    EXPECT_EQ(res->body, Json(c.message).dump()) << c.name;
  }
}

// A failure the page tells apart keeps the bare message as its body and names its kind in the
// X-Corvina-Error header; other failures carry no such header.
TEST(ServeMode, NamesTheKindOfAFailureInAHeaderBesideTheMessage) {
  testing::ScopedAiEnvironment env;
  testing::AiTestServer ai;
  env.use_product_service(ai);  // the serve process reads its environment when it starts
  Server server;
  ASSERT_TRUE(server.process.started()) << server.process.banner();
  auto http = server.client();

  struct Case {
    const char* name;
    int ai_status;  // 0: the command makes no AI call
    std::string command;
    std::string message;
    std::string code;  // empty: no header
  };
  // Only the 429 case gets ai_rate_limited; a 503 refusal and an unknown command carry no header.
  const std::vector<Case> cases = {
      {"rate limited", 429, "ai_interpret_search",
       "AI request failed with 429 Too Many Requests: busy", "ai_rate_limited"},
      {"another refusal", 503, "ai_interpret_search",
       "AI request failed with 503 Service Unavailable: busy", ""},
      {"not an AI failure", 0, "Nope", "Command Nope not found", ""},
  };
  for (const auto& c : cases) {
    // The canned reply is set before the call, and the unknown-command case sets none.
    if (c.ai_status != 0) {
      testing::CannedReply reply;
      reply.status = c.ai_status;
      reply.body = "busy";
      ai.reply("/ai/search/interpret", reply);
    }
    auto res = http.Post("/api/" + c.command, server.auth(), R"({"description": "bridge"})",
                         "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 422) << c.name;
    EXPECT_EQ(res->body, Json(c.message).dump()) << c.name;
    // get_header_value answers "" when the header is absent, so the second check covers both kinds
    // of case.
    EXPECT_EQ(res->has_header("X-Corvina-Error"), !c.code.empty()) << c.name;
    EXPECT_EQ(res->get_header_value("X-Corvina-Error"), c.code) << c.name;
  }

  // No AI service configured at all (and no OpenAI key).
  env.set("CORVINA_API_BASE_URL", "/");
  // Started after the variable is set; the first server keeps the environment it started with.
  Server unconfigured;
  ASSERT_TRUE(unconfigured.process.started()) << unconfigured.process.banner();
  auto res = unconfigured.client().Post("/api/ai_interpret_search", unconfigured.auth(),
                                        R"({"description": "bridge"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  EXPECT_EQ(res->body, Json("AI assistance is not available right now.").dump());
  // This failure gets its own kind, ai_unavailable, beside a fixed message.
  EXPECT_EQ(res->get_header_value("X-Corvina-Error"), "ai_unavailable");
}

TEST(ServeMode, AnswersFiftyConcurrentCommandsEachOnce) {
  Server server;
  ASSERT_TRUE(server.process.started()) << server.process.banner();
  std::atomic<int> ok{0};
  std::atomic<int> answers{0};
  std::mutex errors_mutex;
  std::vector<std::string> errors;
  std::vector<std::thread> callers;
  for (int i = 0; i < 50; ++i) {
    // Even callers ask for dashboard_stats and odd ones for list_scan_roots, each on a client of
    // its own.
    callers.emplace_back([&, i] {
      auto http = server.client();
      const char* command = i % 2 == 0 ? "/api/dashboard_stats" : "/api/list_scan_roots";
      auto res = http.Post(command, server.auth(), "{}", "application/json");
      // A failed request is recorded under the mutex and not counted, so a missing answer shows up
      // in answers.
      if (!res) {
        std::lock_guard<std::mutex> lock(errors_mutex);
        errors.push_back(httplib::to_string(res.error()));
        return;
      }
      answers += 1;
      const bool expected = i % 2 == 0 ? Json::parse(res->body).contains("file_count")
                                       : res->body == "[]";
      if (res->status == 200 && expected) ok += 1;
    });
  }
  for (auto& caller : callers) caller.join();
  // answers counts replies of any status; ok counts only a 200 whose body fits the command.
  EXPECT_EQ(answers.load(), 50) << (errors.empty() ? "" : errors.front());
  EXPECT_EQ(ok.load(), 50);
}

TEST(ServeMode, ServesThePageWithItsPoliciesAndFallsBackToTheMainPage) {
  Server server;
  ASSERT_TRUE(server.process.started()) << server.process.banner();
  auto http = server.client();
  auto main_page = http.Get("/");
  ASSERT_TRUE(main_page);
  EXPECT_EQ(main_page->status, 200);
  EXPECT_EQ(main_page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(main_page->body.find("<title>Corvina</title>"), std::string::npos);
  EXPECT_NE(main_page->get_header_value("Content-Security-Policy").find("script-src 'self'"),
            std::string::npos);
  EXPECT_EQ(main_page->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(main_page->get_header_value("Referrer-Policy"), "no-referrer");

  // A browser gets the stored Brotli bytes as they are, once encoded.
  auto packed = http.Get("/", {{"Accept-Encoding", "br"}});
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->get_header_value("Content-Encoding"), "br");
  EXPECT_EQ(packed->get_header_value_count("Content-Encoding"), 1u);
  EXPECT_EQ(packed->body, main_page->body);

  // A path with no file of its own falls back to the main page and still carries the policy
  // headers.
  auto deep = http.Get("/projects/some/deep/link");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->status, 200);
  EXPECT_EQ(deep->body, main_page->body);
  EXPECT_FALSE(deep->get_header_value("Content-Security-Policy").empty());
}

// Every listening socket on the server's port is bound to 127.0.0.1.
TEST(ServeMode, ListensOnLoopbackOnly) {
  Server server;
  ASSERT_TRUE(server.process.started()) << server.process.banner();
  char port_hex[8];
  // The kernel's tables print a port as four uppercase hex digits; e.g. port 8080 becomes "1F90".
  std::snprintf(port_hex, sizeof port_hex, "%04X", server.process.port());
  int listening = 0;
  // Both tables are read, so a listener on IPv6 would be counted too.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // Skips the line of column names.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // State 0A marks a listening socket; any other state, or another port, is skipped.
      if (state != "0A" || !local.ends_with(std::string(":") + port_hex)) continue;
      ++listening;
      EXPECT_EQ(local, std::string("0100007F:") + port_hex) << table;
    }
  }
  // Exactly one listener, so nothing else is bound on this port in either table.
  EXPECT_EQ(listening, 1);
}

TEST(ServeMode, StopsCleanlyOnSignalsAndMovesOffATakenPort) {
  Server first;
  ASSERT_TRUE(first.process.started()) << first.process.banner();
  TempDir dir;
  // The second server asks for the port the first one already holds and must start on another.
  ServeProcess second({"serve", "--port", std::to_string(first.process.port()), "--data-dir",
                       (dir / "data").string()});
  ASSERT_TRUE(second.started()) << second.banner();
  EXPECT_NE(second.port(), first.process.port());
  // SIGINT and SIGTERM each end a server with exit status 0.
  EXPECT_EQ(second.stop(SIGINT), 0);
  EXPECT_EQ(first.process.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace corvina

namespace corvina {
namespace {

// A stop that comes while a stash is moving files lets the stash finish and record every
// file before the process ends.
TEST(ServeMode, StopWaitsForARunningMoveToFinish) {
  Server server;
  ASSERT_TRUE(server.process.started()) << server.process.banner();
  const auto project = server.dir / "project";
  // Three hundred files give the stash many moves, so the stop lands while it is still moving
  // them.
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    testing::write_file(project / ("sheet-" + std::to_string(i) + ".pdf"), std::string(2000, 'x'));
  }
  auto http = server.client();
  const auto post = [&](const std::string& command, const Json& args) {
    return http.Post("/api/" + command, server.auth(), args.dump(), "application/json");
  };
  ASSERT_EQ(post("add_scan_root", {{"path", project.string()}})->status, 200);
  ASSERT_EQ(post("scan_for_search", {{"request", Json::object()}})->status, 200);
  auto recent = post("recent_files", {{"limit", kFiles}});
  ASSERT_EQ(recent->status, 200);
  const Json files = Json::parse(recent->body);
  // The scan must have found every file, since the suggestion below hands all of them to the
  // stash.
  ASSERT_EQ(files.size(), static_cast<std::size_t>(kFiles));
  const Json suggestion = {{"id", "stash-all"}, {"kind", "stash"}, {"action", "stash"},
                           {"title", "Stash the sheets"}, {"reason", "Old sheets"},
                           {"suggested_name", nullptr}, {"suggested_folder", nullptr},
                           {"warning", nullptr}, {"files", files}};

  int status = 0;
  // The request runs on its own thread because it returns only after the stash is done.
  std::thread mover([&] {
    auto client = server.client();
    auto res = client.Post("/api/execute_cleanup_suggestion", server.auth(),
                           Json{{"suggestion", suggestion}, {"remark", nullptr}}.dump(),
                           "application/json");
    status = res ? res->status : -1;
  });
  // Stop as soon as the first file has left the project folder.
  const auto count_left = [&] {
    return std::distance(std::filesystem::directory_iterator(project),
                         std::filesystem::directory_iterator());
  };
  // Polls every millisecond, at most 2000 times, until a file has left.
  for (int i = 0; i < 2000 && count_left() == kFiles; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A stop during the move must still end with exit status 0.
  EXPECT_EQ(server.process.stop(SIGTERM), 0);
  mover.join();

  // The request was answered 200 even though the stop came during the move.
  EXPECT_EQ(status, 200);
  EXPECT_EQ(count_left(), 0);
  // The recorded history is read back through a separate call run on the same data folder, now
  // that the server is gone.
  auto history = testing::run_corvina(
      {"call", "--data-dir", (server.dir / "data").string(), "list_organization_actions"});
  ASSERT_EQ(history.status, 0) << history.err;
  const Json actions = Json::parse(history.out);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0]["files"].size(), static_cast<std::size_t>(kFiles));
}

}  // namespace
}  // namespace corvina

namespace corvina {
namespace {

// Sets an environment variable for the life of a scope (the server started meanwhile
// inherits it), then restores what was there.
class ScopedEnv {
 public:
  // The old value is saved before anything changes; an empty optional unsets the variable.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object.
  const char* name_;
  std::optional<std::string> old_;
};

// A stand-in for xdg-open that records what it was given: its arguments, its environment,
// and the mode and content of the file it was asked to open.
std::filesystem::path write_fake_browser(const TempDir& dir) {
  // Each record is written to a .tmp file and then renamed, page last, so once "page" exists every
  // record is complete.
  const auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  const auto record = dir / "record";
  std::filesystem::create_directories(record);
  const auto script = bin / "xdg-open";
  testing::write_file(script, "#!/bin/sh\n"
                              "cd '" + record.string() + "'\n"
                              "printf '%s\\n' \"$0\" \"$@\" > argv.tmp\n"
                              "env > env.tmp\n"
                              "stat -c %a \"$1\" > mode.tmp\n"
                              "cat \"$1\" > page.tmp\n"
                              "for f in argv env mode page; do mv $f.tmp $f; done\n");
  // owner_all gives mode 0700, so the script can be run.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return record;
}

// Waits up to 400 steps of 25 ms, 10 s in all; answers whether the file appeared.
bool wait_for_file(const std::filesystem::path& path) {
  for (int i = 0; i < 400 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return std::filesystem::exists(path);
}

void expect_browser_never_sees_the_token(const std::optional<std::string>& runtime_dir) {
  TempDir dir;
  const auto record = write_fake_browser(dir);
  // The fake bin folder goes first in PATH, so serve --open finds the fake xdg-open before any
  // real one.
  const std::string path = (dir / "bin").string() + ":" + std::getenv("PATH");
  ScopedEnv path_env("PATH", path);
  // An empty runtime_dir unsets XDG_RUNTIME_DIR, so the server must make a folder of its own.
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime_dir);
  ServeProcess server({"serve", "--port", "0", "--open", "--data-dir", (dir / "data").string()});
  ASSERT_TRUE(server.started()) << server.banner();
  // The printed address still carries the token, for the user who started the server.
  EXPECT_NE(server.banner().find("#token=" + server.token()), std::string::npos);
  // page is renamed last, so its presence means every record is written.
  ASSERT_TRUE(wait_for_file(record / "page"));

  const std::string argv = testing::read_file(record / "argv");
  // The token must appear in neither the browser's arguments nor its environment.
  EXPECT_EQ(argv.find(server.token()), std::string::npos) << argv;
  EXPECT_EQ(testing::read_file(record / "env").find(server.token()), std::string::npos);
  // What the browser got is a file, private to this user, that sends it on to the address.
  EXPECT_EQ(testing::read_file(record / "mode"), "600\n");
  const std::string page = testing::read_file(record / "page");
  EXPECT_NE(page.find("http://127.0.0.1:" + std::to_string(server.port()) + "/#token=" +
                      server.token()),
            std::string::npos)
      << page;
  // The argv record holds the script's name on its first line and the path it was asked to open on
  // the second.
  std::istringstream lines(argv);
  std::string program, opened;
  std::getline(lines, program);
  std::getline(lines, opened);
  const std::filesystem::path opened_path(opened);
  if (runtime_dir) {
    // With a runtime folder set, the page is written directly inside it.
    EXPECT_EQ(opened_path.parent_path(), std::filesystem::path(*runtime_dir));
  } else {
    // A folder of its own, closed to others.
    struct stat info {};
    ASSERT_EQ(::stat(opened_path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  EXPECT_TRUE(std::filesystem::exists(opened_path));
  // The page and its private folder go when the server stops.
  EXPECT_EQ(server.stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(opened_path));
  if (!runtime_dir) EXPECT_FALSE(std::filesystem::exists(opened_path.parent_path()));
}

TEST(ServeMode, OpenHandsTheBrowserAPrivatePageNeverTheToken) {
  TempDir runtime;
  // Replaces the folder's permissions with owner_all, so it is private to this user.
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
  expect_browser_never_sees_the_token(runtime.path().string());
}

TEST(ServeMode, OpenWithoutARuntimeFolderUsesAPrivateFolder) {
  expect_browser_never_sees_the_token(std::nullopt);
}

}  // namespace
}  // namespace corvina
