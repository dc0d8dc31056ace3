#include "app/ai_setup.h"
#include "app/commands.h"

namespace corvina {

void add_settings_commands(std::vector<Command>& table) {
  table.push_back({"get_settings", [](CommandContext& context, const ArgReader&) -> Result<Json> {
    auto ai = ai_settings_view(context.app.data_dir);
    if (!ai) return fail(ai.error());
    Json out = Json::object();
    out["ai"] = std::move(*ai);
    return out;
  }});
  table.push_back({"save_settings", [](CommandContext& context, const ArgReader& args) -> Coded<Json> {
    auto ai = args.record<Json>("ai", [](const Json& value) -> Result<Json> { return value; });
    if (!ai) return fail(Failure(ai.error()));
    auto saved = save_ai_settings(context.app.data_dir, *ai);
    if (!saved) return fail(saved.error());
    Json out = Json::object();
    out["ai"] = std::move(*saved);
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
