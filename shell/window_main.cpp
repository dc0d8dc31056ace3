// corvina-window: the desktop window, started by `corvina` when a display is available.
#include <CLI/CLI.hpp>

#include "shell/window.h"

int main(int argc, char** argv) {
  CLI::App app{"Corvina: the desktop window", "corvina-window"};
  corvina::WindowOptions options;
  app.add_option("--data-dir", options.data_dir_option, "Application data folder");
  app.add_flag("--automation", options.allow_automation,
               "Let WebKitWebDriver drive the window (end-to-end tests only)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 2;
  }
  return corvina::run_window(options);
}
