/*
 * Holds the single table of kind words and their extensions, built once on first call as a
 * function-local static, and finds which row a description word names. `described_kind` scans the
 * rows in table order, skips rows not marked `described`, and returns a pointer into that static
 * table, so the pointer stays valid for the program's run.
 */
#include "query/kind_words.h"

#include <algorithm>

namespace corvina {

const std::vector<KindWords>& kind_words() {
  static const std::vector<KindWords> rows = {
      {{"spreadsheet", "excel", "workbook"}, {}, {"xlsx", "xls", "csv"}, {}, true, true},
      {{"cad", "autocad", "dwg", "drawing"}, {}, {"dwg", "dxf"}, {"pdf"}, true, true},
      {{"pdf"}, {}, {"pdf"}, {}, true, false},
      // A report or a document is as often named so ("Drainage Report.pdf"): a description
      // keeps these words as words a name should hold.
      {{"word", "document", "report"}, {}, {"docx", "doc", "pdf"}, {}, true, false},
      {{"photo", "image", "picture"}, {"pic"}, {"jpg", "jpeg", "png"}, {"heic"}, true, true},
      {{"email", "e-mail", "mail"}, {}, {"msg", "eml"}, {}, false, true},
      {{"minutes", "letter", "memo"}, {}, {"docx", "doc", "pdf"}, {}, false, true},
  };
  return rows;
}

bool names_kind(std::string_view word, std::string_view kind) {
  // Only an exact match or the kind plus one trailing 's' counts. For example, "memos" has size 5
  // = 4 + 1, starts with "memo" and ends in 's', so it names "memo".
  return word == kind ||
         (word.size() == kind.size() + 1 && word.starts_with(kind) && word.back() == 's');
}

const KindWords* described_kind(std::string_view word) {
  auto named = [&](const std::vector<std::string_view>& kinds) {
    return std::any_of(kinds.begin(), kinds.end(),
                       [&](std::string_view kind) { return names_kind(word, kind); });
  };
  for (const KindWords& row : kind_words()) {
    // The first matching row wins. "report" finds no row here, because its row is not marked
    // `described`.
    if (row.described && (named(row.words) || named(row.described_words))) return &row;
  }
  return nullptr;
}

}  // namespace corvina
