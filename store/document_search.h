#pragma once
// Searching the text read inside documents (the full-text index of store/document_texts.h).
//
// Callers hand in FTS5 expressions made only with `fts_phrase` and the operators OR, AND and
// parentheses: every word a user typed goes in quoted, so no input can change what the
// expression means (a stray `"`, `*`, `NEAR` or column name is just text).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "store/database.h"

namespace corvina {

// A document whose text matched, with how well: FTS5's bm25 (lower is better; a title hit
// counts more than one in the body).
struct DocumentHit {
  std::int64_t file_id = 0;
  double rank = 0;
};

// Where a document's text holds the words: a short passage (plain text, one line), the page
// (1 for a document without pages) and the words of the passage that matched, as written.
struct DocumentSnippet {
  std::string text;
  std::int64_t page = 1;
  std::vector<std::string> words;
};

// `words` as one quoted FTS5 phrase (its quotes doubled), with a trailing `*` when `prefix`:
// "C-101" -> "C-101" (the tokenizer reads it as the phrase c 101), "survey" -> "survey"*.
std::string fts_phrase(std::string_view words, bool prefix = false);

// The read documents whose text (title, body or joined codes) matches `expression`, by id.
Result<std::vector<std::int64_t>> match_documents(Database& db, const std::string& expression);

// How well each of the documents `ids` matches `expression` (those that do not match are left
// out). The score is computed for these rows only, not for every row the expression matches.
Result<std::vector<DocumentHit>> rank_documents(Database& db, const std::string& expression,
                                                const std::vector<std::int64_t>& ids);
// How well every document matching `expression` matches it: for a caller that wants them all,
// without the cost of handing each id back.
Result<std::vector<DocumentHit>> rank_all_documents(Database& db, const std::string& expression);


// Whether any read document matches `expression`.
Result<bool> any_document_matches(Database& db, const std::string& expression);

// The distinct words of the indexed texts from `from` (inclusive) up to `until` (exclusive),
// in order, at most `limit`: the vocabulary a typo is looked up in.
Result<std::vector<std::string>> document_words_between(Database& db, std::string_view from,
                                                        std::string_view until,
                                                        std::size_t limit);

// The passage of each of the documents `file_ids` that best shows `expression`, by id; a
// document whose text does not match is left out. Reads each document's whole text: call it
// for the rows shown, not for every hit.
Result<std::unordered_map<std::int64_t, DocumentSnippet>> document_snippets(
    Database& db, const std::string& expression, const std::vector<std::int64_t>& file_ids);

// The page (1-based, pages separated by form feeds) in `text` of the byte `hit` of `passage`
// (a passage cut from `text`, made one line, with elided parts between its pieces): where the
// piece holding it first occurs. 1 when it is not found.
std::int64_t page_of_passage(std::string_view text, std::string_view passage,
                             std::size_t hit = 0);

}  // namespace corvina
