// reveal_file: the file manager on the session bus receives ShowItems with the file's URI;
// without a bus the folder goes to xdg-open; a missing helper answers the system's text.
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/reveal_file.h"
#include "session_bus_support.h"
#include "test_support.h"

namespace corvina {
namespace {

using testing::call;
using testing::PrivateBus;
using testing::read_file;
using testing::wait_for_file;
using testing::TempDir;
using testing::write_file;

// Owns org.freedesktop.FileManager1 on the bus and records the URIs of ShowItems calls.
class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    connection_ = dbus_connection_open_private(address.c_str(), &error);
    if (connection_ != nullptr && dbus_bus_register(connection_, &error)) {
      owned_ = dbus_bus_request_name(connection_, "org.freedesktop.FileManager1",
                                     DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) ==
               DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    }
    dbus_error_free(&error);
  }
  ~FakeFileManager() {
    if (connection_ != nullptr) {
      dbus_connection_close(connection_);
      dbus_connection_unref(connection_);
    }
  }
  bool ready() const { return owned_; }

  // The first ShowItems call's URIs, waiting up to ten seconds.
  std::vector<std::string> next_show_items() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      dbus_connection_read_write(connection_, 100);
      while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
        std::vector<std::string> uris;
        const bool wanted = dbus_message_is_method_call(message, "org.freedesktop.FileManager1", "ShowItems");
        if (wanted) {
          char** items = nullptr;
          int count = 0;
          const char* startup = nullptr;
          DBusError error;
          dbus_error_init(&error);
          if (dbus_message_get_args(message, &error, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &items,
                                    &count, DBUS_TYPE_STRING, &startup, DBUS_TYPE_INVALID)) {
            for (int i = 0; i < count; ++i) uris.emplace_back(items[i]);
            dbus_free_string_array(items);
          }
          dbus_error_free(&error);
        }
        dbus_message_unref(message);
        if (wanted) return uris;
      }
    }
    return {};
  }

 private:
  DBusConnection* connection_ = nullptr;
  bool owned_ = false;
};

TEST(RevealFile, FileUriEncodesEverythingButUnreservedBytesAndSlashes) {
  EXPECT_EQ(file_uri("/Jobs/Job 42/plan #3 (b).pdf"), "file:///Jobs/Job%2042/plan%20%233%20%28b%29.pdf");
  EXPECT_EQ(file_uri("/Bau/Straße.dwg"), "file:///Bau/Stra%C3%9Fe.dwg");
}

TEST(RevealFile, AsksTheFileManagerOnTheSessionBus) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  FakeFileManager manager(bus.address());
  ASSERT_TRUE(manager.ready());
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

  TempDir dir;
  auto app = testing::open_test_app(dir);
  const std::string path = (dir / "Job 7/report.pdf").string();
  auto answer = call(app, "reveal_file", Json{{"path", path}}.dump());
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_EQ(manager.next_show_items(), std::vector<std::string>{file_uri(path)});
}

TEST(RevealFile, OpensTheFolderWithXdgOpenWithoutABusAndFailsWithTheSystemText) {
  TempDir dir;
  const auto bin = dir / "bin";
  const auto record = dir / "xdg-open-args";
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string original_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";

  setenv("PATH", (bin.string() + ":" + original_path).c_str(), 1);
  auto shown = reveal_file("/no/such/folder/plan.dwg");
  EXPECT_TRUE(shown.has_value()) << shown.error();
  EXPECT_EQ(wait_for_file(record), "/no/such/folder\n");

  setenv("PATH", (dir / "empty").string().c_str(), 1);
  auto missing = reveal_file("/no/such/folder/plan.dwg");
  setenv("PATH", original_path.c_str(), 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace corvina
