#include "app/secret_store.h"

#include <dlfcn.h>

#include <mutex>

#include "app/keyring/keyring_abi.h"
#include "core/companion_files.h"
#include "core/text.h"

namespace corvina {
namespace {

// The module beside the running program (the build folder) or in the package's modules folder
// (/usr/lib/corvina/modules beside /usr/bin/corvina).
constexpr const char* kModuleName = "corvina-keyring.so";

struct KeyringModule {
  corvina_keyring_available_fn available = nullptr;
  corvina_keyring_save_fn save = nullptr;
  corvina_keyring_read_fn read = nullptr;
  corvina_keyring_remove_fn remove = nullptr;
  corvina_keyring_free_fn free = nullptr;
  std::string missing;  // why it could not be loaded; empty once loaded
};


// Loaded once, on the first keyring call, and kept for the life of the process: libsecret
// and GLib keep threads and connections that must not be unloaded under them.
const KeyringModule& keyring_module() {
  static const KeyringModule module = [] {
    KeyringModule loaded;
    const auto path = companion_file(kModuleName, CompanionKind::module, "modules");
    if (!path) {
      loaded.missing = std::string(kModuleName) + " is not installed beside corvina";
      return loaded;
    }
    void* handle = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      loaded.missing = "could not load " + path_text(*path) + ": " + (why != nullptr ? why : "unknown");
      return loaded;
    }
    loaded.available = reinterpret_cast<corvina_keyring_available_fn>(dlsym(handle, "corvina_keyring_available"));
    loaded.save = reinterpret_cast<corvina_keyring_save_fn>(dlsym(handle, "corvina_keyring_save"));
    loaded.read = reinterpret_cast<corvina_keyring_read_fn>(dlsym(handle, "corvina_keyring_read"));
    loaded.remove = reinterpret_cast<corvina_keyring_remove_fn>(dlsym(handle, "corvina_keyring_remove"));
    loaded.free = reinterpret_cast<corvina_keyring_free_fn>(dlsym(handle, "corvina_keyring_free"));
    if (!loaded.available || !loaded.save || !loaded.read || !loaded.remove || !loaded.free) {
      loaded.missing = path_text(*path) + " lacks the keyring functions";
    }
    return loaded;
  }();
  return module;
}

// The module's message as a failure (and its memory given back); success without one.
Status status_from(const KeyringModule& module, char* message) {
  if (message == nullptr) return {};
  std::string text(message);
  module.free(message);
  return fail(std::move(text));
}

}  // namespace

bool keyring_available() {
  const KeyringModule& module = keyring_module();
  return module.missing.empty() && module.available() != 0;
}

Status keyring_save_key(const std::filesystem::path& data_dir, std::string_view key) {
  const KeyringModule& module = keyring_module();
  if (!module.missing.empty()) {
    return fail("Could not save the key in the desktop keyring: " + module.missing);
  }
  const std::string secret(key);
  return status_from(module, module.save(path_text(data_dir).c_str(), secret.c_str()));
}

Result<std::optional<std::string>> keyring_read_key(const std::filesystem::path& data_dir) {
  const KeyringModule& module = keyring_module();
  if (!module.missing.empty()) {
    return fail("Could not read the AI key from the desktop keyring: " + module.missing);
  }
  char* key = nullptr;
  if (Status read = status_from(module, module.read(path_text(data_dir).c_str(), &key)); !read) {
    return fail(read.error());
  }
  if (key == nullptr) return std::optional<std::string>();
  std::optional<std::string> found{std::string(key)};
  module.free(key);
  return found;
}

Status keyring_remove_key(const std::filesystem::path& data_dir) {
  const KeyringModule& module = keyring_module();
  if (!module.missing.empty()) {
    return fail("Could not remove the key from the desktop keyring: " + module.missing);
  }
  return status_from(module, module.remove(path_text(data_dir).c_str()));
}

}  // namespace corvina
