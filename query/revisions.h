#pragma once
// Revision labels in file names, read once for every rule that needs them: which files are
// versions of one document (their family), which revision each says it is, and which of two
// is the newer. Tidy-ups use the order to choose what stays; the loose grouping key of
// `cleanup_suggestions` takes its version words from the same table.
//
// Labels read (case and separators free: "rev_B", "Rev-B", "revB", "rev 3", "R3", "_v3",
// " v 3", "version 4", "P02", "rev P2", "C01"):
// - plain revisions: letters first ("rev A" < "rev B"), then numbers ("rev 0", "v2" < "v3"),
//   as drawings go from preliminary letters to issued numbers; "2a" after a marker sits
//   between 2 and 3;
// - staged suffixes: "P01" < "P02" (preliminary) < "C01" < "C02" (construction); a bare one
//   counts only as the last word of the name, a marked one ("rev P2") anywhere;
// - "final", "latest": after an unlabelled sibling, "FINAL FINAL" after "final";
// - copies ("Copy", "- Copy", "Copy of", "(1)"): never newer than what they copy.
#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvina {

struct RevisionLabel {
  enum class Scheme { plain, staged };
  Scheme scheme = Scheme::plain;
  // plain: 0 for a letter, 1 for a number; staged: 0 for P, 1 for C.
  int stage = 0;
  long long number = 0;  // a letter's place in the alphabet (A = 1), or the number
  int minor = 0;         // a letter after a number ("2a" = 1), else 0
  bool operator==(const RevisionLabel&) const = default;
};

struct RevisionName {
  // The lower-cased words that name the document, joined by single spaces, without version,
  // state and copy marks; empty when nothing names a document ("rev 3.dwg").
  std::string family;
  std::optional<RevisionLabel> label;
  std::string label_text;  // the label as shown: "rev B", "v3", "R3", "P02"
  int final_marks = 0;  // "final" / "latest" words
  bool copy = false;
};

RevisionName read_revision_name(std::string_view file_name);

// The order of two names of one family: by label when both carry comparable ones, then by
// final marks, a copy below what it copies; unordered when the names cannot tell (a plain
// against a staged label, a label against a "final" without one). Equivalent and unordered
// leave the decision to the files' times.
std::partial_ordering compare_revisions(const RevisionName& a, const RevisionName& b);

// The revision as a person reads it: "rev B", "v3", "P02", "final", "FINAL FINAL", "a copy";
// empty for an unlabelled name.
std::string revision_text(const RevisionName& name);

// A revision asked for in a search's lower-cased words, starting at `words[first]`: a marker
// word and its value ("rev b", "revision c", "version 3", "rev p2") or a marker glued to a
// letter ("revb"). `words` is how many words it took: 0 when none is asked for there.
struct AskedRevision {
  RevisionLabel label;
  std::size_t words = 0;
};
AskedRevision read_asked_revision(const std::vector<std::string>& words, std::size_t first);

// How many words at `words[first]` ask for the newest revision rather than name a file:
// "latest" or "newest", each maybe followed by "revision", "version", "rev" or "issue", and
// "current revision", "last revision"; 0 when they do not.
std::size_t read_latest_words(const std::vector<std::string>& words, std::size_t first);

// The words the loose grouping key of `cleanup_suggestions` drops: bare numbers and the nine
// version words "v", "new", "old", "rev", "copy", "final", "latest", "version", "revision".
bool dropped_from_group_key(std::string_view piece);

}  // namespace corvina
