#include "query/forgiving_query.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <limits>

#include "core/text.h"
#include "query/filters.h"
#include "query/kind_words.h"
#include "query/term_points.h"

namespace corvina {

namespace {

// Words that say nothing about which file is meant, the glue of a described file ("the calc
// where we worked out how much …") included. The plain search's own stop words are among
// them, so that both readings agree on what a term is. Sorted for the binary search.
constexpr std::string_view kFillerWords[] = {
    "a", "about", "above", "after", "all", "also", "am", "an", "and", "any", "are", "around",
    "as", "at", "back", "be", "been", "before", "being", "below", "but", "by", "can", "could",
    "did", "do", "does", "done", "during", "early", "every", "file", "files", "find", "for",
    "from", "get", "got", "had", "has", "have", "he", "her", "him", "his", "how", "i", "if",
    "in", "into", "is", "it", "its", "just", "last", "late", "looking", "made", "many", "me",
    "mid", "month", "more", "most", "much", "my", "need", "of", "on", "one", "opened", "or",
    "other", "our", "out", "over", "past", "please", "re", "regarding", "same", "saved", "see",
    "sent", "she", "should", "show", "showing", "shows", "since", "so", "some", "such", "than",
    "that", "the", "their", "them", "then", "there", "these", "they", "thing", "things", "this",
    "those", "to", "today", "too", "until", "up", "us", "very", "want", "was", "we", "week",
    "were", "what", "when", "where", "which", "who", "why", "will", "with", "worked", "working",
    "would", "wrote", "yesterday", "you", "your",
};
static_assert(std::is_sorted(std::begin(kFillerWords), std::end(kFillerWords)));

bool is_filler(std::string_view word) {
  return std::binary_search(std::begin(kFillerWords), std::end(kFillerWords), word);
}

// Words that stand before a job number without being part of it.
bool is_job_word(std::string_view word) {
  return word == "job" || word == "project" || word == "proj" || word == "prj";
}
bool is_number_label(std::string_view word) {
  return word == "no" || word == "nr" || word == "number" || word == "num";
}
// Letters that may stand right before a job number in a name ("J057", "Job-057", "No.57").
bool is_job_letters(std::string_view letters) {
  return letters.empty() || letters == "j" || letters == "job" || letters == "project" ||
         letters == "proj" || letters == "prj" || letters == "no" || letters == "nr";
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return c >= 'a' && c <= 'z'; }

std::string_view strip_zeros(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool only_letters(std::string_view word) {
  std::size_t pos = 0;
  while (pos < word.size()) {
    const char32_t code_point = next_code_point(word, pos);
    if (!is_alphanumeric(code_point) || (code_point >= '0' && code_point <= '9')) return false;
  }
  return !word.empty();
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(next_code_point(text, pos));
  return out;
}

template <class Text>
bool one_edit_apart(const Text& a, const Text& b) {
  const std::size_t la = a.size();
  const std::size_t lb = b.size();
  if (la > lb + 1 || lb > la + 1) return false;
  std::size_t prefix = 0;
  while (prefix < la && prefix < lb && a[prefix] == b[prefix]) ++prefix;
  if (prefix == la && prefix == lb) return true;
  std::size_t suffix = 0;
  while (suffix < la - prefix && suffix < lb - prefix &&
         a[la - 1 - suffix] == b[lb - 1 - suffix]) {
    ++suffix;
  }
  const std::size_t rest_a = la - prefix - suffix;
  const std::size_t rest_b = lb - prefix - suffix;
  if (rest_a <= 1 && rest_b <= 1) return true;
  return rest_a == 2 && rest_b == 2 && a[prefix] == b[prefix + 1] && a[prefix + 1] == b[prefix];
}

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
    term.typo_tolerant = only_letters(word) && code_points(word) >= 5;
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

// The words of keywords then description: lower-cased, split at white space, trimmed of
// punctuation at both ends (as the plain search reads them), empty words dropped.
std::vector<std::string> query_words(const SearchRequest& request) {
  std::vector<std::string> words;
  for (const auto* text : {&request.keywords, &request.description}) {
    if (!*text) continue;
    for (const std::string& raw : split_whitespace(to_lower(**text))) {
      std::size_t first = raw.size();
      std::size_t end = 0;
      std::size_t pos = 0;
      while (pos < raw.size()) {
        const std::size_t here = pos;
        if (is_alphanumeric(next_code_point(raw, pos))) {
          if (first == raw.size()) first = here;
          end = pos;
        }
      }
      if (first < end) words.push_back(raw.substr(first, end - first));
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

// Points for a term's forms found as plain text, as the plain search counts them: the whole
// name, in the name (else 0); only in the path is counted by the caller.
std::int64_t name_points(const ForgivingTerm& term, std::string_view name) {
  std::int64_t best = 0;
  for (const std::string& form : term.forms) {
    if (form == name) return kWholeNamePoints;
    if (best == 0 && contains(name, form)) best = kInNamePoints;
  }
  return best;
}

bool form_in(const ForgivingTerm& term, std::string_view text) {
  return std::any_of(term.forms.begin(), term.forms.end(),
                     [&](const std::string& form) { return contains(text, form); });
}

std::int64_t term_points_forgiving(const ForgivingTerm& term, std::string_view name,
                                   std::string_view path, TypoMemo::Slot* memo) {
  if (term.revision) return read_revision_name(name).label == term.revision ? kInNamePoints : 0;
  if (term.number) {
    if (number_found(name, *term.number)) return kInNamePoints;
    return number_found(path, *term.number) ? kInPathPoints : 0;
  }
  if (const std::int64_t points = name_points(term, name); points > 0) return points;
  // The path ends with the name, already looked at: only its folders are left.
  const std::string_view folders =
      path.ends_with(name) ? path.substr(0, path.size() - name.size()) : path;
  if (memo == nullptr) {
    if (form_in(term, path)) return kInPathPoints;
    if (!term.typo_tolerant) return 0;
    if (typo_found(term, name)) return kInNamePoints;
    return typo_found(term, folders) ? kInPathPoints : 0;
  }
  // What the folders hold is remembered for the next file of the same folders.
  if (!memo->known || memo->folders != folders) {
    memo->folders.assign(folders);
    memo->known = true;
    memo->form_found = -1;
    memo->typo_found = -1;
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
  if (in_path) return kInPathPoints;
  if (!term.typo_tolerant) return 0;
  if (!memo->forms) memo->forms.emplace(term);
  if (typo_in(*memo->forms, name)) return kInNamePoints;
  if (memo->typo_found < 0) memo->typo_found = typo_in(*memo->forms, folders) ? 1 : 0;
  return memo->typo_found == 1 ? kInPathPoints : 0;
}

// The letters that stand directly before position `start` of the text ("j" in "j057" and
// "j-057"), and the word before it when a space separates them ("rev" in "rev 2").
struct NumberContext {
  std::string_view tight;
  std::string_view loose;
  bool after_digits = false;  // "2019-057": the number continues another number
};

NumberContext context_before(std::string_view text, std::size_t start) {
  NumberContext context;
  std::size_t k = start;
  if (k > 0 && (text[k - 1] == '-' || text[k - 1] == '_' || text[k - 1] == '.' ||
                text[k - 1] == '#')) {
    --k;
    if (k > 0 && is_ascii_digit(text[k - 1])) context.after_digits = true;
  }
  std::size_t letters = k;
  while (letters > 0 && is_ascii_letter(text[letters - 1])) --letters;
  context.tight = text.substr(letters, k - letters);
  if (start > 0 && text[start - 1] == ' ') {
    std::size_t end = start - 1;
    std::size_t begin = end;
    while (begin > 0 && is_ascii_letter(text[begin - 1])) --begin;
    context.loose = text.substr(begin, end - begin);
  }
  return context;
}

bool number_context_agrees(std::string_view text, std::size_t start, const NumberTerm& number) {
  if (number.prefix == NumberTerm::Prefix::none) return true;
  const NumberContext context = context_before(text, start);
  if (number.prefix == NumberTerm::Prefix::job) {
    return context.after_digits || is_job_letters(context.tight);
  }
  return context.tight == number.letters || context.loose == number.letters;
}

}  // namespace

// A word of the text is one edit from the term (or from one of its stems), or is so once
// its own plural "s" is taken off. Only forms of 5 letters or more are forgiven a typo.
TypoForms::TypoForms(const ForgivingTerm& term) {
  std::size_t shortest = std::string_view::npos;
  for (const std::string& form : term.forms) {
    if (count_ == std::size(forms_) || code_points(form) < 5) continue;
    forms_[count_++] = form;
    shortest = std::min(shortest, form.size());
    longest_ = std::max(longest_, form.size());
  }
  shortest_ = count_ > 0 ? shortest : 0;
}

bool TypoForms::matches(std::string_view word) const {
  // Lengths that no form can reach with one edit (and a plural "s") are skipped at once.
  if (count_ == 0 || word.empty() || word.size() + 1 < shortest_ || word.size() > longest_ + 2) {
    return false;
  }
  for (std::size_t i = 0; i < count_; ++i) {
    const std::string_view form = forms_[i];
    if (form.size() + 2 < word.size() || word.size() + 1 < form.size()) continue;
    if (within_one_edit(form, word)) return true;
    if (word.back() == 's' && within_one_edit(form, word.substr(0, word.size() - 1))) {
      return true;
    }
  }
  return false;
}

bool typo_found(const ForgivingTerm& term, std::string_view text) {
  return typo_in(TypoForms(term), text);
}

bool typo_in(const TypoForms& forms, std::string_view text) {
  if (!forms.any()) return false;
  bool found = false;
  std::size_t pos = 0;
  while (!found && pos < text.size()) {
    while (pos < text.size() && !is_word_byte(text[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && is_word_byte(text[pos])) ++pos;
    found = pos > start && forms.matches(text.substr(start, pos - start));
  }
  return found;
}

std::vector<std::string> word_stems(std::string_view word) {
  std::vector<std::string> stems;
  auto add = [&](std::string stem) {
    if (code_points(stem) >= 3 && stem != word &&
        std::find(stems.begin(), stems.end(), stem) == stems.end()) {
      stems.push_back(std::move(stem));
    }
  };
  auto cut = [&](std::size_t n) { return std::string(word.substr(0, word.size() - n)); };
  if (word.ends_with("'s")) {
    add(cut(2));
  } else if (word.ends_with("ies") && word.size() > 4) {
    add(cut(3) + "y");
  } else if (word.ends_with("es") && word.size() > 4 &&
             (word.ends_with("xes") || word.ends_with("ches") || word.ends_with("shes") ||
              word.ends_with("sses"))) {
    add(cut(2));
  } else if (word.ends_with("s") && !word.ends_with("ss") && !word.ends_with("us") &&
             !word.ends_with("is") && word.size() > 3) {
    add(cut(1));
  } else if (word.ends_with("ing") && word.size() > 5) {
    add(cut(3));
    add(cut(3) + "e");
  } else if (word.ends_with("ed") && word.size() > 4) {
    add(cut(2));
    add(cut(1));
  }
  return stems;
}

bool within_one_edit(std::string_view a, std::string_view b) {
  if (is_ascii(a) && is_ascii(b)) return one_edit_apart(a, b);
  return one_edit_apart(decode(a), decode(b));
}

std::optional<NumberTerm> parse_number_word(std::string_view word) {
  std::size_t pos = 0;
  while (pos < word.size() && is_ascii_letter(word[pos])) ++pos;
  const std::string_view letters = word.substr(0, pos);
  if (pos < word.size() && !letters.empty() &&
      (word[pos] == '-' || word[pos] == '_' || word[pos] == '.' || word[pos] == '#')) {
    ++pos;
  }
  const std::size_t digits_start = pos;
  while (pos < word.size() && is_ascii_digit(word[pos])) ++pos;
  const std::string_view digits = word.substr(digits_start, pos - digits_start);
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  // A letter or two may follow ("c101a", "57b"); anything else is not a number.
  const std::size_t suffix = word.size() - pos;
  if (suffix > 2 || !std::all_of(word.begin() + static_cast<std::ptrdiff_t>(pos), word.end(),
                                 is_ascii_letter)) {
    return std::nullopt;
  }
  NumberTerm number;
  number.digits = std::string(strip_zeros(digits));
  if (letters.empty()) {
    number.prefix = NumberTerm::Prefix::none;
  } else if (is_job_letters(letters)) {
    number.prefix = NumberTerm::Prefix::job;
  } else {
    number.prefix = NumberTerm::Prefix::letters;
    number.letters = std::string(letters);
  }
  return number;
}

bool number_found(std::string_view lowered, const NumberTerm& number) {
  if (!contains(lowered, number.digits)) return false;
  std::size_t pos = 0;
  while (pos < lowered.size()) {
    if (!is_ascii_digit(lowered[pos])) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    while (pos < lowered.size() && is_ascii_digit(lowered[pos])) ++pos;
    if (strip_zeros(lowered.substr(start, pos - start)) == number.digits &&
        number_context_agrees(lowered, start, number)) {
      return true;
    }
  }
  return false;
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
    if (i + 1 < words.size() && word.size() <= 3 && std::all_of(word.begin(), word.end(), is_ascii_letter)) {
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
  return strict;
}

std::optional<ForgivingMatch> match_forgiving_terms(const ForgivingQuery& query,
                                                    std::string_view lowered_name,
                                                    std::string_view lowered_path,
                                                    TypoMemo* memo) {
  if (memo != nullptr && memo->slots.size() != query.terms.size()) {
    memo->slots.assign(query.terms.size(), TypoMemo::Slot{});
  }
  std::size_t index = 0;
  const std::size_t needed = close_match_needs(query.required_terms);
  const std::size_t floor = close_match_floor(query);
  std::size_t required_left = query.required_terms;
  bool required_in_name = false;
  ForgivingMatch match;
  for (const ForgivingTerm& term : query.terms) {
    TypoMemo::Slot* slot = memo != nullptr ? &memo->slots[index] : nullptr;
    ++index;
    if (term.required) {
      // Give up as soon as enough of the required terms can no longer be found.
      if (match.required_matched + required_left < floor) return std::nullopt;
      --required_left;
    }
    const std::int64_t points = term_points_forgiving(term, lowered_name, lowered_path, slot);
    if (points == 0) continue;
    match.points += points;
    ++match.matched;
    if (term.required) {
      ++match.required_matched;
      required_in_name = required_in_name || points >= kInNamePoints;
    }
  }
  if (match.required_matched < needed && !(match.required_matched >= floor && required_in_name)) {
    return std::nullopt;
  }
  return match;
}

bool forgiving_time_matches(const ForgivingQuery& query, std::optional<std::int64_t> file_time,
                            std::string_view lowered_path) {
  if (time_in_window(file_time, query.window)) return true;
  return query.date_in_name && date_found(lowered_path, *query.date_in_name);
}

}  // namespace corvina
