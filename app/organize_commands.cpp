/*
 * Registers the organize subsystem's commands. Each handler reads its named arguments through the
 * ArgReader and stops at the first one that fails to read. It then calls the matching organize
 * function with the context's state, adding the data folder where the function takes it, and turns
 * the result into Json. The handlers share nothing but the context they are given.
 * add_organize_commands appends them to the command table under the names that commands are looked
 * up by.
 */
#include "app/commands.h"
#include "organize/cleanup_suggestion.h"
#include "organize/execute.h"
#include "organize/heuristic_suggestions.h"
#include "organize/history.h"
#include "organize/local_cleanup.h"

namespace corvina {

namespace {

// The limit is optional and passed on as read, so what an absent limit means is up to
// cleanup_suggestions. Each suggestion is converted on its own, and an empty list answers with an
// empty Json array.
Result<Json> run_cleanup_suggestions(CommandContext& ctx, const ArgReader& args) {
  auto limit = args.optional_integer("limit");
  if (!limit) return fail(limit.error());
  auto suggestions = cleanup_suggestions(ctx.state(), *limit);
  if (!suggestions) return fail(suggestions.error());
  Json out = Json::array();
  for (const auto& suggestion : *suggestions) out.push_back(to_json(suggestion));
  return out;
}

// Beside `cleanup_suggestions`: tidy-ups from the index that can be accepted as shown.
Result<Json> run_local_cleanup_suggestions(CommandContext& ctx, const ArgReader& args) {
  auto limit = args.optional_integer("limit");
  if (!limit) return fail(limit.error());
  auto suggestions = local_cleanup_suggestions(ctx.state(), *limit);
  if (!suggestions) return fail(suggestions.error());
  Json out = Json::array();
  for (const auto& suggestion : *suggestions) out.push_back(to_json(suggestion));
  return out;
}

// Both the suggestion record and the optional remark must read before execute_cleanup_suggestion
// is called, so a malformed remark stops the command before anything runs. The data folder goes
// along with the state.
Result<Json> run_execute_cleanup_suggestion(CommandContext& ctx, const ArgReader& args) {
  auto suggestion = args.record<CleanupSuggestion>("suggestion", cleanup_suggestion_from_json);
  if (!suggestion) return fail(suggestion.error());
  auto remark = args.optional_text("remark");
  if (!remark) return fail(remark.error());
  auto action = execute_cleanup_suggestion(ctx.state(), ctx.app.data_dir, *suggestion, *remark);
  if (!action) return fail(action.error());
  return to_json(*action);
}

Result<Json> run_list_organization_actions(CommandContext& ctx, const ArgReader&) {
  auto actions = list_organization_actions(ctx.state());
  if (!actions) return fail(actions.error());
  return to_json(*actions);
}

// Beside `list_organization_actions` (30 newest): the whole history, a page at a time.
Result<Json> run_list_organization_actions_page(CommandContext& ctx, const ArgReader& args) {
  // beforeId and limit are both optional and passed on as read. Where a page starts and how long
  // it is when either is absent is decided by list_organization_actions_page.
  auto before_id = args.optional_integer("beforeId");
  if (!before_id) return fail(before_id.error());
  auto limit = args.optional_integer("limit");
  if (!limit) return fail(limit.error());
  auto page = list_organization_actions_page(ctx.state(), *before_id, *limit);
  if (!page) return fail(page.error());
  return to_json(*page);
}

// Unlike the listing commands, id is required: a missing or non-integer id fails here, before
// revert_organization_action is reached. Its result is converted to Json as a whole.
Result<Json> run_revert_organization_action(CommandContext& ctx, const ArgReader& args) {
  auto id = args.integer("id");
  if (!id) return fail(id.error());
  auto actions = revert_organization_action(ctx.state(), ctx.app.data_dir, *id);
  if (!actions) return fail(actions.error());
  return to_json(*actions);
}

}  // namespace

// Appends rather than replaces, so commands that other subsystems already put in the table stay.
void add_organize_commands(std::vector<Command>& table) {
  table.push_back({"cleanup_suggestions", run_cleanup_suggestions});
  table.push_back({"local_cleanup_suggestions", run_local_cleanup_suggestions});
  table.push_back({"execute_cleanup_suggestion", run_execute_cleanup_suggestion});
  table.push_back({"list_organization_actions", run_list_organization_actions});
  table.push_back({"list_organization_actions_page", run_list_organization_actions_page});
  table.push_back({"revert_organization_action", run_revert_organization_action});
}

}  // namespace corvina
