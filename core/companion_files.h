#pragma once
// The files Corvina's programs ship beside them: the window's program, the document reader and
// the keyring module, found where the build leaves them (beside the running program) or where
// the package installs them (lib/corvina beside bin/, or a folder under it).
#include <filesystem>
#include <optional>
#include <string_view>

namespace corvina {

enum class CompanionKind { program, module };

// `name` beside the running program, else in ../lib/corvina/`installed_in` from it; a program
// must be executable, a module only present. None when neither is there.
std::optional<std::filesystem::path> companion_file(std::string_view name, CompanionKind kind,
                                                    std::string_view installed_in = {});

}  // namespace corvina
