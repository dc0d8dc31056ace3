#pragma once
// The text read inside documents is kept Brotli-compressed in the index (store/document_texts.h)
// and decompressed only where it is shown: a snippet, a passage's page, the first characters of
// a file's text. The full-text index reads it back through the SQL function `document_text`,
// which every connection gets when it opens (store/database.cpp): a connection without it could
// not delete a document's row, since the index is told the old text on every delete.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

struct sqlite3;

namespace corvina {

// No stored text decompresses to more than this: the reader caps a text at 10 MiB, and a
// damaged or foreign value must not make a connection allocate without bound.
inline constexpr std::size_t kMaxStoredTextBytes = 32u << 20;

// `text` compressed (Brotli, a quality that keeps up with the reader), with its size in front.
// Streams into its answer: no buffer of the input's size is set aside beside it.
Result<std::string> compress_text(std::string_view text);

// The text `compressed` holds; a failure when it is not a whole Brotli stream or decompresses
// to more than kMaxStoredTextBytes.
Result<std::string> decompress_text(std::string_view compressed);

// The first `max_characters` characters (UTF-8) of the text `compressed` holds, decompressing
// no more than needed; a character is never cut in two.
Result<std::string> decompress_text_prefix(std::string_view compressed, std::size_t max_characters);

// Registers `document_text(blob)` (NULL stays NULL) on the connection; SQLite's result code.
int register_text_functions(sqlite3* db);

}  // namespace corvina
