/*
 * Reads a typed word as a number term and finds that number in lower-cased text. parse_number_word
 * splits the word into leading lower-case letters, an optional separator, the digits and a short
 * letter suffix, then sorts the letters into no prefix, a job prefix or other letters.
 * number_found compares each digit run of the text, stripped of leading zeros, with the term's
 * digits and checks the letters before that run through context_before and number_context_agrees.
 */
#include "query/number_words.h"

#include <algorithm>

#include "query/digit_runs.h"

namespace corvina {

namespace {

// The letters that stand directly before position `start` of the text ("j" in "j057" and
// "j-057"), and the word before it when a space separates them ("rev" in "rev 2").
struct NumberContext {
  std::string_view tight;
  std::string_view loose;
  bool after_digits = false;  // "2019-057": the number continues another number
};

// One separator before `start` is stepped over before letters are gathered, so "j057" and "j-057"
// both give tight "j". A digit before that separator sets after_digits: in "2019-057" with start
// 5, k drops to 4, text[3] is '9', and tight is empty. loose is read only when a space stands
// directly before `start`.
NumberContext context_before(std::string_view text, std::size_t start) {
  NumberContext context;
  std::size_t k = start;
  if (k > 0 && (text[k - 1] == '-' || text[k - 1] == '_' || text[k - 1] == '.' ||
                text[k - 1] == '#')) {
    --k;
    if (k > 0 && is_ascii_digit(text[k - 1])) context.after_digits = true;
  }
  std::size_t letters = k;
  while (letters > 0 && is_ascii_lower(text[letters - 1])) --letters;
  context.tight = text.substr(letters, k - letters);
  if (start > 0 && text[start - 1] == ' ') {
    std::size_t end = start - 1;
    std::size_t begin = end;
    while (begin > 0 && is_ascii_lower(text[begin - 1])) --begin;
    context.loose = text.substr(begin, end - begin);
  }
  return context;
}

// A job prefix agrees with empty tight letters too, so "j57" finds a bare "057", and "job 57"
// finds "job 057" because the space leaves tight empty. Other letters must equal tight or loose
// exactly.
bool number_context_agrees(std::string_view text, std::size_t start, const NumberTerm& number) {
  if (number.prefix == NumberTerm::Prefix::none) return true;
  const NumberContext context = context_before(text, start);
  if (number.prefix == NumberTerm::Prefix::job) {
    return context.after_digits || is_job_letters(context.tight);
  }
  return context.tight == number.letters || context.loose == number.letters;
}

}  // namespace

bool is_job_word(std::string_view word) {
  return word == "job" || word == "project" || word == "proj" || word == "prj";
}

bool is_number_label(std::string_view word) {
  return word == "no" || word == "nr" || word == "number" || word == "num";
}

bool is_job_letters(std::string_view letters) {
  return letters.empty() || letters == "j" || letters == "job" || letters == "project" ||
         letters == "proj" || letters == "prj" || letters == "no" || letters == "nr";
}

std::optional<NumberTerm> parse_number_word(std::string_view word) {
  std::size_t pos = 0;
  while (pos < word.size() && is_ascii_lower(word[pos])) ++pos;
  const std::string_view letters = word.substr(0, pos);
  // A separator is skipped only after letters, so "-057" yields no digits and is refused.
  if (pos < word.size() && !letters.empty() &&
      (word[pos] == '-' || word[pos] == '_' || word[pos] == '.' || word[pos] == '#')) {
    ++pos;
  }
  const std::size_t digits_start = pos;
  while (pos < word.size() && is_ascii_digit(word[pos])) ++pos;
  const std::string_view digits = word.substr(digits_start, pos - digits_start);
  // A word with no digits or with more than 18 of them is not a number.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  // A letter or two may follow ("c101a", "57b"); anything else is not a number.
  const std::size_t suffix = word.size() - pos;
  // The letter suffix is checked but not kept, so "57b" reads like "57".
  if (suffix > 2 || !std::all_of(word.begin() + static_cast<std::ptrdiff_t>(pos), word.end(),
                                 is_ascii_lower)) {
    return std::nullopt;
  }
  NumberTerm number;
  number.digits = std::string(strip_zeros(digits));
  // Examples: "057" gives none and "57"; "no.12" gives job and "12"; "rev2" gives letters "rev"
  // and "2".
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
  // A quick rejection: a run equal to the digits once its zeros are stripped must hold them as a
  // substring, so text without them cannot match.
  if (lowered.find(number.digits) == std::string_view::npos) return false;
  return any_digit_run(lowered, [&](std::size_t start, std::size_t end) {
    return strip_zeros(lowered.substr(start, end - start)) == number.digits &&
           number_context_agrees(lowered, start, number);
  });
}

}  // namespace corvina
