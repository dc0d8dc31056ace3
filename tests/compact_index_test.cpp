// The packed rows and their term lookup, against the plain test on every row's tokens.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.h"
#include "search/compact_index.h"
#include "store/file_records.h"
#include "store/schema.h"
#include "test_support.h"

namespace corvina {
namespace {

struct Fixture {
  std::int64_t id;
  std::string path;
  std::optional<std::int64_t> modified;
  std::string name_override;  // a name that is not the path's last part
  std::string root = "/srv/Office";
};

// Rows of every shape: nested folders (an ancestor's rows and a child's), upper case and
// Unicode, a path without '/', doubled spaces, a name other than the last part, an id past 32
// bits, times before 1970 and past 2106.
const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> rows = {
      {1, "/srv/Office/2021-004 Bridge Deck/Drainage Report.pdf", 100},
      {2, "/srv/Office/2021-004 Bridge Deck/Drawings/Plan rev2.dwg", 200},
      {3, "/srv/Office/2021-004 Bridge Deck/Drawings/Old/plan.DWG", std::nullopt},
      {4, "/srv/Office/Σχέδιο Γέφυρας/ΣΧΈΔΙΟ γέφυρας.pdf", 300},
      {5, "/srv/Office/Straße/Entwurf  zwei.docx", 400},
      {6, "C:\\Shares\\loose plan.pdf", 500, "", "C:\\Shares"},
      {7, "/srv/Office/notes/notes", -5},
      {8, "/home/anna/Drainage/report.pdf", 6'000'000'000, "", "/home/anna"},
      {9, "/srv/Office/x/renamed.pdf", 700, "Other Name.pdf"},
      {10, "/srv/Office/2021-004 Bridge Deck/Drawings/drainage plan.pdf", 800},
      {5'000'000'000, "/srv/Office/big id/drainage.pdf", 900},
  };
  return rows;
}

std::string name_of(const Fixture& row) {
  if (!row.name_override.empty()) return row.name_override;
  const std::size_t slash = row.path.rfind('/');
  return slash == std::string::npos ? row.path : row.path.substr(slash + 1);
}

struct Built {
  testing::TempDir dir;
  Database db = *Database::open(dir / "x.sqlite");
  CompactIndex index;
  std::vector<std::string> tokens;  // kept alive for the rows added
  std::vector<std::string> extensions;

  void add(CompactIndex& into, const Fixture& row, bool patch) {
    const std::string name = name_of(row);
    tokens.push_back(search_tokens(name, row.path));
    extensions.push_back(stored_extension(name));
    IndexedRow indexed;
    indexed.id = row.id;
    indexed.modified = row.modified;
    indexed.indexed = 1;
    indexed.extension = extensions.back();
    indexed.path = row.path;
    indexed.tokens = tokens.back();
    indexed.source_root = row.root;
    if (patch) {
      into.upsert(indexed);
    } else {
      into.add(indexed);
    }
  }

  Built() {
    // A row whose tokens cannot be split is ranked by its name and path read back from the
    // database: the one such row of the fixture is stored there.
    EXPECT_TRUE(ensure_schema(db));
    EXPECT_TRUE(db.execute(
        "INSERT INTO files (id, path, name, extension, size_bytes, indexed_at, source_root, "
        "search_tokens) VALUES (9, '/srv/Office/x/renamed.pdf', 'Other Name.pdf', 'pdf', 1, 1, "
        "'/srv/Office', 'other name.pdf /srv/office/x/renamed.pdf')"));
    tokens.reserve(64);
    extensions.reserve(64);
    for (const Fixture& row : fixtures()) add(index, row, false);
    index.finish();
  }

  std::set<std::int64_t> kept(const SearchFilters& filters) {
    TopRows top(1000);
    EXPECT_TRUE(index.rank(filters, db, top));
    std::set<std::int64_t> ids;
    for (const RankKey& key : std::move(top).sorted()) ids.insert(key.id);
    return ids;
  }
};

// The ids whose tokens hold every term, from the rows as they were written.
std::set<std::int64_t> expected_ids(const std::vector<Fixture>& rows,
                                    const std::vector<std::string>& terms) {
  std::set<std::int64_t> ids;
  for (const Fixture& row : rows) {
    if (all_terms_found(search_tokens(name_of(row), row.path), terms)) ids.insert(row.id);
  }
  return ids;
}

TEST(CompactIndex, KeepsExactlyTheRowsThatHoldEveryWord) {
  Built built;
  EXPECT_EQ(built.index.rows(), fixtures().size());
  // The path without '/', the doubled space, the other name and the long id are held whole.
  EXPECT_EQ(built.index.tail_rows(), 4u);
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"drain"},
      {"drainage", "report"},
      {"plan"},
      {"plan", "rev2"},
      {"2021-004", "drawings"},
      {"bridge"},             // a folder's word covers its child folders' rows
      {"deck/drawings/old"},  // across folders: not followed, still exact
      {"σχέδιο"},
      {"straße"},
      {"anna"},
      {"notes"},
      {"other"},  // only in the name, which differs from the path's last part
      {"qwxzv"},
      {".pdf", "bridge"},
      {"drainagereportsdrawingsbridgeplans"},  // longer than every stored word
  };
  for (const auto& terms : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(terms, " ")));
    SearchFilters filters;
    filters.terms = terms;
    EXPECT_EQ(built.kept(filters), expected_ids(fixtures(), terms));
  }
}

TEST(CompactIndex, TimesOutsideThirtyTwoBitsKeepTheirValue) {
  Built built;
  SearchFilters before_1970;
  before_1970.window = TimeWindow{-10, 0};
  EXPECT_EQ(built.kept(before_1970), (std::set<std::int64_t>{7}));
  SearchFilters after_2106;
  after_2106.window = TimeWindow{5'999'999'999, std::nullopt};
  EXPECT_EQ(built.kept(after_2106), (std::set<std::int64_t>{8}));
}

TEST(CompactIndex, PatchesReplaceAndRemoveRows) {
  Built built;
  std::vector<Fixture> rows = fixtures();
  // Row 1 moves and is renamed, row 10 and the long id go, row 11 comes.
  rows[0].path = "/srv/Office/Archive/Culvert Memo.pdf";
  built.add(built.index, rows[0], true);
  built.index.remove(10);
  built.index.remove(5'000'000'000);
  built.index.remove(12345);  // unknown: nothing happens
  rows.erase(rows.begin() + 9, rows.end());
  rows.push_back({11, "/srv/Office/2021-004 Bridge Deck/Drawings/Culvert plan.pdf", 50});
  built.add(built.index, rows.back(), true);
  EXPECT_EQ(built.index.rows(), rows.size());
  for (const std::vector<std::string>& terms :
       std::vector<std::vector<std::string>>{{"drainage"}, {"culvert"}, {"plan"}, {}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(terms, " ")));
    SearchFilters filters;
    filters.terms = terms;
    EXPECT_EQ(built.kept(filters), expected_ids(rows, terms));
  }
  // The folder counts follow: the removed row's folder lost one file.
  std::int64_t in_drawings = 0;
  built.index.visit_folders(
      std::nullopt,
      [&](std::string_view folder, std::string_view, std::int64_t count) {
        if (folder == "/srv/Office/2021-004 Bridge Deck/Drawings") in_drawings += count;
      },
      [&](std::string_view path, std::string_view) {
        if (path.starts_with("/srv/Office/2021-004 Bridge Deck/Drawings/C")) ++in_drawings;
      });
  EXPECT_EQ(in_drawings, 2);  // "Plan rev2.dwg" and the new "Culvert plan.pdf"
}

}  // namespace
}  // namespace corvina
