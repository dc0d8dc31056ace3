// The search subsystem's commands.
#include "app/commands.h"
#include "search/find_files.h"
#include "search/folder_browser.h"
#include "search/memory_index.h"
#include "search/search.h"
#include "query/search_request.h"

namespace corvina {

namespace {

// Shared by search_files and recent_files so both answer with the same per-record Json shape; no
// records give an empty array.
Json records_to_json(const std::vector<FileRecord>& records) {
  Json list = Json::array();
  for (const FileRecord& record : records) list.push_back(to_json(record));
  return list;
}

// Both search commands read the same `request` argument through search_request_from_json, so they
// accept one shape of request.
Result<SearchRequest> read_request(const ArgReader& args) {
  return args.record<SearchRequest>("request", search_request_from_json);
}

}  // namespace

void add_search_commands(std::vector<Command>& table) {
  table.push_back(Command{"search_files", [](CommandContext& ctx, const ArgReader& args) -> Result<Json> {
    auto request = read_request(args);
    if (!request) return fail(request.error());
    // The memory index is handed over as a raw pointer from the application's own holder, which
    // keeps ownership.
    auto found = search_files_with(ctx.state(), ctx.app.memory_index.get(), *request);
    if (!found) return fail(found.error());
    return records_to_json(*found);
  }});
  // Beside the plain search: the same request, answered with how well the files fit.
  table.push_back(Command{"find_files", [](CommandContext& ctx, const ArgReader& args) -> Result<Json> {
    auto request = read_request(args);
    if (!request) return fail(request.error());
    auto found = find_files_with(ctx.state(), ctx.app.memory_index.get(), *request);
    if (!found) return fail(found.error());
    return to_json(*found);
  }});
  table.push_back(Command{"recent_files", [](CommandContext& ctx, const ArgReader& args) -> Result<Json> {
    // Unlike the organize listings, limit is required here: a missing or non-integer limit fails
    // the command.
    auto limit = args.integer("limit");
    if (!limit) return fail(limit.error());
    auto found = recent_files(ctx.state(), *limit);
    if (!found) return fail(found.error());
    return records_to_json(*found);
  }});
  table.push_back(Command{"list_folder_children", [](CommandContext& ctx, const ArgReader& args) -> Result<Json> {
    // parentPath is optional, and an absent one is passed on as read to list_folder_children_with.
    auto parent = args.optional_text("parentPath");
    if (!parent) return fail(parent.error());
    auto children = list_folder_children_with(ctx.state(), ctx.app.memory_index.get(), *parent);
    if (!children) return fail(children.error());
    Json list = Json::array();
    for (const FolderOption& option : *children) list.push_back(to_json(option));
    return list;
  }});
}

}  // namespace corvina
