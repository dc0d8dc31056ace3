#pragma once
// Job and drawing numbers as a search types them and as names carry them: "57", "J057",
// "job 57", "project no 057", "C-101", "rev2". A number is matched as a number, never as a
// part of a longer one, and leading zeros never count.
#include <optional>
#include <string>
#include <string_view>

namespace corvina {

// A number as typed. What must agree besides the digits depends on the prefix.
struct NumberTerm {
  enum class Prefix {
    none,     // "57": any occurrence of the number, whatever letters stand before it
    job,      // "J57", "job 57": the number alone or after a job prefix (J057, J-057, 057)
    letters,  // "C101", "rev2": the same letters directly before it, or as the word before it
  };
  Prefix prefix = Prefix::none;
  std::string letters;  // for Prefix::letters, lower-case ASCII
  std::string digits;   // without leading zeros ("0" for zero)
  bool operator==(const NumberTerm&) const = default;
};

// A word that stands before a job number without being part of it: "job", "project", ...
bool is_job_word(std::string_view word);
// "no", "nr", "number", "num" between a job word and its number ("project no 57").
bool is_number_label(std::string_view word);
// Letters that may stand right before a job number in a name ("J057", "Job-057", "No.57");
// none at all among them.
bool is_job_letters(std::string_view letters);

// A word read as a number ("057", "j-057", "c101", "rev2"); none for any other word.
std::optional<NumberTerm> parse_number_word(std::string_view word);
// The number occurs in the lower-cased text as a run of digits that agrees with it.
bool number_found(std::string_view lowered, const NumberTerm& number);

}  // namespace corvina
