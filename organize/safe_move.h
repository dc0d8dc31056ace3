#pragma once
// Moving a user's file without ever replacing or losing one: free numbered names, a rename
// that refuses a taken name, and a copy across volumes that never shows a half-written file
// under its final name nor removes the source before its copy is safe.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "core/result.h"

namespace corvina {

inline constexpr int kMaxNumberedNames = 9999;
// Prefix of the hidden name a cross-volume copy is written under before it is complete.
inline constexpr const char* kPartialCopyPrefix = ".corvina-partial-";

// `wanted` when nothing is there (not even a dangling link); otherwise the first free
// "stem (n).ext" beside it, n = 1 ... 9999. Fails when all of them are taken:
// "Could not find a free name for PATH: all 9999 numbered names are taken."
Result<std::filesystem::path> unique_destination(const std::filesystem::path& wanted);

// Creates `folder` and every missing ancestor; an existing folder is fine. Answers the
// operating system's error of the step that failed ("File exists" when a file holds a name).
std::error_code create_folders(const std::filesystem::path& folder);

struct MoveFailure {
  // The destination was taken when the move tried to claim it; nothing was changed.
  bool destination_taken = false;
  std::string message;  // the operating system's text
};

// Moves `source` to `destination`, creating the destination's missing parent folders. Both
// folders are opened without following a symbolic link at any component of their paths (a
// link there fails the move, naming it), and every step acts on the opened folders, so a
// folder swapped for a link meanwhile cannot redirect the move. Never replaces: a taken
// destination fails with `destination_taken` and leaves both files as they were. Only a
// regular file or a symbolic link (as the link itself, never its target) is moved; anything
// else is refused without being opened. Across volumes a file is copied (content, permission
// bits, modification time) and a link recreated, under the hidden `partial` name in the
// destination folder (a fresh one when empty), flushed, checked for size, renamed into place
// and only then is the source removed. A source whose size, modification or change time
// differs from when it was opened, before or just after its copy takes the final name, is
// being written to: the copy is removed and the move refused. Any failure leaves the source
// in place and removes the partial copy.
std::expected<void, MoveFailure> move_file_safely(const std::filesystem::path& source,
                                                  const std::filesystem::path& destination,
                                                  const std::filesystem::path& partial = {});

// Seams for tests that need to act inside a move; empty by default.
struct MoveTestHooks {
  // Called just before each no-replace rename that claims the final name.
  std::function<void(const std::filesystem::path& destination)> before_final_rename;
  // Called after a cross-volume copy is written and flushed; an error fails the copy.
  std::function<std::error_code(const std::filesystem::path& partial)> after_copy;
};
void set_move_test_hooks(MoveTestHooks hooks);

}  // namespace corvina
