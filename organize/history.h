#pragma once
// The organization history: listing the latest actions and moving one action's files back.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/app_state.h"
#include "core/result.h"
#include "organize/organization_history.h"
#include "store/database.h"

namespace corvina {

inline constexpr std::int64_t kHistoryWindow = 30;

// The 30 most recent actions, newest first, each with its files in moving order. The caller
// holds the lock.
Result<std::vector<OrganizationAction>> load_organization_actions(Database& db);
// One action's files in moving order. The caller holds the lock.
Result<std::vector<OrganizationActionFile>> load_action_files(Database& db, std::int64_t action_id);

// Takes the lock for the listing.
Result<std::vector<OrganizationAction>> list_organization_actions(AppState& state);

// One page of the whole history, for a change log that shows older actions on request.
inline constexpr std::int64_t kHistoryPageDefault = 30;
inline constexpr std::int64_t kHistoryPageMost = 200;
struct OrganizationActionPage {
  std::vector<OrganizationAction> actions;  // highest id (newest) first
  bool has_more = false;                    // older actions exist below the last one
};
Json to_json(const OrganizationActionPage& page);
// The actions with an id below `before_id` (from the newest when none), at most `limit`
// (default 30, at most 200; below 1 fails). Takes the lock.
Result<OrganizationActionPage> list_organization_actions_page(
    AppState& state, const std::optional<std::int64_t>& before_id,
    const std::optional<std::int64_t>& limit);

// Moves the action's files back, the last moved first, re-indexes them at their old paths and
// marks the action reverted; answers the refreshed history. Holds the lock throughout.
// `data_dir` holds the organizing lock (none taken when empty).
Result<std::vector<OrganizationAction>> revert_organization_action(AppState& state,
                                                                   const std::filesystem::path& data_dir,
                                                                   std::int64_t action_id);

}  // namespace corvina
