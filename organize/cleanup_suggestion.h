#pragma once
// The record that carries every proposed tidy-up, heuristic or AI-made, from the proposal to
// the page and back to execution.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "store/file_records.h"

namespace corvina {

struct CleanupSuggestion {
  std::string id;
  std::string kind;
  std::string action;
  std::string title;
  std::string reason;
  std::optional<std::string> suggested_name;
  std::optional<std::string> suggested_folder;
  std::optional<std::string> warning;
  std::vector<FileRecord> files;
  // The file a card leaves where it is while it moves the others (the newest of a family of
  // versions), so the person accepting it sees what stays. Carried to the page only; execution
  // never reads it.
  std::optional<FileRecord> kept_file;
};

// The texts every suggestion carries, read alike from the page and from a model's answer:
// kind, action, title and reason are required; the three optional texts may be missing or null.
struct SuggestionTexts {
  std::string kind;
  std::string action;
  std::string title;
  std::string reason;
  std::optional<std::string> suggested_name;
  std::optional<std::string> suggested_folder;
  std::optional<std::string> warning;
};
Result<SuggestionTexts> read_suggestion_texts(const RecordReader& reader);

// All nine keys, in declaration order; absent values as null. `kept_file` follows only when
// the card has one, so a card without it reads exactly as before.
Json to_json(const CleanupSuggestion& suggestion);
// id, kind, action, title, reason and files are required; the three optional texts may be
// missing or null; other keys are ignored.
Result<CleanupSuggestion> cleanup_suggestion_from_json(const Json& value);

// "stash", "archive", "delete" -> "stash"; "rename" -> "rename"; anything else -> "move"
// (after trimming and lower-casing).
std::string normalize_action(std::string_view action);

}  // namespace corvina
