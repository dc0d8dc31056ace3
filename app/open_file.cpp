#include "app/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "app/child_process.h"
#include "core/text.h"

#if !defined(__APPLE__)
#include "app/session_bus.h"
#endif

namespace corvina {
namespace {

#if !defined(__APPLE__)
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kOpenUriInterface = "org.freedesktop.portal.OpenURI";
// The portal answers OpenFile at once with a request handle; the choice of application
// happens after that. Starting the portal on demand can take a moment on a cold session.
constexpr int kPortalTimeoutMs = 5000;

// Hands the file to the portal as an open descriptor (OpenFile), the way the portal takes
// local files. True once the portal accepted the request; false when there is no bus, no
// portal, or the portal refused, so that the caller falls back to a helper program.
bool open_through_portal(const std::string& path) {
  SessionBus bus = connect_session_bus();
  if (!bus || !name_is_offered(bus.get(), kPortalName)) return false;
  const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return false;

  bool accepted = false;
  DBusMessage* call =
      dbus_message_new_method_call(kPortalName, kPortalPath, kOpenUriInterface, "OpenFile");
  if (call != nullptr) {
    DBusMessageIter args;
    DBusMessageIter options;
    const char* parent_window = "";
    dbus_message_iter_init_append(call, &args);
    const bool built =
        dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &parent_window) &&
        dbus_message_iter_append_basic(&args, DBUS_TYPE_UNIX_FD, &fd) &&
        dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &options) &&
        dbus_message_iter_close_container(&args, &options);
    if (built) {
      DBusError error;
      dbus_error_init(&error);
      DBusMessage* reply =
          dbus_connection_send_with_reply_and_block(bus.get(), call, kPortalTimeoutMs, &error);
      if (reply != nullptr) {
        accepted = dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
        dbus_message_unref(reply);
      }
      dbus_error_free(&error);
    }
    dbus_message_unref(call);
  }
  close(fd);  // the message holds its own duplicate
  return accepted;
}

#endif

// Phrases the desktop's openers use when nothing is set to open a type: gio ("Failed to find
// default application for content type …", "No default applications for …"), xdg-open ("no
// method available for opening …"), macOS open ("No application knows how to open …").
constexpr std::array<std::string_view, 5> kNoApplicationPhrases = {
    "default application", "no application", "no method available", "no handler",
    "not associated"};

// The helper's last non-empty line without the prefixes that name the helper and the file
// ("gio: file:///…/a.xlsx: ", "xdg-open: ").
std::string last_complaint(std::string_view output) {
  std::string_view line;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view piece = output.substr(start, end - start);
    if (!trim(piece).empty()) line = piece;
    start = end + 1;
  }
  std::string text = trim(line);
  for (std::string_view helper : {"gio: ", "xdg-open: ", "open: "}) {
    if (text.starts_with(helper)) text.erase(0, helper.size());
  }
  if (text.starts_with("file://")) {
    const std::size_t colon = text.find(": ");
    if (colon != std::string::npos) text.erase(0, colon + 2);
  }
  return shown_value(text);
}

std::string kind_of_file(const std::string& path) {
  struct stat meta {};
  if (stat(path.c_str(), &meta) == 0 && S_ISDIR(meta.st_mode)) return "folders";
  const std::string name = file_name_bytes(path);
  if (auto extension = extension_of_name(name); extension && !extension->empty()) {
    return "." + ascii_lower(utf8_lossy(*extension)) + " files";
  }
  return "files like \"" + utf8_lossy(name) + "\"";
}

}  // namespace

std::string hand_off_failure(const std::string& path, const HandOff& ended) {
  const std::string said = ascii_lower(ended.error_output);
  for (std::string_view phrase : kNoApplicationPhrases) {
    if (said.find(phrase) != std::string::npos) {
      return "No application is set to open " + kind_of_file(path) +
             ". Install one, or choose one in your desktop's settings, then try again.";
    }
  }
  const std::string name = utf8_lossy(file_name_bytes(path));
  const std::string shown = name.empty() ? utf8_lossy(path) : name;
  std::string reason = last_complaint(ended.error_output);
  if (reason.empty()) {
    return "The desktop could not open \"" + shown + "\" (its opener stopped with code " +
           std::to_string(ended.exit_code) + ").";
  }
  if (const char last = reason.back(); last != '.' && last != '!' && last != '?') reason += '.';
  return "The desktop could not open \"" + shown + "\": " + reason;
}

Status open_with_desktop(const std::string& absolute) {
#if defined(__APPLE__)
  auto ended = start_and_watch({"open", absolute}, kHandOffWait);
#else
  // The path is absolute, so no helper can take it for an option. xdg-open only where gio
  // cannot be started: when gio answered, its answer stands.
  auto ended = start_and_watch({"gio", "open", absolute}, kHandOffWait);
  if (!ended) ended = start_and_watch({"xdg-open", absolute}, kHandOffWait);
#endif
  if (!ended) return fail(ended.error());
  if (ended->finished && ended->exit_code != 0) return fail(hand_off_failure(absolute, *ended));
  return {};
}

Coded<void> open_file(const std::string& path) {
  const std::string absolute = absolute_path_text(path);
  struct stat meta {};
  if (path.empty() || stat(absolute.c_str(), &meta) != 0) {
    return fail(Failure("This file is no longer there: " + shown_value(path), kFileGoneCode));
  }
#if !defined(__APPLE__)
  if (open_through_portal(absolute)) return {};
#endif
  auto opened = open_with_desktop(absolute);
  if (!opened) return fail(opened.error());
  return {};
}

}  // namespace corvina
