#include "app/reveal_file.h"

#include <filesystem>

#include "app/child_process.h"

#if !defined(__APPLE__)
#include <dbus/dbus.h>

#include <cstdlib>
#include <mutex>
#endif

namespace corvina {
namespace {

std::string absolute_text(const std::string& path) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

#if !defined(__APPLE__)
constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr int kBusTimeoutMs = 1500;

bool name_is_offered(DBusConnection* connection, const char* name) {
  DBusError error;
  dbus_error_init(&error);
  const bool owned = dbus_bus_name_has_owner(connection, name, &error);
  dbus_error_free(&error);
  if (owned) return true;

  // Not running now; the bus may still start it on demand.
  DBusMessage* query = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "ListActivatableNames");
  if (query == nullptr) return false;
  DBusMessage* reply =
      dbus_connection_send_with_reply_and_block(connection, query, kBusTimeoutMs, &error);
  dbus_message_unref(query);
  bool found = false;
  if (reply != nullptr) {
    char** names = nullptr;
    int count = 0;
    if (dbus_message_get_args(reply, &error, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &names, &count,
                              DBUS_TYPE_INVALID)) {
      for (int i = 0; i < count && !found; ++i) found = std::string_view(names[i]) == name;
      dbus_free_string_array(names);
    }
    dbus_message_unref(reply);
  }
  dbus_error_free(&error);
  return found;
}

// Asks the session's file manager to show the file selected. False when there is no session
// bus or nothing on it offers the interface.
bool show_through_file_manager(const std::string& uri) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || address[0] == '\0') return false;
  static std::once_flag threads_ready;
  std::call_once(threads_ready, [] { dbus_threads_init_default(); });

  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  dbus_error_free(&error);
  if (connection == nullptr) return false;
  dbus_connection_set_exit_on_disconnect(connection, FALSE);

  bool sent = false;
  if (name_is_offered(connection, kFileManagerName)) {
    DBusMessage* call = dbus_message_new_method_call(kFileManagerName, "/org/freedesktop/FileManager1",
                                                     kFileManagerName, "ShowItems");
    if (call != nullptr) {
      const char* uri_text = uri.c_str();
      const char** uris = &uri_text;
      const char* startup_id = "";
      if (dbus_message_append_args(call, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &uris, 1,
                                   DBUS_TYPE_STRING, &startup_id, DBUS_TYPE_INVALID)) {
        dbus_message_set_no_reply(call, TRUE);
        sent = dbus_connection_send(connection, call, nullptr);
        dbus_connection_flush(connection);
      }
      dbus_message_unref(call);
    }
  }
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
  return sent;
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
  const std::string absolute = absolute_text(path);
  if (show_through_file_manager(file_uri(absolute))) return {};
  std::string folder = std::filesystem::path(absolute).parent_path().string();
  if (folder.empty()) folder = "/";
  return start_detached({"xdg-open", folder});
#endif
}

}  // namespace corvina
