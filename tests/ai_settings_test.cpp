/*
 * Tests the AI settings as the commands see them: saving and viewing the route, address, model and
 * key in a temporary data folder, the rules a save must pass and their messages, reading the
 * settings file and refusing a bad one, and settings taken from the environment. ScopedNoKeyring
 * removes any keyring, so a key reaches the file only with the user's consent. Loopback
 * AiTestServers stand in for AI servers. A ConnectionWatcher set as every proxy notes each
 * connection the client tries, which lets the tests show that nothing is sent when AI is not set
 * up. Further checks cover the connection test's plain wording for each failure and show that the
 * key never appears in answers or messages.
 */
#include "app/ai_setup.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/settings.h"
#include "core/text.h"
#include "tests/ai_test_server.h"
#include "tests/test_support.h"

namespace corvina {
namespace {

using testing::AiTestServer;
using testing::CannedReply;
using testing::json_reply;
using testing::responses_answer;
using testing::ScopedAiEnvironment;
using testing::TempDir;

// A key of distinctive text, so a substring search over answers, messages and the settings file
// shows whether it appears anywhere.
constexpr const char* kKey = "sk-settings-secret-0123456789";

// No session bus, so no keyring answers and nothing is launched to find one: keys go to the
// file, and only with the user's consent.
class ScopedNoKeyring {
 public:
  // Both variables are saved before they are changed; the bus address is removed and the runtime
  // directory points at an empty temporary folder.
  ScopedNoKeyring() {
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
      const char* value = std::getenv(name);
      // A variable that was unset is saved as nullopt, so the destructor unsets it again rather
      // than setting it to empty text.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  // Puts each saved variable back, or unsets it if it was absent, so later tests see the
  // environment they started with.
  ~ScopedNoKeyring() {
    for (const auto& [name, value] : saved_) {
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
  }

 private:
  // Declared before saved_ and built before the constructor body runs, so its path is ready to use
  // there; it is removed only after the destructor has restored XDG_RUNTIME_DIR.
  TempDir runtime_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A loopback listener that only notes who connects and what they said first, then hangs up:
// set as the proxy, it sees every connection the client tries to make, whatever the host.
class ConnectionWatcher {
 public:
  ConnectionWatcher() {
    // The address is zeroed, so port 0 lets the kernel pick a free loopback port, read back below
    // with getsockname.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0) {
      // Without a listener every check on connections would mean nothing, so the test process
      // stops outright.
      std::abort();
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, once listener_ and port_ are set, because watch reads listener_.
    thread_ = std::thread([this] { watch(); });
  }
  // Setting stop_ before join is what ends watch's loop; the loop sees it within its 20 ms poll,
  // or after at most a two-second read wait on a connection already open.
  ~ConnectionWatcher() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  // The form the proxy variables take; the tests set https_proxy, http_proxy and all_proxy to it.
  std::string proxy() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the mutex, because the watcher thread may be appending at that
  // moment.
  std::vector<std::string> first_lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines once `count` connections were noted, or after two seconds whatever came.
  std::vector<std::string> lines_after(std::size_t count) const {
    // Checks every 10 ms. When fewer than count connections ever come it waits the whole two
    // seconds, long enough for a stray attempt to have been noted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (first_lines().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return first_lines();
  }

 private:
  void watch() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      // The short timeout lets the loop see stop_ about every 20 ms even when nobody connects.
      if (::poll(&waiting, 1, 20) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string line;
      pollfd reading{client, POLLIN, 0};
      char c = 0;
      // Reads one byte at a time until CR or LF, 200 characters, or two seconds of silence;
      // through a proxy the first line is a request line such as "CONNECT host:443 HTTP/1.1".
      while (line.size() < 200 && ::poll(&reading, 1, 2000) > 0 && ::read(client, &c, 1) == 1 &&
             c != '\r' && c != '\n') {
        line += c;
      }
      ::close(client);
      std::lock_guard lock(mutex_);
      // A connection that sends nothing is still noted, so it counts as an attempt.
      lines_.push_back(line.empty() ? "(connected, said nothing)" : line);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it on one thread while watch reads it on the watcher
  // thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Mutable so the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// no_keyring is declared before app, so the keyring variables are already changed when the app
// opens.
class AiSettingsTest : public ::testing::Test {
 protected:
  ScopedAiEnvironment env;
  ScopedNoKeyring no_keyring;
  TempDir dir;
  Application app = testing::open_test_app(dir);

  // save_settings takes the AI part under the "ai" key; the answer holds either the saved view or
  // the failure text.
  testing::Answer save(const Json& ai) {
    Json args = Json::object();
    args["ai"] = ai;
    return testing::call(app, "save_settings", args.dump());
  }
  // Only the "ai" part of get_settings; a failed call is recorded without stopping the test.
  Json view() {
    auto answer = testing::call(app, "get_settings");
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return answer.value["ai"];
  }
  std::string settings_text() { return testing::read_file(settings_path(app.data_dir)); }
  // A local OpenAI-compatible server at `server`, its key kept in the file with consent.
  void save_local_server(const AiTestServer& server, const std::string& key = kKey) {
    // store_key_in_file is needed because ScopedNoKeyring leaves no keyring, and without consent
    // the save is refused.
    Json ai = {{"route", "openai"},
               {"base_url", server.base_url() + "/v1"},
               {"model", "local-model"},
               {"api_key", key},
               {"store_key_in_file", true}};
    auto saved = save(ai);
    ASSERT_TRUE(saved.ok) << saved.value.dump();
  }
  // One file in the index, so the clean-up has something to describe.
  void index_one_file() {
    // One file under a folder that is added as a scan root and then scanned, so the index holds
    // exactly that file.
    testing::write_file(dir / "projects" / "bridge.pdf", "pdf");
    ASSERT_TRUE(testing::call(app, "add_scan_root",
                              Json{{"path", (dir / "projects").string()}}.dump())
                    .ok);
    auto scanned = testing::call(app, "scan_for_search", R"({"request": {}})");
    ASSERT_TRUE(scanned.ok) << scanned.value.dump();
  }
};

// A fresh folder answers the off view without writing a settings file.
TEST_F(AiSettingsTest, FreshDataFolderIsNotSetUp) {
  const Json ai = view();
  EXPECT_EQ(ai.dump(),
            R"({"route":"off","base_url":null,"model":null,"key_saved":false,"key_store":null,)"
            R"("office_network_http":false,"from_environment":false,"keyring_available":false,)"
            R"("built_in_service_url":null})");
  EXPECT_FALSE(std::filesystem::exists(settings_path(app.data_dir)));

  // A build that names the vendor's service offers it until the user chooses otherwise.
  set_default_api_base_url_for_testing("https://ai.vendor.example/prod/");
  // With a build default and no saved choice, the service route is offered and the trailing slash
  // is trimmed from the address.
  EXPECT_EQ(view()["route"], "service");
  EXPECT_EQ(view()["base_url"], "https://ai.vendor.example/prod");
  EXPECT_EQ(view()["built_in_service_url"], "https://ai.vendor.example/prod");
}

// All cases are saved one after another on the same app, so each accepted case overwrites the last
// and each refused one must leave the file as the previous case wrote it.
TEST_F(AiSettingsTest, SaveRulesAndTheirMessages) {
  struct Case {
    const char* name;
    Json ai;
    // The saved view's route, base_url and model, or the failure message.
    const char* expected;
  };
  // Plain http is accepted for loopback, for a private address or .local name only with
  // office_network_http, and never for a public name. The refusal text depends on agreement:
  // without it, only this computer is named; with it, the office network's forms are listed too.
  const Case cases[] = {
      {"an OpenAI-compatible server, trimmed",
       {{"route", "openai"}, {"base_url", " http://127.0.0.1:8080/v1/ "}, {"model", " llama "}},
       "openai http://127.0.0.1:8080/v1 llama"},
      {"the public OpenAI root is the default", {{"route", "openai"}, {"base_url", nullptr}},
       "openai null null"},
      {"loopback by name", {{"route", "openai"}, {"base_url", "http://localhost:11434/v1"}},
       "openai http://localhost:11434/v1 null"},
      {"a typed service address", {{"route", "service"}, {"base_url", "https://ai.office.example/"}},
       "service https://ai.office.example null"},
      {"off keeps what was typed, unchecked", {{"route", "off"}, {"base_url", "http://x.example"}},
       "off http://x.example null"},
      {"plain http to another computer",
       {{"route", "openai"}, {"base_url", "http://ai.office.example/v1"}},
       "An https address is required; plain http is only allowed for this computer (127.0.0.1, "
       "::1 or localhost)."},
      {"plain http to the office network, not agreed",
       {{"route", "openai"}, {"base_url", "http://192.168.1.20:8080/v1"}},
       "An https address is required; plain http is only allowed for this computer (127.0.0.1, "
       "::1 or localhost)."},
      {"plain http to the office network, agreed",
       {{"route", "openai"}, {"base_url", "http://192.168.1.20:8080/v1"}, {"office_network_http", true}},
       "openai http://192.168.1.20:8080/v1 null"},
      {"a service by a .local name, agreed",
       {{"route", "service"}, {"base_url", "http://ai-box.local/prod"}, {"office_network_http", true}},
       "service http://ai-box.local/prod null"},
      {"agreeing does not open the internet to plain http",
       {{"route", "openai"}, {"base_url", "http://ai.office.example/v1"}, {"office_network_http", true}},
       "An https address is required; plain http is only allowed for this computer or a computer "
       "on the office network (a private address such as 192.168.1.20, a .local name or a name "
       "without dots)."},
      {"an agreement that is not a yes or no",
       {{"route", "openai"}, {"office_network_http", "yes"}},
       "invalid args `ai` for command `save_settings`: `office_network_http`: invalid type: string "
       "\"yes\", expected a boolean"},
      {"another scheme", {{"route", "service"}, {"base_url", "ftp://ai.office.example"}},
       "Unsupported address scheme: an https address is required."},
      {"the service with no address anywhere", {{"route", "service"}, {"base_url", ""}},
       "Enter the address of the Corvina AI service."},
      {"an unknown route", {{"route", "cloud"}},
       "invalid args `ai` for command `save_settings`: unknown route `cloud`; expected off, "
       "openai or service"},
      {"no route", {{"model", "x"}},
       "invalid args `ai` for command `save_settings`: missing field `route`"},
      {"a key that is not text", {{"route", "off"}, {"api_key", 5}},
       "invalid args `ai` for command `save_settings`: `api_key`: invalid type: integer `5`, "
       "expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = settings_text();
    auto saved = save(c.ai);
    if (!saved.ok) {
      EXPECT_EQ(saved.value.get<std::string>(), c.expected);
      EXPECT_EQ(settings_text(), before) << "a refused save changes nothing";
      continue;
    }
    const Json& ai = saved.value["ai"];
    // Joins route, base_url and model with null spelled out, so one string compares either a value
    // or its absence.
    EXPECT_EQ(ai["route"].get<std::string>() + " " +
                  (ai["base_url"].is_null() ? "null" : ai["base_url"].get<std::string>()) + " " +
                  (ai["model"].is_null() ? "null" : ai["model"].get<std::string>()),
              c.expected);
    // The answer of save_settings and a later get_settings must be the same view.
    EXPECT_EQ(view(), ai) << "get_settings answers what save_settings answered";
  }
  // Arguments with no "ai" key at all fail before any rule is checked.
  auto missing = testing::call(app, "save_settings", "{}");
  EXPECT_EQ(missing.value.get<std::string>(),
            "invalid args `ai` for command `save_settings`: command save_settings missing "
            "required key ai");
}

TEST_F(AiSettingsTest, KeyWithoutKeyringNeedsConsentAndStaysPrivate) {
  // Without a keyring and without the user's consent, nothing is stored.
  auto refused = save({{"route", "openai"}, {"api_key", kKey}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.get<std::string>(),
            "Your desktop has no keyring, so the key was not saved. It can be kept in a file only "
            "you can read instead.");
  // The refused save wrote no file at all.
  EXPECT_FALSE(std::filesystem::exists(settings_path(app.data_dir)));

  auto saved = save({{"route", "openai"}, {"api_key", kKey}, {"store_key_in_file", true}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(saved.value["ai"]["key_saved"], true);
  EXPECT_EQ(saved.value["ai"]["key_store"], "file");
  // The answer says where the key is kept but never contains the key.
  EXPECT_EQ(saved.value.dump().find(kKey), std::string::npos);

  struct stat info{};
  ASSERT_EQ(::stat(settings_path(app.data_dir).c_str(), &info), 0);
  // Only the owner may read or write the file holding the key.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const Json file = Json::parse(settings_text());
  EXPECT_EQ(file["version"], kSettingsVersion);
  EXPECT_EQ(file["ai"]["api_key"], kKey);
  // Only the settings file and the database live beside each other; no temporary is left.
  for (const auto& entry : std::filesystem::directory_iterator(app.data_dir)) {
    // A leftover entry starting with ".settings" would be a temporary from writing the file; none
    // may remain.
    EXPECT_FALSE(entry.path().filename().string().starts_with(".settings"))
        << entry.path();
  }

  // An absent key keeps the saved one; the empty text removes it from the file.
  auto kept = save({{"route", "openai"}, {"model", "m2"}});
  // No api_key in the save keeps the key already in the file.
  ASSERT_TRUE(kept.ok);
  EXPECT_EQ(kept.value["ai"]["key_store"], "file");
  EXPECT_NE(settings_text().find(kKey), std::string::npos);
  // Empty text removes the key; key_saved turns false and key_store null.
  auto removed = save({{"route", "openai"}, {"api_key", ""}});
  ASSERT_TRUE(removed.ok);
  EXPECT_EQ(removed.value["ai"]["key_saved"], false);
  EXPECT_EQ(removed.value["ai"]["key_store"], nullptr);
  EXPECT_EQ(settings_text().find(kKey), std::string::npos);
}

// Each of the three key stores is written and read back and must give the same JSON as the
// settings before writing.
TEST_F(AiSettingsTest, SettingsFileRoundTripAndRefusals) {
  AiSettings file_key{AiRouteChoice::openai, "http://127.0.0.1:1/v1", "m", KeyStore::file, "k1"};
  AiSettings keyring{AiRouteChoice::service, "https://ai.example", "", KeyStore::keyring, ""};
  AiSettings bare{AiRouteChoice::off, "", "", KeyStore::none, ""};
  for (const auto& ai : {file_key, keyring, bare}) {
    SCOPED_TRACE(route_choice_name(ai.route));
    ASSERT_TRUE(write_settings(app.data_dir, Settings{ai}));
    auto read = read_settings(app.data_dir);
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(read->ai);
    EXPECT_EQ(settings_to_json(*read).dump(), settings_to_json(Settings{ai}).dump());
    EXPECT_EQ(read->ai->file_key, ai.file_key);
  }
  // With the keyring store the key field is left out of the JSON entirely.
  EXPECT_EQ(settings_to_json(Settings{keyring}).dump().find("api_key"), std::string::npos)
      << "a keyring key is never written to the file";

  const std::string path = path_text(settings_path(app.data_dir));
  struct Case {
    const char* text;
    std::string expected;
  };
  // A newer version, a missing version, an unknown route, a file store without its key, and text
  // that is not JSON; the last case pins only the message's prefix.
  const Case cases[] = {
      {R"({"version": 2, "ai": null})",
       "it was written by a newer version of Corvina (settings version 2)"},
      {R"({"ai": null})", "missing field `version`"},
      {R"({"version": 1, "ai": {"route": "cloud"}})", "`ai`: unknown AI route `cloud`"},
      {R"({"version": 1, "ai": {"route": "openai", "key_store": "file"}})",
       "`ai`: the key stored in the file is missing"},
      {"{not json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::write_file(settings_path(app.data_dir), c.text);
    auto read = read_settings(app.data_dir);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("Could not read the settings file " + path + ": "))
        << read.error();
    if (!c.expected.empty()) {
      EXPECT_EQ(read.error(), "Could not read the settings file " + path + ": " + c.expected);
    }
    // Every reader of the file says so: the page, a search, a save (nothing is overwritten).
    EXPECT_EQ(testing::call(app, "get_settings").value, Json(read.error()));
    EXPECT_EQ(testing::call(app, "ai_interpret_search", R"({"description": "x"})").value,
              Json(read.error()));
    EXPECT_EQ(save({{"route", "off"}}).value, Json(read.error()));
    // The refused save left the unreadable text exactly as written.
    EXPECT_EQ(settings_text(), c.text);
  }
}

TEST_F(AiSettingsTest, EnvironmentIsShownReadOnlyWithoutItsKey) {
  // Empty CORVINA_API_BASE_URL leaves the OPENAI_ variables in charge: route openai, with the
  // model and address trimmed.
  env.set("CORVINA_API_BASE_URL", "");
  env.set("OPENAI_API_KEY", kKey);
  env.set("OPENAI_MODEL", " gpt-x ");
  env.set("OPENAI_BASE_URL", "http://127.0.0.1:9/v1/");
  const Json ai = view();
  // key_saved is true because the environment has a key, but key_store is null because nothing was
  // stored.
  EXPECT_EQ(ai.dump(),
            R"({"route":"openai","base_url":"http://127.0.0.1:9/v1","model":"gpt-x",)"
            R"("key_saved":true,"key_store":null,"office_network_http":false,)"
            R"("from_environment":true,"keyring_available":false,"built_in_service_url":null})");
  // While the environment decides, a save is refused and names the variable, and no file is
  // created.
  auto refused = save({{"route", "off"}});
  EXPECT_EQ(refused.value.get<std::string>(),
            "The AI settings are set by the environment (CORVINA_API_BASE_URL); change them there.");
  EXPECT_FALSE(std::filesystem::exists(settings_path(app.data_dir)));

  // A non-empty CORVINA_API_BASE_URL switches to the service route; the OpenAI key does not count
  // for it, so key_saved is false.
  env.set("CORVINA_API_BASE_URL", "https://ai.env.example/");
  EXPECT_EQ(view()["route"], "service");
  EXPECT_EQ(view()["base_url"], "https://ai.env.example");
  EXPECT_EQ(view()["key_saved"], false);
}

TEST_F(AiSettingsTest, SavedServerIsUsedForSearchAndCleanUp) {
  AiTestServer server;
  save_local_server(server);
  server.reply("/v1/responses",
               json_reply(responses_answer(R"({"keywords": "deck", "extensions": ["PDF"], "rough_time": null})")));
  auto interpreted = testing::call(app, "ai_interpret_search", R"({"description": "deck plans"})");
  ASSERT_TRUE(interpreted.ok) << interpreted.value.dump();
  // The model's "PDF" comes back as "pdf".
  EXPECT_EQ(interpreted.value.dump(), R"({"keywords":"deck","extensions":["pdf"],"rough_time":null})");

  index_one_file();
  server.reply("/v1/responses", json_reply(responses_answer(R"({"suggestions": []})")));
  auto suggestions = testing::call(app, "ai_cleanup_suggestions", R"({"limit": 3})");
  ASSERT_TRUE(suggestions.ok) << suggestions.value.dump();

  const auto requests = server.requests();
  // Both commands sent one request each, with the saved model and key.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.path, "/v1/responses");
    EXPECT_EQ(request.authorization, std::string("Bearer ") + kKey);
    EXPECT_EQ(Json::parse(request.body)["model"], "local-model");
  }

  // A server that needs no key is sent none.
  ASSERT_TRUE(save({{"route", "openai"}, {"api_key", ""}}).ok);
  ASSERT_TRUE(save({{"route", "openai"}, {"base_url", server.base_url() + "/v1"}}).ok);
  server.reply("/v1/responses",
               json_reply(responses_answer(R"({"keywords": null, "extensions": [], "rough_time": null})")));
  ASSERT_TRUE(testing::call(app, "ai_interpret_search", R"({"description": "x"})").ok);
  // No Authorization header at all, not an empty Bearer.
  EXPECT_FALSE(server.requests().back().authorization);
}

TEST_F(AiSettingsTest, NotSetUpOpensNoConnection) {
  // Every connection the client tries goes to the watcher, whatever the host.
  ConnectionWatcher watcher;
  // All three proxy variables point at the watcher, so any scheme the client tries is noted.
  for (const char* proxy : {"https_proxy", "http_proxy", "all_proxy"}) env.set(proxy, watcher.proxy());
  index_one_file();

  // Control: the address this program used to carry is really tried when a build names it.
  set_default_api_base_url_for_testing("https://api.corvina.app/prod/");
  auto tried = testing::call(app, "ai_interpret_search", R"({"description": "bridge"})");
  ASSERT_FALSE(tried.ok);
  EXPECT_TRUE(tried.value.get<std::string>().starts_with("Could not reach Corvina AI: "))
      << tried.value.dump();
  const auto control = watcher.lines_after(1);
  ASSERT_EQ(control.size(), 1u);
  EXPECT_EQ(control[0], "CONNECT api.corvina.app:443 HTTP/1.1");

  // Not set up: both AI commands fail at once, and nothing more reaches the network.
  set_default_api_base_url_for_testing("");
  struct Case {
    const char* command;
    const char* args;
  };
  for (const auto& c : {Case{"ai_interpret_search", R"({"description": "bridge deck"})"},
                        Case{"ai_cleanup_suggestions", R"({"limit": 8})"}}) {
    SCOPED_TRACE(c.command);
    auto answer = testing::call(app, c.command, c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json("AI assistance is not set up."));
  }
  // Saved "off" is not set up either, even where the build names an address.
  set_default_api_base_url_for_testing("https://api.corvina.app/prod/");
  // A saved "off" wins over a build default.
  ASSERT_TRUE(save({{"route", "off"}}).ok);
  EXPECT_EQ(testing::call(app, "ai_interpret_search", R"({"description": "bridge"})").value,
            Json("AI assistance is not set up."));
  auto test = testing::call(app, "test_ai");
  ASSERT_TRUE(test.ok);
  EXPECT_EQ(test.value["ok"], false);
  EXPECT_EQ(test.value["message"],
            "AI assistance is not set up. Choose a way to reach an AI and save it first.");
  // Anything tried would have been noted within the wait.
  EXPECT_EQ(watcher.lines_after(2).size(), 1u);
}

// Runs the program as a child process with every AI variable and the bus address removed, the
// proxies set to the watcher, and a data folder that does not exist yet.
TEST_F(AiSettingsTest, ProgramWithNothingConfiguredSendsNothing) {
  ConnectionWatcher watcher;
  const std::string environment = "env -u CORVINA_API_BASE_URL -u OPENAI_API_KEY -u OPENAI_MODEL "
                                  "-u OPENAI_BASE_URL -u DBUS_SESSION_BUS_ADDRESS https_proxy=" +
                                  watcher.proxy() + " http_proxy=" + watcher.proxy() +
                                  " XDG_RUNTIME_DIR=" + (dir / "run").string();
  const std::string data = (dir / "fresh").string();
  auto searched = testing::run_corvina(
      {"call", "--data-dir", data, "ai_interpret_search", R"({"description": "bridge"})"}, "",
      environment);
  // Exit status 1 with the failure printed as a JSON string.
  EXPECT_EQ(searched.status, 1);
  EXPECT_EQ(searched.out, "\"AI assistance is not set up.\"\n") << searched.err;
  auto settings = testing::run_corvina({"call", "--data-dir", data, "get_settings"}, "", environment);
  ASSERT_EQ(settings.status, 0) << settings.err;
  const Json ai = Json::parse(settings.out)["ai"];
  EXPECT_EQ(ai["route"], "off");
  EXPECT_EQ(ai["from_environment"], false);
  // Waits up to two seconds; not one connection may have been tried.
  EXPECT_TRUE(watcher.lines_after(1).empty());
}

TEST_F(AiSettingsTest, ConnectionTestSaysWhatFailed) {
  AiTestServer server;
  save_local_server(server);
  // A port where nothing listens: a watcher that is gone again.
  int closed_port = 0;
  {
    ConnectionWatcher gone;
    closed_port = gone.port();
  }
  const std::string valid =
      responses_answer(R"({"keywords": "deck", "extensions": ["pdf"], "rough_time": null})");
  struct Case {
    const char* name;
    CannedReply reply;
    bool ok;
    std::string message;
  };
  // Builds a reply with any status, body and content type; json_reply covers only the plain JSON
  // answers.
  auto reply = [](int status, std::string body, std::string type = "application/json") {
    CannedReply canned;
    canned.status = status;
    canned.body = std::move(body);
    canned.content_type = std::move(type);
    return canned;
  };
  // An error body that quotes the key back; the check at the end of each case shows that it never
  // reaches the message.
  const std::string echoed_key =
      std::string(R"({"error": {"message": "Incorrect API key provided: )") + kKey + "\"}}";
  // A 404 that names model_not_found is read as a missing model; a plain-text 404 is read as a
  // wrong address. For the two unreadable answers only the start of the message is pinned.
  const Case cases[] = {
      {"works", json_reply(valid), true, "Connection works: the AI read a test search."},
      {"key refused", reply(401, echoed_key), false,
       "The AI server refused the key (401 Unauthorized). Check the API key."},
      {"model missing",
       reply(404, R"({"error": {"message": "The model `local-model` does not exist", "code": "model_not_found"}})"),
       false, "The AI server does not have the model \"local-model\" (404 Not Found). Check the model name."},
      {"nothing at the address", reply(404, "Not Found", "text/plain"), false,
       "The AI server has nothing at this address (404 Not Found). Check the address; "
       "OpenAI-compatible addresses usually end in /v1."},
      {"busy", reply(429, "slow down", "text/plain"), false,
       "The AI server is busy or its usage limit is reached (429 Too Many Requests)."},
      {"server fault", reply(500, "boom", "text/plain"), false,
       "The AI server reported an error (500 Internal Server Error: boom)."},
      {"answer not JSON", reply(200, "<html>hello</html>", "text/html"), false, ""},
      {"model's text not an interpretation", json_reply(responses_answer("Sure! Here it is")), false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply("/v1/responses", c.reply);
    auto answer = testing::call(app, "test_ai");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value["ok"], c.ok);
    const std::string message = answer.value["message"].get<std::string>();
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    } else {
      EXPECT_TRUE(message.starts_with("The AI server answered, but its answer could not be read ("))
          << message;
    }
    // The test's duration is reported, zero or more milliseconds, whatever the outcome.
    EXPECT_GE(answer.value["milliseconds"].get<std::int64_t>(), 0);
    EXPECT_EQ(answer.value.dump().find(kKey), std::string::npos) << "the key is never shown";
  }
  // Every test was one small interpretation request with the saved model and key.
  for (const auto& request : server.requests()) {
    const Json body = Json::parse(request.body);
    EXPECT_EQ(body["model"], "local-model");
    EXPECT_EQ(body["text"]["format"]["name"], "search_interpretation");
    EXPECT_EQ(request.authorization, std::string("Bearer ") + kKey);
  }

  // Only the address changes; the saved key stays, since no api_key is given.
  ASSERT_TRUE(save({{"route", "openai"},
                    {"base_url", "http://127.0.0.1:" + std::to_string(closed_port) + "/v1"}})
                  .ok);
  auto unreachable = testing::call(app, "test_ai");
  EXPECT_EQ(unreachable.value["ok"], false);
  const std::string message = unreachable.value["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with("The AI address could not be reached (")) << message;
  EXPECT_TRUE(message.ends_with("). Check the address and that the server is running.")) << message;
}

// The dialog's Test tries what it shows and saves nothing: the settings file stays as it was,
// whether the test works, fails or is refused before anything is sent.
TEST_F(AiSettingsTest, TestingTheDialogsChoiceSavesNothing) {
  AiTestServer saved_server;
  AiTestServer shown_server;
  save_local_server(saved_server);
  const std::string before = settings_text();
  const std::string valid =
      responses_answer(R"({"keywords": "deck", "extensions": ["pdf"], "rough_time": null})");
  shown_server.reply("/v1/responses", json_reply(valid));
  // Passing "ai" tests that choice instead of the saved one.
  auto test_shown = [&](const Json& ai) { return testing::call(app, "test_ai", Json{{"ai", ai}}.dump()); };

  // A typed key and model at another address: that server is asked, with them.
  const Json shown = {{"route", "openai"},
                      {"base_url", shown_server.base_url() + "/v1"},
                      {"model", "shown-model"},
                      {"api_key", "sk-typed-only"}};
  auto typed = test_shown(shown);
  ASSERT_TRUE(typed.ok) << typed.value.dump();
  EXPECT_EQ(typed.value["ok"], true) << typed.value.dump();
  ASSERT_EQ(shown_server.requests().size(), 1u);
  EXPECT_EQ(shown_server.requests()[0].authorization, "Bearer sk-typed-only");
  EXPECT_EQ(Json::parse(shown_server.requests()[0].body)["model"], "shown-model");
  // Only the shown address was asked; the saved server saw nothing.
  EXPECT_TRUE(saved_server.requests().empty());

  // No key typed: the saved key goes along; an emptied key (about to be removed) does not.
  Json without_key = shown;
  // With no api_key the saved key goes along; with empty text no header is sent.
  without_key.erase("api_key");
  ASSERT_TRUE(test_shown(without_key).ok);
  EXPECT_EQ(shown_server.requests().back().authorization, std::string("Bearer ") + kKey);
  without_key["api_key"] = "";
  ASSERT_TRUE(test_shown(without_key).ok);
  EXPECT_EQ(shown_server.requests().back().authorization, std::nullopt);

  // An address the rules refuse is a failed test in the rule's words; nothing is sent.
  auto refused = test_shown({{"route", "openai"}, {"base_url", "http://ai.office.example/v1"}});
  ASSERT_TRUE(refused.ok);
  EXPECT_EQ(refused.value["ok"], false);
  EXPECT_EQ(refused.value["message"],
            "An https address is required; plain http is only allowed for this computer "
            "(127.0.0.1, ::1 or localhost).");
  auto off = test_shown({{"route", "off"}});
  EXPECT_EQ(off.value["message"],
            "AI assistance is not set up. Choose a way to reach an AI and save it first.");
  // Without a route the command itself fails, as save_settings does.
  auto malformed = test_shown({{"model", "x"}});
  EXPECT_FALSE(malformed.ok);
  EXPECT_EQ(malformed.value, "invalid args `ai` for command `test_ai`: missing field `route`");

  EXPECT_EQ(settings_text(), before);
  // Three requests: the typed key, the saved key and no key; the refused and off tests sent
  // nothing.
  EXPECT_EQ(shown_server.requests().size(), 3u);
  EXPECT_TRUE(saved_server.requests().empty());
}

// Plain http to the office network goes out only with the user's agreement, saved with the
// settings and handed to every request; this computer's other addresses (127.0.0.2) count as
// the office network's.
TEST_F(AiSettingsTest, AnAgreedOfficeServerIsReachedOverPlainHttp) {
  AiTestServer office("127.0.0.2");
  office.reply("/v1/responses",
               json_reply(responses_answer(R"({"keywords": null, "extensions": [], "rough_time": null})")));
  const std::string address = office.base_url() + "/v1";
  // Without the agreement the save is refused.
  ASSERT_FALSE(save({{"route", "openai"}, {"base_url", address}}).ok);
  auto saved = save({{"route", "openai"}, {"base_url", address}, {"office_network_http", true}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(saved.value["ai"]["office_network_http"], true);
  EXPECT_EQ(Json::parse(settings_text())["ai"]["office_network_http"], true);

  auto searched = testing::call(app, "ai_interpret_search", R"({"description": "deck"})");
  ASSERT_TRUE(searched.ok) << searched.value.dump();
  ASSERT_EQ(office.requests().size(), 1u);

  // Saved again without the agreement, the address is refused before anything is sent.
  Json settings = Json::parse(settings_text());
  settings["ai"].erase("office_network_http");
  testing::write_file(settings_path(app.data_dir), settings.dump());
  auto refused = testing::call(app, "ai_interpret_search", R"({"description": "deck"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(office.requests().size(), 1u);
}

TEST_F(AiSettingsTest, KeyNeverInAnswersOrMessages) {
  AiTestServer server;
  save_local_server(server);
  // Servers that quote the key back, on every kind of failure the page could show.
  const std::string quoting = std::string("bad key ") + kKey;
  // For each status every command is tried; whatever each makes of the body, its answer must not
  // contain the key.
  for (int status : {400, 401, 500}) {
    CannedReply canned;
    canned.status = status;
    canned.body = quoting;
    canned.content_type = "text/plain";
    server.reply("/v1/responses", canned);
    for (const char* command : {"ai_interpret_search", "test_ai", "get_settings"}) {
      auto answer = testing::call(app, command, R"({"description": "x"})");
      EXPECT_EQ(answer.value.dump().find(kKey), std::string::npos) << command << " " << status;
    }
  }
  // Here the model's own text quotes the key, so a failed parse must not echo it either.
  server.reply("/v1/responses", json_reply(responses_answer(quoting)));
  auto parse_failure = testing::call(app, "ai_interpret_search", R"({"description": "x"})");
  EXPECT_EQ(parse_failure.value.dump().find(kKey), std::string::npos);
}

// plain_ai_test_failure turns a command's failure text into the connection test's wording; 403
// reads like 401, and a 404 with no model given reads as a wrong address even when the body names
// a model.
TEST(AiTestWording, PlainWordsForEachFailure) {
  // Given to some cases only; the outcome for those cases does not depend on it.
  const std::optional<std::string> model = "m1";
  struct Case {
    const char* failure;
    std::optional<std::string> model;
    const char* expected;
  };
  const Case cases[] = {
      {"AI assistance is not available right now.", std::nullopt,
       "No API key is set for the OpenAI route (OPENAI_API_KEY is empty or missing)."},
      {"Could not reach Corvina AI: Couldn't connect to server", std::nullopt,
       "The AI address could not be reached (Couldn't connect to server). Check the address and "
       "that the server is running."},
      {"AI request failed with 403 Forbidden: no", model,
       "The AI server refused the key (403 Forbidden). Check the API key."},
      {"AI request failed with 404 Not Found: model m1 not found", std::nullopt,
       "The AI server has nothing at this address (404 Not Found). Check the address; "
       "OpenAI-compatible addresses usually end in /v1."},
      {"AI request failed with 502 Bad Gateway: ", model,
       "The AI server reported an error (502 Bad Gateway)."},
      {"Could not read Corvina AI response: missing field `extensions`", std::nullopt,
       "The AI server answered, but its answer could not be read (missing field `extensions`). "
       "Check that the address is an AI server of the chosen kind."},
      {"OpenAI response did not include text output.", model,
       "The AI server answered without any text. Check that the model can answer in JSON."},
      {"The AI declined this request: no", model, "The AI declined this request: no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    // A 502 with an empty body gives the status alone, with no trailing colon.
    EXPECT_EQ(plain_ai_test_failure(c.failure, c.model), c.expected);
  }
}

}  // namespace
}  // namespace corvina
