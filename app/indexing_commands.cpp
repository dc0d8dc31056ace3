#include "app/commands.h"
#include "indexing/scan_roots.h"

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
}

}  // namespace corvina
