// open_file: the desktop portal on the session bus receives the file itself; without a portal
// (or when it refuses) `gio open`, then `xdg-open`, is started; a path with nothing behind it
// fails with its own message and starts nothing.
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "app/child_process.h"
#include "app/open_file.h"
#include "session_bus_support.h"
#include "test_support.h"

namespace corvina {
namespace {

using testing::call;
using testing::PrivateBus;
using testing::TempDir;
using testing::wait_for_file;
using testing::write_file;

// Owns org.freedesktop.portal.Desktop and answers OpenFile on a thread of its own, recording
// the path behind each descriptor it was handed; refuses every call when told to.
class FakePortal {
 public:
  // Connects privately to the given bus, registers, and asks for the portal name without queueing,
  // so `owned_` is true only if this connection became primary owner. The serving thread starts
  // only then, so a name already held elsewhere leaves ready() false and no thread running.
  FakePortal(const std::string& address, bool refuse) : refuse_(refuse) {
    DBusError error;
    dbus_error_init(&error);
    connection_ = dbus_connection_open_private(address.c_str(), &error);
    if (connection_ != nullptr && dbus_bus_register(connection_, &error)) {
      owned_ = dbus_bus_request_name(connection_, "org.freedesktop.portal.Desktop",
                                     DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) ==
               DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    }
    // One DBusError serves the open, register and request calls, and it is freed once after all of
    // them so that any message set by a failed step is released.
    dbus_error_free(&error);
    if (owned_) thread_ = std::thread([this] { serve(); });
  }
  // The stop flag is set before joining, and the serve loop sees it within one 50 ms read_write
  // wait. The connection is closed and released only after the thread has ended, because until
  // then the thread still reads from it.
  ~FakePortal() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (connection_ != nullptr) {
      dbus_connection_close(connection_);
      dbus_connection_unref(connection_);
    }
  }
  bool ready() const { return owned_; }
  // Hands back a copy taken under the lock, so the test can read the record while the serving
  // thread may still be appending to it.
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  // Popped messages other than OpenFile calls, such as the bus's own signals, are unreferenced
  // unanswered, like every other popped message.
  void serve() {
    while (!stop_) {
      dbus_connection_read_write(connection_, 50);
      while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
        if (dbus_message_is_method_call(message, "org.freedesktop.portal.OpenURI", "OpenFile")) {
          answer(message);
        }
        dbus_message_unref(message);
      }
    }
  }

  // Records the file the received descriptor actually refers to, by reading its /proc/self/fd
  // link, rather than any path text the caller sent.
  void answer(DBusMessage* message) {
    DBusError error;
    dbus_error_init(&error);
    const char* parent = nullptr;
    int fd = -1;
    if (dbus_message_get_args(message, &error, DBUS_TYPE_STRING, &parent, DBUS_TYPE_UNIX_FD, &fd,
                              DBUS_TYPE_INVALID)) {
      // The buffer is zeroed and readlink may fill at most one byte less than its size. The string
      // below is still built from the returned length, because readlink does not terminate its
      // output.
      char target[4096] = {};
      const auto link = "/proc/self/fd/" + std::to_string(fd);
      const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
      // Each received descriptor is closed here once its link has been read, so repeated calls do
      // not pile up open descriptors in the test process.
      close(fd);
      std::lock_guard lock(mutex_);
      // A failed readlink returns -1, and the recorded path then becomes an empty string rather
      // than a string built with a negative size.
      opened_.emplace_back(target, length > 0 ? static_cast<std::size_t>(length) : 0);
    }
    dbus_error_free(&error);
    // The path is recorded before this reply is chosen, so a refusing portal still shows the file
    // in opened(); the refusal test relies on that. A refusal is a NotAllowed error, and an
    // acceptance is a method return carrying a request handle path.
    DBusMessage* reply =
        refuse_ ? dbus_message_new_error(message, "org.freedesktop.portal.Error.NotAllowed", "refused")
                : dbus_message_new_method_return(message);
    if (!refuse_) {
      const char* handle = "/org/freedesktop/portal/desktop/request/1_1/corvina";
      dbus_message_append_args(reply, DBUS_TYPE_OBJECT_PATH, &handle, DBUS_TYPE_INVALID);
    }
    // Flushing sends the reply at once instead of leaving it queued until the loop's next
    // read_write.
    dbus_connection_send(connection_, reply, nullptr);
    dbus_connection_flush(connection_);
    dbus_message_unref(reply);
  }

  DBusConnection* connection_ = nullptr;
  bool owned_ = false;
  bool refuse_ = false;
  // Atomic because the destructor writes it on the test thread while serve() reads it on its own
  // thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards `opened_` between answer() on the serving thread and opened() on the test thread.
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

// Helper programs on a private PATH that write their arguments, one a line, to a record.
class StubOpeners {
 public:
  // PATH becomes the stub folder alone, so any helper not added is simply absent; the "no helper
  // at all" case relies on that. An unset PATH is remembered as an empty string.
  explicit StubOpeners(const TempDir& dir) : bin_(dir / "bin"), records_(dir / "records") {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(records_);
    const char* path = std::getenv("PATH");
    original_path_ = path != nullptr ? path : "";
    setenv("PATH", bin_.c_str(), 1);
  }
  // Puts the saved PATH back; a PATH that was unset before ends up set to an empty string.
  ~StubOpeners() { setenv("PATH", original_path_.c_str(), 1); }

  // The stub records its arguments, then runs `then` (a shell line: its complaint and exit).
  void add(const std::string& program, const std::string& then = "") {
    // printf '%s\n' "$@" puts each argument on its own line, so a path with spaces stays whole.
    // For example, `gio open "/t/Job 7/a.pdf"` records "open\n/t/Job 7/a.pdf\n". The record is
    // written before `then` runs.
    write_file(bin_ / program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" +
                                   record(program).string() + "'\n" + then + "\n");
    // owner_all gives the owner read, write and execute, which is what running the script needs.
    std::filesystem::permissions(bin_ / program, std::filesystem::perms::owner_all);
  }
  std::filesystem::path record(const std::string& program) const { return records_ / program; }

 private:
  std::filesystem::path bin_;
  std::filesystem::path records_;
  std::string original_path_;
};

TEST(OpenFile, WithoutAPortalStartsGioThenXdgOpenAndFailsWithTheSystemText) {
  struct Case {
    const char* name;
    std::vector<std::string> programs;  // stubs on PATH
    const char* started;                // which stub must have run, or empty
    std::string expected_args;          // its record, PATH standing for the file
    const char* error;                  // expected failure, or empty
  };
  // When both stubs exist gio is chosen; xdg-open runs only when gio is absent; with neither stub,
  // the failure is the system's text for a missing program.
  const std::vector<Case> cases = {
      {"gio first", {"gio", "xdg-open"}, "gio", "open\nPATH\n", ""},
      {"xdg-open without gio", {"xdg-open"}, "xdg-open", "PATH\n", ""},
      {"no helper at all", {}, "", "", "No such file or directory"},
  };
  // With no session bus address, no portal can be reached, so the helpers on PATH are the only way
  // to open the file.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir dir;
    // Spaces in both the folder and the file name check that the path reaches the helper as a
    // single argument.
    const auto file = dir / "Job 7/Site plan rev C.pdf";
    write_file(file);
    StubOpeners stubs(dir);
    // Stubs added without `then` exit with status 0, the success case.
    for (const auto& program : test.programs) stubs.add(program);

    auto opened = open_file(file.string());
    // Failure cases check only the message; `continue` skips the record checks, since no stub
    // exists to leave a record.
    if (test.error[0] != '\0') {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), test.error);
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error();
    std::string expected = test.expected_args;
    // The PATH marker becomes the real file path, so "open\nPATH\n" turns into "open\n<dir>/Job
    // 7/Site plan rev C.pdf\n".
    expected.replace(expected.find("PATH"), 4, file.string());
    // wait_for_file polls for the record because the stub runs as a separate process.
    EXPECT_EQ(wait_for_file(stubs.record(test.started)), expected);
    // The stub that was not chosen must leave no record at all, which shows it never ran.
    for (const auto& program : test.programs) {
      if (program != test.started) EXPECT_FALSE(std::filesystem::exists(stubs.record(program)));
    }
  }
}

// An opener that ends with a failure is a failure, in plain words; one that keeps running has
// handed the file to an application.
TEST(OpenFile, AnOpenerThatFailsAnswersItsReasonInPlainWords) {
  struct Case {
    const char* name;
    const char* file;
    const char* program;
    const char* then;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"gio knows no application", "Costs/budget.XLSX", "gio",
       "echo \"gio: file://$2: Failed to find default application for content type "
       "‘application/vnd.openxmlformats-officedocument.spreadsheetml.sheet’\" >&2; exit 4",
       "No application is set to open .xlsx files. Install one, or choose one in your desktop's "
       "settings, then try again."},
      {"newer gio wording, no extension", "Costs/README", "gio",
       "echo \"gio: file://$2: No default applications for “text/plain”\" >&2; exit 4",
       "No application is set to open files like \"README\". Install one, or choose one in "
       "your desktop's settings, then try again."},
      {"xdg-open without gio", "plan.dwg", "xdg-open",
       "echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3",
       "No application is set to open .dwg files. Install one, or choose one in your desktop's "
       "settings, then try again."},
      {"another reason, last line kept", "Job 7/plan.pdf", "gio",
       "echo 'starting' >&2; echo \"gio: file://$2: Permission denied\" >&2; exit 1",
       "The desktop could not open \"plan.pdf\": Permission denied."},
      {"no words at all", "Job 7/plan.pdf", "gio", "exit 2",
       "The desktop could not open \"plan.pdf\" (its opener stopped with code 2)."},
  };
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir dir;
    const auto file = dir / test.file;
    write_file(file);
    StubOpeners stubs(dir);
    // Only this one opener is on PATH; it records its arguments, then writes its complaint and
    // exits with a non-zero status.
    stubs.add(test.program, test.then);
    auto opened = open_file(file.string());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), test.expected);
  }
}

TEST(OpenFile, AHelperStillRunningWhenTheWaitEndsHasHandedTheFileOn) {
  // The 5 s limit is far longer than the shell needs, so the run must finish, with its exit code
  // and its captured error output.
  auto quick = start_and_watch({"sh", "-c", "echo oops >&2; exit 7"}, std::chrono::seconds(5));
  ASSERT_TRUE(quick.has_value()) << quick.error();
  EXPECT_TRUE(quick->finished);
  EXPECT_EQ(quick->exit_code, 7);
  EXPECT_EQ(quick->error_output, "oops\n");

  // It outlives the wait and writes to its error stream afterwards, as an application started
  // in the opener's place may: nothing blocks and nothing breaks.
  const auto started = std::chrono::steady_clock::now();
  // The 100 ms limit ends while `sleep 1` is still running, so finished is false and the call
  // returns without waiting for the later write to the error stream.
  auto lasting = start_and_watch({"sh", "-c", "sleep 1; echo later >&2"}, std::chrono::milliseconds(100));
  ASSERT_TRUE(lasting.has_value()) << lasting.error();
  EXPECT_FALSE(lasting->finished);
  // 900 ms stays below the 1 s sleep, so passing shows that start_and_watch returned without
  // waiting for the child to end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));

  // A program that cannot be started gives an error with the system's text, not a result with
  // finished set.
  auto missing = start_and_watch({"no-such-opener-anywhere"}, std::chrono::seconds(1));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(OpenFile, APathWithNothingBehindItFailsAndStartsNothing) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  TempDir dir;
  StubOpeners stubs(dir);
  stubs.add("gio");
  write_file(dir / "target.pdf");
  std::filesystem::create_symlink(dir / "gone.pdf", dir / "dangling.pdf");
  // A missing file, a link whose target is missing, and an empty path must all fail with the same
  // message. The dangling link counts as gone, so the check looks past the link to its target.
  for (const std::string path : {(dir / "missing.pdf").string(), (dir / "dangling.pdf").string(),
                                 std::string()}) {
    SCOPED_TRACE(path);
    auto opened = open_file(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "This file is no longer there: " + path);
  }
  // The 200 ms pause gives a stub that was started anyway time to write its record before its
  // absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(stubs.record("gio")));
}

TEST(OpenFile, ThePortalReceivesTheFileAndNoHelperStarts) {
  PrivateBus bus;
  // PrivateBus runs its own dbus-daemon; an empty address means it did not start.
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  FakePortal portal(bus.address(), /*refuse=*/false);
  ASSERT_TRUE(portal.ready());
  // Pointing the session bus address at the private bus is what lets open_file find the fake
  // portal.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  TempDir dir;
  StubOpeners stubs(dir);
  stubs.add("gio");
  // The ß and # in the name are compared after the portal resolves the descriptor, so the
  // descriptor must name exactly this file.
  const auto file = dir / "Job 7/Straße plan #3.pdf";
  write_file(file);

  // Through the command table, as the page asks.
  auto app = testing::open_test_app(dir);
  // The command succeeds with a null value, and the portal saw exactly one file.
  auto answer = call(app, "open_file", Json{{"path", file.string()}}.dump());
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_EQ(portal.opened(), std::vector<std::string>{file.string()});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(stubs.record("gio")));
  // Unset before the private bus goes away at the end of scope, so later tests do not reach a dead
  // address.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(OpenFile, APortalThatRefusesLeavesTheFileToGio) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  FakePortal portal(bus.address(), /*refuse=*/true);
  ASSERT_TRUE(portal.ready());
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  TempDir dir;
  StubOpeners stubs(dir);
  stubs.add("gio");
  const auto file = dir / "report.docx";
  write_file(file);

  // The portal refused, but the gio stub exits 0, so open_file succeeds. The portal still recorded
  // the file, and gio received "open" and the path.
  auto opened = open_file(file.string());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(portal.opened(), std::vector<std::string>{file.string()});
  EXPECT_EQ(wait_for_file(stubs.record("gio")), "open\n" + file.string() + "\n");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(OpenFile, TheCommandAnswersTheMissingFileMessageAndChecksItsArgument) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  TempDir dir;
  auto app = testing::open_test_app(dir);
  const std::string missing = (dir / "gone/plan.dwg").string();
  // Through the command table, the missing-file failure comes back as the plain message text.
  auto gone = call(app, "open_file", Json{{"path", missing}}.dump());
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.value, "This file is no longer there: " + missing);
  // The page tells this failure apart by its code.
  auto coded = answer_call(app, "open_file", Json{{"path", missing}}.dump());
  ASSERT_FALSE(coded.has_value());
  EXPECT_EQ(coded.error().code, kFileGoneCode);

  // `{}` lacks "path". rfind with position 0 returns 0 only when the message begins with the given
  // prefix.
  auto no_path = call(app, "open_file", "{}");
  EXPECT_FALSE(no_path.ok);
  EXPECT_EQ(no_path.value.get<std::string>().rfind("invalid args `path` for command `open_file`", 0), 0u)
      << no_path.value;
}

}  // namespace
}  // namespace corvina
