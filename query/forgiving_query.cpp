#include "query/forgiving_query.h"

#include <algorithm>

#include "core/text.h"
#include "query/digit_runs.h"
#include "query/filters.h"
#include "query/kind_words.h"
#include "query/name_words.h"
#include "query/term_points.h"
#include "query/vocabulary.h"

namespace corvina {

namespace {

// ---- terms ----

struct TermList {
  std::vector<ForgivingTerm> terms;

  void add(ForgivingTerm term) {
    const bool repeated = std::any_of(terms.begin(), terms.end(), [&](const ForgivingTerm& t) {
      return t.word == term.word && t.number == term.number;
    });
    if (!repeated) terms.push_back(std::move(term));
  }

  void add_word(std::string_view word, bool required) {
    ForgivingTerm term;
    term.word = std::string(word);
    term.forms.push_back(term.word);
    for (std::string& stem : word_stems(word)) {
      if (std::find(term.forms.begin(), term.forms.end(), stem) == term.forms.end()) {
        term.forms.push_back(std::move(stem));
      }
    }
    term.typo_tolerant = forgives_typo(word);
    term.required = required;
    add(std::move(term));
  }

  void add_revision(std::string word, RevisionLabel label) {
    ForgivingTerm term;
    term.word = std::move(word);
    term.revision = label;
    term.required = false;
    add(std::move(term));
  }

  void add_number(std::string_view word, NumberTerm number) {
    ForgivingTerm term;
    term.word = std::string(word);
    term.number = std::move(number);
    add(std::move(term));
  }
};

// A word that holds characters other than letters and digits ("bridge-plan", "2021-004") is
// read as its parts; single letters are dropped, digits become numbers.
void add_parts(std::string_view word, TermList& list) {
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  auto flush = [&](std::size_t end) {
    if (start == std::string_view::npos) return;
    const std::string_view part = word.substr(start, end - start);
    start = std::string_view::npos;
    if (auto number = parse_number_word(part)) {
      list.add_number(part, *number);
    } else if (code_points(part) >= 2 && !is_filler(part)) {
      list.add_word(part, true);
    }
  };
  while (pos < word.size()) {
    const std::size_t here = pos;
    const char32_t code_point = next_code_point(word, pos);
    if (is_alphanumeric(code_point)) {
      if (start == std::string_view::npos) start = here;
    } else {
      flush(here);
    }
  }
  flush(word.size());
}

bool has_inner_punctuation(std::string_view word) {
  std::size_t pos = 0;
  while (pos < word.size()) {
    if (!is_alphanumeric(next_code_point(word, pos))) return true;
  }
  return false;
}

// The words of keywords then description, as the plain search reads them (`merge_terms`)
// but with its stop words kept: the date and revision readers need "last" and "this".
std::vector<std::string> query_words(const SearchRequest& request) {
  std::vector<std::string> words;
  for (const auto* text : {&request.keywords, &request.description}) {
    if (!*text) continue;
    for (const std::string& raw : split_whitespace(to_lower(**text))) {
      const std::string_view kept = trim_non_alphanumeric(raw);
      if (!kept.empty()) words.emplace_back(kept);
    }
  }
  return words;
}

void add_extensions(std::vector<std::string>& list, const std::vector<std::string_view>& more) {
  for (std::string_view extension : more) {
    if (std::find(list.begin(), list.end(), extension) == list.end()) {
      list.emplace_back(extension);
    }
  }
}

// ---- matching ----

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Points for a term's forms found in the name: the whole name, a word of it, inside a longer
// word (else 0); only in the path is counted by the caller.
std::int64_t name_points(const ForgivingTerm& term, std::string_view name,
                         std::span<const std::uint16_t> breaks) {
  for (const std::string& form : term.forms) {
    if (form == name) return kWholeNamePoints;
  }
  std::int64_t best = 0;
  for (const std::string& form : term.forms) {
    if (!contains(name, form)) continue;
    if (is_name_word(form, name, breaks)) return kInNamePoints;
    best = kInsideNameWordPoints;
  }
  return best;
}

bool form_in(const ForgivingTerm& term, std::string_view text) {
  return std::any_of(term.forms.begin(), term.forms.end(),
                     [&](const std::string& form) { return contains(text, form); });
}

// A word of the name, as `any_name_word` splits it, is one the typo rule accepts.
bool typo_in_name(const TypoForms& forms, std::string_view name,
                  std::span<const std::uint16_t> breaks) {
  return forms.any() &&
         any_name_word(name, breaks, [&](std::string_view word) { return forms.matches(word); });
}

// The term is a word of the name, not only a part of one: a form or a word one typo away
// from it, the number, the revision label.
bool name_word_holds(const ForgivingTerm& term, std::string_view name,
                     std::span<const std::uint16_t> breaks) {
  if (term.revision) return read_revision_name(name).label == term.revision;
  if (term.number) return number_found(name, *term.number);
  if (std::any_of(term.forms.begin(), term.forms.end(),
                  [&](const std::string& form) { return is_name_word(form, name, breaks); })) {
    return true;
  }
  return term.typo_tolerant && typo_in_name(TypoForms(term), name, breaks);
}

// Points for a term whose forms the path holds outside the name: a word of the folders
// ("wharf" in "P1432_HarbourWharfRepairs"), or only letters inside a longer word ("load" in
// "Downloads").
std::int64_t folder_points(const ForgivingTerm& term, std::string_view folders,
                           std::span<const std::uint16_t> folder_breaks) {
  const bool word = std::any_of(term.forms.begin(), term.forms.end(), [&](const std::string& form) {
    return is_name_word(form, folders, folder_breaks);
  });
  return word ? kInPathPoints : kInsidePathWordPoints;
}

std::int64_t term_points_forgiving(const ForgivingTerm& term, std::string_view name,
                                   std::span<const std::uint16_t> breaks, std::string_view path,
                                   std::span<const std::uint16_t> folder_breaks,
                                   TypoMemo::Slot* memo) {
  if (term.revision) return read_revision_name(name).label == term.revision ? kInNamePoints : 0;
  if (term.number) {
    if (number_found(name, *term.number)) return kInNamePoints;
    return number_found(path, *term.number) ? kInPathPoints : 0;
  }
  if (const std::int64_t points = name_points(term, name, breaks); points > 0) return points;
  // The path ends with the name, already looked at: only its folders are left.
  const std::string_view folders =
      path.ends_with(name) ? path.substr(0, path.size() - name.size()) : path;
  if (memo == nullptr) {
    if (form_in(term, path)) return folder_points(term, folders, folder_breaks);
    if (!term.typo_tolerant) return 0;
    const TypoForms forms(term);
    if (typo_in_name(forms, name, breaks)) return kInNamePoints;
    return typo_in(forms, folders) ? kInPathPoints : 0;
  }
  // What the folders hold is remembered for the next file of the same folders.
  if (!memo->known || memo->folders != folders ||
      !std::equal(memo->folder_breaks.begin(), memo->folder_breaks.end(), folder_breaks.begin(),
                  folder_breaks.end())) {
    memo->folders.assign(folders);
    memo->folder_breaks.assign(folder_breaks.begin(), folder_breaks.end());
    memo->known = true;
    memo->form_found = -1;
    memo->typo_found = -1;
    memo->folder_points = -1;
  }
  if (!memo->slash_free) {
    memo->slash_free = std::none_of(term.forms.begin(), term.forms.end(), [](const std::string& form) {
      return form.find('/') != std::string::npos;
    });
  }
  // No form is in the name, so one is in the path exactly when it is in the folders, unless
  // it could run across from the folders into the name.
  const bool split_at_slash =
      folders.size() == path.size() || folders.empty() || folders.back() == '/';
  bool in_path;
  if (split_at_slash && *memo->slash_free) {
    if (memo->form_found < 0) memo->form_found = form_in(term, folders) ? 1 : 0;
    in_path = memo->form_found == 1;
  } else {
    in_path = form_in(term, path);
  }
  if (in_path) {
    if (memo->folder_points < 0) memo->folder_points = folder_points(term, folders, folder_breaks);
    return memo->folder_points;
  }
  if (!term.typo_tolerant) return 0;
  if (!memo->forms) memo->forms.emplace(term);
  if (typo_in_name(*memo->forms, name, breaks)) return kInNamePoints;
  if (memo->typo_found < 0) memo->typo_found = typo_in(*memo->forms, folders) ? 1 : 0;
  return memo->typo_found == 1 ? kInPathPoints : 0;
}

}  // namespace

bool typo_found(const ForgivingTerm& term, std::string_view text) {
  return typo_in(TypoForms(term), text);
}

ForgivingQuery compile_forgiving_query(const SearchRequest& request, const SearchFilters& strict,
                                       std::int64_t now) {
  ForgivingQuery query;
  query.folder = strict.folder;
  query.extensions = strict.extensions;

  const auto today = local_day(now, 0);
  const LocalDay fallback_day{1970, 1, 1, 4};
  const std::vector<std::string> words = query_words(request);
  TermList list;
  DateReading dates;
  bool kinds_added = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // "job 57", "project no 57"
    if (is_job_word(word)) {
      std::size_t j = i + 1;
      if (j < words.size() && is_number_label(words[j])) ++j;
      if (j < words.size()) {
        auto number = parse_number_word(words[j]);
        if (number && number->prefix != NumberTerm::Prefix::letters) {
          number->prefix = NumberTerm::Prefix::job;
          list.add_number(word + " " + words[j], *number);
          i = j;
          continue;
        }
      }
    }
    if (const std::size_t taken = read_latest_words(words, i)) {
      query.latest_revision = true;
      query.reading_words.insert(query.reading_words.end(), words.begin() + static_cast<std::ptrdiff_t>(i),
                                 words.begin() + static_cast<std::ptrdiff_t>(i + taken));
      i += taken - 1;
      continue;
    }
    if (const AskedRevision asked = read_asked_revision(words, i); asked.words > 0) {
      std::string text = words[i];
      if (asked.words == 2) text += " " + words[i + 1];
      list.add_revision(std::move(text), asked.label);
      i += asked.words - 1;
      continue;
    }
    if (const std::size_t taken = read_date(words, i, now, today.value_or(fallback_day), dates)) {
      if (!dates.last_named) {
        query.reading_words.insert(query.reading_words.end(), words.begin() + static_cast<std::ptrdiff_t>(i),
                                words.begin() + static_cast<std::ptrdiff_t>(i + taken));
      }
      i += taken - 1;
      continue;
    }
    if (is_filler(word)) continue;
    if (const KindWords* kind = described_kind(word)) {
      add_extensions(query.extensions, kind->extensions);
      add_extensions(query.extensions, kind->described_extensions);
      kinds_added = true;
      query.kind_named = true;
      list.add_word(word, false);
      continue;
    }
    // "c 101", "rev 2": a short word of letters right before a bare number is its prefix.
    if (i + 1 < words.size() && word.size() <= 3 && std::all_of(word.begin(), word.end(), is_ascii_lower)) {
      auto number = parse_number_word(words[i + 1]);
      if (number && number->prefix == NumberTerm::Prefix::none &&
          year_of(words[i + 1], today.value_or(fallback_day).year) == 0) {
        number->prefix = is_job_letters(word) ? NumberTerm::Prefix::job : NumberTerm::Prefix::letters;
        if (number->prefix == NumberTerm::Prefix::letters) number->letters = word;
        list.add_number(word + " " + words[i + 1], *number);
        ++i;
        continue;
      }
    }
    if (auto number = parse_number_word(word)) {
      list.add_number(word, *number);
    } else if (has_inner_punctuation(word)) {
      add_parts(word, list);
    } else if (code_points(word) >= 2) {
      list.add_word(word, true);
    }
  }

  query.terms = std::move(list.terms);
  query.required_terms = static_cast<std::size_t>(
      std::count_if(query.terms.begin(), query.terms.end(),
                    [](const ForgivingTerm& term) { return term.required; }));
  query.window = strict.window;
  // Dates in the words apply unless the request chose a time of its own: a named window,
  // `date_from` or `date_to`. A window the plain rules guessed from the description's words
  // ("last week" as the last 7 days) gives way to the words read as dates here, so that a
  // phrase means the same in either field.
  const bool own_window =
      request.date_from || request.date_to ||
      (request.rough_time &&
       !date_window_at(*request.rough_time, std::nullopt, std::nullopt, now).is_open());
  const bool dates_apply = !own_window && dates.window.has_value();
  if (dates_apply) {
    query.window = *dates.window;
    query.date_in_name = dates.in_name;
    query.window_typed = true;
  }
  query.searchable = query.required_terms > 0 || dates_apply || kinds_added;
  return query;
}

SearchFilters with_typed_window(SearchFilters strict, const ForgivingQuery& query) {
  // Words of a relative date name a time, never a file ("last month's minutes"); "latest
  // revision" asks for the newest of the files found.
  for (const std::string& word : query.reading_words) {
    const auto found = std::find(strict.terms.begin(), strict.terms.end(), word);
    if (found != strict.terms.end()) strict.terms.erase(found);
  }
  if (query.window_typed && !query.date_in_name) strict.window = query.window;
  strict.folders_agree = true;
  return strict;
}

std::optional<ForgivingMatch> match_forgiving_terms(const ForgivingQuery& query,
                                                    std::string_view lowered_name,
                                                    std::span<const std::uint16_t> name_breaks,
                                                    std::string_view lowered_path,
                                                    std::span<const std::uint16_t> folder_breaks,
                                                    TypoMemo* memo) {
  if (memo != nullptr && memo->slots.size() != query.terms.size()) {
    memo->slots.assign(query.terms.size(), TypoMemo::Slot{});
  }
  std::size_t index = 0;
  const std::size_t needed = close_match_needs(query.required_terms);
  const std::size_t floor = close_match_floor(query);
  std::size_t required_left = query.required_terms;
  ForgivingMatch match;
  for (const ForgivingTerm& term : query.terms) {
    TypoMemo::Slot* slot = memo != nullptr ? &memo->slots[index] : nullptr;
    ++index;
    if (term.required) {
      // Give up as soon as enough of the required terms can no longer be found.
      if (match.required_matched + required_left < floor) return std::nullopt;
      --required_left;
    }
    const std::int64_t points =
        term_points_forgiving(term, lowered_name, name_breaks, lowered_path, folder_breaks, slot);
    if (points == 0) continue;
    match.points += points;
    ++match.matched;
    if (term.required) ++match.required_matched;
  }
  if (match.required_matched >= needed) return match;
  if (match.required_matched < floor) return std::nullopt;
  // Below `needed` a file stays only when a required term is a word of its name
  // ("PileCapacity_Check.xlsx" for "piles"), not a part of a longer one ("Compiled.xlsx").
  const bool in_name_word = std::any_of(
      query.terms.begin(), query.terms.end(), [&](const ForgivingTerm& term) {
        return term.required && name_word_holds(term, lowered_name, name_breaks);
      });
  if (!in_name_word) return std::nullopt;
  return match;
}

bool forgiving_time_matches(const ForgivingQuery& query, std::optional<std::int64_t> file_time,
                            std::string_view lowered_path) {
  if (time_in_window(file_time, query.window)) return true;
  return query.date_in_name && date_found(lowered_path, *query.date_in_name);
}

}  // namespace corvina
