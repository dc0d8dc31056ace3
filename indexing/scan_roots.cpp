#include "indexing/scan_roots.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/text.h"

namespace corvina {

Json to_json(const ScanRoot& root) {
  Json out = Json::object();
  out["id"] = root.id;
  out["path"] = root.path;
  out["added_at"] = root.added_at;
  return out;
}

Json to_json(const ScanSummary& summary) {
  Json out = Json::object();
  out["scanned_files"] = summary.scanned_files;
  out["skipped_files"] = summary.skipped_files;
  out["errors"] = summary.errors;
  return out;
}

Result<std::vector<ScanRoot>> list_scan_roots(AppState& state) {
  auto guard = state.lock();
  if (!guard) return fail(guard.error());
  return load_scan_roots(guard->db());
}

Result<std::vector<ScanRoot>> add_scan_root(AppState& state, const std::string& typed) {
  // A folder typed in the page's own prompt (serve mode has no folder picker) may start with
  // "~/", which means the home folder there as in a terminal.
  const char* home = std::getenv("HOME");
  const std::string path = expand_home(typed, home != nullptr ? home : "");
  // Resolved before the lock is taken: a slow disk must not hold up other commands.
  if (holds_nul(path)) return fail("Could not read folder: " + std::generic_category().message(EINVAL));
  std::error_code error;
  const auto canonical = std::filesystem::canonical(std::filesystem::path(path), error);
  if (error) return fail("Could not read folder: " + error.message());
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return fail("Please choose an existing folder.");
  }
  const std::string text = path_text(canonical);
  {
    auto guard = state.lock();
    if (!guard) return fail(guard.error());
    if (auto inserted = insert_scan_root(guard->db(), text, now_unix()); !inserted) {
      return fail(inserted.error());
    }
  }
  return list_scan_roots(state);
}

Result<std::vector<ScanRoot>> remove_scan_root(AppState& state, std::int64_t id) {
  {
    auto guard = state.lock();
    if (!guard) return fail(guard.error());
    Database& db = guard->db();
    auto root_path = find_scan_root_path(db, id);
    if (!root_path) return fail(root_path.error());
    if (*root_path) {
      // Together, so that no interruption leaves rows of a folder no longer in the list.
      Status removed = with_transaction(db, [&]() -> Status {
        if (auto gone = delete_scan_root(db, id); !gone) return gone;
        auto remaining = load_scan_root_paths(db);
        if (!remaining) return fail(remaining.error());
        return release_files_of_root(db, **root_path, std::move(*remaining));
      });
      if (!removed) return fail(removed.error());
    }
  }
  return list_scan_roots(state);
}

}  // namespace corvina
