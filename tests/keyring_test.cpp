// The AI key in a real Secret Service: GNOME Keyring on a private session bus, reached by the
// built program as a user runs it. Each call is its own process, as the keyring connection
// of a process is made once and kept.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "tests/ai_test_server.h"
#include "tests/test_support.h"

namespace corvina {
namespace {

using testing::AiTestServer;
using testing::json_reply;
using testing::responses_answer;
using testing::run_corvina;
using testing::shell_quote;
using testing::TempDir;

// A recognizable key, searched for in the settings file, in the requests the server receives and
// in every output.
constexpr const char* kKey = "sk-keyring-secret-0123456789";

// `command -v` exits zero only when the program is found on PATH; SetUp uses this to skip rather
// than fail.
bool on_path(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A child process with `environment` added, stdin fed `input`, stdout read a line at a time.
class Child {
 public:
  // If either pipe fails, the constructor returns with pid_ and out_ still -1, and read_line then
  // answers an empty line.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
        const std::string& input = "") {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    // In the child, stdin comes from the in pipe, stdout goes to the out pipe and stderr to
    // /dev/null, and every original descriptor is closed so only the duplicates stay open.
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      for (int fd : {in[0], in[1], out[0], out[1], null}) close(fd);
      // The entries are added to the inherited environment, so the child keeps the test's own
      // variables as well.
      for (const auto& entry : environment) putenv(const_cast<char*>(entry.c_str()));
      std::vector<char*> args;
      for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      // _exit(127) on a failed exec leaves the parent's atexit handlers and buffers untouched in
      // the forked copy.
      execvp(args[0], args.data());
      _exit(127);
    }
    // Closing the parent's write end after the input is written gives the child end-of-file on
    // stdin.
    close(in[0]);
    close(out[1]);
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    out_ = out[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // SIGTERM and then waitpid, so each daemon stops with its fixture and leaves no zombie.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // One byte at a time, so nothing past the newline is consumed; end-of-file or an error ends the
  // line early, possibly empty.
  std::string read_line() {
    std::string line;
    char c = 0;
    while (read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("dbus-daemon") || !on_path("gnome-keyring-daemon") || !on_path("dbus-send")) {
      GTEST_SKIP() << "dbus-daemon, dbus-send and gnome-keyring-daemon are needed "
                      "(scripts/setup.sh installs them)";
    }
    std::filesystem::create_directories(home_.path() / "run");
    std::filesystem::permissions(home_.path() / "run", std::filesystem::perms::owner_all);
    // --print-address=1 writes the bus address to descriptor 1, the pipe, so the first line read
    // is that address.
    bus_ = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
        std::vector<std::string>{});
    address_ = bus_->read_line();
    ASSERT_FALSE(address_.empty()) << "dbus-daemon did not start";
    // Every later child and call gets these variables, keeping the keyring and corvina on the
    // private bus with a home inside the temporary folder.
    environment_ = {"DBUS_SESSION_BUS_ADDRESS=" + address_, "HOME=" + home_.path().string(),
                    "XDG_DATA_HOME=" + (home_.path() / "share").string(),
                    "XDG_RUNTIME_DIR=" + (home_.path() / "run").string()};
    // --unlock reads the password of the login keyring from standard input and creates it.
    keyring_ = std::make_unique<Child>(
        std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--components=secrets",
                                 "--unlock"},
        environment_, "test-password");
    // The keyring registers on the bus some time after it starts, so this polls every 100 ms for
    // up to 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!secrets_owned()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the keyring did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  bool secrets_owned() {
    // grep -q exits zero only when the NameHasOwner reply contains `boolean true`.
    auto run = std::system(("dbus-send --bus=" + shell_quote(address_) +
                            " --print-reply --dest=org.freedesktop.DBus / "
                            "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets "
                            "2>/dev/null | grep -q 'boolean true'")
                               .c_str());
    return run == 0;
  }

  // `corvina call COMMAND ARGS` on the private bus, with no AI variables.
  testing::Run call(const std::string& command, const std::string& args = "{}") {
    // env -u drops AI variables inherited from the test's environment, so only the saved settings
    // decide the route and key.
    std::string environment = "env -u CORVINA_API_BASE_URL -u OPENAI_API_KEY -u OPENAI_MODEL "
                              "-u OPENAI_BASE_URL";
    for (const auto& entry : environment_) environment += " " + shell_quote(entry);
    auto run = run_corvina({"call", "--data-dir", data_.string(), command, args}, "", environment);
    outputs_ += run.out + run.err;
    return run;
  }

  // home_ must stay declared before data_, whose initializer uses it; bus_ is declared before
  // keyring_, so the keyring is destroyed first.
  TempDir home_;
  std::filesystem::path data_ = home_.path() / "data";
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> keyring_;
  std::string address_;
  std::vector<std::string> environment_;
  // Everything the program printed, searched for the key at the end.
  std::string outputs_;
};

TEST_F(KeyringTest, KeyLivesInTheKeyringAndReachesOnlyTheServer) {
  AiTestServer server;
  server.reply("/v1/responses",
               json_reply(responses_answer(R"({"keywords": "deck", "extensions": [], "rough_time": null})")));

  auto before = call("get_settings");
  ASSERT_EQ(before.status, 0) << before.err;
  // keyring_available true shows that a fresh process reached the Secret Service.
  EXPECT_EQ(Json::parse(before.out)["ai"]["keyring_available"], true);

  Json ai = {{"route", "openai"},
             {"base_url", server.base_url() + "/v1"},
             {"model", "local-model"},
             {"api_key", kKey}};
  auto saved = call("save_settings", Json{{"ai", ai}}.dump());
  ASSERT_EQ(saved.status, 0) << saved.err;
  const Json view = Json::parse(saved.out)["ai"];
  EXPECT_EQ(view["key_saved"], true);
  EXPECT_EQ(view["key_store"], "keyring");
  // The settings file records only where the key is stored, never the key itself.
  const std::string settings = testing::read_file(data_ / "settings.json");
  EXPECT_EQ(settings.find(kKey), std::string::npos) << "the file holds no keyring key";
  EXPECT_NE(settings.find(R"("key_store":"keyring")"), std::string::npos) << settings;

  // A search in a new process fetches the key from the keyring for its request.
  auto searched = call("ai_interpret_search", R"({"description": "deck"})");
  ASSERT_EQ(searched.status, 0) << searched.err;
  // Only the keyring can have supplied this key, since each call is a separate process.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].authorization, std::string("Bearer ") + kKey);
  auto tested = call("test_ai");
  ASSERT_EQ(tested.status, 0) << tested.err;
  EXPECT_EQ(Json::parse(tested.out)["ok"], true) << tested.out;

  // The empty key removes it from the keyring: the next request carries none.
  auto removed = call("save_settings", Json{{"ai", {{"route", "openai"},
                                                    {"base_url", server.base_url() + "/v1"},
                                                    {"api_key", ""}}}}
                                           .dump());
  // Saving an empty api_key deletes the stored key, so the next request has no Authorization
  // header.
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(Json::parse(removed.out)["ai"]["key_saved"], false);
  ASSERT_EQ(call("ai_interpret_search", R"({"description": "deck"})").status, 0);
  EXPECT_FALSE(server.requests().back().authorization);

  // outputs_ holds stdout and stderr of every call in this test.
  EXPECT_EQ(outputs_.find(kKey), std::string::npos) << "the key is never printed";
}

// Two data folders share one keyring; a folder saved without a key must not pick up the other
// folder's key.
TEST_F(KeyringTest, DataFoldersKeepKeysApart) {
  AiTestServer server;
  server.reply("/v1/responses",
               json_reply(responses_answer(R"({"keywords": null, "extensions": [], "rough_time": null})")));
  const Json with_key = {{"ai", {{"route", "openai"},
                                 {"base_url", server.base_url() + "/v1"},
                                 {"api_key", kKey}}}};
  ASSERT_EQ(call("save_settings", with_key.dump()).status, 0);
  const auto first = data_;
  // call reads data_ each time, so reassigning it switches the data folder for the following
  // calls.
  data_ = home_.path() / "other";
  const Json without_key = {{"ai", {{"route", "openai"}, {"base_url", server.base_url() + "/v1"}}}};
  ASSERT_EQ(call("save_settings", without_key.dump()).status, 0);
  ASSERT_EQ(call("ai_interpret_search", R"({"description": "x"})").status, 0);
  EXPECT_FALSE(server.requests().back().authorization) << "another folder's key was used";
  data_ = first;
  ASSERT_EQ(call("ai_interpret_search", R"({"description": "x"})").status, 0);
  EXPECT_EQ(server.requests().back().authorization, std::string("Bearer ") + kKey);
}

}  // namespace
}  // namespace corvina
