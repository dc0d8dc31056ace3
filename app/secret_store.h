#pragma once
// The desktop's keyring (the Secret Service of GNOME Keyring, KWallet and others, through
// libsecret): where the AI key is kept. One key per data folder, so two data folders of one
// user never share or remove each other's key.
//
// Nothing here writes the key anywhere but to the keyring, and no message carries it.
// Every call is bounded: a keyring that waits on a prompt nobody answers is given up after
// kKeyringWait, so a command never hangs on it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvina {

inline constexpr std::chrono::seconds kKeyringWait{60};

// True when the session bus has a Secret Service running or able to start. Nothing is
// started to find out, and without a session bus the answer is false at once (no bus is
// launched either).
bool keyring_available();

// Stores (or replaces) the data folder's key.
Status keyring_save_key(const std::filesystem::path& data_dir, std::string_view key);

// The data folder's key; none when the keyring holds none.
Result<std::optional<std::string>> keyring_read_key(const std::filesystem::path& data_dir);

// Removes the data folder's key; removing a key that is not there is not a failure.
Status keyring_remove_key(const std::filesystem::path& data_dir);

}  // namespace corvina
