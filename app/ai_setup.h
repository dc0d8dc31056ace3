#pragma once
// AI set-up inside the app: what the Settings dialog shows, how its choices are saved, the
// saved route handed to every AI request, and the connection test.
//
// The key is a secret: it goes to the keyring (or, where the desktop has none and the user
// was told so, to the private settings file) and comes back only to the request that needs
// it. No answer of this module carries it; the page learns only whether a key is saved.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_client.h"
#include "core/failure.h"
#include "core/json.h"
#include "core/result.h"

namespace corvina {

// What get_settings answers under "ai": route, base_url, model, key_saved, key_store,
// office_network_http, from_environment, keyring_available, built_in_service_url.
Result<Json> ai_settings_view(const std::filesystem::path& data_dir);

// Saves the page's choice (`ai` holds route, base_url, model, and optionally api_key,
// store_key_in_file and office_network_http) and answers the new view. An absent or null
// api_key keeps the saved key, "" removes it. Addresses follow the transport rules (https, or
// http to this computer; to the office network too once office_network_http is true).
// A keyring that refused the key, when the request did not allow a file: the page then offers
// to keep the key in a file.
inline constexpr const char* kKeyringRefusedCode = "keyring_refused";
Coded<Json> save_ai_settings(const std::filesystem::path& data_dir, const Json& ai);

// The saved route with its key, read anew at each call; what every AI command passes to the
// AI features.
SavedAiRouteLoader saved_ai_route_loader(const std::filesystem::path& data_dir);

struct AiTestOutcome {
  bool ok = false;
  std::string message;
  std::int64_t milliseconds = 0;
};
Json to_json(const AiTestOutcome& outcome);

// One small interpretation request, timed: with the saved settings, or, given `shown` (the
// dialog's choice in save_settings' form), with that choice without saving anything; an
// absent api_key there means the saved key. An address the transport rules refuse is a failed
// test in the rule's words; a malformed `shown` fails with the invalid-arguments message.
Result<AiTestOutcome> test_ai_connection(const std::filesystem::path& data_dir,
                                         const std::optional<Json>& shown = std::nullopt);

// A failure of the test request said in plain words: what went wrong and what to check.
// `model` is the model asked for on the OpenAI route (none on the service route).
std::string plain_ai_test_failure(std::string_view failure, const std::optional<std::string>& model);

}  // namespace corvina
