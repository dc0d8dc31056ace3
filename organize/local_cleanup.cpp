#include "organize/local_cleanup.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/file_times.h"
#include "core/keep_first.h"
#include "core/text.h"
#include "organize/heuristic_suggestions.h"
#include "query/revisions.h"
#include "store/file_rows.h"
#include "store/file_scans.h"

namespace corvina {
namespace {


// Folder names (lower-cased, found anywhere in a folder's name) of places kept on purpose.
constexpr std::array<std::string_view, 6> kKeptFolderWords = {
    "standard", "template", "librar", "reference", "archiv", "superseded"};

std::vector<std::string> lower_pieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::string piece;
  const std::string lower = to_lower(text);
  std::size_t pos = 0;
  while (pos < lower.size()) {
    const std::size_t start = pos;
    if (is_alphanumeric(next_code_point(lower, pos))) {
      piece.append(lower, start, pos - start);
    } else if (!piece.empty()) {
      pieces.push_back(std::move(piece));
      piece.clear();
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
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
  return file_time(file.modified_at, file.created_at).value_or(0);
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

// True when `a` is the newer of two versions: by revision label first, by modification time
// when the names cannot tell.
bool newer_version(const RevisionName& a_name, const FileRecord& a, const RevisionName& b_name,
                   const FileRecord& b) {
  const auto order = compare_revisions(a_name, b_name);
  if (order == std::partial_ordering::greater) return true;
  if (order == std::partial_ordering::less) return false;
  return changed_at(a) > changed_at(b);
}

// Why `kept` is the newer of the two, in the words the card shows.
std::string why_newer(const RevisionName& kept_name, const FileRecord& kept,
                      const RevisionName& other_name, const FileRecord& other) {
  const auto order = compare_revisions(kept_name, other_name);
  if (order == std::partial_ordering::greater) {
    if (other_name.copy && (!other_name.label || other_name.label == kept_name.label)) {
      return fmt::format("\"{}\" is a copy, never a newer revision", other.name);
    }
    const std::string other_text = revision_text(other_name);
    if (other_text.empty()) return revision_text(kept_name) + " comes after an unlabelled name";
    return revision_text(kept_name) + " is newer than " + other_text;
  }
  (void)kept;
  return fmt::format("the names do not tell, and it was changed after \"{}\"", other.name);
}

// The family's card, or none when it cannot be told which file is the newest: the kept file
// must be newer than every other one, and no two of them may tie.
std::optional<Offer> older_versions_card(const std::string& key, Family family) {
  auto& files = family.files;
  if (files.size() < 2) return std::nullopt;
  std::vector<RevisionName> names;
  for (const auto& file : files) names.push_back(read_revision_name(file.name));
  std::optional<std::size_t> kept_at;
  for (std::size_t i = 0; i < files.size() && !kept_at; ++i) {
    bool beats_all = true;
    for (std::size_t j = 0; j < files.size() && beats_all; ++j) {
      if (i != j) beats_all = newer_version(names[i], files[i], names[j], files[j]);
    }
    if (beats_all) kept_at = i;
  }
  if (!kept_at) return std::nullopt;

  // The others listed by time, newest first; the reason names the newest of them by the same
  // rule as the kept file (the first by time when none is newer than all the rest).
  std::vector<std::size_t> others;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i != *kept_at) others.push_back(i);
  }
  std::stable_sort(others.begin(), others.end(), [&](std::size_t a, std::size_t b) {
    return changed_at(files[a]) > changed_at(files[b]);
  });
  std::size_t runner_up = others.front();
  for (std::size_t i : others) {
    if (std::all_of(others.begin(), others.end(), [&](std::size_t j) {
          return i == j || newer_version(names[i], files[i], names[j], files[j]);
        })) {
      runner_up = i;
      break;
    }
  }
  const FileRecord kept = files[*kept_at];
  const std::string why = why_newer(names[*kept_at], kept, names[runner_up], files[runner_up]);
  std::vector<FileRecord> older;
  for (std::size_t i : others) {
    if (older.size() < kOlderVersionsListed) older.push_back(files[i]);
  }

  const std::string folder = parent_text_of(kept.path);
  const bool one = older.size() == 1;
  CleanupSuggestion card;
  card.id = "older-versions:" + folder + "/" + key + "." + kept.extension;
  card.kind = "Older versions";
  card.action = "move";
  card.title = "Keep the newest version of \"" + kept.name + "\"";
  card.reason = fmt::format(
      "Corvina keeps \"{}\": {}. {} older {} into a {} folder beside {} in {}, where colleagues "
      "still find {}.",
      kept.name, why, one ? "The" : fmt::format("The {}", older.size()),
      one ? "version goes" : "versions go", kSupersededFolderName, one ? "it" : "them",
      last_component(folder), one ? "it" : "them");
  card.suggested_folder = folder + "/" + kSupersededFolderName;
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
  card.reason = fmt::format("{} They lie in the job folder {} and none is a deliverable.",
                            kStaleFilesReason, last_component(job));
  card.warning = kStashWarning;
  card.files = std::move(files);
  return card;
}

CleanupSuggestion large_card(const std::string& folder, std::vector<FileRecord> files) {
  CleanupSuggestion card;
  card.id = "large-files:" + folder;
  card.kind = "Large files";
  card.action = "move";
  card.title = "Move large files in \"" + last_component(folder) + "\" to Archive folders";
  card.reason = fmt::format(
      "{} None has changed for 90 days or more. Each goes into an Archive folder beside it.",
      kLargeFilesReason);
  card.suggested_folder = kArchiveFolderName;
  card.files = std::move(files);
  return card;
}

// The folders below a file's root on its path, outermost first, and the file's name last.
std::vector<std::string_view> components_below(std::string_view path, std::string_view root) {
  std::vector<std::string_view> parts;
  if (root.empty() || path.size() <= root.size() + 1 || !path.starts_with(root) ||
      path[root.size()] != '/') {
    return parts;
  }
  std::string_view rest = path.substr(root.size() + 1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return parts;
}

// Everything the passes keep.
struct Collected {
  std::vector<FamilyEntry> entries;
  std::set<std::string> discipline_parents;
  std::map<std::string, JobFiles> jobs;  // stale files by job folder, large by job or folder
};

// First pass: version families, and the folders seen directly holding a discipline folder.
void collect_families(Collected& out, const FileRecord& file) {
  const std::string_view root = trim_trailing_separators(file.source_root);
  const auto parts = components_below(file.path, root);
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    if (is_discipline_folder(parts[i])) {
      const std::size_t end = static_cast<std::size_t>(parts[i - 1].data() + parts[i - 1].size() -
                                                       file.path.data());
      out.discipline_parents.insert(file.path.substr(0, end));
    }
  }
  if (kept_on_purpose(file) || !file_time(file.modified_at, file.created_at)) return;
  const std::string family = read_revision_name(file.name).family;
  if (family.size() >= kShortestGroupKey) {
    out.entries.push_back(
        {std::hash<std::string>{}(family_identity(file, family)), file.id, changed_at(file)});
  }
}

// Second pass: older files inside jobs that are no deliverables, and large files left alone
// for 90 days.
void collect_old_and_large(Collected& out, const FileRecord& file, std::int64_t now) {
  if (kept_on_purpose(file) || !file_time(file.modified_at, file.created_at)) return;
  const std::int64_t changed = changed_at(file);
  // A large file is offered only as large, so that the two cards of a job never share one.
  const bool big = file.size_bytes >= kLargeFileBytes;
  const bool large = big && changed < now - kLargeFileQuietSeconds;
  const bool stale = !big && changed < now - kStaleAgeSeconds;
  if (!stale && !large) return;
  auto job = job_folder(file.path, file.source_root, out.discipline_parents);
  if (stale) {
    if (!job) return;
    const std::string_view below = std::string_view(file.path).substr(job->size() + 1);
    if (names_deliverable(below)) return;
    keep_first(out.jobs[*job].stale, kStaleFilesPerJob, file, older_first);
  } else {
    keep_first(out.jobs[job ? *job : parent_text_of(file.path)].large, kLargeFilesPerJob, file,
               larger_first);
  }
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

bool in_kept_folder(std::string_view folder_path) {
  const std::string lowered = to_lower(folder_path);
  return std::any_of(kKeptFolderWords.begin(), kKeptFolderWords.end(),
                     [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

bool names_job(std::string_view folder_name) {
  const auto pieces = lower_pieces(folder_name);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    // "Job 7", "Project 12": any number after the word.
    if ((piece == "job" || piece == "project" || piece == "proj") && i + 1 < pieces.size() &&
        all_digits(pieces[i + 1])) {
      return true;
    }
    // A number of three digits or more, or one after a short letter prefix ("P1432", "J057"),
    // but not a year standing alone.
    std::size_t letters = 0;
    while (letters < piece.size() && piece[letters] >= 'a' && piece[letters] <= 'z') ++letters;
    const std::string_view digits = std::string_view(piece).substr(letters);
    if (letters > 3 || digits.size() < 3 || !all_digits(digits)) continue;
    const bool year = letters == 0 && digits.size() == 4 &&
                      (digits.starts_with("19") || digits.starts_with("20"));
    if (!year) return true;
  }
  return false;
}

bool is_discipline_folder(std::string_view folder_name) {
  static constexpr std::array<std::string_view, 11> kDisciplines = {
      "drawings", "dwg",    "cad",    "calcs",        "calculations", "reports",
      "correspondence", "specifications", "specs", "transmittals", "survey"};
  std::vector<std::string> pieces = lower_pieces(folder_name);
  // "03_Calcs", "01 Drawings": the number that orders the folders is not part of the name.
  std::erase_if(pieces, [](const std::string& piece) { return all_digits(piece); });
  return pieces.size() == 1 &&
         std::find(kDisciplines.begin(), kDisciplines.end(), pieces[0]) != kDisciplines.end();
}

bool names_deliverable(std::string_view name) {
  const auto pieces = lower_pieces(name);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    if (piece == "final" || piece == "issued" || piece == "ifc" || piece == "transmittal" ||
        piece == "transmittals") {
      return true;
    }
    if (piece == "for" && i + 1 < pieces.size() && pieces[i + 1] == "construction") return true;
  }
  return false;
}

std::optional<std::string> job_folder(std::string_view path, std::string_view source_root,
                                      const std::set<std::string>& discipline_parents) {
  const std::string_view root = trim_trailing_separators(source_root);
  const auto parts = components_below(path, root);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string folder(path.substr(0, parts[i].data() + parts[i].size() - path.data()));
    if (names_job(parts[i]) || discipline_parents.contains(folder)) return folder;
  }
  return std::nullopt;
}

Result<std::vector<CleanupSuggestion>> local_cleanup_suggestions(AppState& state,
                                                                 std::optional<std::int64_t> limit) {
  const auto wanted = static_cast<std::size_t>(effective_suggestion_limit(limit));
  const std::int64_t now = now_unix();

  Collected collected;
  std::vector<std::vector<FileRecord>> family_files;
  {
    auto guard = state.lock();
    if (!guard) return fail(guard.error());
    Status read = for_each_file_record(
        guard->db(), [&](const FileRecord& file) { collect_families(collected, file); });
    if (!read) return fail(read.error());
    // A job is known only once every folder holding discipline folders has been seen.
    read = for_each_file_record(
        guard->db(), [&](const FileRecord& file) { collect_old_and_large(collected, file, now); });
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
      const std::string key = read_revision_name(file.name).family;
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
