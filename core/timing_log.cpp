#include "core/timing_log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/write_all.h"

namespace corvina {

bool timing_log_on() {
  static const bool on = std::getenv("CORVINA_TIMING_LOG") != nullptr;
  return on;
}

void timing_log(std::string_view line) {
  const double at = std::chrono::duration<double, std::milli>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
  // One write per line: the kernel keeps a single write to a pipe or terminal whole.
  const std::string text = fmt::format("[timing {:.1f} t{}] {}\n", at, gettid(), line);
  (void)write_all(STDERR_FILENO, text);
}

}  // namespace corvina
