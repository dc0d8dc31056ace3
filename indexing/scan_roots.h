#pragma once
// The folders the user has added. Adding a folder only records it; files enter the index
// when a search scans it.
#include <cstdint>
#include <string>
#include <vector>

#include "store/app_state.h"
#include "store/scan_root_rows.h"
#include "core/json.h"
#include "core/result.h"

namespace corvina {

struct ScanSummary {
  std::uint64_t scanned_files = 0;
  std::uint64_t skipped_files = 0;
  std::vector<std::string> errors;
};

Json to_json(const ScanRoot& root);
Json to_json(const ScanSummary& summary);

// Each takes and releases the lock itself.
Result<std::vector<ScanRoot>> list_scan_roots(AppState& state);
Result<std::vector<ScanRoot>> add_scan_root(AppState& state, const std::string& path);
Result<std::vector<ScanRoot>> remove_scan_root(AppState& state, std::int64_t id);

// With the lock already held, the rows themselves: store/scan_root_rows.h.

}  // namespace corvina
