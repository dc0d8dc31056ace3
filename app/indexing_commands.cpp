#include "app/commands.h"
#include "app/long_lived.h"
#include "indexing/scan_roots.h"
#include "indexing/targeted_scan.h"
#include "query/search_request.h"

namespace corvina {
namespace {

Json roots_to_json(const std::vector<ScanRoot>& roots) {
  Json out = Json::array();
  for (const auto& root : roots) out.push_back(to_json(root));
  return out;
}

}  // namespace

void add_indexing_commands(std::vector<Command>& table) {
  table.push_back({"list_scan_roots", [](CommandContext& context, const ArgReader&) -> Result<Json> {
    auto roots = list_scan_roots(context.state());
    if (!roots) return fail(roots.error());
    return roots_to_json(*roots);
  }});
  table.push_back({"add_scan_root", [](CommandContext& context, const ArgReader& args) -> Result<Json> {
    auto path = args.text("path");
    if (!path) return fail(path.error());
    auto roots = add_scan_root(context.state(), *path);
    if (!roots) return fail(roots.error());
    return roots_to_json(*roots);
  }});
  table.push_back({"remove_scan_root",
                   [](CommandContext& context, const ArgReader& args) -> Result<Json> {
    auto id = args.integer("id");
    if (!id) return fail(id.error());
    auto roots = remove_scan_root(context.state(), *id);
    if (!roots) return fail(roots.error());
    return roots_to_json(*roots);
  }});
  // Beside the scan: how far the background index has come, so the page can show it.
  table.push_back({"index_status", [](CommandContext& context, const ArgReader&) -> Result<Json> {
    return to_json(background_index_status(context.app));
  }});
  table.push_back(Command{"scan_for_search", [](CommandContext& context, const ArgReader& args) -> Result<Json> {
    auto request = args.record<SearchRequest>("request", search_request_from_json);
    if (!request) return fail(request.error());
    auto summary = scan_for_search(context.state(), *request);
    if (!summary) return fail(summary.error());
    return to_json(*summary);
  }});
}

}  // namespace corvina
