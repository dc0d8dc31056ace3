#pragma once
// The reader's confinement, set up once before the first request: resource limits, the lowest
// CPU and I/O priority, and a seccomp allow-list. After it the process can read files (opening
// them read-only), compute, and write to its standard output (the pipe to the core); a socket,
// an exec, a write to anything else or any call not on the list fails with EPERM.
#include <expected>
#include <string>

namespace corvina::reader {

inline constexpr unsigned long kAddressSpaceBytes = 1ul << 30;
// The reader's whole life: the core starts a new one long before this is reached.
inline constexpr unsigned long kCpuSeconds = 900;

// `lowest_priority`: nice 19 and idle I/O, for reading in the background. A reader that makes
// pictures for a person waiting on the preview keeps the priority it was started with.
std::expected<void, std::string> enter_sandbox(bool lowest_priority = true);

}  // namespace corvina::reader
