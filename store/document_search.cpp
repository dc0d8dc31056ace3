#include "store/document_search.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace corvina {
namespace {

// Around a matched word in a passage (control characters never found in stored text: the
// reader's text is UTF-8 with only tabs, newlines and form feeds below a space).
constexpr char kOpen = '\x02';
constexpr char kClose = '\x03';
constexpr std::string_view kElided = "\xE2\x80\xA6";  // …
constexpr int kPassageTokens = 18;

// A passage as one line: line and page breaks, runs of blanks and any other control character
// (a document may hold terminal escapes) become one space; the highlight marks stay.
std::string one_line(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool blank = c != kOpen && c != kClose && (byte < 0x20 || byte == 0x7F || c == ' ');
    if (blank) {
      if (!line.empty() && line.back() != ' ') line += ' ';
    } else {
      line += c;
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

}  // namespace

std::string fts_phrase(std::string_view words, bool prefix) {
  std::string phrase = "\"";
  for (char c : words) {
    if (c == '"') phrase += '"';
    phrase += c;
  }
  phrase += '"';
  if (prefix) phrase += '*';
  return phrase;
}

namespace {

// The documents matching ?1 with their bm25 (a title hit counts four times one in the body).
constexpr const char* kRankedMatches =
    "SELECT rowid, bm25(document_text_index, 4.0, 1.0, 1.0) FROM document_text_index WHERE "
    "document_text_index MATCH ?1";

// Ids as a JSON array, for `json_each`: one statement for any number of ids.
std::string id_list(const std::vector<std::int64_t>& ids) {
  std::string list = "[";
  for (std::int64_t id : ids) {
    if (list.size() > 1) list += ',';
    list += std::to_string(id);
  }
  return list + "]";
}

}  // namespace

Result<std::vector<std::int64_t>> match_documents(Database& db, const std::string& expression) {
  auto statement = db.prepare(
      "SELECT rowid FROM document_text_index WHERE document_text_index MATCH ?1");
  if (!statement) return fail(statement.error());
  statement->bind(1, std::string_view(expression));
  std::vector<std::int64_t> ids;
  auto rows = for_each_row(*statement, [&](const Statement& row) { ids.push_back(row.column_int(0)); });
  if (!rows) return fail(rows.error());
  return ids;
}

Result<std::vector<DocumentHit>> rank_documents(Database& db, const std::string& expression,
                                                const std::vector<std::int64_t>& ids) {
  std::vector<DocumentHit> hits;
  if (ids.empty()) return hits;
  // bm25 is computed for the rows the WHERE clause keeps, so only for `ids`. The `+` keeps the
  // id list a filter of the matched rows: handed to FTS5 as a constraint, it would run the
  // whole match once per id.
  auto statement = db.prepare(std::string(kRankedMatches) +
                              " AND +rowid IN (SELECT value FROM json_each(?2))");
  if (!statement) return fail(statement.error());
  statement->bind(1, std::string_view(expression)).bind(2, std::string_view(id_list(ids)));
  auto rows = for_each_row(*statement, [&](const Statement& row) {
    hits.push_back(DocumentHit{row.column_int(0), row.column_double(1)});
  });
  if (!rows) return fail(rows.error());
  return hits;
}

Result<std::vector<DocumentHit>> rank_all_documents(Database& db, const std::string& expression) {
  auto statement = db.prepare(kRankedMatches);
  if (!statement) return fail(statement.error());
  statement->bind(1, std::string_view(expression));
  std::vector<DocumentHit> hits;
  auto rows = for_each_row(*statement, [&](const Statement& row) {
    hits.push_back(DocumentHit{row.column_int(0), row.column_double(1)});
  });
  if (!rows) return fail(rows.error());
  return hits;
}

Result<bool> any_document_matches(Database& db, const std::string& expression) {
  auto statement = db.prepare(
      "SELECT 1 FROM document_text_index WHERE document_text_index MATCH ?1 LIMIT 1");
  if (!statement) return fail(statement.error());
  statement->bind(1, std::string_view(expression));
  auto row = statement->step();
  if (!row) return fail(row.error());
  return *row;
}

Result<std::vector<std::string>> document_words_between(Database& db, std::string_view from,
                                                        std::string_view until,
                                                        std::size_t limit) {
  // The vocabulary is a view of the index, made once per connection in its temporary schema.
  if (Status made = db.execute(
          "CREATE VIRTUAL TABLE IF NOT EXISTS temp.document_text_words USING "
          "fts5vocab(main, document_text_index, row)");
      !made) {
    return fail(made.error());
  }
  auto statement = db.prepare(
      "SELECT term FROM temp.document_text_words WHERE term >= ?1 AND term < ?2 LIMIT ?3");
  if (!statement) return fail(statement.error());
  statement->bind(1, from).bind(2, until).bind(3, static_cast<std::int64_t>(limit));
  std::vector<std::string> words;
  auto rows = for_each_row(*statement, [&](const Statement& row) { words.push_back(row.column_text(0)); });
  if (!rows) return fail(rows.error());
  return words;
}

std::int64_t page_of_passage(std::string_view text, std::string_view passage,
                             std::size_t hit) {
  // The piece between elisions that holds the hit: the text around it is contiguous.
  hit = std::min(hit, passage.size());
  std::size_t start = passage.rfind(kElided, hit);
  start = start == std::string_view::npos ? 0 : start + kElided.size();
  if (start > hit) start = hit;
  std::size_t end = passage.find(kElided, hit);
  if (end == std::string_view::npos) end = passage.size();
  std::size_t lead = 0;  // blanks at the start of the piece are no text of the document
  while (start + lead < end && passage[start + lead] == ' ') ++lead;
  const std::string_view piece = passage.substr(start + lead, end - start - lead);
  const std::size_t hit_in_piece = hit > start + lead ? hit - start - lead : 0;
  if (piece.empty()) return 1;
  // The passage was made one line; the text still has its breaks. Compare blank for blank.
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::size_t t = at;
    std::size_t p = 0;
    std::size_t hit_at = at;
    while (p < piece.size() && t < text.size()) {
      if (p == hit_in_piece) hit_at = t;
      if (piece[p] == ' ') {
        if (!blank(text[t])) break;
        while (t < text.size() && blank(text[t])) ++t;
        ++p;
      } else if (piece[p] == text[t]) {
        ++p;
        ++t;
      } else {
        break;
      }
    }
    if (p == piece.size() && p > 0) {
      if (hit_in_piece >= piece.size()) hit_at = t;
      return 1 + static_cast<std::int64_t>(
                     std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(hit_at), '\f'));
    }
  }
  return 1;
}

Result<std::unordered_map<std::int64_t, DocumentSnippet>> document_snippets(
    Database& db, const std::string& expression, const std::vector<std::int64_t>& file_ids) {
  std::unordered_map<std::int64_t, DocumentSnippet> snippets;
  if (file_ids.empty()) return snippets;
  // The body's passage: the title and the joined codes are shown elsewhere or are no prose.
  // One pass of the match for all the documents asked for, the passage cut for those only. A
  // pass per document (`rowid = ?`) would cost the whole match each time: FTS5 expands a
  // prefix word ("contract*") over the whole index before it looks at any rowid.
  auto statement = db.prepare(
      "SELECT rowid, snippet(document_text_index, 1, char(2), char(3), '\xE2\x80\xA6', ?3), body "
      "FROM document_text_index WHERE document_text_index MATCH ?1 AND +rowid IN (SELECT value "
      "FROM json_each(?2))");
  if (!statement) return fail(statement.error());
  statement->bind(1, std::string_view(expression))
      .bind(2, std::string_view(id_list(file_ids)))
      .bind(3, std::int64_t{kPassageTokens});
  while (true) {
    auto row = statement->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    const std::int64_t file_id = statement->column_int(0);
    const std::string marked = one_line(statement->column_view(1));
    DocumentSnippet snippet;
    snippet.text.reserve(marked.size());
    std::string word;
    bool in_word = false;
    std::optional<std::size_t> first_hit;
    for (char c : marked) {
      if (c == kOpen) {
        in_word = true;
        word.clear();
        if (!first_hit) first_hit = snippet.text.size();
      } else if (c == kClose) {
        in_word = false;
        if (!word.empty() &&
            std::find(snippet.words.begin(), snippet.words.end(), word) == snippet.words.end()) {
          snippet.words.push_back(word);
        }
      } else {
        snippet.text += c;
        if (in_word) word += c;
      }
    }
    snippet.page = page_of_passage(statement->column_view(2), snippet.text, first_hit.value_or(0));
    snippets.emplace(file_id, std::move(snippet));
  }
  return snippets;
}

}  // namespace corvina
