#pragma once
// The application: where its data folder is and the one state object. Start-up (every front
// door) opens it once; commands reach the state and the data folder through it.
#include <filesystem>
#include <memory>

#include "core/result.h"
#include "store/app_state.h"
#include "store/file_records.h"
#include "store/kept_answer.h"

namespace corvina {

class MemoryIndex;
class FilePreviews;

// The application around the state: where its data folder is. Commands that place files in
// the data folder (the stash) take it from here.
struct Application {
  std::filesystem::path data_dir;
  std::unique_ptr<AppState> state;
  // The in-memory index of a long-lived process (app/long_lived.h); none in `corvina call`.
  std::shared_ptr<MemoryIndex> memory_index;
  // The preview's pictures and their memory (app/file_previews.h); its reader starts on first use.
  std::shared_ptr<FilePreviews> previews;
  // The index's totals and file types as last read, for the state's connection; guarded by
  // the state's lock.
  KeptAnswer<DashboardStats> kept_stats;
  KeptAnswer<std::vector<std::string>> kept_extensions;
};

// The per-user data folder: $XDG_DATA_HOME (or ~/.local/share) on Linux, Application Support
// on macOS, each followed by the application identifier.
Result<std::filesystem::path> default_data_dir();

// Start-up set-up: creates the data folder, opens or creates "corvina.sqlite" in it and runs
// the schema batch. A damaged or foreign database file fails with SQLite's text, untouched.
Result<Application> open_application(const std::filesystem::path& data_dir);

}  // namespace corvina
