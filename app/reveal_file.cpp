#include "app/reveal_file.h"

#include <filesystem>

#include "app/child_process.h"
#include "app/open_file.h"

#if !defined(__APPLE__)
#include "app/session_bus.h"
#endif

namespace corvina {
namespace {

#if !defined(__APPLE__)
constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
// A file manager started on demand may take a few seconds to answer its first call.
constexpr int kFileManagerTimeoutMs = 5000;

// Asks the session's file manager to show the file selected. True only once it answered the
// call; false when there is no session bus, nothing on it offers the interface, or the one
// that does refused, failed to start or did not answer in time.
bool show_through_file_manager(const std::string& uri) {
  SessionBus bus = connect_session_bus();
  if (!bus || !name_is_offered(bus.get(), kFileManagerName)) return false;
  DBusMessage* call = dbus_message_new_method_call(kFileManagerName, "/org/freedesktop/FileManager1",
                                                   kFileManagerName, "ShowItems");
  if (call == nullptr) return false;
  bool shown = false;
  const char* uri_text = uri.c_str();
  const char** uris = &uri_text;
  const char* startup_id = "";
  if (dbus_message_append_args(call, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &uris, 1, DBUS_TYPE_STRING,
                               &startup_id, DBUS_TYPE_INVALID)) {
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(bus.get(), call, kFileManagerTimeoutMs, &error);
    if (reply != nullptr) {
      shown = dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
      dbus_message_unref(reply);
    }
    dbus_error_free(&error);
  }
  dbus_message_unref(call);
  return shown;
}
#endif

}  // namespace

std::string file_uri(const std::string& absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const unsigned char c : absolute_path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0x0F];
    }
  }
  return uri;
}

Status reveal_file(const std::string& path) {
#if defined(__APPLE__)
  return start_detached({"open", "-R", path});
#else
  const std::string absolute = absolute_path_text(path);
  if (show_through_file_manager(file_uri(absolute))) return {};
  // No file manager took the call: the folder itself, in whatever the desktop opens folders
  // with; its failure is reported as a failure.
  std::string folder = std::filesystem::path(absolute).parent_path().string();
  if (folder.empty()) folder = "/";
  return open_with_desktop(folder);
#endif
}

}  // namespace corvina
