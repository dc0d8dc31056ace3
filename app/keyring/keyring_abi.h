#pragma once
// The plain C functions the keyring module (corvina-keyring.so) exports and app/secret_store
// loads on first use. The module alone links libsecret and GLib, so a command that never
// reads a key does not load them. Every message is allocated by the module and handed back
// to it through corvina_keyring_free; a null message means success. No message holds a key.
#ifdef __cplusplus
extern "C" {
#endif

// 1 when the session bus has a Secret Service running or able to start, else 0.
typedef int (*corvina_keyring_available_fn)(void);
// Stores or replaces the key of the data folder.
typedef char* (*corvina_keyring_save_fn)(const char* data_folder, const char* key);
// Sets *key to the data folder's key (to null when there is none).
typedef char* (*corvina_keyring_read_fn)(const char* data_folder, char** key);
// Removes the data folder's key; none there is no failure.
typedef char* (*corvina_keyring_remove_fn)(const char* data_folder);
typedef void (*corvina_keyring_free_fn)(char* text);

#ifdef __cplusplus
}
#endif
