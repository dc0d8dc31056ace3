/*
 * Registers the indexing commands in the dispatcher's table. Each entry pairs a name with a lambda
 * that reads its arguments, calls the scan roots, the long-lived services or the store, and turns
 * the answer into Json or passes the step's failure message on unchanged. The three root commands
 * each answer with the whole list of roots after their change. `index_status` and `index_changes`
 * read the index database only while holding the state's lock.
 */
#include "app/commands.h"

#include <fmt/format.h>

#include "app/long_lived.h"
#include "indexing/scan_roots.h"
#include "indexing/targeted_scan.h"
#include "query/search_request.h"
#include "store/document_texts.h"
#include "store/file_changes.h"
#include "store/file_records.h"

namespace corvina {
namespace {

// An empty list gives an empty JSON array, not null, so the page can always iterate it.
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
    // In a process without a background indexer this is an idle status; the document counts below
    // fill it in.
    IndexStatus status = background_index_status(context.app);
    if (!document_fill_status(context.app)) {
      // No reader in this process (`corvina call`): the counts as the index holds them.
      const auto choice = document_reading_choice(context.app.data_dir);
      // Counting fails the command if the state cannot be locked.
      auto guard = context.state().lock();
      if (!guard) return fail(guard.error());
      auto counts = count_document_texts(guard->db(), choice.value_or(std::vector<std::string>{}));
      if (!counts) return fail("Could not count the documents read: " + counts.error());
      status.documents_enabled = choice.has_value();
      status.documents_read = counts->read;
      status.documents_unreadable = counts->unreadable;
      // With reading off nothing will be read, so no document is reported as waiting.
      status.documents_waiting = choice ? counts->waiting : 0;
    }
    return to_json(status);
  }});
  // What became of the rows a page shows: those whose file is gone, and those whose file was
  // renamed (with the name it has now). Asked with the cursor of the last answer; when the
  // change log has not moved since, nothing is looked up.
  table.push_back({"index_changes", [](CommandContext& context, const ArgReader& args) -> Result<Json> {
    // Both arguments may be absent; a present but malformed one fails the command.
    auto since = args.optional_integer("since");
    if (!since) return fail(since.error());
    auto paths = args.optional_text_list("paths");
    if (!paths) return fail(paths.error());
    // The watcher's moves, oldest first; empty in a process without a watcher, so every missing
    // path is then reported as removed.
    const std::vector<WatchedRename> renames = watched_renames(context.app);
    auto guard = context.state().lock();
    if (!guard) return fail(guard.error());
    Database& db = guard->db();
    auto cursor = latest_file_change(db);
    if (!cursor) return fail("Could not read the index's changes: " + cursor.error());
    Json out = Json::object();
    out["cursor"] = *cursor;
    out["removed_paths"] = Json::array();
    out["renamed"] = Json::array();
    // An absent `since` becomes -1. For example, `since` 7 against cursor 7 answers only the
    // cursor and two empty lists, as does a call without `paths`.
    if (since->value_or(-1) == *cursor || !*paths) return out;
    // One optional statement is shared by every lookup in this answer.
    std::optional<Statement> lookup;
    auto has_row = [&](const std::string& path) -> Result<bool> {
      auto id = find_file_id(db, path, lookup);
      if (!id) return fail(fmt::format("Could not look up {}: {}", path, id.error()));
      return id->has_value();
    };
    for (const std::string& path : **paths) {
      auto present = has_row(path);
      if (!present) return fail(present.error());
      // A path that still has a row is neither removed nor renamed, so it is left out of both
      // lists.
      if (*present) continue;
      // For example, with a.txt gone and the watcher having seen a.txt move to b.txt, the answer
      // is {from a.txt, to b.txt} only if b.txt already has a row. Otherwise a.txt is listed as
      // removed.
      const std::optional<std::string> now = renamed_path(renames, path);
      bool renamed = false;
      if (now && *now != path) {
        auto there = has_row(*now);
        if (!there) return fail(there.error());
        renamed = *there;
      }
      if (renamed) {
        Json pair = Json::object();
        pair["from"] = path;
        pair["to"] = *now;
        out["renamed"].push_back(std::move(pair));
      } else {
        out["removed_paths"].push_back(path);
      }
    }
    return out;
  }});
  table.push_back(Command{"scan_for_search", [](CommandContext& context, const ArgReader& args) -> Result<Json> {
    // The request arrives as a JSON record under "request" and is parsed by
    // `search_request_from_json`.
    auto request = args.record<SearchRequest>("request", search_request_from_json);
    if (!request) return fail(request.error());
    auto summary = scan_for_search(context.state(), *request);
    if (!summary) return fail(summary.error());
    return to_json(*summary);
  }});
}

}  // namespace corvina
