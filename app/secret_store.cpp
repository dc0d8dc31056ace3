#include "app/secret_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/text.h"

namespace corvina {
namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kKeyLabel = "Corvina AI key";
constexpr int kBusQueryMilliseconds = 5000;

// One keyring conversation at a time: libsecret keeps one connection per process, and
// commands run on several threads.
std::mutex g_keyring_mutex;

const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema made{};
    made.name = "com.orrelin.corvina.AiKey";
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0].name = "data_folder";
    made.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return made;
  }();
  return &schema;
}

std::string folder_attribute(const std::filesystem::path& data_dir) { return path_text(data_dir); }

// A session bus is known when its address is given or the per-user bus socket exists. Asking
// GLib for a bus without either would make it launch one of its own.
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return false;
  std::error_code error;
  return std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", error);
}

std::string error_text(GError* error, const char* otherwise) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : otherwise;
  if (error != nullptr) g_error_free(error);
  return text;
}

// Runs `call` with a cancellable that is cancelled after kKeyringWait.
template <class Call>
auto with_deadline(Call call) {
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, kKeyringWait, [&] { return done; })) {
      g_cancellable_cancel(cancellable);
    }
  });
  auto result = call(cancellable);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_all();
  watchdog.join();
  g_object_unref(cancellable);
  return result;
}

bool bus_answers_true(GDBusConnection* bus, const char* method, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      kBusQueryMilliseconds, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gboolean answer = FALSE;
  g_variant_get(reply, "(b)", &answer);
  g_variant_unref(reply);
  return answer != FALSE;
}

bool name_activatable(GDBusConnection* bus, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
      kBusQueryMilliseconds, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  bool found = false;
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  const gchar* entry = nullptr;
  while (!found && g_variant_iter_next(names, "&s", &entry)) found = g_strcmp0(entry, name) == 0;
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

}  // namespace

bool keyring_available() {
  std::lock_guard lock(g_keyring_mutex);
  if (!session_bus_known()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  const bool available = bus_answers_true(bus, "NameHasOwner", kSecretsName) ||
                         name_activatable(bus, kSecretsName);
  g_object_unref(bus);
  return available;
}

Status keyring_save_key(const std::filesystem::path& data_dir, std::string_view key) {
  std::lock_guard lock(g_keyring_mutex);
  if (!session_bus_known()) return fail("Could not save the key in the desktop keyring: no session bus");
  const std::string folder = folder_attribute(data_dir);
  const std::string secret(key);
  return with_deadline([&](GCancellable* cancellable) -> Status {
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, kKeyLabel,
                                   secret.c_str(), cancellable, &error, "data_folder",
                                   folder.c_str(), nullptr);
    if (stored) return {};
    return fail("Could not save the key in the desktop keyring: " +
                error_text(error, "the keyring did not store it"));
  });
}

Result<std::optional<std::string>> keyring_read_key(const std::filesystem::path& data_dir) {
  std::lock_guard lock(g_keyring_mutex);
  if (!session_bus_known()) {
    return fail("Could not read the AI key from the desktop keyring: no session bus");
  }
  const std::string folder = folder_attribute(data_dir);
  return with_deadline([&](GCancellable* cancellable) -> Result<std::optional<std::string>> {
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(key_schema(), cancellable, &error, "data_folder",
                                               folder.c_str(), nullptr);
    if (error != nullptr) {
      if (found != nullptr) secret_password_free(found);
      return fail("Could not read the AI key from the desktop keyring: " +
                  error_text(error, "no answer"));
    }
    if (found == nullptr) return std::optional<std::string>();
    std::optional<std::string> key{std::string(found)};
    secret_password_free(found);
    return key;
  });
}

Status keyring_remove_key(const std::filesystem::path& data_dir) {
  std::lock_guard lock(g_keyring_mutex);
  if (!session_bus_known()) {
    return fail("Could not remove the key from the desktop keyring: no session bus");
  }
  const std::string folder = folder_attribute(data_dir);
  return with_deadline([&](GCancellable* cancellable) -> Status {
    GError* error = nullptr;
    // False without an error only means there was nothing to remove.
    (void)secret_password_clear_sync(key_schema(), cancellable, &error, "data_folder",
                                     folder.c_str(), nullptr);
    if (error != nullptr) {
      return fail("Could not remove the key from the desktop keyring: " +
                  error_text(error, "no answer"));
    }
    return {};
  });
}

}  // namespace corvina
