#pragma once
// The desktop session's message bus, as `reveal_file` and `open_file` use it: a private
// connection per request (the bus is asked rarely, and a shared one would outlive its
// session), and the question whether a service is there or can be started on demand.
#if !defined(__APPLE__)
#include <dbus/dbus.h>

#include <memory>

namespace corvina {

// Closes and releases the connection.
struct SessionBusCloser {
  void operator()(DBusConnection* connection) const;
};
using SessionBus = std::unique_ptr<DBusConnection, SessionBusCloser>;

// Empty when DBUS_SESSION_BUS_ADDRESS is unset or the bus does not answer.
SessionBus connect_session_bus();

// True when `name` has an owner now or is one the bus starts on demand.
bool name_is_offered(DBusConnection* connection, const char* name);

// How long a question to the bus may take before the caller gives up on it.
inline constexpr int kBusTimeoutMs = 1500;

}  // namespace corvina
#endif
