#include "search/inside_documents.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "core/file_times.h"
#include "core/text.h"
#include "query/date_words.h"
#include "query/filters.h"
#include "search/ranking.h"
#include "store/file_scans.h"

namespace corvina {
namespace {

// A typo is looked for among the indexed words that share the word's first letter, and at most
// this many of them widen the word (a typo of a common word in a large office can be close to
// many words; the few the index holds most are not known here, so the first in order count).
constexpr std::size_t kTypoWordsScanned = 200000;
constexpr std::size_t kTypoWordsKept = 12;
// Forms of at least this many bytes also find longer words ("culvert" finds "culverts").
constexpr std::size_t kPrefixFormBytes = 4;

void add_alternative(std::string& expression, const std::string& alternative) {
  if (expression.find(alternative) != std::string::npos) return;
  if (!expression.empty()) expression += " OR ";
  expression += alternative;
}

// "57" -> 57, 057, 0057: a number in a text is written with the zeros its office uses.
std::vector<std::string> padded_digits(const std::string& digits) {
  std::vector<std::string> variants{digits};
  for (std::size_t width = digits.size() + 1; width <= 4; ++width) {
    variants.push_back(std::string(width - digits.size(), '0') + digits);
  }
  return variants;
}

std::string number_expression(const ForgivingTerm& term, const NumberTerm& number) {
  std::string expression;
  add_alternative(expression, fts_phrase(term.word));
  for (const std::string& digits : padded_digits(number.digits)) {
    switch (number.prefix) {
      case NumberTerm::Prefix::none:
        add_alternative(expression, fts_phrase(digits));
        break;
      case NumberTerm::Prefix::job:
        add_alternative(expression, fts_phrase(digits));
        add_alternative(expression, fts_phrase("j" + digits));
        break;
      case NumberTerm::Prefix::letters:
        // "C101" as one word, or "C-101" / "C 101" (a phrase, and joined in the codes column).
        add_alternative(expression, fts_phrase(number.letters + digits));
        add_alternative(expression, fts_phrase(number.letters + " " + digits));
        break;
    }
  }
  return expression;
}

std::string word_expression(const ForgivingTerm& term) {
  std::string expression;
  for (const std::string& form : term.forms) {
    add_alternative(expression, fts_phrase(form, form.size() >= kPrefixFormBytes));
  }
  if (expression.empty()) expression = fts_phrase(term.word);
  return expression;
}

// The indexed words one edit from the term (by the names' typo rule), as alternatives.
Result<std::string> typo_expression(Database& db, const ForgivingTerm& term) {
  const TypoForms forms(term);
  if (!forms.any() || term.word.empty()) return std::string();
  const std::string from = term.word.substr(0, 1);
  std::string until = from;
  if (static_cast<unsigned char>(until[0]) == 0xFF) return std::string();
  until[0] = static_cast<char>(static_cast<unsigned char>(until[0]) + 1);
  auto words = document_words_between(db, from, until, kTypoWordsScanned);
  if (!words) return fail(words.error());
  std::string expression;
  std::size_t kept = 0;
  for (const std::string& word : *words) {
    if (word.size() < forms.shortest_word() || word.size() > forms.longest_word()) continue;
    if (!forms.matches(word)) continue;
    add_alternative(expression, fts_phrase(word));
    if (++kept == kTypoWordsKept) break;
  }
  return expression;
}

// Words of the request that the file's own name holds (lower-cased), for the order.
std::size_t terms_in_name(const ForgivingQuery& query, std::string_view lowered_name) {
  std::size_t found = 0;
  for (const ForgivingTerm& term : query.terms) {
    if (!term.required || term.revision) continue;
    const bool in_name =
        term.number ? number_found(lowered_name, *term.number)
                    : std::any_of(term.forms.begin(), term.forms.end(), [&](const std::string& form) {
                        return lowered_name.find(form) != std::string_view::npos;
                      });
    if (in_name) ++found;
  }
  return found;
}

}  // namespace

Result<InsideQuery> compile_inside_query(Database& db, const ForgivingQuery& query) {
  InsideQuery inside;
  for (const ForgivingTerm& term : query.terms) {
    if (!term.required || term.revision) continue;
    std::string expression =
        term.number ? number_expression(term, *term.number) : word_expression(term);
    if (term.typo_tolerant && !term.number) {
      auto found = any_document_matches(db, expression);
      if (!found) return fail(found.error());
      if (!*found) {
        auto typo = typo_expression(db, term);
        if (!typo) return fail(typo.error());
        if (!typo->empty()) expression = std::move(*typo);
      }
    }
    inside.terms.push_back("(" + expression + ")");
  }
  for (const std::string& term : inside.terms) {
    if (!inside.any.empty()) {
      inside.any += " OR ";
      inside.every += " AND ";
    }
    inside.any += term;
    inside.every += term;
  }
  return inside;
}

Result<std::vector<InsideMatch>> find_inside_documents(
    Database& db, const ForgivingQuery& query, const InsideQuery& inside, std::size_t limit,
    const std::unordered_set<std::int64_t>& left_out) {
  std::vector<InsideMatch> matches;
  if (inside.terms.empty() || limit == 0) return matches;

  struct Kept {
    InsideMatch match;
    std::size_t in_name = 0;
    double rank = 0;
  };
  std::vector<Kept> kept;
  // Enough for the final order to choose from.
  const std::size_t pool = limit * 2;
  // One level of documents (those holding `words` of the words), best text first, read in
  // batches and filtered as names are filtered, until the pool is full.
  constexpr std::size_t kBatch = 256;
  const auto take_level = [&](std::vector<DocumentHit>& ranked, std::size_t words) -> Status {
    std::sort(ranked.begin(), ranked.end(), [](const DocumentHit& a, const DocumentHit& b) {
      return a.rank != b.rank ? a.rank < b.rank : a.file_id < b.file_id;
    });
    for (std::size_t at = 0; at < ranked.size() && kept.size() < pool; at += kBatch) {
      const std::size_t end = std::min(ranked.size(), at + kBatch);
      std::vector<std::int64_t> batch;
      for (std::size_t i = at; i < end; ++i) batch.push_back(ranked[i].file_id);
      auto records = load_files_by_id(db, batch);
      if (!records) return fail(records.error());
      std::unordered_map<std::int64_t, FileRecord*> by_id;
      for (FileRecord& record : *records) by_id.emplace(record.id, &record);
      for (std::size_t i = at; i < end && kept.size() < pool; ++i) {
        const auto row = by_id.find(ranked[i].file_id);
        if (row == by_id.end()) continue;  // removed meanwhile
        FileRecord& record = *row->second;
        if (!query.extensions.empty() && !extension_matches(record.extension, query.extensions)) {
          continue;
        }
        if (!forgiving_time_matches(query, file_time(record.modified_at, record.created_at),
                                    to_lower(record.path))) {
          continue;
        }
        if (query.folder && !path_folder_matches(record.path, *query.folder)) continue;
        const std::size_t in_name = terms_in_name(query, to_lower(record.name));
        kept.push_back(Kept{InsideMatch{std::move(record), {}, words}, in_name, ranked[i].rank});
      }
    }
    return {};
  };

  // First the documents holding every word, in one pass (bm25 scores a row by every phrase of
  // the request whichever operators join them, so these scores are the ones an OR of the words
  // would give). When one of them is kept, documents holding fewer words are not listed.
  const std::size_t all = inside.terms.size();
  {
    auto every = rank_all_documents(db, inside.every);
    if (!every) return fail(every.error());
    std::erase_if(*every, [&](const DocumentHit& hit) { return left_out.contains(hit.file_id); });
    if (Status taken = take_level(*every, all); !taken) return fail(taken.error());
  }
  const std::size_t needs = std::max<std::size_t>(1, close_match_needs(all));
  if (!kept.empty() || all <= needs) {
    // nothing more to look for: a document holding every word was kept, or fewer are too few
  } else {
    // How many of the words each other document holds: one pass over each word's documents.
    std::unordered_map<std::int64_t, std::size_t> found;
    for (const std::string& term : inside.terms) {
      auto ids = match_documents(db, term);
      if (!ids) return fail(ids.error());
      for (std::int64_t id : *ids) ++found[id];
    }
    std::vector<std::vector<std::int64_t>> by_words(all);  // ids by the words they hold
    for (const auto& [id, count] : found) {
      if (count >= needs && count < all && !left_out.contains(id)) by_words[count].push_back(id);
    }
    // Level by level, most words first, each ranked by its text (computed for it only).
    for (std::size_t words = all - 1; words >= needs && kept.size() < pool; --words) {
      if (by_words[words].empty()) continue;
      auto ranked = rank_documents(db, inside.any, by_words[words]);
      if (!ranked) return fail(ranked.error());
      if (Status taken = take_level(*ranked, words); !taken) return fail(taken.error());
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.match.terms_found != b.match.terms_found) return a.match.terms_found > b.match.terms_found;
    if (a.in_name != b.in_name) return a.in_name > b.in_name;
    if (a.rank != b.rank) return a.rank < b.rank;
    return file_time(a.match.file.modified_at, a.match.file.created_at).value_or(0) >
           file_time(b.match.file.modified_at, b.match.file.created_at).value_or(0);
  });
  if (kept.size() > limit) kept.resize(limit);
  std::vector<std::int64_t> ids;
  for (const Kept& one : kept) ids.push_back(one.match.file.id);
  auto snippets = document_snippets(db, inside.any, ids);
  if (!snippets) return fail(snippets.error());
  matches.reserve(kept.size());
  for (Kept& one : kept) {
    if (auto found = snippets->find(one.match.file.id); found != snippets->end()) {
      one.match.snippet = std::move(found->second);
    }
    matches.push_back(std::move(one.match));
  }
  return matches;
}

}  // namespace corvina
