#pragma once
// The settings a user chooses in the app, kept per user in the data folder as
// "settings.json": private to the user (mode 0600), replaced atomically (written beside it,
// then renamed over it) so a reader in another Corvina process sees the old file or the new
// one, never half of one. The file carries a version; a newer one is refused, never changed.
//
// The AI key lives in the desktop's keyring; the file holds it only when the user was told
// the desktop has none and saved anyway (`key_store` "file").
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace corvina {

inline constexpr const char* kSettingsFileName = "settings.json";
inline constexpr int kSettingsVersion = 1;

enum class AiRouteChoice { off, openai, service };
enum class KeyStore { none, keyring, file };

struct AiSettings {
  AiRouteChoice route = AiRouteChoice::off;
  // Normalised (trimmed, no trailing "/"); empty when none was typed.
  std::string base_url;
  // Trimmed; empty for the default model.
  std::string model;
  KeyStore key_store = KeyStore::none;
  // The key itself, only when `key_store` is `file`.
  std::string file_key;
  // The user agreed, in the dialog's words, that plain http may go to a server on the office
  // network, where others on that network can see the requests.
  bool office_network_http = false;
};

// Reading inside documents: on unless the user turns it off, entirely or for some added folders.
// The text read stays in the index on this computer.
struct DocumentSettings {
  bool read = true;
  // Added folders (as listed by list_scan_roots) whose documents are not read.
  std::vector<std::string> skipped_folders;
};

struct Settings {
  // None until the user saves AI settings for the first time.
  std::optional<AiSettings> ai;
  DocumentSettings documents;
};

const char* route_choice_name(AiRouteChoice route);
std::optional<AiRouteChoice> route_choice_from_name(std::string_view name);
const char* key_store_name(KeyStore store);

std::filesystem::path settings_path(const std::filesystem::path& data_dir);

// The saved settings; empty settings when the file does not exist. A file that cannot be
// read, is not a settings object, or was written by a newer version fails with a message
// naming the file.
Result<Settings> read_settings(const std::filesystem::path& data_dir);

// Replaces the file with `settings`, mode 0600, atomically.
Status write_settings(const std::filesystem::path& data_dir, const Settings& settings);

// The file's JSON form (with `version`); the key appears only for the file store.
Json settings_to_json(const Settings& settings);
Result<Settings> settings_from_json(const Json& value);

// {"read", "skipped_folders"} as get_settings answers and save_settings takes them.
Json to_json(const DocumentSettings& documents);
Result<DocumentSettings> document_settings_from_json(const Json& value);

}  // namespace corvina
