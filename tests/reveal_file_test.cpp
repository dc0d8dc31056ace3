// reveal_file: the file manager on the session bus receives ShowItems with the file's URI;
// when none answers, the file's folder goes to the desktop's opener, whose failure is a
// failure; a missing helper answers the system's text.
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/reveal_file.h"
#include "session_bus_support.h"
#include "test_support.h"

namespace corvina {
namespace {

using testing::call;
using testing::PrivateBus;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Owns org.freedesktop.FileManager1 on the bus, answers ShowItems on a thread of its own
// (or refuses it, when told to) and records the URIs of each call.
class FakeFileManager {
 public:
  // Works like the fake portal's setup: is ready only when this connection became primary owner of
  // FileManager1, and only then does its serving thread start.
  FakeFileManager(const std::string& address, bool refuse) : refuse_(refuse) {
    DBusError error;
    dbus_error_init(&error);
    connection_ = dbus_connection_open_private(address.c_str(), &error);
    if (connection_ != nullptr && dbus_bus_register(connection_, &error)) {
      owned_ = dbus_bus_request_name(connection_, "org.freedesktop.FileManager1",
                                     DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) ==
               DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    }
    dbus_error_free(&error);
    if (owned_) thread_ = std::thread([this] { serve(); });
  }
  ~FakeFileManager() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (connection_ != nullptr) {
      dbus_connection_close(connection_);
      dbus_connection_unref(connection_);
    }
  }
  bool ready() const { return owned_; }
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void serve() {
    while (!stop_) {
      dbus_connection_read_write(connection_, 50);
      while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
        if (dbus_message_is_method_call(message, "org.freedesktop.FileManager1", "ShowItems")) {
          answer(message);
        }
        dbus_message_unref(message);
      }
    }
  }

  // Even when the arguments cannot be read, an empty URI list is still recorded. Recording happens
  // before the reply is chosen, so a refusing manager still shows exactly one call.
  void answer(DBusMessage* message) {
    std::vector<std::string> uris;
    char** items = nullptr;
    int count = 0;
    const char* startup = nullptr;
    DBusError error;
    dbus_error_init(&error);
    if (dbus_message_get_args(message, &error, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &items, &count,
                              DBUS_TYPE_STRING, &startup, DBUS_TYPE_INVALID)) {
      for (int i = 0; i < count; ++i) uris.emplace_back(items[i]);
      dbus_free_string_array(items);
    }
    dbus_error_free(&error);
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(uris));
    }
    // A refusal is a generic DBus Failed error, which reveal_file is expected to treat like having
    // no file manager at all.
    DBusMessage* reply =
        refuse_ ? dbus_message_new_error(message, DBUS_ERROR_FAILED, "no window to show it in")
                : dbus_message_new_method_return(message);
    dbus_connection_send(connection_, reply, nullptr);
    dbus_connection_flush(connection_);
    dbus_message_unref(reply);
  }

  DBusConnection* connection_ = nullptr;
  bool owned_ = false;
  bool refuse_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
};

// A private PATH holding only stub openers that record their arguments and then run `then`.
class StubPath {
 public:
  // PATH becomes the stub folder alone, so helpers that were not added cannot be found; an unset
  // PATH is saved as an empty string.
  explicit StubPath(const TempDir& dir) : bin_(dir / "bin"), records_(dir / "records") {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(records_);
    original_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    setenv("PATH", bin_.c_str(), 1);
  }
  ~StubPath() { setenv("PATH", original_.c_str(), 1); }
  // The script records one argument per line, then runs `then`; without `then` it exits 0.
  void add(const std::string& program, const std::string& then = "") {
    write_file(bin_ / program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" +
                                   record(program).string() + "'\n" + then + "\n");
    std::filesystem::permissions(bin_ / program, std::filesystem::perms::owner_all);
  }
  std::filesystem::path record(const std::string& program) const { return records_ / program; }

 private:
  std::filesystem::path bin_;
  std::filesystem::path records_;
  std::string original_;
};

// Bytes outside the unreserved set and '/' are percent-encoded: space is %20, '#' is %23, and '('
// and ')' are %28 and %29. ß is encoded byte by byte from its two UTF-8 bytes, giving %C3%9F.
TEST(RevealFile, FileUriEncodesEverythingButUnreservedBytesAndSlashes) {
  EXPECT_EQ(file_uri("/Jobs/Job 42/plan #3 (b).pdf"), "file:///Jobs/Job%2042/plan%20%233%20%28b%29.pdf");
  EXPECT_EQ(file_uri("/Bau/Straße.dwg"), "file:///Bau/Stra%C3%9Fe.dwg");
}

TEST(RevealFile, AFileManagerThatAnswersShowsTheFileAndNoFolderIsOpened) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  FakeFileManager manager(bus.address(), /*refuse=*/false);
  ASSERT_TRUE(manager.ready());
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  TempDir dir;
  StubPath stubs(dir);
  stubs.add("gio");

  auto app = testing::open_test_app(dir);
  // The file is never written to disk, yet the file manager still receives its URI.
  const std::string path = (dir / "Job 7/report.pdf").string();
  auto answer = call(app, "reveal_file", Json{{"path", path}}.dump());
  // Unset right after the call, before any assertion can return early, so the variable never
  // outlives the private bus.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_TRUE(answer.value.is_null());
  // Exactly one ShowItems call is expected, holding the one file's URI.
  EXPECT_EQ(manager.calls(), std::vector<std::vector<std::string>>{{file_uri(path)}});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(stubs.record("gio")));
}

// Without a file manager that takes the call (none on the bus, one that refuses, no bus at
// all) the file's folder is opened instead.
TEST(RevealFile, WithoutAnAnsweringFileManagerTheFolderIsOpened) {
  struct Case {
    const char* name;
    bool bus;
    bool manager;
  };
  for (const Case& test : {Case{"no bus", false, false}, Case{"bus without a file manager", true, false},
                           Case{"a file manager that refuses", true, true}}) {
    SCOPED_TRACE(test.name);
    // Optional, so the bus and manager are built only when a case needs them. The manager is
    // declared after the bus, so it is destroyed first, while its bus still runs.
    std::optional<PrivateBus> bus;
    std::optional<FakeFileManager> manager;
    if (test.bus) {
      bus.emplace();
      ASSERT_FALSE(bus->address().empty()) << "dbus-daemon did not start";
      if (test.manager) {
        manager.emplace(bus->address(), /*refuse=*/true);
        ASSERT_TRUE(manager->ready());
      }
      setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    TempDir dir;
    StubPath stubs(dir);
    stubs.add("gio");
    const auto file = dir / "Job 7/plan.dwg";
    write_file(file);
    auto shown = reveal_file(file.string());
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(shown.has_value()) << shown.error();
    // gio receives "open" and the file's parent folder, not the file itself.
    EXPECT_EQ(read_file(stubs.record("gio")), "open\n" + (dir / "Job 7").string() + "\n");
    // The refusing manager was asked exactly once before the fallback to the folder opener.
    if (manager) EXPECT_EQ(manager->calls().size(), 1u);
  }
}

TEST(RevealFile, TheFolderOpenerAnswersItsFailureOrTheSystemText) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  TempDir dir;
  {
    // xdg-open where gio is missing.
    StubPath stubs(dir);
    // With only xdg-open on PATH, the parent folder is passed on even though it does not exist.
    stubs.add("xdg-open");
    auto shown = reveal_file("/no/such/folder/plan.dwg");
    EXPECT_TRUE(shown.has_value()) << shown.error();
    EXPECT_EQ(read_file(stubs.record("xdg-open")), "/no/such/folder\n");
  }
  {
    StubPath stubs(dir);
    // gio's "no default application" complaint for a folder becomes the message about folders.
    stubs.add("gio", "echo \"gio: file://$2: No default applications for “inode/directory”\" >&2; exit 4");
    auto shown = reveal_file((dir / "plan.dwg").string());
    ASSERT_FALSE(shown.has_value());
    EXPECT_EQ(shown.error(),
              "No application is set to open folders. Install one, or choose one in your desktop's "
              "settings, then try again.");
  }
  {
    TempDir empty;
    // The empty folder's bin holds no stubs, so no opener exists and the system's missing-program
    // text comes back.
    StubPath stubs(empty);  // nothing on PATH at all
    auto missing = reveal_file("/no/such/folder/plan.dwg");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory");
  }
}

}  // namespace
}  // namespace corvina
