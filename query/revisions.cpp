#include "query/revisions.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/text.h"
#include "query/digit_runs.h"

namespace corvina {
namespace {

// Every word that marks a version, a state or a copy of a document rather than naming it.
// `in_group_key` marks the nine the loose grouping key of `cleanup_suggestions` drops; that
// key is stored in suggestion ids, so its word list never grows.
enum class Role { marker, final, copy, state };
struct MarkWord {
  std::string_view word;
  Role role;
  bool in_group_key;
};
constexpr std::array<MarkWord, 13> kMarkWords = {{
    {"v", Role::marker, true},
    {"ver", Role::marker, false},
    {"version", Role::marker, true},
    {"rev", Role::marker, true},
    {"revision", Role::marker, true},
    {"r", Role::marker, false},
    {"final", Role::final, true},
    {"latest", Role::final, true},
    {"copy", Role::copy, true},
    {"new", Role::state, true},
    {"old", Role::state, true},
    {"draft", Role::state, false},
    {"updated", Role::state, false},
}};
// Markers that may be glued to their value, longest first so "rev3" is not read as "r".
constexpr std::array<std::string_view, 6> kGluedMarkers = {"revision", "version", "rev",
                                                            "ver",      "v",       "r"};
// Longer numbers are part numbers or dates, not revisions.
constexpr std::size_t kLongestRevisionNumber = 4;

const MarkWord* mark_word(std::string_view piece) {
  for (const MarkWord& mark : kMarkWords) {
    if (mark.word == piece) return &mark;
  }
  return nullptr;
}

char upper(char c) { return is_ascii_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper(c);
  return out;
}

bool short_number(std::string_view text) {
  return all_digits(text) && text.size() <= kLongestRevisionNumber;
}

// "p01", "c2": a staged suffix.
bool staged_value(std::string_view text) {
  return text.size() >= 2 && (text[0] == 'p' || text[0] == 'c') && short_number(text.substr(1));
}

// The value after a marker: digits, one letter, digits and one letter, or a staged suffix.
std::optional<RevisionLabel> read_value(std::string_view text) {
  using Scheme = RevisionLabel::Scheme;
  if (short_number(text)) return RevisionLabel{Scheme::plain, 1, std::stoll(std::string(text)), 0};
  if (text.size() == 1 && is_ascii_lower(text[0])) {
    return RevisionLabel{Scheme::plain, 0, text[0] - 'a' + 1, 0};
  }
  if (staged_value(text)) {
    return RevisionLabel{Scheme::staged, text[0] == 'p' ? 0 : 1,
                         std::stoll(std::string(text.substr(1))), 0};
  }
  if (text.size() >= 2 && is_ascii_lower(text.back()) && short_number(text.substr(0, text.size() - 1))) {
    return RevisionLabel{Scheme::plain, 1, std::stoll(std::string(text.substr(0, text.size() - 1))),
                         text.back() - 'a' + 1};
  }
  return std::nullopt;
}

// The label as a person reads it, after the marker the name used.
std::string shown_label(std::string_view marker, const RevisionLabel& label, std::string_view value) {
  if (label.scheme == RevisionLabel::Scheme::staged) return upper(value);
  if (marker == "r") return "R" + upper(value);
  if (marker == "v" || marker == "ver" || marker == "version") return "v" + upper(value);
  return "rev " + upper(value);
}

// A marker glued to its value: "v2", "rev3", "r02", "revb", "revp2"; never a word that only
// begins like one ("river", "vault", "revenue").
std::optional<std::pair<RevisionLabel, std::string>> glued_label(std::string_view piece) {
  for (std::string_view marker : kGluedMarkers) {
    if (piece.size() <= marker.size() || !piece.starts_with(marker)) continue;
    const std::string_view rest = piece.substr(marker.size());
    const bool letter_ok = !(rest.size() == 1 && is_ascii_lower(rest[0])) || marker.size() >= 3;
    const bool staged_ok = !staged_value(rest) || marker.size() >= 3;
    if (!letter_ok || !staged_ok) return std::nullopt;
    if (auto label = read_value(rest)) return std::pair{*label, shown_label(marker, *label, rest)};
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> alphanumeric_pieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::string piece;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (is_alphanumeric(next_code_point(text, pos))) {
      piece.append(text, start, pos - start);
    } else if (!piece.empty()) {
      pieces.push_back(std::move(piece));
      piece.clear();
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

// Removes the numbered copy suffixes a file manager adds ("plan (1)", "plan (2) (1)");
// answers whether there was one.
bool strip_copy_numbers(std::string& text) {
  bool stripped = false;
  while (true) {
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == ' ') --end;
    if (end < 3 || text[end - 1] != ')') return stripped;
    const std::size_t open = text.rfind('(', end - 1);
    if (open == std::string::npos ||
        !all_digits(std::string_view(text).substr(open + 1, end - open - 2))) {
      return stripped;
    }
    text.resize(open);
    stripped = true;
  }
}

int copy_rank(const RevisionName& name) { return name.copy ? 0 : 1; }

}  // namespace

RevisionName read_revision_name(std::string_view file_name) {
  std::string stem = stem_of_name(file_name);
  if (stem.empty()) stem = std::string(file_name);
  std::string lower = to_lower(stem);

  RevisionName out;
  out.copy = strip_copy_numbers(lower);
  const std::vector<std::string> pieces = alphanumeric_pieces(lower);
  std::size_t first = 0;
  if (pieces.size() > 2 && pieces[0] == "copy" && pieces[1] == "of") {  // "Copy of plan"
    out.copy = true;
    first = 2;
  }
  auto add_word = [&](const std::string& piece) {
    if (!out.family.empty()) out.family += ' ';
    out.family += piece;
  };
  for (std::size_t i = first; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    const bool has_next = i + 1 < pieces.size();
    if (const MarkWord* mark = mark_word(piece)) {
      switch (mark->role) {
        case Role::marker:
          if (has_next) {
            if (auto label = read_value(pieces[i + 1])) {
              out.label = label;
              out.label_text = shown_label(piece, *label, pieces[i + 1]);
              ++i;
            }
          }
          break;
        case Role::final:
          ++out.final_marks;
          break;
        case Role::copy:
          out.copy = true;
          if (has_next && short_number(pieces[i + 1])) ++i;  // "Copy 2"
          break;
        case Role::state:
          break;
      }
      continue;
    }
    if (auto glued = glued_label(piece)) {
      out.label = glued->first;
      out.label_text = glued->second;
      continue;
    }
    // A bare staged suffix closes the name: "Deck plan P02", "…-DR-C-0101_C01".
    if (!has_next && i > first && staged_value(piece)) {
      out.label = read_value(piece);
      out.label_text = upper(piece);
      continue;
    }
    add_word(piece);
  }
  return out;
}

std::partial_ordering compare_revisions(const RevisionName& a, const RevisionName& b) {
  if (a.label && b.label) {
    if (a.label->scheme != b.label->scheme) return std::partial_ordering::unordered;
    const auto& x = *a.label;
    const auto& y = *b.label;
    if (auto order = std::tie(x.stage, x.number, x.minor) <=> std::tie(y.stage, y.number, y.minor);
        order != 0) {
      return order;
    }
  } else if (a.label || b.label) {
    // A copy that names no revision is never newer than a labelled sibling; a plain or "final"
    // name against a label cannot be told by the names.
    const RevisionName& unlabelled = a.label ? b : a;
    if (!unlabelled.copy || unlabelled.final_marks > 0) return std::partial_ordering::unordered;
    return a.label ? std::partial_ordering::greater : std::partial_ordering::less;
  }
  if (a.final_marks != b.final_marks) return a.final_marks <=> b.final_marks;
  return copy_rank(a) <=> copy_rank(b);
}

std::string revision_text(const RevisionName& name) {
  std::string text = name.label_text;
  if (name.final_marks > 0) {
    if (!text.empty()) text += ' ';
    text += name.final_marks == 1 ? "final" : "FINAL";
    for (int i = 1; i < name.final_marks; ++i) text += " FINAL";
  }
  if (name.copy) return text.empty() ? "a copy" : "a copy of " + text;
  return text;
}

AskedRevision read_asked_revision(const std::vector<std::string>& words, std::size_t first) {
  if (first >= words.size()) return {};
  const std::string& word = words[first];
  // Only the spelled-out markers: "v 2" and "r 3" are too often other things in a sentence,
  // and a glued number ("rev2", "v3") is already read as a drawing number.
  if (word == "rev" || word == "revision" || word == "version" || word == "ver") {
    if (first + 1 < words.size()) {
      if (auto label = read_value(words[first + 1])) return {*label, 2};
    }
    return {};
  }
  if (auto glued = glued_label(word); glued && glued->first.stage == 0 &&
                                      glued->first.scheme == RevisionLabel::Scheme::plain) {
    return {glued->first, 1};
  }
  return {};
}

std::size_t read_latest_words(const std::vector<std::string>& words, std::size_t first) {
  if (first >= words.size()) return 0;
  const std::string& word = words[first];
  const bool marker_next = first + 1 < words.size() &&
                           (words[first + 1] == "revision" || words[first + 1] == "version" ||
                            words[first + 1] == "rev" || words[first + 1] == "issue");
  if (word == "latest" || word == "newest") return marker_next ? 2 : 1;
  // "current" and "last" name files too ("Current meter survey"): only with the marker.
  if ((word == "current" || word == "last") && marker_next) return 2;
  return 0;
}

bool dropped_from_group_key(std::string_view piece) {
  if (piece.empty() || all_digits(piece)) return true;
  const MarkWord* mark = mark_word(piece);
  return mark && mark->in_group_key;
}

}  // namespace corvina
