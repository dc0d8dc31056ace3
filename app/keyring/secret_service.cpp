// The keyring module: the Secret Service through libsecret, loaded by app/secret_store only
// when a key is saved, read or removed.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <mutex>
#include <thread>
#include <type_traits>

#include "app/keyring/keyring_abi.h"

namespace {

// The same as app/secret_store.h's kKeyringWait; the loader gives the module no clock.
constexpr std::chrono::seconds kKeyringWait{60};

// The bus name whose owner, or whose ability to be started, decides whether the keyring is
// available.
constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kKeyLabel = "Corvina AI key";
// Each question to the bus daemon waits at most five seconds. This is separate from kKeyringWait,
// which bounds the libsecret calls.
constexpr int kBusQueryMilliseconds = 5000;

// One keyring conversation at a time: libsecret keeps one connection per process, and
// commands run on several threads.
std::mutex g_keyring_mutex;

// Built once on the first call. Its single string attribute, data_folder, gives every data folder
// its own stored key; the remaining attributes stay zero from the value-initialization.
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

// A session bus is known when its address is given or the per-user bus socket exists. Asking
// GLib for a bus without either would make it launch one of its own.
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute runtime directory counts; an unset or relative one means no known bus.
  if (runtime == nullptr || runtime[0] != '/') return false;
  std::error_code error;
  // The error_code overload makes a failed check answer false instead of throwing.
  return std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", error);
}

// Takes ownership of `error` and frees it. The fallback text is used when there is no error or it
// carries no message.
std::string error_text(GError* error, const char* otherwise) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : otherwise;
  if (error != nullptr) g_error_free(error);
  return text;
}

// Runs `call` with a cancellable that is cancelled after kKeyringWait.
template <class Call>
auto with_deadline(Call call) {
  // The watchdog waits up to kKeyringWait for `done`; only if the call is still running then is
  // the cancellable cancelled, which makes the call give up with an error.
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
  // Released only after the join, since the watchdog may still cancel it until then.
  g_object_unref(cancellable);
  return result;
}

// Any failure of the call, including a timeout, counts as false.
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
  // The "&s" strings are borrowed from the reply, so the reply is released only after the scan,
  // which stops at the first match.
  g_variant_get(reply, "(as)", &names);
  const gchar* entry = nullptr;
  while (!found && g_variant_iter_next(names, "&s", &entry)) found = g_strcmp0(entry, name) == 0;
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

using Status = std::optional<std::string>;  // a failure's message, none on success

bool available() {
  std::lock_guard lock(g_keyring_mutex);
  if (!session_bus_known()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // The activatable names are asked for only when no one owns the name now.
  const bool available = bus_answers_true(bus, "NameHasOwner", kSecretsName) ||
                         name_activatable(bus, kSecretsName);
  g_object_unref(bus);
  return available;
}

Status save_key(const std::string& folder, const std::string& secret) {
  std::lock_guard lock(g_keyring_mutex);
  // Failing before any GLib call keeps GLib from launching a bus of its own.
  if (!session_bus_known()) return "Could not save the key in the desktop keyring: no session bus";
  return with_deadline([&](GCancellable* cancellable) -> Status {
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, kKeyLabel,
                                   secret.c_str(), cancellable, &error, "data_folder",
                                   folder.c_str(), nullptr);
    if (stored) return {};
    return "Could not save the key in the desktop keyring: " +
           error_text(error, "the keyring did not store it");
  });
}

Status read_key(const std::string& folder, std::optional<std::string>& key) {
  std::lock_guard lock(g_keyring_mutex);
  if (!session_bus_known()) {
    return "Could not read the AI key from the desktop keyring: no session bus";
  }
  return with_deadline([&](GCancellable* cancellable) -> Status {
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(key_schema(), cancellable, &error, "data_folder",
                                               folder.c_str(), nullptr);
    // The error is checked first; on failure any returned password is freed and `key` is left
    // untouched.
    if (error != nullptr) {
      if (found != nullptr) secret_password_free(found);
      return "Could not read the AI key from the desktop keyring: " +
             error_text(error, "no answer");
    }
    // When nothing is stored, this is success and `key` stays empty.
    if (found != nullptr) {
      key = std::string(found);
      secret_password_free(found);
    }
    return Status();
  });
}

Status remove_key(const std::string& folder) {
  std::lock_guard lock(g_keyring_mutex);
  if (!session_bus_known()) {
    return "Could not remove the key from the desktop keyring: no session bus";
  }
  return with_deadline([&](GCancellable* cancellable) -> Status {
    GError* error = nullptr;
    // False without an error only means there was nothing to remove.
    (void)secret_password_clear_sync(key_schema(), cancellable, &error, "data_folder",
                                     folder.c_str(), nullptr);
    if (error != nullptr) {
      return "Could not remove the key from the desktop keyring: " +
             error_text(error, "no answer");
    }
    return {};
  });
}

// The message is a heap copy for the loader, which hands it back through corvina_keyring_free;
// success gives null.
char* message(const Status& status) {
  return status ? strdup(status->c_str()) : nullptr;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int corvina_keyring_available(void) {
  return available() ? 1 : 0;
}

__attribute__((visibility("default"))) char* corvina_keyring_save(const char* data_folder,
                                                                  const char* key) {
  return message(save_key(data_folder, key));
}

__attribute__((visibility("default"))) char* corvina_keyring_read(const char* data_folder,
                                                                  char** key) {
  std::optional<std::string> found;
  const Status status = read_key(data_folder, found);
  *key = !status && found ? strdup(found->c_str()) : nullptr;
  return message(status);
}

__attribute__((visibility("default"))) char* corvina_keyring_remove(const char* data_folder) {
  return message(remove_key(data_folder));
}

__attribute__((visibility("default"))) void corvina_keyring_free(char* text) {
  if (text != nullptr) {
    // A key may have passed through here: it is cleared before its memory is given back.
    explicit_bzero(text, std::strlen(text));
    std::free(text);
  }
}

}  // extern "C"

// The loader calls these through the pointer types of keyring_abi.h.
static_assert(std::is_same_v<decltype(&corvina_keyring_available), corvina_keyring_available_fn>);
// A mismatch between an export and its ABI pointer type fails the build rather than the call at
// run time.
static_assert(std::is_same_v<decltype(&corvina_keyring_save), corvina_keyring_save_fn>);
static_assert(std::is_same_v<decltype(&corvina_keyring_read), corvina_keyring_read_fn>);
static_assert(std::is_same_v<decltype(&corvina_keyring_remove), corvina_keyring_remove_fn>);
static_assert(std::is_same_v<decltype(&corvina_keyring_free), corvina_keyring_free_fn>);
