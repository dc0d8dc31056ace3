#pragma once
// The text read inside documents, in the full-text index beside the names.
//
// Storage: two tables of the index database itself (corvina.sqlite), not a database file of
// their own. `document_texts` holds one row per document that has been read or failed (its
// outcome, metadata and the size and time of the file it was read from), keyed by the file's
// row id, and with it the whole text (up to the reader's cap) Brotli-compressed, so a snippet
// can be cut around a hit anywhere; `document_text_index` is an FTS5 index whose rowid is that
// same id and whose content is the decompressed text (store/text_compression.h). Being in
// the same file lets a trigger drop a document's text in the very transaction that drops its
// file's row (whichever writer does it: a removed folder, a deleted file, the complete index),
// and a move of Corvina's own carry the text to the new row in the transaction of the move; a
// second file could only be kept in step by hand, with a window in which both disagree. The
// cost, one write lock for names and texts, is kept small by writing texts in short batches.
//
// Tokens: FTS5's unicode61 (letters and digits are word characters, so "P03" and "21045" are
// words of their own; accents folded). A code of letters and digits joined by hyphens, dots or
// underscores ("C-101", "21045-S-200") is a phrase of its parts, and its joined form ("c101") is
// kept too in the `codes` column, so both "C-101" and "C101" find it.
//
// Size: the text is kept once, compressed (about a quarter of it), beside its index; FTS5
// keeps no copy of its own. Snippets decompress the texts of the documents shown, and only
// those: matching and ranking read the index alone.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "store/database.h"

namespace corvina {

// What `document_texts.status` holds.
inline constexpr const char* kDocumentRead = "read";
inline constexpr const char* kDocumentUnreadable = "could not be read";

// A document whose text is missing or older than the file (its size or time differ).
struct PendingDocument {
  std::int64_t file_id = 0;
  std::string path;
  std::int64_t size_bytes = 0;
  std::optional<std::int64_t> modified_at;
};

// What the reader found in one file, or why it could not.
struct DocumentReadOutcome {
  bool read = false;
  std::string reason;  // when not read
  std::string text;
  bool truncated = false;
  std::optional<std::string> title, author, subject, created, modified;
  std::optional<std::int64_t> pages;
};

struct DocumentTextCounts {
  std::int64_t read = 0;
  std::int64_t waiting = 0;
  std::int64_t unreadable = 0;
};

// One document's stored outcome, with the first `max_characters` characters of its text.
struct StoredDocumentText {
  std::string status;  // kDocumentRead or kDocumentUnreadable
  std::string reason;
  std::optional<std::string> title, author, subject;
  std::optional<std::int64_t> pages;
  std::string text;
  bool current = false;  // read from the file's present size and time
};

// `extension IN (...)` of the read types, for the listings here (and the schema's step).
std::string document_extension_list_sql();

// Up to `limit` documents waiting to be read, the most recently changed first, leaving out
// those under the roots in `excluded_roots` (the folders whose documents are not read).
Result<std::vector<PendingDocument>> load_pending_documents(
    Database& db, std::int64_t limit, const std::vector<std::string>& excluded_roots);

Result<DocumentTextCounts> count_document_texts(Database& db,
                                                const std::vector<std::string>& excluded_roots);

// What is stored of a read text besides the outcome: the text compressed and its joined codes.
// Made before the database is locked (compressing megabytes takes a while).
struct PreparedDocumentText {
  std::string body;
  std::string codes;
};
Result<PreparedDocumentText> prepare_document_text(const DocumentReadOutcome& outcome);

// Stores the outcome for `document`, replacing an earlier one, when the file's row still has
// the size and time that were read (otherwise the file changed meanwhile, nothing is written,
// and it waits to be read again). Answers whether it was written. The caller holds the lock.
// `prepared` is prepare_document_text(outcome); the first form makes it.
Result<bool> save_document_text(Database& db, const PendingDocument& document,
                                const DocumentReadOutcome& outcome);
Result<bool> save_document_text(Database& db, const PendingDocument& document,
                                const DocumentReadOutcome& outcome,
                                const PreparedDocumentText& prepared);

Result<std::optional<StoredDocumentText>> load_document_text(Database& db, std::int64_t file_id,
                                                             std::size_t max_characters);

// Hands the text of row `from` to row `to` (a file moved by Corvina: same content, new row).
Status carry_document_text(Database& db, std::int64_t from, std::int64_t to);

}  // namespace corvina
