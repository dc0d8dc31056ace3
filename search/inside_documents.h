#pragma once
// Finding documents by the words written inside them: the forgiving reading of a request
// (query/forgiving_query.h: fillers dropped, stems, one typo in a long word, numbers as written
// or not, kinds of file and dates as filters) searched in the full-text index of the read
// documents. The same words mean the same whether they are looked for in names or in texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/result.h"
#include "query/forgiving_query.h"
#include "store/database.h"
#include "store/document_search.h"
#include "store/file_records.h"

namespace corvina {

// One document found by its text: where the words are (the passage and its page) and how
// many of the request's words its text holds.
struct InsideMatch {
  FileRecord file;
  DocumentSnippet snippet;
  std::size_t terms_found = 0;
};

// The words of a request as the text index searches them: one FTS5 expression per word that
// a text must hold (kind words and revision labels are filters and orders, not text), each
// widened by the typo rule to the indexed words one edit away when its own forms are found in
// no text. Empty when the request has no such word.
struct InsideQuery {
  std::vector<std::string> terms;  // one expression per word
  std::string any;                 // every term's expression joined with OR
  std::string every;               // ... and joined with AND
};
Result<InsideQuery> compile_inside_query(Database& db, const ForgivingQuery& query);

// The documents whose text holds every word, best first; when none does, those holding at
// least as many words as a close match of names needs (`close_match_needs`). Files in
// `left_out` (already shown by their names) are skipped; the request's kinds, time window and
// folder filter as they do names. Ranked by words found, words of the request in the file's
// own name, how well the text matches (bm25), then the newer file first. At most `limit`.
Result<std::vector<InsideMatch>> find_inside_documents(
    Database& db, const ForgivingQuery& query, const InsideQuery& inside, std::size_t limit,
    const std::unordered_set<std::int64_t>& left_out);

}  // namespace corvina
