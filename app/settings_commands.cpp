/*
 * Registers the Settings dialog's three commands in the command table, all working on the settings
 * file in the app's data folder. `get_settings` answers the AI view and the document view side by
 * side. `save_settings` writes the AI part through `save_ai_settings` and the document part into
 * the settings file, then answers both views as they now stand. `test_ai` tests a connection
 * without saving anything.
 */
#include "app/ai_setup.h"
#include "app/commands.h"
#include "app/settings.h"
#include "core/document_types.h"

namespace corvina {
namespace {

// The document settings as the Settings dialog shows them, with the file types that are read.
Result<Json> documents_view(const std::filesystem::path& data_dir) {
  // Each call reads the file again, so the view shows what is saved now; a read failure ends the
  // command.
  auto settings = read_settings(data_dir);
  if (!settings) return fail(settings.error());
  Json out = to_json(settings->documents);
  Json types = Json::array();
  for (const DocumentType& type : kDocumentTypes) types.push_back(type.extension);
  out["types"] = std::move(types);
  return out;
}

}  // namespace

void add_settings_commands(std::vector<Command>& table) {
  table.push_back({"get_settings", [](CommandContext& context, const ArgReader&) -> Result<Json> {
    auto ai = ai_settings_view(context.app.data_dir);
    if (!ai) return fail(ai.error());
    Json out = Json::object();
    out["ai"] = std::move(*ai);
    auto documents = documents_view(context.app.data_dir);
    if (!documents) return fail(documents.error());
    out["documents"] = std::move(*documents);
    return out;
  }});
  // Saves `ai`, `documents`, or both (at least one of them).
  table.push_back({"save_settings", [](CommandContext& context, const ArgReader& args) -> Coded<Json> {
    auto documents = args.optional_value("documents");
    // `Failure` wraps the error because this command returns `Coded<Json>`, unlike the others.
    if (!documents) return fail(Failure(documents.error()));
    Json out = Json::object();
    auto given_ai = args.optional_value("ai");
    if (!given_ai) return fail(given_ai.error());
    // The AI step runs when `ai` is given and also when neither part is given, so `args.record`
    // decides what a missing `ai` answers.
    if (*given_ai || !*documents) {
      // The value passes through unchanged; checking it is left to `save_ai_settings`.
      auto ai = args.record<Json>("ai", [](const Json& value) -> Result<Json> { return value; });
      if (!ai) return fail(ai.error());
      auto saved = save_ai_settings(context.app.data_dir, *ai);
      if (!saved) return fail(saved.error());
      out["ai"] = std::move(*saved);
    } else {
      auto ai = ai_settings_view(context.app.data_dir);
      if (!ai) return fail(ai.error());
      out["ai"] = std::move(*ai);
    }
    if (*documents) {
      auto chosen = document_settings_from_json(**documents);
      // A bad documents value is reported against the `documents` argument.
      if (!chosen) return fail(args.invalid("documents", chosen.error()));
      // The file is read after the AI step, so whatever that step saved is kept and only
      // `documents` is replaced.
      auto settings = read_settings(context.app.data_dir);
      if (!settings) return fail(settings.error());
      settings->documents = std::move(*chosen);
      if (auto written = write_settings(context.app.data_dir, *settings); !written) {
        return fail(written.error());
      }
    }
    // The answer always ends with the document view read back from the file, even when only `ai`
    // was saved.
    auto view = documents_view(context.app.data_dir);
    if (!view) return fail(view.error());
    out["documents"] = std::move(*view);
    return out;
  }});
  // Tests the saved settings, or, given `ai` (as save_settings takes it), the dialog's choice
  // as it stands, without saving it.
  table.push_back({"test_ai", [](CommandContext& context, const ArgReader& args) -> Result<Json> {
    auto shown = args.optional_value("ai");
    if (!shown) return fail(shown.error());
    auto outcome = test_ai_connection(context.app.data_dir, *shown);
    if (!outcome) return fail(outcome.error());
    return to_json(*outcome);
  }});
}

}  // namespace corvina
