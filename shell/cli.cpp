/*
 * Parses the command line and hands each subcommand to its runner: `call` checks its JSON
 * arguments and sends them through the dispatcher, `find` and `index` go to their own modules, and
 * `serve` runs serve mode. With no subcommand, a display opens the window and its absence falls
 * back to serve mode. Parse errors and help or version requests end before any application is
 * opened, and anything a runner throws is caught once in `run` and reported as a failure.
 */
#include "shell/cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <iostream>
#include <iterator>

#include "app/commands.h"
#include "core/json.h"
#include "shell/find_command.h"
#include "shell/open_application.h"
#include "shell/index_command.h"
#include "shell/serve.h"
#include "shell/window_launcher.h"

namespace corvina {
namespace {

// Exit statuses: 1 when a command runs and fails, 2 for a usage mistake (bad options or
// arguments), 101 when the application itself cannot be opened.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitStartup = 101;

// True when either variable is set to a non-empty value; an empty variable counts as absent.
bool display_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

int run_serve_mode(const std::string& data_dir_option, const ServeOptions& options) {
  auto app = open_cli_application(data_dir_option);
  if (!app) {
    std::cerr << "corvina: could not start: " << app.error() << "\n";
    return kExitStartup;
  }
  return run_serve(*app, options);
}

int run_call(const std::string& data_dir_option, const std::string& command,
             const std::string& args_option) {
  std::string args_text = args_option;
  // A lone '-' replaces the argument with all of standard input, read to its end.
  if (args_text == "-") {
    args_text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  // The arguments are checked here only to tell a usage mistake from a command failure;
  // the dispatcher reads them again itself.
  auto args = parse_json(args_text);
  if (!args || !args->is_object()) {
    std::cerr << "corvina call: ARGS_JSON must be one JSON object, for example '{\"path\": "
                 "\"/home/me/Projects\"}'"
              << (args ? std::string() : ": " + args.error()) << "\n";
    return kExitUsage;
  }

  auto app = open_cli_application(data_dir_option);
  if (!app) {
    std::cerr << "corvina: could not start: " << app.error() << "\n";
    return kExitStartup;
  }
  auto answer = dispatch(*app, command, args_text);
  if (!answer) {
    // A failing command still prints JSON on standard output: its error text as a JSON string,
    // with exit status 1.
    std::cout << dump_json(Json(answer.error())) << "\n";
    return kExitFailure;
  }
  std::cout << *answer << "\n";
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  CLI::App app{"Corvina: find and tidy project files", "corvina"};
  // At most one subcommand; giving none is allowed and leads to the window or serve mode below.
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", "corvina " CORVINA_VERSION);

  std::string data_dir;
  app.add_option("--data-dir", data_dir,
                 "Application data folder (default: the per-user Corvina data folder)");

  std::string command_name;
  std::string args_json = "{}";
  CLI::App* call = app.add_subcommand(
      "call", "Run one command through the same dispatcher as the app; prints its JSON answer");
  // Every --data-dir option writes the same string, so the folder may be given before or after the
  // subcommand name.
  call->add_option("--data-dir", data_dir, "Application data folder");
  call->add_option("COMMAND", command_name, "Command name, e.g. list_scan_roots")->required();
  call->add_option("ARGS_JSON", args_json,
                   "Arguments as one JSON object (default {}); - reads it from standard input");
  call->positionals_at_end();
  const FindSubcommand find = add_find_subcommand(app, data_dir);
  bool names_only = false;
  const CLI::App* index = add_index_subcommand(app, data_dir, names_only);

  ServeOptions serve_options;
  CLI::App* serve = app.add_subcommand(
      "serve", "Serve the page on this computer only (127.0.0.1) and print the address to open");
  serve->add_option("--data-dir", data_dir, "Application data folder");
  serve->add_option("--port", serve_options.port,
                    "Port to listen on (default 8477; 0 or a taken port: a free one)");
  serve->add_flag("--open", serve_options.open_browser, "Open the address in the browser");

  WindowOptions window_options;
  // Only for end-to-end tests: lets WebKitWebDriver drive the window. Not shown in --help.
  app.add_flag("--automation", window_options.allow_automation)->group("");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11's exit prints the help, version or error message and answers 0 for help and version
    // requests; every other parse error becomes the usage status.
    const int code = app.exit(error);
    return code == 0 ? 0 : kExitUsage;
  }

  // Nothing thrown inside a subcommand ends the process without a message.
  try {
    if (call->parsed()) return run_call(data_dir, command_name, args_json);
    if (find.command->parsed()) return run_find(*find.options, data_dir);
    if (index->parsed()) return run_index(data_dir, names_only);
    if (serve->parsed()) return run_serve_mode(data_dir, serve_options);
    if (display_available() || window_options.allow_automation) {
      window_options.data_dir_option = data_dir;
      return launch_window(window_options);
    }
    std::cerr << "corvina: no display found (DISPLAY, WAYLAND_DISPLAY); serving the page instead\n";
    // Serve mode here uses default options; the --port and --open values apply only when `serve`
    // was named.
    return run_serve_mode(data_dir, ServeOptions{});
  } catch (const std::exception& error) {
    std::cerr << "corvina: " << error.what() << "\n";
    return kExitFailure;
  }
}

}  // namespace corvina
