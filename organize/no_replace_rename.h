#pragma once
// The one place that knows how this platform renames a file without ever replacing what is at
// the destination. Every move that puts a user's file under a new name goes through here.
#include <filesystem>
#include <string>
#include <system_error>

namespace corvina {

// Renames `from` to `to` as one step that refuses an existing `to`. Answers no error on
// success; otherwise the operating system's error: `std::errc::file_exists` when `to` is
// taken (nothing was changed), `std::errc::cross_device_link` when the two lie on different
// volumes, anything else as reported.
//
// Where the file system does not offer the atomic refusal, a hard link followed by removal of
// the old name is used (still atomic against a taken name); where that is impossible too,
// the name is checked just before a plain rename.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// The same inside opened folders: `from_name` in the folder `from_dir` to `to_name` in the
// folder `to_dir`, both plain names. The folders are the ones opened, whatever their paths
// name by now.
std::error_code rename_no_replace_at(int from_dir, const char* from_name, int to_dir,
                                     const char* to_name);

// The operating system's text for an error number (strerror).
std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& error);

}  // namespace corvina
