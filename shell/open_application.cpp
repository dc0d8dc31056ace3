#include "shell/open_application.h"

#include <filesystem>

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
  return open_application(data_dir);
}

}  // namespace corvina
