#pragma once
// The forgiving reading of a search: how the words of a request are read when no indexed file
// holds every one of them as typed. Engineers write "the memo about the culvert for the
// council", "retaning wall", "project 57" or "photos from june 2025"; these rules drop filler
// words, accept one typo in a long word, an inflected form, a job number spelled another way,
// read dates as a time window and words for a kind of file as extensions.
//
// The query is compiled once per call and then tested against rows, so the database pass and
// the in-memory index apply exactly the same rules. Nothing here reads the disk or the index.
// The rules for single words are beside it: fillers and stems (query/vocabulary.h), the typo
// rule (query/typo_rule.h), numbers (query/number_words.h), a name's words
// (query/name_words.h), dates (query/date_words.h), kinds (query/kind_words.h), revisions
// (query/revisions.h).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/date_words.h"
#include "query/name_words.h"
#include "query/number_words.h"
#include "query/revisions.h"
#include "query/search_request.h"
#include "query/term_rules.h"
#include "query/typo_rule.h"

namespace corvina {

struct ForgivingTerm {
  std::string word;                // lower-cased, as it stands in the query
  std::vector<std::string> forms;  // texts whose occurrence counts: the word, then its stems
  bool typo_tolerant = false;      // `forgives_typo(word)`: one edit from a word counts
  std::optional<NumberTerm> number;  // a number is matched as a number only
  bool required = true;  // false for a word naming a kind of file: it counts when found
  // A revision asked for ("rev b"): counts when the name carries that label. Never required.
  std::optional<RevisionLabel> revision;
};

struct ForgivingQuery {
  std::vector<ForgivingTerm> terms;  // required and optional, in query order, no repeats
  std::size_t required_terms = 0;
  std::vector<std::string> extensions;  // the request's list, then the kinds' extensions
  std::optional<std::string> folder;
  TimeWindow window;
  std::optional<DateInName> date_in_name;
  // The window was read from the words ("last week", "june 2025"), not given by the request.
  bool window_typed = false;
  // The words that relative dates took ("last", "month's"; not "june 2025", which a name may
  // hold) and that asked for the newest revision ("latest", "revision"), as the plain search's
  // terms spell them: they say which file, not what its name holds.
  std::vector<std::string> reading_words;
  // "the latest revision": of a document's versions found, the newest comes first.
  bool latest_revision = false;
  // A word named a kind of file ("the drawing …"): the kind's extensions already narrow the
  // files, so one word in a name can single a file out (see `close_match_floor`).
  bool kind_named = false;
  // False when the words hold nothing these rules can search for (only filler words, say):
  // the search then answers its fallback.
  bool searchable = false;
};

// Compiles the request's words beside the filters the plain search derived from it (`strict`):
// its extension list, folder and time window are kept; words only add to them. A time window
// typed as words applies only when the request has none of its own (`rough_time` naming a
// window, `date_from`, `date_to`); it then replaces what the plain rules guessed.
ForgivingQuery compile_forgiving_query(const SearchRequest& request, const SearchFilters& strict,
                                       std::int64_t now);

// The plain filters with the words of a relative date ("from last week", "last month's",
// "yesterday") no longer required in a name, and that date as their time window when the
// request has none of its own. A date that a name may carry instead ("june 2025", "2023")
// leaves the plain filters as they are: only the forgiving reading can find it in a name.
// The words rank as find_files ranks them (`SearchFilters::folders_agree`).
SearchFilters with_typed_window(SearchFilters strict, const ForgivingQuery& query);

// How well one file fits: terms found (optional ones included), required terms found and the
// term points (per term found, as query/term_points.h counts: the whole name, a word of the
// name, inside a word of the name, a word of a folder, inside a word of a folder).
struct ForgivingMatch {
  std::size_t matched = 0;
  std::size_t required_matched = 0;
  std::int64_t points = 0;
};

struct TypoMemo;

// How many of a query's required terms a file must hold to be a close match: half of them
// for a few words, and two for a long description ("the spreadsheet where we worked out how
// much load the wharf piles can carry"), where most words describe rather than name the
// file. The in-memory index bounds its candidates by the same number.
constexpr std::size_t close_match_needs(std::size_t required_terms) {
  const std::size_t half = (required_terms + 1) / 2;
  return half < 2 ? half : 2;
}

// The fewest required terms a close match ever holds: `close_match_needs`, or one term that is
// a word of the file's name when the words also named a kind of file ("the drawing of the
// headwall on smith road" keeps "Headwall.dwg"). The in-memory index bounds its candidates by it.
constexpr std::size_t close_match_floor(const ForgivingQuery& query) {
  const std::size_t needs = close_match_needs(query.required_terms);
  return query.kind_named && needs > 1 ? 1 : needs;
}

// The terms tested against a file's lower-cased name and path, whose words split where the
// case of the name (`name_breaks`, offsets into the name) and of its folders (`folder_breaks`,
// offsets into the path) split them, see query/name_words.h; none when fewer than
// `close_match_needs` of the required terms are found, unless the words named a kind of file
// and one of the found terms is a word of the name. `memo`, when given, only saves work: the
// answer is the same.
std::optional<ForgivingMatch> match_forgiving_terms(const ForgivingQuery& query,
                                                    std::string_view lowered_name,
                                                    std::span<const std::uint16_t> name_breaks,
                                                    std::string_view lowered_path,
                                                    std::span<const std::uint16_t> folder_breaks,
                                                    TypoMemo* memo = nullptr);

// The time filter of the forgiving reading: the file time in the window, or, for a date typed
// as words, the date written in the lower-cased path ("2023", "2025-06", "202506").
bool forgiving_time_matches(const ForgivingQuery& query, std::optional<std::int64_t> file_time,
                            std::string_view lowered_path);

// The score that orders close matches: more terms found first, then the term points and the
// same bonuses as the plain search.
inline std::int64_t forgiving_score(const ForgivingMatch& match, std::int64_t bonus) {
  return (static_cast<std::int64_t>(match.matched) << 32) + match.points + bonus;
}

// A word of the lower-cased text is one the typo rule accepts for the term's forms.
bool typo_found(const ForgivingTerm& term, std::string_view lowered);

// What a file's folders hold of each term (a form, a word the typo rule accepts), remembered
// per term for the last folders seen: a caller that tests the files of one folder one after
// another (the in-memory index) looks at the folders once. Belongs to one query.
struct TypoMemo {
  struct Slot {
    std::string folders;
    bool known = false;  // `folders` holds the folders the answers below are for
    signed char form_found = -1;  // -1 until looked at
    signed char typo_found = -1;
    std::optional<bool> slash_free;  // no form of the term holds a '/'
    std::optional<TypoForms> forms;  // the term's typo rule, prepared on first use
    NameBreaks folder_breaks;         // the case breaks of `folders`
    signed char folder_points = -1;   // what a form in the folders earns, -1 until looked at
  };
  std::vector<Slot> slots;  // one per term of the query
  // The breaks of the name and folders being tested, kept for their storage.
  NameBreaks name_breaks;
  NameBreaks folder_breaks;
};

}  // namespace corvina
