#include "organize/local_cleanup.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/keep_first.h"
#include "core/text.h"
#include "organize/heuristic_suggestions.h"
#include "store/file_rows.h"
#include "store/file_scans.h"

namespace corvina {
namespace {

constexpr const char* kStashWarning =
    "Corvina will move these files to a recoverable stash folder, not permanently delete them.";

// Words that mark a version or a state of one document rather than name it.
constexpr std::array<std::string_view, 6> kMarkerWords = {"v", "ver", "rev", "r", "version",
                                                          "revision"};
constexpr std::array<std::string_view, 7> kStateWords = {"final", "latest", "draft", "new",
                                                         "old", "copy", "updated"};
// Folder names (lower-cased, found anywhere in a folder's name) of places kept on purpose.
constexpr std::array<std::string_view, 6> kKeptFolderWords = {
    "standard", "template", "librar", "reference", "archiv", "superseded"};

bool is_one_of(std::string_view piece, const auto& words) {
  return std::find(words.begin(), words.end(), piece) != words.end();
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool is_ascii_letter(char c) { return c >= 'a' && c <= 'z'; }

// What a version mark says, so that marks of one family can be put in order: a number
// ("v3", "rev 12"), a letter ("rev B"), or a letter and a number ("rev P2", "C01").
struct VersionMark {
  enum Kind { number, single_letter, letter_number } kind = number;
  char letter = 0;
  long long value = 0;
  auto operator<=>(const VersionMark&) const = default;
};

// The value after a marker word: digits, one letter, a letter and digits, or digits and one
// letter ("2a", read as the number).
std::optional<VersionMark> read_mark(std::string_view text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  if (all_digits(text)) return VersionMark{VersionMark::number, 0, std::stoll(std::string(text))};
  if (text.size() == 1 && is_ascii_letter(text[0])) return VersionMark{VersionMark::single_letter, text[0], 0};
  if (is_ascii_letter(text[0]) && all_digits(text.substr(1))) {
    return VersionMark{VersionMark::letter_number, text[0], std::stoll(std::string(text.substr(1)))};
  }
  if (is_ascii_letter(text.back()) && all_digits(text.substr(0, text.size() - 1))) {
    return VersionMark{VersionMark::number, 0, std::stoll(std::string(text.substr(0, text.size() - 1)))};
  }
  return std::nullopt;
}

// A marker glued to its value: "v2", "rev3", "r02", "revb", "ver2a".
std::optional<VersionMark> glued_mark(std::string_view piece) {
  for (std::string_view marker : {"revision", "version", "rev", "ver", "v", "r"}) {
    if (piece.size() > marker.size() && piece.starts_with(marker)) {
      const std::string_view rest = piece.substr(marker.size());
      // "rev" + one letter, or a number: never a plain word such as "river" or "vault".
      if (all_digits(rest) || (rest.size() == 1 && marker.size() >= 3) ||
          (all_digits(rest.substr(0, rest.size() - 1)) && is_ascii_letter(rest.back()) &&
           rest.size() > 1)) {
        return read_mark(rest);
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

struct VersionName {
  std::string key;                  // the family's shared name
  std::optional<VersionMark> mark;  // the version it says it is, when it says one
  bool says_final = false;          // "final" or "latest"
};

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

// Removes copy suffixes that name no version: "plan (1)", "plan (2) (1)".
std::string without_copy_numbers(std::string text) {
  while (true) {
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == ' ') --end;
    if (end < 3 || text[end - 1] != ')') return text;
    const std::size_t open = text.rfind('(', end - 1);
    if (open == std::string::npos ||
        !all_digits(std::string_view(text).substr(open + 1, end - open - 2))) {
      return text;
    }
    text.resize(open);
  }
}

VersionName read_version_name(std::string_view name) {
  std::string stem = stem_of_name(name);
  if (stem.empty()) stem = std::string(name);
  const std::vector<std::string> pieces = alphanumeric_pieces(without_copy_numbers(to_lower(stem)));

  VersionName out;
  std::size_t first = 0;
  if (pieces.size() > 2 && pieces[0] == "copy" && pieces[1] == "of") first = 2;  // "Copy of plan"
  for (std::size_t i = first; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    if (is_one_of(piece, kMarkerWords)) {
      if (i + 1 < pieces.size()) {
        if (auto mark = read_mark(pieces[i + 1])) {
          out.mark = mark;
          ++i;
        }
      }
      continue;
    }
    if (auto mark = glued_mark(piece)) {
      out.mark = mark;
      continue;
    }
    if (is_one_of(piece, kStateWords)) {
      out.says_final = out.says_final || piece == "final" || piece == "latest";
      continue;
    }
    if (!out.key.empty()) out.key += ' ';
    out.key += piece;
  }
  return out;
}

std::string parent_text_of(std::string_view path) {
  auto parent = parent_of(std::filesystem::path(std::string(path)));
  return parent ? path_text(*parent) : std::string();
}

std::string last_component(std::string_view path) {
  return path_text(std::filesystem::path(std::string(trim_trailing_separators(path))).filename());
}

// The folders a file's path passes through from its scan root down, root included.
bool kept_on_purpose(const FileRecord& file) {
  const std::string_view root = trim_trailing_separators(file.source_root);
  std::string folders = last_component(root);
  const std::string parent = parent_text_of(file.path);
  if (parent.size() > root.size() && parent.starts_with(root)) {
    folders += parent.substr(root.size());
  }
  return in_kept_folder(folders);
}

std::int64_t changed_at(const FileRecord& file) {
  return file.modified_at.value_or(file.created_at.value_or(0));
}

bool exists_on_disk(const std::string& path) {
  struct stat meta {};
  return !holds_nul(path) && stat(path.c_str(), &meta) == 0 && S_ISREG(meta.st_mode);
}

// --- Older versions ----------------------------------------------------------------------

// One file of a possible family, as the pass keeps it: a hash of (folder, key, extension)
// and the row id. Families are read back in full only for the few that are shown.
struct FamilyEntry {
  std::uint64_t family = 0;
  std::int64_t id = 0;
  std::int64_t modified = 0;
};

struct Family {
  std::vector<FileRecord> files;  // newest first
};

std::string family_identity(const FileRecord& file, const std::string& key) {
  return parent_text_of(file.path) + '\0' + key + '\0' + file.extension;
}

// A card as offered, with the file it keeps where it is (older versions only).
struct Offer {
  CleanupSuggestion card;
  std::string kept;
};

// The family's card, or none when it cannot be told safely which file is the newest.
std::optional<Offer> older_versions_card(const std::string& key, Family family) {
  auto& files = family.files;
  if (files.size() < 2) return std::nullopt;
  std::stable_sort(files.begin(), files.end(), [](const FileRecord& a, const FileRecord& b) {
    return *a.modified_at > *b.modified_at;
  });
  // The newest must be plainly the newest: later than every other file, and not contradicted
  // by the versions the names give or by a name that says it is the final one.
  if (*files[0].modified_at == *files[1].modified_at) return std::nullopt;
  std::vector<VersionName> names;
  for (const auto& file : files) names.push_back(read_version_name(file.name));
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (names[i].says_final && !names[0].says_final) return std::nullopt;
  }
  const bool all_marked =
      names[0].mark && std::all_of(names.begin(), names.end(), [&](const VersionName& n) {
        return n.mark && n.mark->kind == names[0].mark->kind;
      });
  if (all_marked) {
    for (std::size_t i = 1; i < names.size(); ++i) {
      if (!(*names[i].mark < *names[0].mark)) return std::nullopt;
    }
  }

  const FileRecord kept = files.front();
  std::vector<FileRecord> older(files.begin() + 1, files.end());
  if (older.size() > kOlderVersionsListed) older.resize(kOlderVersionsListed);
  const std::string folder = parent_text_of(kept.path);
  CleanupSuggestion card;
  card.id = "older-versions:" + folder + "/" + key + "." + kept.extension;
  card.kind = "Older versions";
  card.action = "stash";
  card.title = "Keep the newest version of \"" + kept.name + "\"";
  card.reason = fmt::format(
      "{} older {} of this file {} beside it in {}. Corvina keeps \"{}\" where it is and moves "
      "only the older {} listed here to the stash.",
      older.size(), older.size() == 1 ? "version" : "versions", older.size() == 1 ? "sits" : "sit",
      last_component(folder), kept.name, older.size() == 1 ? "one" : "ones");
  card.warning = kStashWarning;
  card.files = std::move(older);
  card.kept_file = kept;
  return Offer{std::move(card), kept.path};
}

// --- Stale and large files per job ---------------------------------------------------------

struct JobFiles {
  std::vector<FileRecord> stale;  // oldest first, at most kStaleFilesPerJob
  std::vector<FileRecord> large;  // largest first, at most kLargeFilesPerJob
};

bool older_first(const FileRecord& a, const FileRecord& b) {
  if (changed_at(a) != changed_at(b)) return changed_at(a) < changed_at(b);
  return a.path < b.path;
}
bool larger_first(const FileRecord& a, const FileRecord& b) {
  if (a.size_bytes != b.size_bytes) return a.size_bytes > b.size_bytes;
  return a.path < b.path;
}

CleanupSuggestion stale_card(const std::string& job, std::vector<FileRecord> files) {
  CleanupSuggestion card;
  card.id = "stale-files:" + job;
  card.kind = "Stale files";
  card.action = "stash";
  card.title = "Review older files in \"" + last_component(job) + "\"";
  card.reason =
      "These files in " + last_component(job) +
      " have not been modified in about 6 months or more. They may be candidates for archive "
      "review.";
  card.warning = kStashWarning;
  card.files = std::move(files);
  return card;
}

CleanupSuggestion large_card(const std::string& job, std::vector<FileRecord> files) {
  CleanupSuggestion card;
  card.id = "large-files:" + job;
  card.kind = "Large files";
  card.action = "move";
  card.title = "Move large files in \"" + last_component(job) + "\" to Archive folders";
  card.reason =
      "Large files can be useful to archive or move intentionally once you confirm they are no "
      "longer active. Each goes into an Archive folder beside it.";
  card.suggested_folder = kArchiveFolderName;
  card.files = std::move(files);
  return card;
}

// Everything the pass keeps.
struct Collected {
  std::vector<FamilyEntry> entries;
  std::map<std::string, JobFiles> jobs;
};

void collect(Collected& out, const FileRecord& file, std::int64_t stale_before) {
  if (kept_on_purpose(file)) return;
  if (file.modified_at) {
    const VersionName name = read_version_name(file.name);
    if (name.key.size() >= kShortestGroupKey) {
      out.entries.push_back({std::hash<std::string>{}(family_identity(file, name.key)), file.id,
                             *file.modified_at});
    }
  }
  // A large file is offered only as large, so that the two cards of a job never share one.
  const bool large = file.size_bytes >= kLargeFileBytes;
  const bool stale =
      !large && (file.modified_at || file.created_at) && changed_at(file) < stale_before;
  if (!stale && !large) return;
  auto job = job_folder(file.path, file.source_root);
  if (!job) return;
  JobFiles& bucket = out.jobs[*job];
  if (stale) keep_first(bucket.stale, kStaleFilesPerJob, file, older_first);
  if (large) keep_first(bucket.large, kLargeFilesPerJob, file, larger_first);
}

// Families of two or more, most files first, then the most recently changed first.
std::vector<std::vector<std::int64_t>> ranked_families(std::vector<FamilyEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const FamilyEntry& a, const FamilyEntry& b) {
    if (a.family != b.family) return a.family < b.family;
    return a.id < b.id;
  });
  struct Run {
    std::size_t begin, end;
    std::int64_t newest;
  };
  std::vector<Run> runs;
  for (std::size_t begin = 0; begin < entries.size();) {
    std::size_t end = begin;
    std::int64_t newest = 0;
    while (end < entries.size() && entries[end].family == entries[begin].family) {
      newest = std::max(newest, entries[end].modified);
      ++end;
    }
    if (end - begin >= 2) runs.push_back({begin, end, newest});
    begin = end;
  }
  std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
    if (a.end - a.begin != b.end - b.begin) return a.end - a.begin > b.end - b.begin;
    return a.newest > b.newest;
  });
  std::vector<std::vector<std::int64_t>> families;
  for (const Run& run : runs) {
    std::vector<std::int64_t> ids;
    for (std::size_t i = run.begin; i < run.end; ++i) ids.push_back(entries[i].id);
    families.push_back(std::move(ids));
  }
  return families;
}

// The card as it can be carried out now: only files on disk and not offered by an earlier
// card (accepting one card never leaves another with nothing to do), and for older versions
// only while the kept newest file is there too.
std::optional<CleanupSuggestion> checked_on_disk(Offer offer, std::set<std::string>& taken) {
  if (!offer.kept.empty() && (taken.contains(offer.kept) || !exists_on_disk(offer.kept))) {
    return std::nullopt;
  }
  std::erase_if(offer.card.files, [&](const FileRecord& file) {
    return taken.contains(file.path) || !exists_on_disk(file.path);
  });
  if (offer.card.files.empty()) return std::nullopt;
  for (const auto& file : offer.card.files) taken.insert(file.path);
  if (!offer.kept.empty()) taken.insert(offer.kept);
  return std::move(offer.card);
}

}  // namespace

std::string version_family_key(std::string_view name) { return read_version_name(name).key; }

bool in_kept_folder(std::string_view folder_path) {
  const std::string lowered = to_lower(folder_path);
  return std::any_of(kKeptFolderWords.begin(), kKeptFolderWords.end(),
                     [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

std::optional<std::string> job_folder(std::string_view path, std::string_view source_root) {
  const std::string_view root = trim_trailing_separators(source_root);
  if (root.empty() || path.size() <= root.size() + 1 || !path.starts_with(root) ||
      path[root.size()] != '/') {
    return std::nullopt;
  }
  const std::string_view below = path.substr(root.size() + 1);
  const std::size_t slash = below.find('/');
  if (slash == std::string_view::npos) return std::string(root);  // directly in the root
  return std::string(root) + "/" + std::string(below.substr(0, slash));
}

Result<std::vector<CleanupSuggestion>> local_cleanup_suggestions(AppState& state,
                                                                 std::optional<std::int64_t> limit) {
  const auto wanted = static_cast<std::size_t>(effective_suggestion_limit(limit));
  const std::int64_t stale_before = now_unix() - kStaleAgeSeconds;

  Collected collected;
  std::vector<std::vector<FileRecord>> family_files;
  {
    auto guard = state.lock();
    if (!guard) return fail(guard.error());
    Status read = for_each_file_record(
        guard->db(), [&](const FileRecord& file) { collect(collected, file, stale_before); });
    if (!read) return fail(read.error());
    // Read back a few more families than can be shown: some fall away below.
    auto families = ranked_families(collected.entries);
    collected.entries = {};
    const std::size_t to_read = std::min(families.size(), wanted * 3 + 8);
    for (std::size_t i = 0; i < to_read; ++i) {
      auto files = load_files_by_id(guard->db(), families[i]);
      if (!files) return fail(files.error());
      family_files.push_back(std::move(*files));
    }
  }

  // Cards in the order they are offered.
  std::vector<Offer> offers;
  for (auto& files : family_files) {
    // A hash shared by two different families splits here by the exact identity.
    std::map<std::string, std::pair<std::string, Family>> exact;
    for (auto& file : files) {
      const std::string key = read_version_name(file.name).key;
      auto& slot = exact[family_identity(file, key)];
      slot.first = key;
      slot.second.files.push_back(std::move(file));
    }
    for (auto& [identity, family] : exact) {
      if (auto offer = older_versions_card(family.first, std::move(family.second))) {
        offers.push_back(std::move(*offer));
      }
    }
  }
  std::vector<std::pair<std::string, JobFiles*>> jobs;
  for (auto& [job, files] : collected.jobs) jobs.emplace_back(job, &files);
  auto by_count = [](auto member) {
    return [member](const auto& a, const auto& b) {
      return (a.second->*member).size() > (b.second->*member).size();
    };
  };
  std::stable_sort(jobs.begin(), jobs.end(), by_count(&JobFiles::stale));
  for (auto& [job, files] : jobs) {
    if (!files->stale.empty()) offers.push_back({stale_card(job, files->stale), std::string()});
  }
  std::stable_sort(jobs.begin(), jobs.end(), by_count(&JobFiles::large));
  for (auto& [job, files] : jobs) {
    if (!files->large.empty()) offers.push_back({large_card(job, files->large), std::string()});
  }

  std::vector<CleanupSuggestion> cards;
  std::set<std::string> taken;
  for (auto& offer : offers) {
    if (cards.size() >= wanted) break;
    if (auto checked = checked_on_disk(std::move(offer), taken)) cards.push_back(std::move(*checked));
  }
  return cards;
}

}  // namespace corvina
