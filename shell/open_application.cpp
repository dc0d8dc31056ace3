/*
 * Picks the data folder, either the option made absolute or the per-user default, and opens the
 * application there. If the start is refused, the message says the stash folder was left
 * untouched.
 */
#include "shell/open_application.h"

#include <filesystem>

#include "core/text.h"
#include "organize/execute.h"

namespace corvina {

Result<Application> open_cli_application(const std::string& data_dir_option) {
  std::filesystem::path data_dir;
  if (!data_dir_option.empty()) {
    data_dir = std::filesystem::absolute(data_dir_option);
  } else {
    auto resolved = default_data_dir();
    if (!resolved) return fail(resolved.error());
    data_dir = *resolved;
  }
  auto app = open_application(data_dir);
  if (!app) {
    // A refused start changes nothing on disk; the stashed files are where they were.
    std::string message = app.error();
    // Adds a period only where one is missing, so the added sentence reads on.
    if (!message.empty() && message.back() != '.') message += '.';
    return fail(message + " Nothing was changed: the stash " +
                shown_value(path_text(data_dir / kStashFolderName)) +
                " and the files in it are untouched.");
  }
  return app;
}

}  // namespace corvina
