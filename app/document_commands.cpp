#include <algorithm>

#include "app/commands.h"
#include "app/long_lived.h"
#include "core/document_types.h"
#include "core/text.h"
#include "store/document_texts.h"
#include "store/file_records.h"

namespace corvina {
namespace {

// How much of a document's text get_file_text answers unless asked for another amount.
constexpr std::int64_t kDefaultTextCharacters = 4000;
constexpr std::int64_t kMostTextCharacters = 1000000;

Json file_text_answer(std::string_view status, std::optional<std::string> reason) {
  Json out = Json::object();
  out["status"] = status;
  out["reason"] = reason ? Json(*reason) : Json(nullptr);
  out["title"] = nullptr;
  out["pages"] = nullptr;
  out["text"] = "";
  return out;
}

}  // namespace

void add_document_commands(std::vector<Command>& table) {
  // What was read inside one file: {status: "read" | "waiting" | "could not be read" | "not a
  // document", reason, title, pages, text (its first `maxCharacters` characters)}.
  table.push_back({"get_file_text", [](CommandContext& context, const ArgReader& args) -> Result<Json> {
    auto path = args.text("path");
    if (!path) return fail(path.error());
    auto wanted = args.optional_integer("maxCharacters");
    if (!wanted) return fail(wanted.error());
    const std::int64_t characters =
        std::clamp<std::int64_t>(wanted->value_or(kDefaultTextCharacters), 0, kMostTextCharacters);
    const auto extension = extension_of_name(file_name_bytes(*path));
    if (!extension || find_document_type(ascii_lower(*extension)) == nullptr) {
      return file_text_answer("not a document", "files of this type are not read inside");
    }
    const auto choice = document_reading_choice(context.app.data_dir);
    auto guard = context.state().lock();
    if (!guard) return fail(guard.error());
    Database& db = guard->db();
    std::optional<Statement> lookup;
    auto id = find_file_id(db, *path, lookup);
    if (!id) return fail("Could not look up " + *path + ": " + id.error());
    if (!*id) return file_text_answer("waiting", "the file is not in the index yet");
    auto stored = load_document_text(db, **id, static_cast<std::size_t>(characters));
    if (!stored) return fail("Could not read the text of " + *path + ": " + stored.error());
    if (*stored && (*stored)->current) {
      const StoredDocumentText& found = **stored;
      const bool read = found.status == kDocumentRead;
      Json out = file_text_answer(found.status, read ? std::nullopt : std::optional(found.reason));
      out["title"] = found.title ? Json(*found.title) : Json(nullptr);
      out["pages"] = found.pages ? Json(*found.pages) : Json(nullptr);
      out["text"] = found.text;
      return out;
    }
    if (!choice) return file_text_answer("waiting", "reading inside documents is turned off");
    auto root = load_source_root(db, *path);
    if (root && *root && std::find(choice->begin(), choice->end(), **root) != choice->end()) {
      return file_text_answer("waiting", "documents in this folder are not read");
    }
    return file_text_answer("waiting", *stored ? std::optional<std::string>("the file changed since it was read")
                                               : std::nullopt);
  }});
}

}  // namespace corvina
