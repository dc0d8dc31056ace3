/*
 * Opens private connections to the desktop session's message bus and asks whether a service name
 * is available on it. connect_session_bus reads the bus address from the environment on every call
 * and sets up libdbus threading once per process. It returns an owning handle whose deleter closes
 * the connection, then releases it. name_is_offered works on such a connection: it checks for a
 * current owner of the name, and failing that, looks for the name among those the bus can start.
 * Everything here is compiled only where __APPLE__ is not defined.
 */
#include "app/session_bus.h"

#if !defined(__APPLE__)
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace corvina {

void SessionBusCloser::operator()(DBusConnection* connection) const {
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
}

SessionBus connect_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || address[0] == '\0') return {};
  static std::once_flag threads_ready;
  std::call_once(threads_ready, [] { dbus_threads_init_default(); });

  // Opened from the address each time: libdbus would otherwise keep the first address it
  // read for the life of the process.
  DBusError error;
  dbus_error_init(&error);
  // A private connection is not taken from libdbus's shared cache, which is why the deleter has to
  // close it before the last unref.
  DBusConnection* connection = dbus_connection_open_private(address, &error);
  if (connection == nullptr) {
    dbus_error_free(&error);
    return {};
  }
  SessionBus bus(connection);
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  const bool registered = dbus_bus_register(connection, &error);
  dbus_error_free(&error);
  if (!registered) return {};
  return bus;
}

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
      // The loop stops at the first match, and the string array is freed only in the branch where
      // get_args filled it.
      for (int i = 0; i < count && !found; ++i) found = std::string_view(names[i]) == name;
      dbus_free_string_array(names);
    }
    dbus_message_unref(reply);
  }
  dbus_error_free(&error);
  return found;
}

}  // namespace corvina
#endif
