#include "store/document_texts.h"

#include <cctype>
#include <set>

#include <nlohmann/json.hpp>

#include "core/document_types.h"
#include "store/text_compression.h"

namespace corvina {
namespace {

// The document's recorded size and time are the file row's: its text is current.
constexpr const char* kCurrentSql =
    "(d.size_bytes = f.size_bytes AND d.modified_at IS f.modified_at)";

std::string roots_json(const std::vector<std::string>& roots) {
  return nlohmann::json(roots).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Slashes are left out: joined, paths and addresses would make codes nobody types.
bool is_code_separator(char c) { return c == '-' || c == '.' || c == '_'; }
bool is_ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string document_extension_list_sql() {
  std::string sql = "(";
  for (const DocumentType& type : kDocumentTypes) {
    if (sql.size() > 1) sql += ", ";
    sql += "'" + std::string(type.extension) + "'";  // our own constants: no quotes inside
  }
  return sql + ")";
}

namespace {

// At most this many distinct codes a document: a table of part numbers stays bounded.
constexpr std::size_t kMaxCodes = 20000;

void collect_codes(std::string_view text, std::set<std::string>& codes) {
  std::size_t i = 0;
  while (i < text.size() && codes.size() < kMaxCodes) {
    if (!is_ascii_alnum(text[i])) {
      ++i;
      continue;
    }
    std::string joined;
    int parts = 0;
    bool digit = false;
    bool letter = false;
    std::size_t end = i;
    while (true) {
      const std::size_t start = end;
      while (end < text.size() && is_ascii_alnum(text[end])) {
        const bool is_digit = std::isdigit(static_cast<unsigned char>(text[end])) != 0;
        digit = digit || is_digit;
        letter = letter || !is_digit;
        joined += static_cast<char>(std::tolower(static_cast<unsigned char>(text[end])));
        ++end;
      }
      if (end == start) break;
      ++parts;
      if (end + 1 < text.size() && is_code_separator(text[end]) && is_ascii_alnum(text[end + 1])) {
        ++end;
        continue;
      }
      break;
    }
    // A code mixes letters and digits ("C-101", "21045-S-200"); dates, version numbers and
    // hyphenated words stay phrases of their parts only.
    if (parts >= 2 && digit && letter && joined.size() <= 32) codes.insert(std::move(joined));
    i = std::max(end, i + 1);
  }
}

std::string codes_text(const std::set<std::string>& codes) {
  std::string out;
  for (const std::string& code : codes) {
    if (!out.empty()) out += ' ';
    out += code;
  }
  return out;
}

}  // namespace

Result<std::vector<PendingDocument>> load_pending_documents(
    Database& db, std::int64_t limit, const std::vector<std::string>& excluded_roots) {
  auto statement = db.prepare(
      std::string("SELECT f.id, f.path, f.size_bytes, f.modified_at FROM files f LEFT JOIN "
                  "document_texts d ON d.file_id = f.id WHERE f.extension IN ") +
      document_extension_list_sql() + " AND (d.file_id IS NULL OR NOT " + kCurrentSql +
      ") AND f.source_root NOT IN (SELECT value FROM json_each(?1)) ORDER BY f.modified_at DESC, "
      "f.id LIMIT ?2");
  if (!statement) return fail(statement.error());
  statement->bind(1, std::string_view(roots_json(excluded_roots))).bind(2, limit);
  std::vector<PendingDocument> pending;
  Status read = for_each_row(*statement, [&](const Statement& row) {
    pending.push_back({row.column_int(0), row.column_text(1), row.column_int(2),
                       row.column_optional_int(3)});
  });
  if (!read) return fail(read.error());
  return pending;
}

Result<DocumentTextCounts> count_document_texts(Database& db,
                                                const std::vector<std::string>& excluded_roots) {
  auto statement = db.prepare(
      std::string("SELECT COALESCE(SUM(d.status = 'read' AND ") + kCurrentSql +
      "), 0), COALESCE(SUM(d.file_id IS NULL OR NOT " + kCurrentSql +
      "), 0), COALESCE(SUM(d.status <> 'read' AND " + kCurrentSql +
      "), 0) FROM files f LEFT JOIN document_texts d ON d.file_id = f.id WHERE f.extension IN " +
      document_extension_list_sql() +
      " AND f.source_root NOT IN (SELECT value FROM json_each(?1))");
  if (!statement) return fail(statement.error());
  statement->bind(1, std::string_view(roots_json(excluded_roots)));
  auto row = statement->step();
  if (!row) return fail(row.error());
  DocumentTextCounts counts;
  if (*row) {
    counts.read = statement->column_int(0);
    counts.waiting = statement->column_int(1);
    counts.unreadable = statement->column_int(2);
  }
  return counts;
}

Result<PreparedDocumentText> prepare_document_text(const DocumentReadOutcome& outcome) {
  PreparedDocumentText prepared;
  if (!outcome.read) return prepared;
  auto body = compress_text(outcome.text);
  if (!body) return fail(body.error());
  prepared.body = std::move(*body);
  // The text's codes and the title's, each read where it is: the two are never joined into
  // one more copy of a text of megabytes.
  std::set<std::string> codes;
  collect_codes(outcome.text, codes);
  if (outcome.title) collect_codes(*outcome.title, codes);
  prepared.codes = codes_text(codes);
  return prepared;
}

Result<bool> save_document_text(Database& db, const PendingDocument& document,
                                const DocumentReadOutcome& outcome) {
  auto prepared = prepare_document_text(outcome);
  if (!prepared) return fail(prepared.error());
  return save_document_text(db, document, outcome, *prepared);
}

Result<bool> save_document_text(Database& db, const PendingDocument& document,
                                const DocumentReadOutcome& outcome,
                                const PreparedDocumentText& prepared) {
  auto check = db.prepare("SELECT 1 FROM files WHERE id = ?1 AND size_bytes = ?2 AND "
                          "modified_at IS ?3");
  if (!check) return fail(check.error());
  check->bind(1, document.file_id).bind(2, document.size_bytes).bind(3, document.modified_at);
  auto same = check->step();
  if (!same) return fail(same.error());
  if (!*same) return false;
  // An earlier outcome goes first: its trigger hands the full-text index the words it drops.
  auto drop = db.prepare("DELETE FROM document_texts WHERE file_id = ?1");
  if (!drop) return fail(drop.error());
  drop->bind(1, document.file_id);
  if (Status done = drop->run(); !done) return fail(done.error());
  auto insert = db.prepare(
      "INSERT INTO document_texts (file_id, size_bytes, modified_at, status, reason, title, "
      "author, subject, created, modified, pages, text_bytes, truncated, read_at, body, codes) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, unixepoch(), ?14, ?15)");
  if (!insert) return fail(insert.error());
  insert->bind(1, document.file_id)
      .bind(2, document.size_bytes)
      .bind(3, document.modified_at)
      .bind(4, std::string_view(outcome.read ? kDocumentRead : kDocumentUnreadable))
      .bind(5, outcome.read ? std::optional<std::string>() : std::optional<std::string>(outcome.reason))
      .bind(6, outcome.title)
      .bind(7, outcome.author)
      .bind(8, outcome.subject)
      .bind(9, outcome.created)
      .bind(10, outcome.modified)
      .bind(11, outcome.pages)
      .bind(12, static_cast<std::int64_t>(outcome.text.size()))
      .bind(13, static_cast<std::int64_t>(outcome.truncated ? 1 : 0));
  if (outcome.read) {
    insert->bind_static_blob(14, prepared.body).bind_static(15, prepared.codes);
  } else {
    insert->bind_null(14).bind_null(15);
  }
  if (Status done = insert->run(); !done) return fail(done.error());
  if (!outcome.read) return true;
  // The words go to the index from the text in hand, bound where it lies: the stored body is
  // not decompressed for it, and SQLite takes no copy of it.
  auto index = db.prepare(
      "INSERT INTO document_text_index (rowid, title, body, codes) VALUES (?1, ?2, ?3, ?4)");
  if (!index) return fail(index.error());
  index->bind(1, document.file_id)
      .bind(2, outcome.title)
      .bind_static(3, outcome.text)
      .bind_static(4, prepared.codes);
  if (Status done = index->run(); !done) return fail(done.error());
  return true;
}

Result<std::optional<StoredDocumentText>> load_document_text(Database& db, std::int64_t file_id,
                                                             std::size_t max_characters) {
  auto statement = db.prepare(
      std::string("SELECT d.status, COALESCE(d.reason, ''), d.title, d.author, d.subject, "
                  "d.pages, d.body, ") +
      kCurrentSql + " FROM document_texts d JOIN files f ON f.id = d.file_id WHERE d.file_id = ?1");
  if (!statement) return fail(statement.error());
  statement->bind(1, file_id);
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<StoredDocumentText>();
  StoredDocumentText stored;
  stored.status = statement->column_text(0);
  stored.reason = statement->column_text(1);
  stored.title = statement->column_optional_text(2);
  stored.author = statement->column_optional_text(3);
  stored.subject = statement->column_optional_text(4);
  stored.pages = statement->column_optional_int(5);
  if (!statement->column_is_null(6)) {
    // Only the characters asked for are decompressed: a preview of a long report reads its
    // first pages, not all of it.
    auto text = decompress_text_prefix(statement->column_view(6), max_characters);
    if (!text) return fail(text.error());
    stored.text = std::move(*text);
  }
  stored.current = statement->column_int(7) != 0;
  return std::optional<StoredDocumentText>(std::move(stored));
}

Status carry_document_text(Database& db, std::int64_t from, std::int64_t to) {
  if (from == to) return {};
  auto texts = db.prepare(
      "UPDATE document_texts SET file_id = ?2 WHERE file_id = ?1 AND NOT EXISTS (SELECT 1 FROM "
      "document_texts WHERE file_id = ?2)");
  if (!texts) return fail(texts.error());
  texts->bind(1, from).bind(2, to);
  // The full-text row follows by the schema's trigger (its words dropped under the old id and
  // indexed under the new, from the stored text: the file is not read again).
  return texts->run();
}

}  // namespace corvina
