#pragma once
// Local web mode: the page and `dispatch` over HTTP on 127.0.0.1 only, for machines without a
// display, for tests in a real browser, and as the page's development back end.
//
// This server can move files, so every /api/ request must carry the start's random token in
// `X-Corvina-Token`, the Host header must name this loopback port (no DNS rebinding), /api/
// answers POST only, bodies over 1 MiB are refused and no CORS header is ever sent.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/application.h"
#include "core/result.h"

namespace corvina {

inline constexpr std::uint16_t kDefaultServePort = 8477;

struct ServeOptions {
  // 0 binds a free port; a taken port falls back to a free one. The port bound is printed.
  std::uint16_t port = kDefaultServePort;
  bool open_browser = false;
};

// What `--open` hands the browser: a page of its own that sends it on to the address with
// the token. It is written for this user alone (0600) in the user's runtime folder
// ($XDG_RUNTIME_DIR), or else in a private folder (0700) made for it, so that the token
// never appears in a program's arguments or environment, which other users can read.
// Removed (with the private folder) when the server stops.
struct OpenPage {
  std::filesystem::path file;
  std::filesystem::path own_folder;  // empty when the page lies in the runtime folder
  OpenPage() = default;
  OpenPage(const OpenPage&) = delete;
  OpenPage& operator=(const OpenPage&) = delete;
  ~OpenPage();
};
Result<std::unique_ptr<OpenPage>> write_open_page(const std::string& url);
// The browser's command line for that page.
std::vector<std::string> browser_command(const std::filesystem::path& open_page);

// Serves until SIGINT or SIGTERM, lets the running commands finish, and answers the exit
// status (0, or 1 when the server could not start).
int run_serve(Application& app, const ServeOptions& options);

}  // namespace corvina
