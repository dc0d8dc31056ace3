/*
 * Turns indexed file records into a numbered list a language model can read, asks it for clean-up
 * actions, and turns its answer back into clean-up suggestions. ai_cleanup_suggestions drives the
 * flow. It picks the route, reads the candidate records under the state lock, and describes each
 * record with its position as index. It then either posts the list to the product service or
 * builds a prompt and strict JSON schema for the OpenAI Responses API. Both answers are read by
 * ai_suggestion_set_from_json and passed to map_ai_suggestions, which looks each index up in the
 * same described vector, so that vector's order must not change between describing and mapping.
 */
#include "ai/ai_cleanup.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <variant>

#include "ai/ai_client.h"
#include "core/text.h"
#include "store/file_rows.h"

namespace corvina {

// Sent as the system message on the OpenAI route only; the product route receives just the file
// list and the limit.
const char* const kCleanupSystemPrompt =
    "You help non-technical civil engineering users reorganize local files. Return clear "
    "user-approved suggestions with an action of move, rename, or stash. Use stash instead of "
    "delete. Suggest target folders that are practical and based on existing folder paths when "
    "possible. Use only the provided file indices.";

// Builds one entry of the product route's request: the same six members the user prompt lists,
// with modified_at passed through optional_to_json.
Json to_json(const BackendCandidateFile& file) {
  Json out = Json::object();
  out["index"] = file.index;
  out["name"] = file.name;
  out["extension"] = file.extension;
  out["size_bytes"] = file.size_bytes;
  out["modified_at"] = optional_to_json(file.modified_at);
  out["folder"] = file.folder;
  return out;
}

// `index` is the record's position in the described vector, which is the only link between the
// model's answer and the records; folder stays empty when parent_of finds no parent.
BackendCandidateFile describe_candidate(const FileRecord& record, std::int64_t index) {
  BackendCandidateFile file;
  file.index = index;
  file.name = record.name;
  file.extension = record.extension;
  file.size_bytes = record.size_bytes;
  file.modified_at = record.modified_at;
  if (auto parent = parent_of(std::filesystem::path(record.path))) file.folder = path_text(*parent);
  return file;
}

// Texts are read before file_indices, so a suggestion missing both reports the text failure first.
// An empty file_indices array is accepted here and dropped later by ai_suggestion_to_cleanup,
// because no file is left.
Result<AiSuggestion> ai_suggestion_from_json(const Json& value) {
  auto reader = RecordReader::open(value, "AiSuggestion");
  if (!reader) return fail(reader.error());
  AiSuggestion suggestion;
  auto texts = read_suggestion_texts(*reader);
  if (!texts) return fail(texts.error());
  const Json* indices = reader->member("file_indices");
  if (indices == nullptr) return fail("missing field `file_indices`");
  if (!indices->is_array()) return fail(invalid_type(*indices, "a sequence"));
  for (const auto& entry : *indices) {
    // Each entry must convert through json_to_u64; the first that does not fails the whole
    // suggestion, not just that index.
    auto index = json_to_u64(entry);
    if (!index) return fail(index.error());
    suggestion.file_indices.push_back(*index);
  }
  suggestion.texts = std::move(*texts);
  return suggestion;
}

// All or nothing: one unreadable suggestion fails the whole set, and with it the request in
// ai_cleanup_suggestions.
Result<AiSuggestionSet> ai_suggestion_set_from_json(const Json& value) {
  auto reader = RecordReader::open(value, "AiSuggestionSet");
  if (!reader) return fail(reader.error());
  const Json* suggestions = reader->member("suggestions");
  if (suggestions == nullptr) return fail("missing field `suggestions`");
  if (!suggestions->is_array()) return fail(invalid_type(*suggestions, "a sequence"));
  AiSuggestionSet set;
  for (const auto& entry : *suggestions) {
    auto suggestion = ai_suggestion_from_json(entry);
    if (!suggestion) return fail(suggestion.error());
    set.suggestions.push_back(std::move(*suggestion));
  }
  return set;
}

// Examples: none gives kDefaultAiSuggestionLimit (8), 0 or any negative value gives 1, 20 gives
// kMaxAiSuggestionLimit (12), and 5 stays 5.
std::int64_t effective_ai_suggestion_limit(std::optional<std::int64_t> limit) {
  if (!limit) return kDefaultAiSuggestionLimit;
  return std::clamp<std::int64_t>(*limit, 1, kMaxAiSuggestionLimit);
}

// Every property is listed in `required` and both objects forbid extra members, as strict
// json_schema output expects; the three optional texts stay optional in meaning by also accepting
// null. Each suggestion names 1 to kMaxFilesPerAiSuggestion non-negative indices, and the list
// holds at most `limit` suggestions.
nlohmann::json cleanup_suggestions_schema(std::int64_t limit) {
  nlohmann::json text_type;
  text_type["type"] = "string";
  nlohmann::json optional_text_type;
  optional_text_type["type"] = nlohmann::json::array({"string", "null"});

  nlohmann::json properties;
  properties["kind"] = text_type;
  properties["title"] = text_type;
  properties["reason"] = text_type;
  properties["action"]["type"] = "string";
  properties["action"]["enum"] = nlohmann::json::array({"move", "rename", "stash"});
  properties["suggested_name"] = optional_text_type;
  properties["suggested_folder"] = optional_text_type;
  properties["warning"] = optional_text_type;
  properties["file_indices"]["type"] = "array";
  properties["file_indices"]["items"]["type"] = "integer";
  properties["file_indices"]["items"]["minimum"] = 0;
  properties["file_indices"]["minItems"] = 1;
  properties["file_indices"]["maxItems"] = kMaxFilesPerAiSuggestion;

  nlohmann::json suggestion;
  suggestion["type"] = "object";
  suggestion["additionalProperties"] = false;
  suggestion["required"] =
      nlohmann::json::array({"kind", "action", "title", "reason", "suggested_name",
                             "suggested_folder", "warning", "file_indices"});
  suggestion["properties"] = std::move(properties);

  nlohmann::json schema;
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  schema["properties"]["suggestions"]["type"] = "array";
  schema["properties"]["suggestions"]["maxItems"] = limit;
  schema["properties"]["suggestions"]["items"] = std::move(suggestion);
  schema["required"] = nlohmann::json::array({"suggestions"});
  return schema;
}

// Members are set in alphabetical order and nlohmann::json keeps object keys sorted, so each file
// prints the same way every time; a missing modified_at prints as null.
std::string cleanup_user_prompt(std::int64_t limit,
                                const std::vector<BackendCandidateFile>& files) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& file : files) {
    nlohmann::json entry;
    entry["extension"] = file.extension;
    entry["folder"] = file.folder;
    entry["index"] = file.index;
    entry["modified_at"] = file.modified_at ? nlohmann::json(*file.modified_at) : nlohmann::json();
    entry["name"] = file.name;
    entry["size_bytes"] = file.size_bytes;
    list.push_back(std::move(entry));
  }
  return "Review these indexed local files and suggest at most " + std::to_string(limit) +
         " organization actions. Prefer suggestions like move related files into an existing "
         "project folder, rename unclear single files, or stash probable temporary/old "
         "duplicates. For stash actions, explain that Corvina will move files to a recoverable "
         "Corvina stash folder, not permanently delete them. Return only JSON matching the "
         "schema.\n\nFiles:\n" +
         dump_sorted_json(list, 2);
}

// Indices at or past described.size() are dropped silently, and repeated indices copy the same
// record again. Example: indices [0, 5, 0] with three described files give files [0, 0]; indices
// [7] give no suggestion at all.
std::optional<CleanupSuggestion> ai_suggestion_to_cleanup(
    std::size_t number, const AiSuggestion& suggestion,
    const std::vector<FileRecord>& described) {
  std::vector<FileRecord> files;
  for (std::uint64_t index : suggestion.file_indices) {
    if (index < described.size()) files.push_back(described[index]);
  }
  if (files.empty()) return std::nullopt;
  CleanupSuggestion cleanup;
  // `number` is the position in the model's answer, not in the result, so ids skip values wherever
  // a suggestion was dropped.
  cleanup.id = "ai-" + std::to_string(number);
  const SuggestionTexts& texts = suggestion.texts;
  cleanup.kind = "AI: " + texts.kind;
  cleanup.action = normalize_action(texts.action);
  cleanup.title = texts.title;
  cleanup.reason = texts.reason;
  cleanup.suggested_name = texts.suggested_name;
  cleanup.suggested_folder = texts.suggested_folder;
  cleanup.warning = texts.warning;
  cleanup.files = std::move(files);
  return cleanup;
}

// The limit is enforced here whatever the answer held, which matters on the product route, where
// no schema bounds the list. Example: with limit 2 and answers A, B (all indices out of range), C,
// D, the result holds ids ai-0 and ai-2, and D is never looked at.
std::vector<CleanupSuggestion> map_ai_suggestions(const AiSuggestionSet& answer,
                                                  const std::vector<FileRecord>& described,
                                                  std::int64_t limit) {
  std::vector<CleanupSuggestion> made;
  for (std::size_t number = 0; number < answer.suggestions.size(); ++number) {
    if (static_cast<std::int64_t>(made.size()) >= limit) break;
    if (auto cleanup = ai_suggestion_to_cleanup(number, answer.suggestions[number], described)) {
      made.push_back(std::move(*cleanup));
    }
  }
  return made;
}

Coded<std::vector<CleanupSuggestion>> ai_cleanup_suggestions(
    AppState& state, std::optional<std::int64_t> limit,
    const std::optional<std::vector<std::string>>& paths, const SavedAiRouteLoader& saved) {
  // Computed once and used for the prompt, the schema, the product request and the final cap, so
  // all four agree.
  const std::int64_t effective_limit = effective_ai_suggestion_limit(limit);
  // The route is settled first: "not set up" is not a failure of this index. Any other
  // failure of the route waits until the index is known to hold files.
  auto route = choose_ai_route(saved);
  if (!route && route.error() == kAiNotSetUpMessage) return fail(route.error());

  // The lock covers only the reading of the index: it is released before any request so
  // other commands can use the database while the model thinks.
  std::vector<FileRecord> described;
  {
    auto guard = state.lock();
    if (!guard) return fail(guard.error());
    Result<std::vector<FileRecord>> candidates;
    // Requested paths are deduplicated, keeping first occurrences, and cut to kMaxDescribedFiles
    // distinct paths before the query. Example: [a, b, a, c] becomes [a, b, c].
    if (paths) {
      std::vector<std::string> wanted;
      std::unordered_set<std::string> seen;
      for (const std::string& path : *paths) {
        if (wanted.size() == kMaxDescribedFiles) break;
        if (seen.insert(path).second) wanted.push_back(path);
      }
      candidates = load_files_by_path(guard->db(), wanted);
    } else {
      candidates = load_candidate_files(guard->db());
    }
    if (!candidates) return fail(candidates.error());
    // Caps whatever the loader returned at kMaxDescribedFiles, keeping the records in the loader's
    // order, which becomes the index order.
    if (candidates->size() > kMaxDescribedFiles) candidates->resize(kMaxDescribedFiles);
    described = std::move(*candidates);
  }
  // Returning here, before the deferred route check below, means a misconfigured route is not
  // reported when there is nothing to ask about.
  if (described.empty()) return std::vector<CleanupSuggestion>{};

  std::vector<BackendCandidateFile> files;
  files.reserve(described.size());
  for (std::size_t index = 0; index < described.size(); ++index) {
    files.push_back(describe_candidate(described[index], static_cast<std::int64_t>(index)));
  }

  if (!route) return fail(route.error());

  Coded<AiSuggestionSet> answer;
  // Product route: the service gets the file list and the limit and answers the suggestion record
  // directly, decoded by ai_suggestion_set_from_json.
  if (const auto* product = std::get_if<CorvinaApiConfig>(&*route)) {
    Json file_list = Json::array();
    for (const auto& file : files) file_list.push_back(to_json(file));
    Json request = Json::object();
    request["files"] = std::move(file_list);
    request["limit"] = effective_limit;
    answer = call_product_ai<AiSuggestionSet>(*product, kCleanupSuggestionsPath, request,
                                              ai_suggestion_set_from_json);
    if (!answer) return fail(answer.error());
  } else {
    // OpenAI route: the model's text is parsed and read here, and both parse failures carry the
    // same prefix, so the user sees one kind of message.
    auto text = call_openai_responses(std::get<OpenAiConfig>(*route), kCleanupSystemPrompt,
                                      cleanup_user_prompt(effective_limit, files),
                                      kCleanupSuggestionsSchemaName,
                                      cleanup_suggestions_schema(effective_limit));
    if (!text) return fail(text.error());
    auto parsed = parse_json(*text);
    if (!parsed) return fail("Could not parse AI suggestions: " + parsed.error());
    auto read = ai_suggestion_set_from_json(*parsed);
    if (!read) return fail("Could not parse AI suggestions: " + read.error());
    answer = std::move(*read);
  }
  // `described` is the same vector the indices were assigned from, so index i names described[i].
  return map_ai_suggestions(*answer, described, effective_limit);
}

}  // namespace corvina
