/*
 * Converts CleanupSuggestion records to and from Json and maps a free-form action word to one of
 * three actions. Reading goes through RecordReader: read_suggestion_texts pulls the seven shared
 * texts, and cleanup_suggestion_from_json adds the id and the file list. Both stop at the first
 * field that fails and return that field's error. Writing emits every text field, the optional
 * ones through optional_to_json, and adds kept_file only when it is set; reading never restores
 * kept_file.
 */
#include "organize/cleanup_suggestion.h"

#include "core/text.h"

namespace corvina {

Json to_json(const CleanupSuggestion& suggestion) {
  Json files = Json::array();
  for (const auto& file : suggestion.files) files.push_back(to_json(file));
  Json out = Json::object();
  out["id"] = suggestion.id;
  out["kind"] = suggestion.kind;
  out["action"] = suggestion.action;
  out["title"] = suggestion.title;
  out["reason"] = suggestion.reason;
  out["suggested_name"] = optional_to_json(suggestion.suggested_name);
  out["suggested_folder"] = optional_to_json(suggestion.suggested_folder);
  out["warning"] = optional_to_json(suggestion.warning);
  out["files"] = std::move(files);
  if (suggestion.kept_file) out["kept_file"] = to_json(*suggestion.kept_file);
  return out;
}

// All seven fields are read before any is moved into `texts`, so a failure returns early and never
// hands back a half-filled result.
Result<SuggestionTexts> read_suggestion_texts(const RecordReader& reader) {
  SuggestionTexts texts;
  auto kind = reader.text("kind");
  if (!kind) return fail(kind.error());
  auto action = reader.text("action");
  if (!action) return fail(action.error());
  auto title = reader.text("title");
  if (!title) return fail(title.error());
  auto reason = reader.text("reason");
  if (!reason) return fail(reason.error());
  auto name = reader.optional_text("suggested_name");
  if (!name) return fail(name.error());
  auto folder = reader.optional_text("suggested_folder");
  if (!folder) return fail(folder.error());
  auto warning = reader.optional_text("warning");
  if (!warning) return fail(warning.error());
  texts.kind = std::move(*kind);
  texts.action = std::move(*action);
  texts.title = std::move(*title);
  texts.reason = std::move(*reason);
  texts.suggested_name = std::move(*name);
  texts.suggested_folder = std::move(*folder);
  texts.warning = std::move(*warning);
  return texts;
}

Result<CleanupSuggestion> cleanup_suggestion_from_json(const Json& value) {
  auto reader = RecordReader::open(value, "CleanupSuggestion");
  if (!reader) return fail(reader.error());
  CleanupSuggestion suggestion;
  auto id = reader->text("id");
  if (!id) return fail(id.error());
  auto texts = read_suggestion_texts(*reader);
  if (!texts) return fail(texts.error());
  // `files` is required and must be an array. An empty array still passes here and gives a
  // suggestion with no files, which execute_cleanup_suggestion then refuses.
  const Json* files = reader->member("files");
  if (files == nullptr) return fail("missing field `files`");
  if (!files->is_array()) return fail(invalid_type(*files, "a sequence"));
  // Each element goes through file_record_from_json, and one bad element fails the whole
  // suggestion, so a partial file list is never returned.
  for (const auto& file : *files) {
    auto record = file_record_from_json(file);
    if (!record) return fail(record.error());
    suggestion.files.push_back(std::move(*record));
  }
  suggestion.id = std::move(*id);
  suggestion.kind = std::move(texts->kind);
  suggestion.action = std::move(texts->action);
  suggestion.title = std::move(texts->title);
  suggestion.reason = std::move(texts->reason);
  suggestion.suggested_name = std::move(texts->suggested_name);
  suggestion.suggested_folder = std::move(texts->suggested_folder);
  suggestion.warning = std::move(texts->warning);
  return suggestion;
}

// For example, "  Archive " is trimmed and lower-cased to "archive" and becomes "stash", while
// "Copy" matches nothing and falls through to "move".
std::string normalize_action(std::string_view action) {
  const std::string word = to_lower(trim(action));
  if (word == "stash" || word == "archive" || word == "delete") return "stash";
  if (word == "rename") return "rename";
  return "move";
}

}  // namespace corvina
