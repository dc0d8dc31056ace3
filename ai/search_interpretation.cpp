/*
 * Turns a user's description of a wanted file into search filters by whichever AI route
 * choose_ai_route picks. The product route posts the trimmed description to kSearchInterpretPath
 * and reads the answer with search_interpretation_from_json. The OpenAI route sends the system
 * prompt, a labelled user prompt and the strict schema, then parses the returned text with the
 * same reader. Both routes finish in clean_interpreted_extensions. compose_search_description
 * builds the labelled text a form passes in, and search_interpretation_user_prompt recognises that
 * label so it is not added twice.
 */
#include "ai/search_interpretation.h"

#include <utility>
#include <variant>

#include "ai/ai_client.h"
#include "core/text.h"

namespace corvina {

const char* const kSearchInterpretationSystemPrompt =
    "Interpret a non-technical user's local file search description. Return only search "
    "filters. Do not invent exact filenames.";

Json to_json(const SearchInterpretation& interpretation) {
  Json out = Json::object();
  out["keywords"] = optional_to_json(interpretation.keywords);
  out["extensions"] = interpretation.extensions;
  out["rough_time"] = optional_to_json(interpretation.rough_time);
  return out;
}

// Members are read in field order, and each read returns at its first failure, so an error in
// keywords hides any later one.
Result<SearchInterpretation> search_interpretation_from_json(const Json& value) {
  auto reader = RecordReader::open(value, "SearchInterpretation");
  if (!reader) return fail(reader.error());
  auto keywords = reader->optional_text("keywords");
  if (!keywords) return fail(keywords.error());
  auto extensions = reader->text_list("extensions");
  if (!extensions) return fail(extensions.error());
  auto rough_time = reader->optional_text("rough_time");
  if (!rough_time) return fail(rough_time.error());
  return SearchInterpretation{std::move(*keywords), std::move(*extensions),
                              std::move(*rough_time)};
}

std::string search_interpretation_user_prompt(std::string_view trimmed_description) {
  // The search form already sends labelled lines (compose_search_description); labelling them
  // again would have the model read "Description: Description: …".
  const bool labelled = trimmed_description.starts_with("Description:") ||
                        trimmed_description.starts_with("Keywords:");
  // For example, "lease drawings" becomes "Description: lease drawings", then a blank line and the
  // hints; "Keywords: acme" is kept as it stands.
  return (labelled ? std::string() : std::string("Description: ")) +
         std::string(trimmed_description) +
         "\n\nMap domain words to likely file types. Examples: spreadsheet/excel -> "
         "xlsx,xls,csv; CAD/drawing -> dwg,dxf; PDF -> pdf; Word/report/document -> "
         "docx,doc,pdf; photo/image -> jpg,jpeg,png. Extract useful project/filename keywords "
         "and rough date if mentioned.";
}

// Every property is listed as required and no others are allowed, so a missing keywords or
// rough_time is written as null through the ["string","null"] type; that is also why the
// rough_time enum includes null.
nlohmann::json search_interpretation_schema() {
  nlohmann::json keywords;
  keywords["type"] = nlohmann::json::array({"string", "null"});
  keywords["description"] =
      "Short comma-separated practical filename/project terms. Exclude date words and generic "
      "words.";
  nlohmann::json extensions;
  extensions["type"] = "array";
  extensions["items"]["type"] = "string";
  extensions["description"] = "Likely file extensions without dots, lowercase.";
  nlohmann::json rough_time;
  rough_time["type"] = nlohmann::json::array({"string", "null"});
  rough_time["enum"] =
      nlohmann::json::array({"today", "yesterday", "last week", "last month", nullptr});

  nlohmann::json schema;
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  schema["properties"]["keywords"] = std::move(keywords);
  schema["properties"]["extensions"] = std::move(extensions);
  schema["properties"]["rough_time"] = std::move(rough_time);
  schema["required"] = nlohmann::json::array({"keywords", "extensions", "rough_time"});
  return schema;
}

std::vector<std::string> clean_interpreted_extensions(const std::vector<std::string>& extensions) {
  std::vector<std::string> cleaned;
  for (const auto& entry : extensions) {
    const std::string trimmed = trim(entry);
    std::string_view rest = trimmed;
    while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    // " .. " trims to "..", loses both dots and is dropped, while ".XLSX" becomes "xlsx".
    if (rest.empty()) continue;
    cleaned.push_back(to_lower(rest));
  }
  return cleaned;
}

Coded<SearchInterpretation> ai_interpret_search(std::string_view description,
                                                const SavedAiRouteLoader& saved) {
  const std::string trimmed = trim(description);
  if (trimmed.empty()) return SearchInterpretation{};

  auto route = choose_ai_route(saved);
  if (!route) return fail(route.error());

  Coded<SearchInterpretation> interpretation;
  // The product route sends only the trimmed description in a JSON object; the prompt and schema
  // are built only for the OpenAI route.
  if (const auto* product = std::get_if<CorvinaApiConfig>(&*route)) {
    Json request = Json::object();
    request["description"] = trimmed;
    interpretation = call_product_ai<SearchInterpretation>(*product, kSearchInterpretPath, request,
                                                           search_interpretation_from_json);
  } else {
    auto text = call_openai_responses(std::get<OpenAiConfig>(*route),
                                      kSearchInterpretationSystemPrompt,
                                      search_interpretation_user_prompt(trimmed),
                                      kSearchInterpretationSchemaName,
                                      search_interpretation_schema());
    // A failed call is passed on with its own text; parse and read failures share one prefix so
    // the user sees that the answer, not the connection, was at fault.
    if (!text) return fail(text.error());
    auto parsed = parse_json(*text);
    if (!parsed) return fail("Could not parse AI search interpretation: " + parsed.error());
    auto read = search_interpretation_from_json(*parsed);
    if (!read) return fail("Could not parse AI search interpretation: " + read.error());
    interpretation = std::move(*read);
  }
  // A failed product answer is returned unchanged; cleaning runs only on a successful answer from
  // either route.
  if (!interpretation) return interpretation;
  interpretation->extensions = clean_interpreted_extensions(interpretation->extensions);
  return interpretation;
}

// Keywords " acme " with description "old plans" give "Keywords: acme\nDescription: old plans";
// with blank keywords only the Description line is left.
std::string compose_search_description(std::string_view keywords, std::string_view description) {
  std::string text;
  const std::string typed_keywords = trim(keywords);
  const std::string typed_description = trim(description);
  if (!typed_keywords.empty()) text = "Keywords: " + typed_keywords;
  if (!typed_description.empty()) {
    if (!text.empty()) text += "\n";
    text += "Description: " + typed_description;
  }
  return text;
}

}  // namespace corvina
