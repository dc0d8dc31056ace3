#pragma once
// A debug log of how long the steps that share the database lock take (a search waiting for
// it, a writer's hold and its commit), written to standard error only when the environment
// variable CORVINA_TIMING_LOG is set, so that a stall can be traced to what it waited on.
// Costs one cached check when off.
#include <chrono>
#include <string_view>

namespace corvina {

// Whether CORVINA_TIMING_LOG was set when first asked.
bool timing_log_on();

// One line to standard error, with the monotonic time in milliseconds and the thread's id;
// whole lines from different threads never interleave.
void timing_log(std::string_view line);

// Milliseconds since `start`, with a fraction.
inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace corvina
