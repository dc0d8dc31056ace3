#include "app/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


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

}  // namespace

Coded<void> open_file(const std::string& path) {
  const std::string absolute = absolute_path_text(path);
  struct stat meta {};
  if (path.empty() || stat(absolute.c_str(), &meta) != 0) {
    return fail(Failure("This file is no longer there: " + shown_value(path), kFileGoneCode));
  }
#if defined(__APPLE__)
  return start_detached({"open", absolute});
#else
  if (open_through_portal(absolute)) return {};
  // The path is absolute, so no helper can take it for an option.
  if (start_detached({"gio", "open", absolute})) return {};
  return start_detached({"xdg-open", absolute});
#endif
}

}  // namespace corvina
