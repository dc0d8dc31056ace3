#pragma once
// Local web mode: the page and `dispatch` over HTTP on 127.0.0.1 only, for machines without a
// display, for tests in a real browser, and as the page's development back end.
//
// This server can move files, so every /api/ request must carry the start's random token in
// `X-Corvina-Token`, the Host header must name this loopback port (no DNS rebinding), /api/
// answers POST only, bodies over 1 MiB are refused and no CORS header is ever sent.
#include <cstdint>

#include "app/application.h"

namespace corvina {

inline constexpr std::uint16_t kDefaultServePort = 8477;

struct ServeOptions {
  // 0 binds a free port; a taken port falls back to a free one. The port bound is printed.
  std::uint16_t port = kDefaultServePort;
  bool open_browser = false;
};

// Serves until SIGINT or SIGTERM, lets the running commands finish, and answers the exit
// status (0, or 1 when the server could not start).
int run_serve(Application& app, const ServeOptions& options);

}  // namespace corvina
