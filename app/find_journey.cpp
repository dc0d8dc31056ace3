/*
 * Runs a find. It can first ask the AI command to read the user's words, and folds that reading
 * into the search request without overriding file types or a time the user chose. It then calls
 * scan_for_search and find_files, both through dispatch and with the same request. It also writes
 * the sentences about how the words were read and what was found. A failure of the AI never stops
 * the search; only a failure of the two search commands does.
 */
#include "app/find_journey.h"

#include <fmt/format.h>

#include "ai/ai_client.h"
#include "app/commands.h"
#include "core/text.h"

namespace corvina {

namespace {

// The singular is used only for exactly one: 0 and 2 both take the plural, as in "0 documents".
std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// The AI's reading of the words; a failure is not an error here: the search goes on with the
// local rules, and the outcome says why.
InterpretedRequest interpret(Application& app, const SearchRequest& base, OwnChoices own,
                             bool use_ai) {
  if (!use_ai) return {base, InterpretationOutcome::not_needed};
  const std::string text =
      compose_search_description(base.keywords.value_or(""), base.description.value_or(""));
  // When the composed text is empty, there is nothing to read, and the base request is used as it
  // is.
  if (text.empty()) return {base, InterpretationOutcome::not_needed};
  auto answer = dispatch(app, "ai_interpret_search", dump_json(Json{{"description", text}}));
  // The failure is told apart by its exact message text. Only the not-set-up message counts as
  // not_set_up; any other failure, and an answer that does not parse or decode, counts as
  // unavailable.
  if (!answer && answer.error() == kAiNotSetUpMessage) {
    return {base, InterpretationOutcome::not_set_up};
  }
  if (!answer) return {base, InterpretationOutcome::unavailable};
  auto parsed = parse_json(*answer);
  if (!parsed) return {base, InterpretationOutcome::unavailable};
  auto interpretation = search_interpretation_from_json(*parsed);
  if (!interpretation) return {base, InterpretationOutcome::unavailable};
  return fold_interpretation(base, own, *interpretation);
}

// Goes through dispatch and back to JSON, so these commands get the same argument checks as any
// other caller. A failure keeps only its message.
Result<Json> call(Application& app, const char* command, const Json& args) {
  auto answer = dispatch(app, command, dump_json(args));
  if (!answer) return fail(answer.error());
  auto parsed = parse_json(*answer);
  if (!parsed) return fail(parsed.error());
  return std::move(*parsed);
}

}  // namespace

InterpretedRequest fold_interpretation(const SearchRequest& base, OwnChoices own,
                                       const SearchInterpretation& interpretation) {
  const std::string keywords = trim(interpretation.keywords.value_or(""));
  std::vector<std::string> extensions;
  for (const auto& extension : interpretation.extensions) {
    if (!extension.empty()) extensions.push_back(extension);
  }
  const std::string time = trim(interpretation.rough_time.value_or(""));

  // The outcome starts as unavailable and becomes interpreted only when the reading gave keywords,
  // extensions or a time. A reading with none of these is therefore reported as unavailable, even
  // though the AI answered.
  InterpretedRequest folded{base, InterpretationOutcome::unavailable};
  if (!keywords.empty()) {
    // The AI's keywords replace the user's words, and the description is emptied, so the request
    // keeps only the new keywords.
    folded.request.keywords = keywords;
    folded.request.description = std::string();
  }
  // Unless the user chose file types, the AI's list replaces them. An empty list leaves no
  // extension filter at all, even when the base request had one.
  if (!own.file_types) {
    folded.request.extensions = extensions;
    if (extensions.empty()) folded.request.extensions.reset();
  }
  // A time the user chose, or an empty AI time, leaves the base request's rough_time as it was.
  if (!own.time && !time.empty()) folded.request.rough_time = time;
  if (!keywords.empty() || !extensions.empty() || !time.empty()) {
    folded.outcome = InterpretationOutcome::interpreted;
  }
  return folded;
}

std::string interpretation_note(InterpretationOutcome outcome) {
  switch (outcome) {
    case InterpretationOutcome::interpreted: return "AI interpreted the search details.";
    case InterpretationOutcome::unavailable:
      return "AI assistance is temporarily unavailable, so Corvina used local search rules.";
    // Nothing failed: the office has not chosen an AI, and the line says how to.
    case InterpretationOutcome::not_set_up:
      return "Corvina used local search rules (AI assistance is not set up: see Settings in "
             "the app).";
    // not_needed answers an empty note.
    case InterpretationOutcome::not_needed: break;
  }
  return {};
}

std::string find_outcome_sentence(std::string_view match, std::size_t count,
                                  std::size_t inside_count) {
  // "inside" is checked before the count, so its sentence uses inside_count even when count is 0.
  // For example, inside_count 3 gives "No file name has these words. Found inside 3 documents."
  if (match == "inside") {
    return fmt::format("No file name has these words. Found inside {}.",
                       counted(inside_count, "document", "documents"));
  }
  // For any other match, zero results answer this advice. With count 2 and match "close", the
  // sentence is instead "No file has all of these words. 2 close matches."
  if (count == 0) return "No matching files found yet. Try fewer search details.";
  if (match == "all") return fmt::format("Found {}.", counted(count, "likely match", "likely matches"));
  if (match == "close") {
    return fmt::format("No file has all of these words. {}.",
                       counted(count, "close match", "close matches"));
  }
  // Any other match that has results gets the newest-files sentence.
  return "No file matches these words. These are the newest files.";
}

Result<FindJourney> run_find_journey(Application& app, const SearchRequest& base, OwnChoices own,
                                     bool use_ai) {
  FindJourney journey;
  journey.interpreted = interpret(app, base, own, use_ai);
  // The same arguments go to both commands, so the scan and the find both use the folded request.
  const Json args = Json{{"request", to_json(journey.interpreted.request)}};
  // The scan runs before the find. A failure of either fails the whole journey, and the
  // interpretation already made is dropped.
  auto summary = call(app, "scan_for_search", args);
  if (!summary) return fail(summary.error());
  journey.summary = std::move(*summary);
  auto found = call(app, "find_files", args);
  if (!found) return fail(found.error());
  journey.found = std::move(*found);
  return journey;
}

}  // namespace corvina
