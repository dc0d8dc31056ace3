#include <algorithm>

#include <fcntl.h>

#include "app/commands.h"
#include "app/file_previews.h"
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

// A glance at a document's text for the preview: its first lines of words on its first page.
constexpr std::size_t kPreviewLines = 8;
constexpr std::size_t kPreviewCharacters = 600;

std::string first_lines(std::string_view text) {
  const auto page_end = text.find('\f');
  if (page_end != std::string_view::npos) text = text.substr(0, page_end);
  std::string out;
  std::size_t lines = 0;
  while (!text.empty() && lines < kPreviewLines) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    if (!out.empty()) out += '\n';
    out += line;
    ++lines;
  }
  return out;
}

// What the preview calls a file: "pdf", "image", "document" (another type whose text is read)
// or "file".
std::string preview_kind(std::string_view extension) {
  if (extension == "pdf") return "pdf";
  if (is_pictured_extension(extension)) return "image";
  if (find_document_type(extension) != nullptr) return "document";
  return "file";
}

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
Json optional_json(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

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

  // The preview beside the results: {status, reason (of the text, as get_file_text), thumbnail
  // (a PNG data URL, or null), thumbnail_reason, title, author, pages, first_lines, path, name,
  // extension, kind, size_bytes, modified_at, created_at}. The path must be indexed and there.
  table.push_back({"get_file_preview", [](CommandContext& context, const ArgReader& args) -> Result<Json> {
    auto path = args.text("path");
    if (!path) return fail(path.error());
    std::optional<FileRecord> record;
    std::optional<StoredDocumentText> stored;
    const std::string extension = ascii_lower(extension_of_name(file_name_bytes(*path)).value_or(""));
    const bool document = find_document_type(extension) != nullptr;
    {
      auto guard = context.state().lock();
      if (!guard) return fail(guard.error());
      Database& db = guard->db();
      auto found = load_file_record(db, *path);
      if (!found) return fail("Could not look up " + shown_value(*path) + ": " + found.error());
      if (!*found) return fail("This file is not in the index: " + shown_value(*path));
      record = std::move(*found);
      if (document) {
        auto text = load_document_text(db, record->id, kPreviewCharacters * 4);
        if (!text) return fail("Could not read the text of " + shown_value(*path) + ": " + text.error());
        stored = std::move(*text);
      }
    }
    // The file as it is now: the picture and its memory follow its present size and time.
    auto meta = read_file_metadata(AT_FDCWD, path->c_str());
    if (!meta) return fail("This file is no longer there: " + shown_value(*path));
    const std::int64_t size_bytes = static_cast<std::int64_t>(meta->stx_size);
    const auto modified_at = statx_modified_at(*meta);
    const auto created_at = statx_created_at(*meta).has_value() ? statx_created_at(*meta) : record->created_at;
    std::shared_ptr<FilePreviews> previews = context.app.previews;
    if (!previews) previews = std::make_shared<FilePreviews>(default_file_preview_options());
    const FilePicture picture = previews->picture(*path, size_bytes, modified_at.value_or(0));

    Json out = Json::object();
    const bool current = stored && stored->current;
    if (!document) {
      out["status"] = "not a document";
      out["reason"] = nullptr;
    } else if (current) {
      out["status"] = stored->status;
      out["reason"] = stored->status == kDocumentRead ? Json(nullptr) : Json(stored->reason);
    } else {
      out["status"] = "waiting";
      out["reason"] = nullptr;
    }
    out["thumbnail"] = optional_json(picture.data_url);
    out["thumbnail_reason"] = picture.data_url ? Json(nullptr) : Json(picture.reason);
    // What the stored text says first; what the reader just saw in a PDF when it was not read.
    const bool read = current && stored->status == kDocumentRead;
    out["title"] = optional_json(read && stored->title ? stored->title : picture.title);
    out["author"] = optional_json(read && stored->author ? stored->author : picture.author);
    out["pages"] = optional_json(read && stored->pages ? stored->pages : picture.pages);
    out["first_lines"] = read ? Json(first_lines(stored->text)) : Json(nullptr);
    out["path"] = record->path;
    out["name"] = record->name;
    out["extension"] = record->extension;
    out["kind"] = preview_kind(extension);
    out["size_bytes"] = size_bytes;
    out["modified_at"] = optional_json(modified_at);
    out["created_at"] = optional_json(created_at);
    return out;
  }});
}

}  // namespace corvina
