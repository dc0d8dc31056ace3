/*
 * Registers two AI commands in the command table. Each command reads its arguments through
 * ArgReader, returns the first reading failure unchanged, and passes the AI feature a loader built
 * over the application's data folder. The search interpretation answers one JSON object. The
 * clean-up suggestions become a JSON array in the order they arrive.
 */
#include "ai/ai_cleanup.h"
#include "ai/search_interpretation.h"
#include "app/ai_setup.h"
#include "app/commands.h"

namespace corvina {

void add_ai_commands(std::vector<Command>& table) {
  table.push_back(Command{"ai_interpret_search",
                          [](CommandContext& ctx, const ArgReader& args) -> Coded<Json> {
                            auto description = args.text("description");
                            if (!description) return fail(description.error());
                            // The loader is built anew for each command and reads the settings
                            // each time it is called, so a route saved after start-up is used by
                            // the next command.
                            auto interpretation = ai_interpret_search(
                                *description, saved_ai_route_loader(ctx.app.data_dir));
                            if (!interpretation) return fail(interpretation.error());
                            return to_json(*interpretation);
                          }});
  table.push_back(Command{"ai_cleanup_suggestions",
                          [](CommandContext& ctx, const ArgReader& args) -> Coded<Json> {
                            auto limit = args.optional_integer("limit");
                            if (!limit) return fail(limit.error());
                            // Optional beside `limit`: the files the page shows.
                            auto paths = args.optional_text_list("paths");
                            if (!paths) return fail(paths.error());
                            auto suggestions = ai_cleanup_suggestions(
                                ctx.state(), *limit, *paths, saved_ai_route_loader(ctx.app.data_dir));
                            if (!suggestions) return fail(suggestions.error());
                            Json out = Json::array();
                            for (const auto& suggestion : *suggestions) {
                              out.push_back(to_json(suggestion));
                            }
                            return out;
                          }});
}

}  // namespace corvina
