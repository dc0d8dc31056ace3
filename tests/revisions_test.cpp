// Revision labels read from file names and their order.
#include "query/revisions.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvina {
namespace {

// Each name goes through read_revision_name once, and both its family and the text revision_text
// renders are checked. The cases show the family lower-cased, with separators turned into single
// spaces and the extension dropped: "Parking-Lot-Quote_rev_B.pdf" gives "parking lot quote" and
// "rev B".
TEST(Revisions, NamesGiveTheirFamilyAndRevision) {
  struct Case {
    std::string name, family, revision;
  };
  // Every spelling of a marker comes out in one form, so "Rev-B", "revB" and "REV C" read as "rev
  // B" or "rev C", and "version 4" reads as "v4". An empty revision means none was read; a staged
  // suffix that is not the last word then stays in the family, as "P01 deck plan.dwg" keeps "p01".
  const std::vector<Case> cases = {
      // Every separator and glue between marker and value.
      {"Site plan rev A.dwg", "site plan", "rev A"},
      {"Site_plan_rev_B.dwg", "site plan", "rev B"},
      {"Site plan Rev-B.dwg", "site plan", "rev B"},
      {"Site plan revB.dwg", "site plan", "rev B"},
      {"Site plan REV C.dwg", "site plan", "rev C"},
      {"Site plan rev 3.dwg", "site plan", "rev 3"},
      {"Site plan R3.dwg", "site plan", "R3"},
      {"Site plan_v3.dwg", "site plan", "v3"},
      {"Site plan v 3.dwg", "site plan", "v3"},
      {"Site plan version 4.dwg", "site plan", "v4"},
      {"Site plan revision c.dwg", "site plan", "rev C"},
      {"report-v3a.docx", "report", "v3A"},
      {"Parking-Lot-Quote_rev_B.pdf", "parking lot quote", "rev B"},
      {"parking_lot_quote v 3.pdf", "parking lot quote", "v3"},
      // Staged suffixes: bare only as the last word, anywhere after a marker.
      {"Deck plan P01.dwg", "deck plan", "P01"},
      {"Deck plan_C02.dwg", "deck plan", "C02"},
      {"C-101 rev P2.dwg", "c 101", "P2"},
      {"P01 deck plan.dwg", "p01 deck plan", ""},
      {"C01.pdf", "c01", ""},
      // Finals, copies and states.
      {"Culvert design FINAL.docx", "culvert design", "final"},
      {"Culvert design FINAL FINAL.docx", "culvert design", "FINAL FINAL"},
      {"Geotech Review - Copy.png", "geotech review", "a copy"},
      {"Copy of Drainage calc.xlsx", "drainage calc", "a copy"},
      {"report (2) (1).pdf", "report", "a copy"},
      {"Deck plan rev C (1).dwg", "deck plan", "a copy of rev C"},
      {"Report draft.docx", "report", ""},
      // Numbers and letters without a marker name different documents.
      {"Sheet 01.pdf", "sheet 01", ""},
      {"Plan A.dwg", "plan a", ""},
      {"2024-05-01 minutes.docx", "2024 05 01 minutes", ""},
      {"Lot 12345 v2.pdf", "lot 12345", "v2"},
      {"Drawing rev 20240501.pdf", "drawing 20240501", ""},
      // Words that only begin like a marker stay.
      {"river crossing.dwg", "river crossing", ""},
      {"vault plan.dwg", "vault plan", ""},
      {"revenue.xlsx", "revenue", ""},
      {"rev 3.dwg", "", "rev 3"},
  };
  for (const auto& test : cases) {
    // SCOPED_TRACE adds the file name to any failure inside the loop, so one failing case can be
    // told apart from the others.
    SCOPED_TRACE(test.name);
    const RevisionName read = read_revision_name(test.name);
    EXPECT_EQ(read.family, test.family);
    EXPECT_EQ(revision_text(read), test.revision);
  }
}

// compare_revisions answers a std::partial_ordering: less or greater where the names decide, and
// unordered or equivalent where they do not.
TEST(Revisions, OrderOfTwoNames) {
  using std::partial_ordering;
  struct Case {
    std::string older, newer;
  };
  // Each pair in both directions: the second is the newer revision.
  const std::vector<Case> ordered = {
      {"plan rev A.dwg", "plan rev B.dwg"},
      {"plan rev_B.dwg", "plan revC.dwg"},
      {"plan rev 9.dwg", "plan rev 10.dwg"},
      {"plan v2.dwg", "plan v3.dwg"},
      {"plan v2.dwg", "plan v2a.dwg"},
      {"plan rev B.dwg", "plan v 3.dwg"},  // letters come before numbers
      {"plan rev Z.dwg", "plan rev 0.dwg"},
      {"plan P01.dwg", "plan P02.dwg"},
      {"plan P09.dwg", "plan C01.dwg"},
      {"plan C01.dwg", "plan rev C2.dwg"},
      {"plan.dwg", "plan final.dwg"},
      {"plan final.dwg", "plan FINAL FINAL.dwg"},
      {"plan rev C.dwg", "plan rev C final.dwg"},
      {"plan - Copy.dwg", "plan.dwg"},
      {"plan (1).dwg", "plan.dwg"},
      {"Geotech Review - Copy.png", "Geotech-Review_rev_B.png"},
      {"plan rev C - Copy.dwg", "plan rev C.dwg"},
      {"plan rev B.dwg", "plan rev C (1).dwg"},  // a copy of a later revision is still later
  };
  // Each pair is checked both ways, so the two answers must mirror each other. The two names must
  // first land in one family, so every pair is a case of revisions of one document.
  for (const auto& test : ordered) {
    SCOPED_TRACE(test.older + " < " + test.newer);
    const RevisionName older = read_revision_name(test.older);
    const RevisionName newer = read_revision_name(test.newer);
    EXPECT_EQ(older.family, newer.family);
    EXPECT_EQ(compare_revisions(older, newer), partial_ordering::less);
    EXPECT_EQ(compare_revisions(newer, older), partial_ordering::greater);
  }

  // The names cannot tell: the files' times decide.
  const std::vector<std::pair<std::string, std::string>> untold = {
      {"plan rev B.dwg", "plan P02.dwg"},
      {"plan.dwg", "plan rev B.dwg"},
      {"plan final.dwg", "plan rev B.dwg"},
      {"plan draft.dwg", "plan.dwg"},
      {"plan - Copy.dwg", "plan (1).dwg"},
  };
  for (const auto& [a, b] : untold) {
    SCOPED_TRACE(a + " ? " + b);
    const auto order = compare_revisions(read_revision_name(a), read_revision_name(b));
    // Either undecided answer is accepted. The test fixes only that the names give no direction,
    // not which of the two results comes back.
    EXPECT_TRUE(order == partial_ordering::unordered || order == partial_ordering::equivalent);
  }
}

// dropped_from_group_key holds true for the nine version words, the empty word and a word of ASCII
// digits only, such as "0042". A marker joined to its value ("v2", "rev3"), a shortened marker
// ("r", "ver"), other state words and a digit outside ASCII are kept.
TEST(Revisions, GroupKeyWordsAreTheNineVersionWordsAndBareNumbers) {
  for (std::string_view word :
       {"v", "new", "old", "rev", "copy", "final", "latest", "version", "revision", "", "0042"}) {
    // The word is streamed into the failure message, naming the one that broke the rule.
    EXPECT_TRUE(dropped_from_group_key(word)) << word;
  }
  for (std::string_view word : {"v2", "rev3", "draft", "updated", "r", "ver", "plan", "٣"}) {
    EXPECT_FALSE(dropped_from_group_key(word)) << word;
  }
}

}  // namespace
}  // namespace corvina
