/*
 * Registers two dashboard commands. Each takes the state lock first and ends with the lock's error
 * if that fails. It then passes the locked database and the function that computes the figures to
 * a kept value on the application, and answers its result as JSON.
 */
#include "app/commands.h"
#include "store/file_records.h"

namespace corvina {

void add_store_commands(std::vector<Command>& table) {
  table.push_back({"dashboard_stats", [](CommandContext& context, const ArgReader&) -> Result<Json> {
    auto guard = context.state().lock();
    if (!guard) return fail(guard.error());
    auto stats = context.app.kept_stats.get(guard->db(), dashboard_stats);
    if (!stats) return fail(stats.error());
    return to_json(*stats);
  }});
  table.push_back({"list_file_extensions",
                   [](CommandContext& context, const ArgReader&) -> Result<Json> {
    auto guard = context.state().lock();
    if (!guard) return fail(guard.error());
    auto extensions = context.app.kept_extensions.get(guard->db(), list_file_extensions);
    if (!extensions) return fail(extensions.error());
    return Json(*extensions);
  }});
}

}  // namespace corvina
